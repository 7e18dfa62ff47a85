// What the program knows of a command before its grammar is built: its path, what it does to the
// world (its effect class) and its about text. Each command group keeps one table of these rows
// beside its grammar, which takes its commands' about texts from it; the listing of `commands` and
// the effect of a command are read from them without building any grammar.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace cv::commands {

// The effect class of a command; the assistant is never offered a remote-write command.
enum class Effect { local_read, local_stage, remote_read, remote_stage, remote_run, remote_write };

// "local-read", "local-stage", "remote-read", "remote-stage", "remote-run", "remote-write".
constexpr std::string_view effect_name(Effect effect) noexcept {
    constexpr std::string_view kNames[] = {"local-read",   "local-stage", "remote-read",
                                           "remote-stage", "remote-run",  "remote-write"};
    return kNames[static_cast<std::size_t>(effect)];
}

// One runnable command below a top-level command, in grammar order (a command before its
// subcommands).
struct CommandRow {
    std::string_view path;  // below the top-level command, names joined by one blank: "diagnostics request"
    Effect effect;
    std::string_view about;
};

// The about text of the command at `path` in `rows`, for the grammar that builds the command: a
// grammar naming a command its rows lack does not compile.
consteval const char* about_of(std::span<const CommandRow> rows, std::string_view path) {
    for (const CommandRow& row : rows) {
        if (row.path == path) return row.about.data();
    }
    throw "a command missing from its group's rows";
}

}  // namespace cv::commands
