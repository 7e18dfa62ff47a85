// The import of a Chrome DevTools Recorder recording: a test script on the app.* API, the Test file
// that carries it and, with an interval, a Monitor file that runs it. Pure: reads and writes nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::runner {

struct ChromeImportOptions {
    std::string name;                        // the Test's (and the Monitor's) object name
    std::string owner;                       // the owning team of both documents
    std::optional<std::string> interval;     // with it, a Monitor is written
    std::optional<nlohmann::json> selector;  // the Monitor's runner selector; needs `interval`
};

// A literal value the script types into a field.
struct TypedValue {
    std::string selector;  // the field's selector literal
    std::uint64_t length = 0;
    std::uint32_t line = 0;  // 1-based script line
    bool operator==(const TypedValue&) const = default;
};

struct ImportedFile {
    std::string path;
    std::string file;
    bool operator==(const ImportedFile&) const = default;
};

struct ChromeImportResult {
    std::string path;  // "tests/{name}.toml"
    std::string file;  // canonical text
    std::optional<ImportedFile> monitor;
    std::vector<std::string> warnings;
    std::vector<TypedValue> typed_values;
    std::uint32_t dropped_passwords = 0;
};

// A failed import: "invalid recording: {}" or "invalid test: {}".
class ChromeImportError : public Error {
  public:
    enum class Kind { Recording, Test };
    ChromeImportError(Kind kind, std::string detail);
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<ChromeImportError>(*this); }

  private:
    Kind kind_;
    std::string detail_;
};

// Throws ChromeImportError.
ChromeImportResult import_chrome_recording(const ChromeImportOptions& options,
                                           const nlohmann::json& recording);

// The canonical text of a spec document at a working-copy path, or throws cv::Error with the TOML
// writer's text or the check's messages joined with "; ".
std::string render_spec_document(std::string_view path, const nlohmann::json& document);

}  // namespace cv::runner
