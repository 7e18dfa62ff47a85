// The scanner of a JavaScript module's top-level import and export statements: which TestModule
// names a test script or test module depends on, and what a module exports. It reads the text
// without running it and without a full parse: a tokenizer, then a walk over the top-level
// statements that begin with "import" or "export". It reads no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::spec {

// Where a scanned text comes from, as the caller names it; copied into problems unchanged.
struct ProblemOrigin {
    std::string source;
    std::string path;
    bool operator==(const ProblemOrigin&) const = default;
};

enum class BindingKind : std::uint8_t { Named, Default, Namespace };

// A name an import takes: `imported` is set for Named only.
struct ImportBinding {
    BindingKind kind = BindingKind::Named;
    std::string imported;
    std::string local;
    bool operator==(const ImportBinding&) const = default;
};

struct ModuleImport {
    std::string module;
    std::vector<ImportBinding> bindings;  // a default binding first
    std::size_t start = 0;                // byte offset of "import"
    std::size_t end = 0;                  // after the statement's last token
    std::uint32_t line = 0;
    bool operator==(const ModuleImport&) const = default;
};

struct ExportSpecifier {
    std::string local;
    std::string exported;
    bool operator==(const ExportSpecifier&) const = default;
};

namespace export_form {
struct Declaration {
    std::vector<std::string> names;
    bool operator==(const Declaration&) const = default;
};
struct DefaultNamed {
    std::string name;
    bool operator==(const DefaultNamed&) const = default;
};
struct DefaultExpression {
    bool operator==(const DefaultExpression&) const = default;
};
struct List {
    std::vector<ExportSpecifier> specifiers;
    bool operator==(const List&) const = default;
};
struct ReexportList {
    std::string module;
    std::vector<ExportSpecifier> specifiers;
    bool operator==(const ReexportList&) const = default;
};
struct ReexportNamespace {
    std::string module;
    std::string name;
    bool operator==(const ReexportNamespace&) const = default;
};
struct ReexportAll {
    std::string module;
    bool operator==(const ReexportAll&) const = default;
};
}  // namespace export_form

using ExportForm = std::variant<export_form::Declaration, export_form::DefaultNamed,
                                export_form::DefaultExpression, export_form::List, export_form::ReexportList,
                                export_form::ReexportNamespace, export_form::ReexportAll>;

struct ModuleExport {
    ExportForm form;
    std::size_t start = 0;  // byte offset of "export"
    std::size_t end = 0;    // after the last token the form covers
    std::uint32_t line = 0;
    bool operator==(const ModuleExport&) const = default;
};

struct ModuleScan {
    std::vector<ModuleImport> imports;
    std::vector<ModuleExport> exports;
    std::vector<std::string> modules;  // valid TestModule names, each once, in order of appearance
    bool operator==(const ModuleScan&) const = default;
};

namespace module_problem {
struct Syntax {
    std::string message;
    std::optional<ProblemOrigin> origin;
    std::uint32_t line = 0;
    bool operator==(const Syntax&) const = default;
};
struct InvalidModuleName {
    std::string module;
    std::optional<ProblemOrigin> origin;
    std::uint32_t line = 0;
    bool operator==(const InvalidModuleName&) const = default;
};
struct ExportNotAllowed {
    std::uint32_t line = 0;
    bool operator==(const ExportNotAllowed&) const = default;
};
}  // namespace module_problem

using ModuleProblem =
    std::variant<module_problem::Syntax, module_problem::InvalidModuleName, module_problem::ExportNotAllowed>;

// The scan, or every problem found in order (a lexical problem ends the scan and is then the only
// one). With `allow_exports` false every top-level export statement is a problem.
std::variant<ModuleScan, std::vector<ModuleProblem>> scan_js_module(
    std::string_view text, const std::optional<ProblemOrigin>& origin, bool allow_exports);

struct Test;

// Whether a trial run of the Test must send the working copy's test modules: its `imports` list is
// not empty, or its script imports a module, exports anything or cannot be scanned.
bool script_imports_modules(const Test& test);

// Beyond this nesting of destructuring patterns an exported declaration is a problem.
inline constexpr std::size_t max_binding_pattern_depth = 1000;

}  // namespace cv::spec
