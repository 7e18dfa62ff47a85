// The parser generated from the grammar model. CLI11 does the matching; this file is the only one
// that includes it, and it maps CLI11's outcomes onto the program's rules.
#include "cv-commands/grammar/grammar.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "cv-commands/grammar/help.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

ArgSpec make_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    ArgSpec a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

ArgSpec make_flag(std::string id, std::string long_name, std::string help) {
    ArgSpec a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.action = ArgAction::set_true;
    a.help = std::move(help);
    return a;
}

ArgSpec make_positional(std::string id, std::string value_name, std::string help, bool required) {
    ArgSpec a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.positional = true;
    a.help = std::move(help);
    a.required = required;
    return a;
}

ArgSpec required_positional(std::string id, std::string value_name, std::string help) {
    return make_positional(std::move(id), std::move(value_name), std::move(help), true);
}

CommandSpec make_command(std::string name, std::string about, std::vector<ArgSpec> args) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}

CommandSpec make_group(std::string name, std::string about, std::vector<CommandSpec> subs) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    c.subcommand_required = true;
    c.subs = std::move(subs);
    return c;
}

ArgSpec path_arg(ArgSpec arg) {
    arg.kind = ValueKind::path;
    return arg;
}

ArgSpec path_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    return path_arg(make_option(std::move(id), std::move(long_name), std::move(value_name), std::move(help)));
}

ArgSpec integer_arg(ArgSpec arg, ValueKind kind, std::optional<IntRange> range) {
    arg.kind = kind;
    arg.range = range;
    return arg;
}

ArgSpec int_option(std::string id, std::string long_name, std::string value_name, std::string help,
                   ValueKind kind, std::optional<IntRange> range) {
    return integer_arg(
        make_option(std::move(id), std::move(long_name), std::move(value_name), std::move(help)), kind,
        range);
}

ArgSpec repeated(ArgSpec arg) {
    arg.action = ArgAction::append;
    return arg;
}

ArgSpec with_values(ArgSpec arg, std::vector<std::string> values) {
    arg.values = std::move(values);
    return arg;
}

ArgSpec with_default(ArgSpec arg, std::string value) {
    arg.default_value = std::move(value);
    return arg;
}

ArgSpec path_positional(std::string id, std::string value_name, std::string help) {
    return path_arg(make_positional(std::move(id), std::move(value_name), std::move(help), true));
}

std::string Matches::path_text() const {
    return fmt::format("{}", fmt::join(path, " "));
}

namespace {

constexpr std::size_t kNotSeen = std::numeric_limits<std::size_t>::max();

// Every word after "--" reaches CLI11 behind this mark, which makes it a value wherever it stands:
// CLI11 itself ends the options only within the command that meets "--" and, where that command
// takes no more values, reads the words after it as options again higher up (a help flag among
// them). No word of a command line holds a NUL character.
constexpr char kValueMark = '\0';

bool is_marked(std::string_view word) {
    return !word.empty() && word.front() == kValueMark;
}

std::string unmarked(std::string_view word) {
    return std::string(is_marked(word) ? word.substr(1) : word);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

std::string fmt_range(std::int64_t lo, std::uint64_t hi) {
    return std::to_string(lo) + "..=" + std::to_string(hi);
}

// The Jaro similarity of two texts, from 0 (nothing in common) to 1 (equal), compared byte by byte.
double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t reach = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t from = i > reach ? i - reach : 0;
        const std::size_t to = std::min(b.size(), i + reach + 1);
        for (std::size_t j = from; j < to; ++j) {
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = b_matched[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t half_transpositions = 0;
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++half_transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(half_transpositions / 2)) / m) /
           3.0;
}

// The name most like `given` when one is like it enough (a Jaro similarity above 0.7); the first of
// equally close names.
template <typename Names>
std::optional<std::string> similar_name(std::string_view given, const Names& names) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& name : names) {
        const double score = jaro_similarity(given, name);
        if (score > best_score) {
            best_score = score;
            best = std::string(name);
        }
    }
    return best;
}

// "\n\n  tip: a similar {what} exists: '{name}'\n" when one does, else nothing.
std::string similar_tip(std::string_view what, const std::optional<std::string>& name) {
    if (!name) return {};
    return "\n\n  tip: a similar " + std::string(what) + " exists: '" + lossy_utf8(*name) + "'\n";
}

// The refusal of a word where one of `command`'s subcommands was expected.
std::string unknown_subcommand(const CommandSpec& command, const std::string& word) {
    std::vector<std::string_view> names;
    for (const auto& sub : command.subs) names.push_back(sub.name);
    if (!names.empty()) names.push_back(kHelpCommand);
    return "unrecognized subcommand '" + word + "'" + similar_tip("subcommand", similar_name(word, names));
}

// A usage error: "error: {message}", then the hint. A message of several lines (a tip, the possible
// values) is set apart from the hint by a blank line.
ParseOutcome failure(const std::string& message) {
    std::string text = "error: " + message;
    std::erase(text, kValueMark);
    if (message.find('\n') != std::string::npos && !message.ends_with('\n')) text += '\n';
    return {std::nullopt, 2, text + "\nRun with --help for more information.\n", false};
}

// The refusal of an option word that no command on the way knows (`chain`: the root first, the
// command reached last), with the nearest option name that `chain` does know: the last command's
// own options and the global ones.
std::string unknown_option(const std::vector<const CommandSpec*>& chain, std::string_view word) {
    const std::string given(word.substr(0, word.find('=')));
    std::string out = "unexpected argument '" + given + "' found";
    if (!given.starts_with("--") || given.size() < 3) return out;
    std::vector<std::string> names{"help"};
    if (chain.size() == 1) names.emplace_back("version");
    for (const CommandSpec* at : chain) {
        for (const auto& arg : at->args) {
            if (arg.positional || arg.hidden || arg.long_name.empty()) continue;
            if (at == chain.back() || arg.global) names.push_back(arg.long_name);
        }
    }
    const auto near = similar_name(std::string_view(given).substr(2), names);
    // A name that is the word itself is no tip: the word is known, only not where it stands.
    if (!near || "--" + *near == given) return out;
    return out + similar_tip("argument", "--" + *near);
}

// The refusal of the option `args[index]`, given where the first `depth` commands of `chain` were
// named, when a later command of `chain` has it: the tip says which, with the line that moves the
// option (and its value) to just after that command's name. `named_at` holds where in `args` each
// command of `chain` was named. Nothing when no later command has the option.
std::optional<std::string> before_its_command(const std::vector<const CommandSpec*>& chain,
                                              const std::vector<std::size_t>& named_at,
                                              const std::vector<std::string>& args, std::size_t index,
                                              std::size_t depth) {
    const std::string& word = args[index];
    const bool is_long = word.starts_with("--");
    const std::string name = is_long ? word.substr(2, word.find('=') - 2) : word.substr(1, 1);
    const std::string shown = (is_long ? "--" : "-") + name;
    if (name.empty()) return std::nullopt;
    for (std::size_t k = depth; k < chain.size(); ++k) {
        for (const ArgSpec& arg : chain[k]->args) {
            if (arg.positional || (is_long ? arg.long_name != name : arg.short_name != name.front()))
                continue;
            const bool attached = is_long ? word.find('=') != std::string::npos : word.size() > 2;
            const std::size_t span =
                arg.action != ArgAction::set_true && !attached && index + 1 < args.size() ? 2 : 1;
            // Its value was read as the command's name: no line to offer.
            if (named_at[k] < index + span) return std::nullopt;
            std::vector<std::string> line = args;
            const auto from = line.begin() + static_cast<std::ptrdiff_t>(index);
            std::vector<std::string> moved(from, from + static_cast<std::ptrdiff_t>(span));
            line.erase(from, from + static_cast<std::ptrdiff_t>(span));
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(named_at[k] - span + 1), moved.begin(),
                        moved.end());
            std::string path;
            for (std::size_t j = 1; j <= k; ++j) path += (j > 1 ? " " : "") + chain[j]->name;
            std::string suggested = "corvalctl";
            for (const auto& w : line) suggested += " " + shell_word(w);
            return "unexpected argument '" + shown + "' found\n\n  tip: '" + shown + "' belongs to '" + path +
                   "': " + suggested + "\n";
        }
    }
    return std::nullopt;
}

// One command of the generated parser, tied to its definition.
struct Node {
    CLI::App* app = nullptr;
    const CommandSpec* spec = nullptr;  // null for a generated `help` command
    Node* parent = nullptr;
    bool stub = false;                                             // only its name and about text are built
    std::vector<std::string> path;                                 // names below the root
    std::vector<std::pair<const ArgSpec*, CLI::Option*>> options;  // in grammar order
    CLI::Option* help_targets = nullptr;                           // the names given to a `help` command
    std::size_t remaining = kNotSeen;  // arguments left after this command's name when it was met
};

// Which commands a parse builds in full. Building the whole tree of a few hundred commands costs
// more than the rest of a run of a local command, so only the commands that the line names (and
// the help targets) are built with their arguments; their other subcommands are built by name and
// about text only, which is all a help listing needs. A parse that reaches such a stub anyway
// (the guess below was wrong, e.g. around an unknown option) is done again over the whole tree.
struct BuildScope {
    bool everything = true;
    std::vector<const CommandSpec*> full;
    std::optional<std::string> error;  // a usage error seen on the way
    bool version = false;              // the version flag, before any command name
    std::vector<std::string> args;     // the command line as the parser reads it

    bool is_full(const CommandSpec* c) const {
        return everything || std::find(full.begin(), full.end(), c) != full.end();
    }
};

// The option a name stands for after the last command of `chain`: one of that command's own, or a
// global one of a command above it. `misplaced` is set when the name is only an option of a command
// above that is not global (CLI11 would take it there).
const ArgSpec* find_named(const std::vector<const CommandSpec*>& chain, std::string_view long_name,
                          char short_name, bool* misplaced = nullptr) {
    if (long_name.empty() && short_name == 0) return nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const auto& arg : (*it)->args) {
            if (arg.positional) continue;
            if (!(!long_name.empty() ? arg.long_name == long_name : arg.short_name == short_name)) continue;
            if (it == chain.rbegin() || arg.global) return &arg;
            if (misplaced) *misplaced = true;
        }
    }
    return nullptr;
}

bool looks_like_option(std::string_view a) {
    return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// A first walk over the command line: the commands it names (the command names met in order,
// skipping options and their values; `help NAME...` names its targets the same way), the line as
// the parser is to read it (an option whose values may begin with "-" gets its value joined to
// it), and the refusals the parser cannot make itself: a flag given a value, and a subcommand named
// after an option of a command whose options and subcommands exclude each other.
BuildScope scope_of(const CommandSpec& root, const std::vector<std::string>& args) {
    BuildScope scope;
    scope.everything = false;
    std::vector<const CommandSpec*> chain{&root};
    std::vector<std::size_t> named_at{kNotSeen};  // where each command of `chain` was named
    // The first option that no command named so far knows, and how many commands were named then.
    std::optional<std::pair<std::size_t, std::size_t>> stray;
    std::string option_seen;  // the first option given after the last command name
    bool option_seen_global = false;
    for (std::size_t i = 0; i < args.size() && !scope.error; ++i) {
        std::string a = args[i];
        if (a == "--") {
            for (std::size_t j = i + 1; j < args.size(); ++j) scope.args.push_back(kValueMark + args[j]);
            break;
        }
        if (a == "--version" && chain.size() == 1) {
            // The parser would stop here with the version as well; no need to build it.
            scope.version = true;
            break;
        }
        const ArgSpec* arg = nullptr;
        bool value_attached = false;
        bool misplaced = false;
        if (a.size() > 2 && a.starts_with("--")) {
            const auto eq = a.find('=');
            arg = find_named(chain, std::string_view(a).substr(2, eq - 2), 0, &misplaced);
            value_attached = eq != std::string::npos;
            // CLI11 would take "--flag=true"; a flag takes no value.
            if (value_attached && arg && arg->action == ArgAction::set_true) {
                scope.error = "unexpected value '" + a.substr(eq + 1) + "' for '" + a.substr(0, eq) +
                              "' found; no more were expected";
            }
        } else if (looks_like_option(a)) {
            arg = find_named(chain, {}, a[1], &misplaced);
            value_attached = a.size() > 2;
            // "-o=json" is "-o" given "json", as its long form "--output=json" would be.
            if (arg && arg->action != ArgAction::set_true && !arg->long_name.empty() && a.size() > 2 &&
                a[2] == '=') {
                a = "--" + arg->long_name + a.substr(2);
            }
        } else {
            if (a.size() > 1 && a[0] == '-') {
                for (const auto& own : chain.back()->args) {
                    if (own.positional && own.hyphen_value_needs_separator) {
                        scope.error = "unexpected argument '" + a + "' found";
                        break;
                    }
                }
            }
            scope.args.push_back(a);
            const CommandSpec* cur = chain.back();
            for (const auto& sub : cur->subs) {
                if (sub.name != a) continue;
                if (cur->args_conflict_with_subcommands && !option_seen.empty()) {
                    scope.error = "the subcommand '" + a + "' cannot be used with '" + option_seen + "'";
                    if (option_seen_global) {
                        *scope.error += "\n\n  tip: '" + option_seen +
                                        "' is a global option: give it before '" + cur->name +
                                        "' or after '" + a + "'\n";
                    }
                }
                chain.push_back(&sub);
                named_at.push_back(i);
                option_seen.clear();
                break;
            }
            continue;
        }
        // An option of a command above, given after a subcommand's name, is not the subcommand's.
        if (!arg && misplaced) scope.error = unknown_option(chain, a);
        if (!arg && !misplaced && !stray) stray.emplace(i, chain.size());
        if (option_seen.empty()) {
            option_seen = a.substr(0, a.find('='));
            option_seen_global = arg != nullptr && arg->global;
        }
        if (!arg || arg->action == ArgAction::set_true || value_attached || i + 1 >= args.size()) {
            scope.args.push_back(a);
            continue;
        }
        const std::string& next = args[i + 1];
        if (arg->hyphen_value_needs_separator && next.size() > 1 && next[0] == '-') {
            scope.error = "unexpected argument '" + next + "' found";
            break;
        }
        auto joined = [&](const std::string& value) {
            return a.starts_with("--") ? a + "=" + value : a + value;
        };
        if (arg->multiple_values) {
            // One occurrence reads every word up to the next option, even where a positional argument
            // was meant; each value goes to the parser as an occurrence of its own.
            do {
                scope.args.push_back(joined(args[++i]));
            } while (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--");
            continue;
        }
        if (arg->allow_hyphen_values && next.starts_with("-") && next != "--") {
            scope.args.push_back(joined(next));
            ++i;
            continue;
        }
        scope.args.push_back(a);
        scope.args.push_back(next);
        ++i;
    }
    if (stray && !scope.error)
        scope.error = before_its_command(chain, named_at, args, stray->first, stray->second);
    scope.full = std::move(chain);
    return scope;
}

// The outcome of a parse over a partly built tree that needs the whole tree.
struct NeedsWholeTree {};

// The bounds of an integer kind.
struct KindBounds {
    bool is_signed;
    std::int64_t min;
    std::uint64_t max;
};

std::optional<KindBounds> bounds_of(ValueKind kind) {
    switch (kind) {
        case ValueKind::u8:
            return KindBounds{false, 0, 255};
        case ValueKind::u16:
            return KindBounds{false, 0, 65535};
        case ValueKind::u32:
            return KindBounds{false, 0, 4294967295u};
        case ValueKind::u64:
            return KindBounds{false, 0, std::numeric_limits<std::uint64_t>::max()};
        case ValueKind::i32:
            return KindBounds{true, -2147483648LL, 2147483647};
        case ValueKind::i64:
            return KindBounds{true, std::numeric_limits<std::int64_t>::min(),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
        case ValueKind::text:
        case ValueKind::path:
            return std::nullopt;
    }
    return std::nullopt;
}

// Checks one integer text, a value of `args[index]`, against its kind and the argument's range; the
// plain decimal text, or the refusal.
std::string check_integer(std::string& text, const std::vector<ArgSpec>& args, std::size_t index,
                          const KindBounds& kind) {
    const ArgSpec& arg = args[index];
    std::int64_t lo = kind.min;
    std::uint64_t hi = kind.max;
    if (arg.range) {
        lo = std::max(lo, arg.range->min);
        if (arg.range->max >= 0) hi = std::min(hi, static_cast<std::uint64_t>(arg.range->max));
    }
    // "invalid value '{text}' for '{name}': {why}", or the range named whole where the argument asks so.
    auto refusal = [&](const std::string& why) {
        const std::string shown =
            "invalid value '" + lossy_utf8(text) + "' for '" + usage_name(args, index) + "'";
        if (arg.whole_number_range && arg.range)
            return shown + ": expected a whole number from " + std::to_string(lo) + " to " +
                   std::to_string(hi);
        return shown + ": " + why;
    };
    if (!kind.is_signed) {
        const auto v = parse_u64(text, true);
        if (!v) return refusal("expected a whole number from 0");
        if (*v > hi || (lo > 0 && *v < static_cast<std::uint64_t>(lo)))
            return refusal(std::to_string(*v) + " is not in " + fmt_range(lo, hi));
        text = std::to_string(*v);
        return {};
    }
    const auto v = parse_i64(text);
    if (!v) return refusal("expected a whole number");
    if (*v < lo || (*v >= 0 && static_cast<std::uint64_t>(*v) > hi))
        return refusal(std::to_string(*v) + " is not in " + fmt_range(lo, hi));
    text = std::to_string(*v);
    return {};
}

// The checker of values: the accepted names, a path's non-empty text, and our own strict integer
// reading. Integers are normalised to their plain decimal text, so handlers read them with no
// further rules. It reads the argument from the grammar, which outlives the parser, and names it
// only when it refuses a value.
CLI::Validator value_checker(const std::vector<ArgSpec>& args, std::size_t index) {
    return CLI::Validator(
        [&args, index](std::string& text) -> std::string {
            const ArgSpec& arg = args[index];
            if (is_marked(text)) text.erase(0, 1);
            if (!arg.values.empty()) {
                for (const auto& v : arg.values) {
                    if (v == text) return {};
                }
                return "invalid value '" + lossy_utf8(text) + "' for '" + usage_name(args, index) + "'\n  " +
                       possible_values(arg.values) + similar_tip("value", similar_name(text, arg.values));
            }
            if (arg.kind == ValueKind::path && text.empty()) {
                return "a value is required for '" + usage_name(args, index) + "' but none was supplied";
            }
            if (const auto bounds = bounds_of(arg.kind)) return check_integer(text, args, index, *bounds);
            return {};
        },
        "", "");
}

class Parser {
  public:
    Parser(const CommandSpec& root, const std::string& version_text, BuildScope scope, HelpWidth width = {})
        : version_line_("corvalctl " + version_text), scope_(std::move(scope)), width_(width) {
        app_ = std::make_unique<CLI::App>("", "corvalctl");
        app_->set_help_flag();  // each command built in full gets its own (configure)
        auto& node = add_node(app_.get(), &root, nullptr);
        configure(node, root);
        CLI::App* app = app_.get();
        // The version flag belongs to the root alone: after a command name it is unknown.
        auto version = [app, this] {
            if (!app->get_subcommands().empty()) {
                stray_version_ = true;
                throw CLI::ExtrasError({"--version"});
            }
            throw CLI::CallForVersion(version_line_, 0);
        };
        app->add_flag_callback("--version", version)->trigger_on_parse()->disable_flag_override();
    }

    // Throws NeedsWholeTree when the line reached a command that was not built in full.
    ParseOutcome parse(const std::vector<std::string>& args) {
        line_ = &args;
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            app_->parse(reversed);
        } catch (const CLI::ParseError& e) {
            if (deepest()->stub) throw NeedsWholeTree{};
            return outcome_of(e);
        }
        Node* last = deepest();
        if (last->stub) throw NeedsWholeTree{};
        if (last->spec == nullptr) return help_command(*last);
        // Each level takes exactly one command; CLI11 would take several.
        for (Node* n = last; n; n = n->parent) {
            if (n->app->get_subcommands().size() > 1) {
                return failure("unexpected argument '" + n->app->get_subcommands()[1]->get_name() +
                               "' found");
            }
        }
        for (Node* n = last; n; n = n->parent) {
            if (auto refusal = relations_refusal(*n)) return failure(*refusal);
        }
        return {std::optional<Cli>(make_cli(*last)), 0, {}, false};
    }

    // The text and status of a parse error of CLI11, in our own words.
    ParseOutcome outcome_of(const CLI::ParseError& error) {
        if (dynamic_cast<const CLI::CallForHelp*>(&error) ||
            dynamic_cast<const CLI::CallForAllHelp*>(&error)) {
            const Node* at = deepest();
            while (at->spec == nullptr) at = at->parent;
            return {std::nullopt, 0, help_text(*at, width_.out), true};
        }
        if (dynamic_cast<const CLI::CallForVersion*>(&error)) {
            return {std::nullopt, 0, std::string(error.what()) + "\n", true};
        }
        const Node* last = deepest();
        if (dynamic_cast<const CLI::RequiredError*>(&error) ||
            dynamic_cast<const CLI::ExtrasError*>(&error)) {
            // CLI11 checks what is required before what is left over; a word it did not know says
            // more than the missing argument or command it caused.
            if (auto word = first_left_over()) {
                // A word after "--" is a value, whatever it looks like.
                if (is_marked(*word)) return failure("unexpected argument '" + unmarked(*word) + "' found");
                if (!word->starts_with("-") && last->spec && !last->spec->subs.empty()) {
                    return failure(unknown_subcommand(*last->spec, *word));
                }
                return failure(unknown_option(spec_chain(*last), *word));
            }
        }
        if (dynamic_cast<const CLI::RequiredError*>(&error) && last->spec) {
            if (last->spec->subcommand_required && last->app->get_subcommands().empty()) {
                // A command that needs a subcommand, given with nothing after it, answers with its help.
                if (last->remaining == 0) return {std::nullopt, 2, help_text(*last, width_.err), false};
                return failure("'" + command_name(*last) +
                               "' requires a subcommand but one was not provided");
            }
            for (const Node* n = &nodes_.front();; n = by_app_.at(n->app->get_subcommands().front())) {
                for (const auto& [arg, opt] : n->options) {
                    if (opt->get_required() && opt->count() == 0) {
                        return failure("the argument '" + shown(*n, *arg) + "' is required");
                    }
                }
                if (n == last) break;
            }
        }
        const std::string what = error.what();
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) && what.ends_with(" missing")) {
            // "{name}: 1 required {VALUE} missing": an option given last, without its value.
            if (const auto [node, arg] = option_named(what.substr(0, what.find(": "))); arg) {
                std::string message =
                    "a value is required for '" + shown(*node, *arg) + "' but none was supplied";
                if (!arg->values.empty()) message += "\n  " + possible_values(arg->values);
                return failure(message);
            }
        }
        if (stray_version_) return failure(unknown_option(spec_chain(*last), "--version"));
        for (const std::string_view relation : {" excludes ", " requires "}) {
            if (!dynamic_cast<const CLI::ExcludesError*>(&error) &&
                !dynamic_cast<const CLI::RequiresError*>(&error))
                break;
            const auto at = what.find(relation);
            if (at == std::string::npos) continue;
            const auto [node, arg] = option_named(what.substr(0, at));
            const auto [other_node, other] = option_named(what.substr(at + relation.size()));
            if (!arg || !other) break;
            const std::string quoted = "'" + shown(*node, *arg) + "'";
            const std::string other_quoted = "'" + shown(*other_node, *other) + "'";
            return failure(relation == " excludes "
                               ? conflict_text(quoted, other_quoted)
                               : "the argument " + other_quoted + " is required with " + quoted);
        }
        if (dynamic_cast<const CLI::ValidationError*>(&error) && what.find(": ") != std::string::npos) {
            // "{name}: {our checker's message}": the message names the argument itself.
            return failure(what.substr(what.find(": ") + 2));
        }
        return failure(what);
    }

    // The usage synopsis of every command, keyed by path.
    void usage_texts(std::map<std::string, std::string, std::less<>>& out) {
        CLI::Formatter formatter;
        for (const auto& node : nodes_) {
            if (node.spec == nullptr || node.parent == nullptr) continue;
            std::string path = join(node.path, " ");
            std::string usage = formatter.make_usage(node.app, "corvalctl " + path);
            while (usage.starts_with("Usage: ")) usage.erase(0, 7);
            while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.pop_back();
            out.emplace(std::move(path), std::move(usage));
        }
    }

  private:
    Node& add_node(CLI::App* app, const CommandSpec* spec, Node* parent) {
        Node node;
        node.app = app;
        node.spec = spec;
        node.parent = parent;
        if (parent) {
            node.path = parent->path;
            node.path.push_back(app->get_name());
        }
        nodes_.push_back(std::move(node));
        Node* added = &nodes_.back();
        by_app_.emplace(app, added);
        app->preparse_callback([added](std::size_t remaining) { added->remaining = remaining; });
        return *added;
    }

    // CLI11 is given what it matches on and nothing of the help texts, which are ours (help.cpp).
    void configure(Node& node, const CommandSpec& spec) {
        CLI::App* app = node.app;
        if (node.parent) app->fallthrough();
        if (!spec.subs.empty()) app->require_subcommand(spec.subcommand_required ? 1 : 0, 1);
        add_args(node, spec.args);
        for (const auto& sub : spec.subs) {
            CLI::App* child = app->add_subcommand(sub.name);
            // CLI11 checks a new subcommand's name against each enabled one: over the few dozen
            // top-level commands that costs more than the rest of the parse. The names are unique (the
            // effect table's tests say so), so each waits disabled until all are in.
            child->disabled();
            Node& child_node = add_node(child, &sub, &node);
            if (scope_.is_full(&sub)) {
                configure(child_node, sub);
            } else {
                child_node.stub = true;
            }
        }
        if (!spec.subs.empty()) {
            CLI::App* help = app->add_subcommand(std::string(kHelpCommand));
            Node& help_node = add_node(help, nullptr, &node);
            help_node.help_targets = help->add_option("COMMAND", CLI::callback_t{})
                                         ->expected(0, CLI::detail::expected_max_vector_size)
                                         ->allow_extra_args()
                                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        for (CLI::App* child : app->get_subcommands({})) child->disabled(false);
        // Set after the subcommands are added, as CLI11 gives a new subcommand its parent's help
        // flag: neither `help` nor a stub has one (a parse that reaches a stub is done again over the
        // whole tree).
        app->set_help_flag("-h,--help");
    }

    void add_args(Node& node, const std::vector<ArgSpec>& args) {
        CLI::App* app = node.app;
        for (const auto& arg : args) {
            CLI::Option* opt = nullptr;
            std::string names;
            if (arg.positional) {
                names = positional_name(args, static_cast<std::size_t>(&arg - args.data()));
            } else {
                if (arg.short_name) names = std::string("-") + arg.short_name;
                if (!arg.long_name.empty()) names += (names.empty() ? "--" : ",--") + arg.long_name;
            }
            // Repeats are refused after the parse, with one message for flags and options alike.
            if (arg.action == ArgAction::set_true) {
                opt = app->add_flag(names)->disable_flag_override()->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
            } else {
                opt = app->add_option(names, CLI::callback_t{});
                // Named only in the refusal of an option given without its value.
                opt->type_name_fn([&arg] { return value_name_of(arg); });
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                if (arg.action == ArgAction::append && arg.positional) {
                    opt->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
                }
                if (arg.action == ArgAction::append && arg.delimiter) opt->delimiter(arg.delimiter);
                // A positional's checker also takes off the mark of a value given after "--".
                if (!arg.values.empty() || arg.kind != ValueKind::text || arg.positional)
                    opt->transform(value_checker(args, static_cast<std::size_t>(&arg - args.data())));
            }
            if (!arg.env.empty()) opt->envname(arg.env);
            if (plainly_required(*node.spec, arg)) opt->required();
            node.options.emplace_back(&arg, opt);
        }
        for (const auto& [arg, opt] : node.options) {
            for (const auto& other : arg->conflicts) {
                if (CLI::Option* o = find_option(node, other)) opt->excludes(o);
            }
            for (const auto& other : arg->needs) {
                if (CLI::Option* o = find_option(node, other)) opt->needs(o);
            }
        }
    }

    static bool given(const Node& node, std::string_view id) {
        const CLI::Option* opt = find_option(node, id);
        return opt != nullptr && opt->count() > 0;
    }

    // What CLI11 leaves to us on a parsed command: repeats, groups, and requirements that another
    // argument can lift.
    static std::optional<std::string> relations_refusal(const Node& node) {
        const CommandSpec& spec = *node.spec;
        for (const auto& [arg, opt] : node.options) {
            if (arg->action != ArgAction::append && !arg->multiple_values && opt->count() > 1) {
                return "the argument '" + shown(node, *arg) + "' cannot be used multiple times";
            }
        }
        auto name_of = [&](std::string_view id) {
            for (const auto& arg : spec.args) {
                if (arg.id == id) return "'" + shown(node, arg) + "'";
            }
            return "'" + std::string(id) + "'";
        };
        for (const auto& group : spec.groups) {
            std::vector<std::string> present;
            for (const auto& id : group.members) {
                if (given(node, id)) present.push_back(id);
            }
            if (!group.multiple && present.size() > 1) {
                return conflict_text(name_of(present[0]), name_of(present[1]));
            }
            if (group.required && present.empty()) return required_text(group.members, name_of);
        }
        for (const auto& arg : spec.args) {
            if (!(arg.required || !arg.required_unless.empty()) || plainly_required(spec, arg)) continue;
            if (given(node, arg.id)) continue;
            std::vector<std::string> ids{arg.id};
            for (const auto& id : arg.required_unless) ids.push_back(id);
            for (const auto& id : excluding(spec, arg)) {
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
            bool stood_in = false;
            for (std::size_t i = 1; i < ids.size(); ++i) stood_in = stood_in || given(node, ids[i]);
            if (!stood_in) return required_text(ids, name_of);
        }
        return std::nullopt;
    }

    static std::string conflict_text(const std::string& quoted, const std::string& other_quoted) {
        return "the argument " + quoted + " cannot be used with " + other_quoted;
    }

    // "the argument 'A' is required", "one of the arguments 'A' or 'B' is required", "..., 'B' or 'C' ...".
    template <typename NameOf>
    static std::string required_text(const std::vector<std::string>& ids, NameOf name_of) {
        std::string out = ids.size() == 1 ? "the argument " : "one of the arguments ";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out += i + 1 == ids.size() ? " or " : ", ";
            out += name_of(ids[i]);
        }
        return out + " is required";
    }

    static CLI::Option* find_option(const Node& node, std::string_view id) {
        for (const auto& [arg, opt] : node.options) {
            if (arg->id == id) return opt;
        }
        return nullptr;
    }

    // The first word of the line, in line order, that no command took.
    std::optional<std::string> first_left_over() const {
        std::vector<std::string> left = app_->remaining(true);
        if (left.empty()) return std::nullopt;
        for (const auto& word : *line_) {
            if (std::find(left.begin(), left.end(), word) != left.end()) return word;
        }
        return left.front();
    }

    static std::vector<const CommandSpec*> spec_chain(const Node& node) {
        std::vector<const CommandSpec*> chain;
        for (const Node* n = &node; n; n = n->parent) {
            if (n->spec) chain.insert(chain.begin(), n->spec);
        }
        return chain;
    }

    static std::string command_name(const Node& node) {
        std::string name = "corvalctl";
        for (const auto& p : node.path) name += " " + p;
        return name;
    }

    // How a usage error names an argument of `node`: "--kind <KIND>", "<RO>".
    static std::string shown(const Node& node, const ArgSpec& arg) {
        return usage_name(node.spec->args, static_cast<std::size_t>(&arg - node.spec->args.data()));
    }

    // The argument that CLI11 calls `name`, on the way to the command reached last.
    std::pair<const Node*, const ArgSpec*> option_named(const std::string& name) {
        for (const Node* n = deepest(); n; n = n->parent) {
            for (const auto& [arg, opt] : n->options) {
                if (opt->get_name() == name) return {n, arg};
            }
        }
        return {nullptr, nullptr};
    }

    Node* deepest() {
        Node* node = &nodes_.front();
        for (;;) {
            auto subs = node->app->get_subcommands();
            if (subs.empty()) return node;
            node = by_app_.at(subs.front());
        }
    }

    static std::string help_text(const Node& node, std::size_t width) {
        return command_help(spec_chain(node), join(node.path, " "), width);
    }

    // `help [COMMAND]...`: the help of the named command below the help command's parent.
    ParseOutcome help_command(const Node& help) {
        const Node* target = help.parent;
        for (const auto& given : help.help_targets->results()) {
            const std::string name = unmarked(given);
            const Node* next = nullptr;
            for (const auto& node : nodes_) {
                if (node.parent == target && node.spec && node.app->get_name() == name) next = &node;
            }
            if (next == nullptr) return failure(unknown_subcommand(*target->spec, name));
            if (next->stub) throw NeedsWholeTree{};
            target = next;
        }
        return {std::nullopt, 0, help_text(*target, width_.out), true};
    }

    Cli make_cli(Node& last) {
        Cli cli;
        std::vector<Node*> chain;
        for (Node* n = &last; n; n = n->parent) chain.push_back(n);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Node* n = *it;
            for (const auto& [arg, opt] : n->options) {
                if (opt->count() > 0) {
                    if (arg->action == ArgAction::set_true) {
                        cli.matches.values[arg->id] = {"true"};
                    } else {
                        // The checked results: integers already in their normalised form.
                        cli.matches.values[arg->id] = opt->results();
                    }
                } else if (arg->default_value) {
                    cli.matches.values[arg->id] = {*arg->default_value};
                }
            }
        }
        cli.matches.path = last.path;
        cli.global = global_from_matches(cli.matches);
        return cli;
    }

    std::unique_ptr<CLI::App> app_;
    std::deque<Node> nodes_;  // stable addresses: nodes point at each other
    std::unordered_map<const CLI::App*, Node*> by_app_;
    std::string version_line_;
    BuildScope scope_;
    const std::vector<std::string>* line_ = nullptr;  // the words being parsed, in line order
    bool stray_version_ = false;                      // the version flag was given after a command name
    HelpWidth width_;
};

}  // namespace

namespace {

// Parses `args` against `root`. When the parse reaches a command that was not built in full, the
// parser over the whole of `root` decides, or, without `whole_of_root`, nothing is returned.
std::optional<ParseOutcome> parse_over(const CommandSpec& root, const std::vector<std::string>& args,
                                       const std::string& version_text, HelpWidth width, bool whole_of_root) {
    for (const auto& a : args) {
        if (!is_valid_utf8(a)) return failure("invalid UTF-8 was detected in one or more arguments");
    }
    try {
        BuildScope scope = scope_of(root, args);
        if (scope.error) return failure(*scope.error);
        if (scope.version) return ParseOutcome{std::nullopt, 0, "corvalctl " + version_text + "\n", true};
        const std::vector<std::string> line = std::move(scope.args);
        try {
            Parser parser(root, version_text, std::move(scope), width);
            return parser.parse(line);
        } catch (const NeedsWholeTree&) {
            if (!whole_of_root) return std::nullopt;
            Parser parser(root, version_text, BuildScope{}, width);
            return parser.parse(line);
        }
    } catch (const std::bad_alloc&) {
        throw;  // no fault of the command line: the run ends as any other short of memory does
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// A line of command names alone ("agents", "context list") that reaches a command none of whose
// arguments, nor those of the commands above it, must be given: the command line the parser would
// make of it (defaults, and values from the environment that need no check), read from the grammar
// of the one top-level command named without building the parser. Nothing for any other line.
std::optional<Cli> plain_command_line(const GrammarBuilders& builders, const std::vector<std::string>& args) {
    if (args.empty() || args.front().starts_with('-')) return std::nullopt;
    const std::optional<CommandSpec> top = builders.top_level(args.front());
    if (!top) return std::nullopt;
    std::vector<const CommandSpec*> chain{&*top};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& subs = chain.back()->subs;
        const auto sub =
            std::find_if(subs.begin(), subs.end(), [&](const CommandSpec& s) { return s.name == args[i]; });
        if (sub == subs.end()) return std::nullopt;
        chain.push_back(&*sub);
    }
    if (chain.back()->subcommand_required && !chain.back()->subs.empty()) return std::nullopt;
    Cli cli;
    const auto take = [&](const std::vector<ArgSpec>& own, const std::vector<ArgGroup>& groups) {
        if (std::ranges::any_of(groups, [](const ArgGroup& g) { return g.required; })) return false;
        for (const ArgSpec& arg : own) {
            if (arg.required || !arg.required_unless.empty()) return false;
            const char* from_env = arg.env.empty() ? nullptr : std::getenv(arg.env.c_str());
            if (from_env != nullptr && *from_env != '\0') {
                // A value the parser would check first.
                if (arg.positional || !arg.values.empty() || arg.kind != ValueKind::text) return false;
                cli.matches.values[arg.id] = {from_env};
            } else if (arg.default_value) {
                cli.matches.values[arg.id] = {*arg.default_value};
            }
        }
        return true;
    };
    if (!take(builders.root_args(), {})) return std::nullopt;
    for (const CommandSpec* command : chain) {
        if (!take(command->args, command->groups)) return std::nullopt;
    }
    cli.matches.path = args;
    cli.global = global_from_matches(cli.matches);
    return cli;
}

}  // namespace

ParseOutcome parse_with_grammar(const CommandSpec& root, const std::vector<std::string>& args,
                                const std::string& version_text, HelpWidth width) {
    return *parse_over(root, args, version_text, width, true);
}

ParseOutcome parse_lazily(const GrammarBuilders& builders, const std::vector<std::string>& args,
                          const std::string& version_text, HelpWidth width) {
    // Most of what a start costs is building the groups' grammars, so only the group that the line
    // names is built: the top-level command reached by the global options alone (`help NAME...`
    // names its target the same way). The others keep their names and about texts, which is all
    // that the root's help and its refusals need. A line that reaches further than that guess
    // (none is known) is parsed again over the whole grammar.
    if (std::ranges::all_of(args, [](const std::string& a) { return is_valid_utf8(a); })) {
        try {
            if (!args.empty() && args.front() == "--version")
                return {std::nullopt, 0, "corvalctl " + version_text + "\n", true};
            if (auto cli = plain_command_line(builders, args)) return {std::move(cli), 0, {}, false};
            const CommandSpec names_only = builders.names_only();
            const BuildScope scope = scope_of(names_only, args);
            if (!scope.error && scope.version)
                return {std::nullopt, 0, "corvalctl " + version_text + "\n", true};
            const std::string_view group = scope.full.size() > 1 ? scope.full[1]->name : std::string_view();
            if (auto outcome = parse_over(builders.with_group(group), args, version_text, width, false))
                return std::move(*outcome);
        } catch (const std::exception&) {
            // The whole grammar below says what is wrong.
        }
    }
    return parse_with_grammar(builders.whole(), args, version_text, width);
}

std::string usage_text(std::string_view path, const CommandSpec& command) {
    // The synopsis as CLI11's formatter renders it: every command has its help option.
    std::string out = "corvalctl";
    if (!path.empty()) out.append(" ").append(path);
    out += " [OPTIONS]";
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const ArgSpec& arg = command.args[i];
        if (!arg.positional) continue;
        std::string name = positional_name(command.args, i);
        if (arg.action == ArgAction::append) name += "...";
        out += ' ';
        out += plainly_required(command, arg) ? name : "[" + name + "]";
    }
    if (!command.subs.empty()) out += command.subcommand_required ? " SUBCOMMAND" : " [SUBCOMMAND]";
    return out;
}

std::map<std::string, std::string, std::less<>> usage_texts(const CommandSpec& root) {
    Parser parser(root, "", BuildScope{});
    std::map<std::string, std::string, std::less<>> out;
    parser.usage_texts(out);
    return out;
}

}  // namespace cv::commands
