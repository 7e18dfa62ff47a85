// Targets over what the user types and the server's time texts: the command line (one argument a
// line), parsed with only the group it names built and with the whole grammar, which must answer
// alike; and the cut of a timestamp to whole seconds in UTC.
#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/output/print.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

void command_line(Input data) {
    const std::string_view all = as_text(data);
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= all.size() && !all.empty();) {
        const std::size_t nl = std::min(all.find('\n', at), all.size());
        args.emplace_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    if (args.size() > 16) return;
    const commands::ParseOutcome lazy = commands::parse_command_line(args, "v");
    static const commands::CommandSpec whole = commands::build_cli_command();
    const commands::ParseOutcome full = commands::parse_with_grammar(whole, args, "v");
    require(lazy.text == full.text && lazy.status == full.status && lazy.to_stdout == full.to_stdout,
            "one group answers otherwise than the whole grammar", lazy.text + "\n---\n" + full.text);
    require(lazy.cli.has_value() == full.cli.has_value(), "one group parses otherwise");
    if (lazy.cli) {
        require(lazy.cli->matches.path == full.cli->matches.path &&
                    lazy.cli->matches.values == full.cli->matches.values,
                "one group matches otherwise");
    }
    require(lazy.cli.has_value() || lazy.status == 0 || lazy.text.starts_with("error: ") ||
                lazy.text.find("Usage: ") != std::string::npos,
            "a refusal without its error line", lazy.text);
}

void short_timestamp(Input data) {
    const std::string text(as_text(data));
    const std::string cut = commands::short_timestamp_text(text);
    if (cut == text) return;
    require(cut.size() == 20 && cut[10] == 'T' && cut.back() == 'Z', "a cut that is no timestamp", cut);
    require(commands::short_timestamp_text(cut) == cut, "a cut that is cut again", cut);
}

}  // namespace cv::fuzz
