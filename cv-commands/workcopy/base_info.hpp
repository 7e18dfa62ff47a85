// What a working copy remembers about its base: the revision it was pulled or rebased at and the
// change set its changes were last submitted as. This is the whole content of the base file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cv::commands {

// A change set as the working copy knows it: the server's id (the key of its API paths), the number
// shown as "CS-{}", and the state the server reported at the last submit.
struct ChangeSetRef {
    std::string id;
    std::int64_t number = 0;
    std::optional<std::string> state;

    bool operator==(const ChangeSetRef&) const = default;
};

struct BaseInfo {
    std::int64_t revision = 0;  // shown as "r{}"
    std::optional<ChangeSetRef> change_set;

    bool operator==(const BaseInfo&) const = default;
};

// Reads the base file: exactly one JSON value, blanks around it allowed. The object form skips
// unknown members and refuses repeated ones ("duplicate field `revision`"); the array forms
// ([revision, change_set] and [id, number, state]) are accepted too. Integers must be whole numbers
// in the signed 64-bit range. Throws cv::Error with the reader's message followed by
// " at line {} column {}".
BaseInfo base_info_from_slice(std::string_view bytes);

// The pretty JSON text of the base file, without the final line feed: "revision" first, then
// "change_set" (left out when none) with "id", "number" and "state" (left out when none).
std::string base_info_json_text(const BaseInfo& info);

// {"id": ..., "number": ..., "state": ...}; "state" is left out when none, never null.
nlohmann::json change_set_ref_to_value(const ChangeSetRef& ref);

}  // namespace cv::commands
