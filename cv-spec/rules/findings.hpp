// The findings of the local check of one spec file: coded diagnostics with the file as the caller
// gave it, level `syntax`, severity `error`, a dotted key path from the document root and no line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-core/diagnostic.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

// Collects the findings of one file in the order the rules make them. Rules only append.
class Findings {
  public:
    explicit Findings(std::string file) : file_(std::move(file)) {}

    // The path of the file, unchanged, as every finding carries it.
    const std::string& file() const noexcept { return file_; }

    // Appends a finding at the key path `path`.
    void add(std::string_view code, std::string message, std::string path) {
        push(code, std::move(message), std::optional<std::string>(std::move(path)));
    }
    // Appends a finding that names no value (no key path).
    void add_unpathed(std::string_view code, std::string message) {
        push(code, std::move(message), std::nullopt);
    }
    // Appends a finding made elsewhere; its level, severity and file are set as for every
    // local finding.
    void add(core::Diagnostic d) {
        d.level = core::Level::syntax;
        d.severity = core::Severity::error;
        d.file = file_;
        items_.push_back(std::move(d));
    }

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    const std::vector<core::Diagnostic>& items() const noexcept { return items_; }
    std::vector<core::Diagnostic> take() && { return std::move(items_); }

  private:
    void push(std::string_view code, std::string message, std::optional<std::string> path) {
        core::Diagnostic d;
        d.level = core::Level::syntax;
        d.severity = core::Severity::error;
        d.code = std::string(code);
        d.message = std::move(message);
        d.file = file_;
        d.path = std::move(path);
        items_.push_back(std::move(d));
    }

    std::string file_;
    std::vector<core::Diagnostic> items_;
};

// Key path pieces. "spec.cases" + 3 gives "spec.cases.3"; a map key is appended as it is
// ("spec.inputs.main"), or in quoted form where the key may itself hold dots
// ("spec.instances.\"inputs.cpu\"").
inline std::string key_path(std::string_view base, std::size_t index) {
    std::string out(base);
    out += '.';
    out += std::to_string(index);
    return out;
}
inline std::string key_path(std::string_view base, std::string_view key) {
    std::string out(base);
    out += '.';
    out += key;
    return out;
}
inline std::string quoted_key_path(std::string_view base, std::string_view key) {
    std::string out(base);
    out += '.';
    out += cv::quoted(key);
    return out;
}

// Stable sort by message bytes (a prefix first); equal messages keep their order.
inline void sort_findings_by_message(std::vector<core::Diagnostic>& findings) {
    std::stable_sort(
        findings.begin(), findings.end(),
        [](const core::Diagnostic& a, const core::Diagnostic& b) { return a.message < b.message; });
}

}  // namespace cv::spec
