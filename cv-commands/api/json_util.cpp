/*
 * Finds members in JSON records; the string lookup goes through the general one, so both treat a
 * miss alike.
 */
#include "cv-commands/api/json_util.hpp"

#include <nlohmann/json.hpp>

namespace cv::commands {

const nlohmann::json& json_member(const nlohmann::json& record, std::string_view key) noexcept {
    // Static, so the reference returned on a miss outlives the call.
    static const nlohmann::json null_value;
    if (!record.is_object()) return null_value;
    auto it = record.find(key);
    return it == record.end() ? null_value : *it;
}

const std::string* json_string_member(const nlohmann::json& record, std::string_view key) noexcept {
    const nlohmann::json& v = json_member(record, key);
    return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace cv::commands
