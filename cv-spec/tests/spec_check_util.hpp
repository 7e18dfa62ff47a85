// The findings of the local check of one spec file as "code|key path|message" lines, for tables of
// expected findings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/rules/check.hpp"

namespace cv::spec::check_testing {

// No lines for a passing file. Every finding is checked to carry the file, level and severity of
// a local finding; a missing key path is written "-".
inline std::vector<std::string> finding_lines(std::string_view path, std::string_view text) {
    std::vector<std::string> out;
    auto result = check_spec_file(path, text);
    if (std::holds_alternative<CheckedSpecFile>(result)) return out;
    for (const auto& d : std::get<std::vector<core::Diagnostic>>(result)) {
        EXPECT_EQ(d.level, core::Level::syntax);
        EXPECT_EQ(d.severity, core::Severity::error);
        EXPECT_EQ(d.file, std::string(path));
        out.push_back(d.code + "|" + d.path.value_or("-") + "|" + d.message);
    }
    return out;
}

// A document of `kind` with the given name and owner; `spec` follows the "[spec]" line.
inline std::string spec_document(std::string_view kind, std::string_view name, std::string_view owner,
                                 std::string_view spec, std::string_view extra_metadata = "") {
    return "apiVersion = \"v1\"\nkind = \"" + std::string(kind) + "\"\n[metadata]\nname = \"" +
           std::string(name) + "\"\nowner = \"" + std::string(owner) + "\"\n" + std::string(extra_metadata) +
           "[spec]\n" + std::string(spec);
}

}  // namespace cv::spec::check_testing
