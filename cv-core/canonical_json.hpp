// JSON values whose object members are listed in key order (byte order of the UTF-8 keys; a key
// that is a prefix of another first), whatever order they arrived in.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::core {

// A deep copy of `value` in which every object, at every depth, lists its members in key order.
// Numbers keep their kind (unsigned, signed, float) and value; arrays keep their element order.
nlohmann::json canonical_json(const nlohmann::json& value);

// The members of one object, by reference, sorted by key. Anything but an object gives an empty
// list. The references stay valid while the object is not changed.
std::vector<std::pair<std::string_view, const nlohmann::json*>> sorted_entries(const nlohmann::json& object);

}  // namespace cv::core
