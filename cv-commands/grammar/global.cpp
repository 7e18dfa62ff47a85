// The global options: the grammar every command line shares, and their typed values.
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// Builds the shared options and turns their matched values into a Global; the ids set here are the
// keys global_from_matches looks up, so change both together.
std::vector<ArgSpec> global_options() {
    std::vector<ArgSpec> out;
    ArgSpec output = make_option("output", "output", "OUTPUT",
                                 "Output format: tables for people, or the API response unchanged");
    output.short_name = 'o';
    output.values = enum_values<OutputFormat>();
    output.default_value = std::string(kDefaultOutput);
    // Without this, find_named refuses the option after a subcommand's name.
    output.global = true;
    out.push_back(std::move(output));

    ArgSpec no_wait =
        make_flag("no_wait", "no-wait", "Print the operation id instead of waiting for long operations");
    no_wait.global = true;
    out.push_back(std::move(no_wait));

    ArgSpec context =
        make_option("context", "context", "CONTEXT", "Context to use instead of the current one");
    // Being free text with no value list, this can be taken from the environment by
    // plain_command_line without building the parser.
    context.env = "CORVALCTL_CONTEXT";
    context.global = true;
    out.push_back(std::move(context));
    return out;
}

Global global_from_matches(const Matches& matches) {
    Global g;
    // An omitted option already has its default in the matches; table covers text that parse_enum
    // rejects.
    if (auto out = matches.get("output"))
        g.output = parse_enum<OutputFormat>(*out).value_or(OutputFormat::table);
    g.no_wait = matches.flag("no_wait");
    g.context = matches.get("context");
    return g;
}

}  // namespace cv::commands
