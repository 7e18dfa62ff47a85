// Helpers of the schema tests: read a TOML snippet as one record and report the outcome.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cv-spec/schema/schema.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec::schema_testing {

// The rendered failure of reading the TOML text as T, or "(read fine)".
template <class T>
std::string read_failure(std::string_view toml) {
    try {
        (void)read_spec_part<T>(parse_spec_text(toml));
    } catch (const SchemaReadError& e) {
        return e.rendered();
    }
    return "(read fine)";
}

// Reads the TOML text as T, writes it back, checks that the written form reads as the same
// record, and returns the written form's compact text.
template <class T>
std::string round_trip(std::string_view toml, bool* stable = nullptr) {
    const T record = read_spec_part<T>(parse_spec_text(toml));
    const nlohmann::json written = write_spec_part(record);
    if (stable != nullptr) *stable = read_spec_part<T>(written) == record;
    return written.dump();
}

}  // namespace cv::spec::schema_testing
