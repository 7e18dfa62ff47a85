// The Test-file helpers of `test try` and `test explore start --test`: reading and checking a Test
// file, its test modules, the files a try keeps, the screenshot of an exploration step.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"

namespace cv::commands {

// ---- Test files (test try, test explore start --test) ----

// A Test file read from disk and checked.
struct TestFile {
    std::string path;  // its spec path, sent as `path`
    std::string text;  // as read
    spec::Test test;
};

// Reads FILE (joined to the working directory) and checks it. The spec path is the file's path
// below the working copy's root when it lies inside one, else "tests/{file name}". Fails with
// "{path}: {I/O error}", "{FILE}: {diagnostics}" or the usage error "{FILE} is a {kind}, not a Test".
TestFile load_test_file(const CommandContext& ctx, std::string_view file);

// One module file of a try request: "test-modules/{relative path}" and its text.
using ModuleFile = std::pair<std::string, std::string>;

// The ".toml" files of the test-modules directory that belongs to FILE: "test-modules" under the
// working copy's root; outside one the nearest of FILE's directory and three of its ancestors that
// holds a "test-modules" directory, else the working directory's. None: an empty list. Run as root in
// another user's working copy, the files are read as that user.
std::vector<ModuleFile> read_test_modules(const CommandContext& ctx, std::string_view file);

// Appends the ".toml" files below `dir`, entries in byte order of their names and directories read
// where they stand. Only what the user controls is read: a folder, file or link of the tree that
// another user than this one or root owns fails with "refusing the test modules at {base}: {path}
// is owned by {user}, ..." ("the folder" for `base` itself), and a link is followed only when it
// leads to `base` or below ("refusing the test modules at {base}: the link {link} leads outside the
// folder"). A directory that is its own ancestor on the way down fails with "{dir}: directory link
// loop". Bounded: a module file of more than 1 MiB, more than 65536 module files, more than 64 MiB
// of them, or a folder more than 32 levels below `base` fail before more is read.
void read_module_dir(const std::filesystem::path& base, const std::filesystem::path& dir,
                     std::vector<ModuleFile>& out);

// Writes "result.json" and the evidence parts of a try result into `dir`; the written paths,
// "result.json" first. Part names are their last component after "/" or "\"; a part without one
// ("", ".", "..") is skipped and keeps its data in "result.json"; one beginning with "." gets a
// "_" before it. `dir` (created when missing) must not be a link itself; every file is created
// afresh with mode 0600 and renamed into place, so a link already there is replaced, not followed.
std::vector<std::filesystem::path> write_try_output(const std::filesystem::path& dir, const Record& result);

// When the exploration reply's `screenshot` is a string and a path is given, writes its
// base64-decoded bytes there (joined to the working directory) and returns the path.
std::optional<std::filesystem::path> save_screenshot_file(const CommandContext& ctx, const Record& reply,
                                                          const std::optional<std::string>& path);

// One literal text a Chrome recording typed into a page, as `test import-chrome` reports it.
struct TypedValue {
    std::uint32_t line = 0;    // the line the warning about it names
    std::string selector;      // the element it was typed into
    std::uint64_t length = 0;  // its length in characters
};

// [{"line": ..., "selector": ..., "length": ...}] in order.
nlohmann::json serialize_typed_literals(std::span<const TypedValue> values);

}  // namespace cv::commands
