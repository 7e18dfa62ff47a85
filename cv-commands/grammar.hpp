// The declarative model of the command-line grammar. It is the single source from which both the
// CLI11 parser and the machine-readable catalog are generated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/enums.hpp"

namespace cv::commands {

enum class ArgAction { set, set_true, append };

struct ArgSpec {
    std::string id;          // identifier, e.g. "no_wait"; positional arguments are named by it
    std::string long_name;   // without "--"; empty for a positional argument
    char short_name = 0;     // 0 when none
    std::string value_name;  // e.g. "FILE"
    ArgAction action = ArgAction::set;
    bool positional = false;
    std::vector<std::string> values;  // accepted values, in order; empty = any
    std::optional<std::string> default_value;
    std::string help;
    bool required = false;
    bool global = false;
    bool hidden = false;
    std::string env;  // environment variable read when the option is absent
};

struct CommandSpec {
    std::string name;
    std::string about;
    bool subcommand_required = false;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subs;
};

// The values parsed for one command line: the command path and every argument given (or
// defaulted), by id. A flag given holds {"true"}.
struct Matches {
    std::vector<std::string> path;
    std::map<std::string, std::vector<std::string>, std::less<>> values;

    bool has(std::string_view id) const { return values.find(id) != values.end(); }
    bool flag(std::string_view id) const { return has(id); }
    std::optional<std::string> get(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }
    std::vector<std::string> get_all(std::string_view id) const {
        auto it = values.find(id);
        return it == values.end() ? std::vector<std::string>{} : it->second;
    }
};

// The global options, wherever they stood on the line.
struct Global {
    OutputFormat output = OutputFormat::table;
    bool no_wait = false;
    std::optional<std::string> context;
};

}  // namespace cv::commands
