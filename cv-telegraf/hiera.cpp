// The Hiera import: levels of hiera.yaml, their data files and the telegraf::* keys in them.
#include "cv-telegraf/hiera.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "cv-core/error.hpp"
#include "cv-core/key_path.hpp"
#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_files.hpp"
#include "cv-spec/text/yaml.hpp"
#include "cv-telegraf/import.hpp"

namespace cv::telegraf {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Names as they stand after "telegraf::". A value under one of these goes to the top level of the
// TOML document under the same name, while the names in the next list are gathered into its
// "agent" table. A name in neither list is only reported.
constexpr std::string_view plugin_keys[] = {"inputs", "outputs", "processors", "aggregators", "global_tags"};
constexpr std::string_view agent_keys[] = {"interval",
                                           "round_interval",
                                           "metric_batch_size",
                                           "metric_buffer_limit",
                                           "collection_jitter",
                                           "flush_interval",
                                           "flush_jitter",
                                           "precision",
                                           "debug",
                                           "quiet",
                                           "logtarget",
                                           "logfile",
                                           "hostname",
                                           "omit_hostname"};
// Whole keys, prefix included, because they are looked up against `Run::key_levels`, which counts
// whole keys. Agent settings and global tags are not listed, so they get no warning about
// first-found lookup.
constexpr std::string_view multi_level_keys[] = {"telegraf::inputs", "telegraf::outputs",
                                                 "telegraf::processors", "telegraf::aggregators"};
constexpr std::string_view prefix = "telegraf::";

bool one_of(std::string_view s, const auto& list) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Drops `head` as often as it leads the text: "::::osfamily" becomes "osfamily". `head` must not
// be empty, since every text starts with an empty one and the loop would not end.
std::string_view strip_repeated(std::string_view s, std::string_view head) {
    while (s.starts_with(head)) s.remove_prefix(head.size());
    return s;
}

// Length of the UTF-8 character at `pos`.
std::size_t char_length(std::string_view text, std::size_t pos) {
    std::size_t next = pos;
    next_code_point(text, next);
    return next - pos;
}

// One entry of the hierarchy, with its fallbacks already applied. The slug becomes part of the
// layer names and the directory of the level's layers.
struct Level {
    std::string name;
    std::string slug;
    std::int64_t precedence;
    fs::path datadir;
};

// What the files of one import share. `dir` and `options` are references to the arguments of
// `convert_hiera`, so a Run must not outlive that call.
struct Run {
    const fs::path& dir;
    const spec::HieraOptions& options;
    HieraImport result;
    // Keys that some file's lookup_options merge by "hash" or "deep"; they are exempt from the
    // first-found warning.
    std::set<std::string> merge_keys;
    // For each telegraf::* key, the number of levels that set it, not the number of files.
    std::map<std::string, std::size_t> key_levels;
    spec::CredentialPass credentials;
};

// The name of a data file in messages: relative to the hiera.yaml directory when the datadir lies
// below it, otherwise with the datadir as given. With `dir` /etc/puppet, the file nodes/a.yaml in
// /etc/puppet/data is "data/nodes/a.yaml", and in /srv/data it is "/srv/data/nodes/a.yaml". The
// relative path is empty when one path is absolute and the other is not.
std::string source_of(const fs::path& datadir, const fs::path& dir, const std::string& file) {
    std::string data = lossy_utf8(datadir.lexically_relative(dir).native());
    if (data.empty() || data.starts_with("..")) data = lossy_utf8(datadir.native());
    std::replace(data.begin(), data.end(), '\\', '/');
    return data + "/" + file;
}

// Whether a text holds Hiera interpolation: "%{" with a "}" after it.
bool holds_interpolation(std::string_view text) {
    const std::size_t open = text.find("%{");
    // Looking after the first "%{" is enough: if no "}" follows it, none follows a later one
    // either.
    return open != text.npos && text.find('}', open + 2) != text.npos;
}

// Names every text below `value` that holds Hiera interpolation, which the import cannot resolve
// and writes as it stands; `path` is where `value` stands, its first segment the Hiera key.
void warn_interpolation(const json& value, std::vector<std::string>& path, const std::string& source,
                        std::vector<std::string>& warnings) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!holds_interpolation(text)) return;
        // The Hiera key is printed as it is and only the segments below it are joined as a key
        // path, because the key itself may hold dots and colons.
        const std::vector<std::string> inner(path.begin() + 1, path.end());
        warnings.push_back(source + ": " + path.front() +
                           (inner.empty() ? "" : "." + core::join_key_path(inner)) + ": " + cv::quoted(text) +
                           " is Hiera interpolation; written as it stands");
        return;
    }
    std::size_t index = 0;
    // The `is_structured` test is needed for numbers and booleans: nlohmann::json iterates such a
    // value as a single element, the value itself, so the recursion would never end.
    for (auto it = value.begin(); value.is_structured() && it != value.end(); ++it, ++index) {
        // List elements are named by their index. The push and pop are paired, so the caller gets
        // `path` back unchanged.
        path.push_back(value.is_object() ? it.key() : std::to_string(index));
        warn_interpolation(*it, path, source, warnings);
        path.pop_back();
    }
}

// One data file a level's pattern took; `keys_seen` gathers the telegraf::* keys of the level.
void handle_file(Run& run, const Level& level, const std::string& file,
                 const std::vector<std::pair<std::string, std::string>>& captures,
                 std::set<std::string>& keys_seen) {
    const std::string source = source_of(level.datadir, run.dir, file);
    const json data =
        spec::read_yaml(source, spec::read_import_file(level.datadir / file), spec::YamlScalars::puppet);
    // An empty file reads as null and is passed over like any other document that is not a map.
    if (!data.is_object()) return;
    // Read before any return that depends on telegraf::* keys, so a file that holds nothing but
    // lookup_options still has its say about merging.
    if (const auto lookup = data.find("lookup_options"); lookup != data.end() && lookup->is_object()) {
        for (const auto& [key, entry] : lookup->items()) {
            json strategy;
            if (entry.is_object() && entry.contains("merge")) {
                const json& merge = entry["merge"];
                // The merge behaviour may be a plain text (merge: deep) or a map that names it
                // (merge: {strategy: deep}). With neither, `strategy` stays null and equals no
                // text.
                strategy = merge.is_object() && merge.contains("strategy") ? merge["strategy"] : merge;
            }
            if (strategy == "hash" || strategy == "deep") run.merge_keys.insert(key);
        }
    }
    json document = json::object();
    json agent = json::object();
    std::vector<std::string> unknown;
    std::vector<std::string> telegraf_keys;
    for (const auto& [key, value] : data.items()) {
        if (!key.starts_with(prefix)) continue;
        telegraf_keys.push_back(key);
        const std::string name = key.substr(prefix.size());
        if (one_of(name, plugin_keys))
            document[name] = value;
        else if (one_of(name, agent_keys))
            agent[name] = value;
        else
            unknown.push_back(key);
    }
    if (!agent.empty()) document["agent"] = std::move(agent);
    // Without a known key there is nothing to convert: the file gives no layer and its keys do not
    // count for the level.
    if (document.empty()) return;
    const std::string toml = spec::write_toml_text(document);
    for (const std::string& key : telegraf_keys)
        if (keys_seen.insert(key).second) ++run.key_levels[key];

    json labels = json::object();
    bool skipped = false;
    for (const auto& [variable, value] : captures) {
        const std::string v(trim_unicode(variable));
        std::string label;
        // The user's mapping wins, first for the variable as written without outer spaces, then
        // for its stripped form. Only after both fail do the built-in names apply.
        if (const auto it = run.options.facts.find(v); it != run.options.facts.end()) {
            label = it->second;
        } else {
            // The order of stripping matters, innermost call first: "::facts.osfamily" loses "::",
            // then "facts.", and ends as "osfamily"; "trusted.extensions.pp_role" ends as
            // "pp_role". "trusted.certname" has none of these heads after it and stays whole for
            // the test below.
            const std::string w(
                strip_repeated(strip_repeated(strip_repeated(v, "::"), "facts."), "trusted.extensions."));
            if (const auto found = run.options.facts.find(w); found != run.options.facts.end())
                label = found->second;
            else if (w == "fqdn" || w == "clientcert" || w == "networking.fqdn" || w == "trusted.certname")
                label = "host.name";
            else
                label = w;
        }
        if (!core::is_label_key(label)) {
            run.result.warnings.push_back(source + ": %{" + variable + "} has no label key (use --fact " +
                                          variable + "=LABEL); skipped");
            // The loop goes on so that each variable without a label key is reported. The file is
            // dropped afterwards, because a selector lacking one of the path's variables would be
            // wider than the path.
            skipped = true;
            continue;
        }
        labels[label] = value;
    }
    if (skipped) return;
    std::string slug_text;
    if (captures.empty()) {
        // A file matched without variables is named by its stem, so common.yaml gives "common".
        // Otherwise the captured values are joined in pattern order: "prod" and "web01" give
        // "prod-web01".
        slug_text = lossy_utf8(fs::path(file).stem().native());
    } else {
        for (const auto& [variable, value] : captures) slug_text += (slug_text.empty() ? "" : "-") + value;
    }
    const std::string file_slug = spec::slugify(slug_text, U".");
    // Trailing slashes go so that the path built below has a single "/" after the prefix:
    // "telegraf/" and "telegraf" give the same paths.
    std::string_view prefix_dir = run.options.prefix;
    while (prefix_dir.ends_with('/')) prefix_dir.remove_suffix(1);
    spec::ImportOptions options{run.options.owner, std::string(prefix_dir), std::nullopt, level.precedence};
    // A path without variables sets no selector here.
    if (!labels.empty()) options.selector = json{{"matchLabels", std::move(labels)}};
    // For level slug "nodes", file slug "web01" and prefix "telegraf", the layer is named
    // "hiera-nodes-web01" and its path is "telegraf/nodes/web01.toml". The credential pass is the
    // one shared by the whole run.
    spec::ImportedLayer layer =
        convert_telegraf_plugins(source, "hiera-" + level.slug + "-" + file_slug,
                                 std::string(prefix_dir) + "/" + level.slug + "/" + file_slug + ".toml", toml,
                                 options, run.credentials);
    for (const std::string& key : telegraf_keys) {
        if (std::find(unknown.begin(), unknown.end(), key) != unknown.end()) continue;
        // What the layer holds of the value: the credentials in plugin and agent options went to
        // Secrets.
        json value = data.at(key);
        // This works on a copy and with a pass of its own, whose lists are thrown away: it only
        // keeps moved values out of the warnings and leaves the state of `run.credentials` alone.
        // Global tags are checked as they stand in the data.
        if (key != "telegraf::global_tags") {
            std::vector<std::string> secrets, moved;
            spec::CredentialPass().move_credentials("", "", value, secrets, moved);
        }
        std::vector<std::string> path{key};
        warn_interpolation(value, path, source, layer.warnings);
    }
    for (const std::string& key : unknown)
        layer.warnings.push_back(key + " is not a Telegraf setting the import knows; not imported");
    run.result.layers.push_back(std::move(layer));
}

}  // namespace

// "nodes/%{trusted.certname}.yaml" gives the literal "nodes/", the variable "trusted.certname" and
// the literal ".yaml". Empty literals are not stored, so two variables in a row give two adjacent
// variable pieces.
std::vector<PathPiece> parse_path_pattern(std::string_view pattern) {
    std::vector<PathPiece> pieces;
    for (;;) {
        const std::size_t open = pattern.find("%{");
        const std::size_t close = open == pattern.npos ? pattern.npos : pattern.find('}', open + 2);
        // Reached when no "%{" is left or the next one is never closed; an unclosed "%{" stays
        // part of the literal text.
        if (close == pattern.npos) {
            if (!pattern.empty()) pieces.push_back({false, std::string(pattern)});
            return pieces;
        }
        if (open > 0) pieces.push_back({false, std::string(pattern.substr(0, open))});
        pieces.push_back({true, std::string(pattern.substr(open + 2, close - open - 2))});
        pattern.remove_prefix(close + 1);
    }
}

bool match_path_pattern(const std::vector<PathPiece>& pieces, std::string_view text,
                        std::vector<std::pair<std::string, std::string>>& captures) {
    // A state is (piece, offset in the piece, text position). Literal characters are matched
    // straight on; a "*" or a variable is a choice point, tried shortest first, with an explicit
    // stack. A state that failed once fails again, so it is remembered and never tried twice.
    struct Frame {
        std::size_t piece, offset, pos;  // the choice point
        std::size_t limit;               // where its choices end: the next "/" or the end
        std::size_t current;             // end of the choice being tried
        std::size_t next;                // end of the next choice; past `limit` when none is left
    };
    // Failed states, by (position in the pattern, position in the text): a bitmap while that is
    // small, a hash set beyond.
    std::vector<std::size_t> piece_start(pieces.size() + 1, 0);
    // Each piece gets one slot more than its length, for the offset just past its end, so no two
    // states share a number. A literal "a/" followed by a variable "x" gives the starts 0, 3 and
    // 5; in a text of 4 bytes (5 columns) the state (1, 0, 2) is 3 * 5 + 2 = 17.
    for (std::size_t k = 0; k < pieces.size(); ++k)
        piece_start[k + 1] = piece_start[k] + pieces[k].text.size() + 1;
    const std::uint64_t columns = text.size() + 1;
    const std::uint64_t states = piece_start.back() * columns;
    // Up to 16777216 states get one bit each. Beyond that the vector stays empty, and that
    // emptiness is what tells the lambdas below to use the hash set.
    std::vector<bool> failed_bits(states <= (1u << 24) ? states : 0);
    std::unordered_set<std::uint64_t> failed_set;
    const auto state = [&](std::size_t k, std::size_t o, std::size_t p) {
        return (piece_start[k] + o) * columns + p;
    };
    const auto failed = [&](std::size_t k, std::size_t o, std::size_t p) {
        const std::uint64_t s = state(k, o, p);
        return failed_bits.empty() ? failed_set.contains(s) : static_cast<bool>(failed_bits[s]);
    };
    const auto mark_failed = [&](std::size_t k, std::size_t o, std::size_t p) {
        const std::uint64_t s = state(k, o, p);
        if (failed_bits.empty())
            failed_set.insert(s);
        else
            failed_bits[s] = true;
    };
    std::vector<Frame> stack;
    enum class Step { success, fail, choice };
    // Moves the caller's `k`, `o` and `p` forward over literal text to the next choice point or
    // the end, so that failures are remembered for the settled state. Running out of pieces is a
    // success only when the text is used up too.
    const auto settle = [&](std::size_t& k, std::size_t& o, std::size_t& p) {
        for (;;) {
            if (k == pieces.size()) return p == text.size() ? Step::success : Step::fail;
            const PathPiece& piece = pieces[k];
            if (piece.variable) return Step::choice;
            if (o == piece.text.size()) {
                ++k, o = 0;
                continue;
            }
            if (piece.text[o] == '*') return Step::choice;
            if (p >= text.size() || text[p] != piece.text[o]) return Step::fail;
            ++p, ++o;
        }
    };
    // Enters a state: true when it matches the rest at once, false when it cannot, nothing when it
    // is a choice point, now on the stack.
    const auto enter = [&](std::size_t k, std::size_t o, std::size_t p) -> std::optional<bool> {
        const Step step = settle(k, o, p);
        if (step != Step::choice) return step == Step::success;
        if (failed(k, o, p)) return false;
        const std::size_t slash = text.find('/', p);
        const std::size_t limit = slash == text.npos ? text.size() : slash;
        const bool variable = pieces[k].variable;
        // A variable needs at least one character, so it fails right before a "/" or at the end of
        // the text. A "*" may stand for nothing.
        if (variable && p == limit) {
            mark_failed(k, o, p);
            return false;
        }
        // The first choice of a variable is one character long, that of a "*" is empty.
        stack.push_back({k, o, p, limit, p, variable ? p + char_length(text, p) : p});
        return std::nullopt;
    };
    bool matched = enter(0, 0, 0).value_or(false);
    // Depth-first search. For "nodes/%{x}.yaml" and "nodes/web01.yaml" the variable starts at 6
    // with its limit at 16; the ends 7 to 10 fail because no "." follows, and the end 11 lets
    // ".yaml" match, which captures "web01".
    while (!matched && !stack.empty()) {
        Frame& f = stack.back();
        // With its choices used up, the state is marked as failed and popped, and the next round
        // resumes the choice point beneath it.
        if (f.next > f.limit) {
            mark_failed(f.piece, f.offset, f.pos);
            stack.pop_back();
            continue;
        }
        f.current = f.next;
        // Steps by whole UTF-8 characters, so a capture never ends inside one. `limit` itself is
        // still a valid end; `limit + 1` marks that none is left.
        f.next = f.current < f.limit ? f.current + char_length(text, f.current) : f.limit + 1;
        const Frame at = f;  // `f` does not survive a push
        const bool variable = pieces[at.piece].variable;
        // A variable goes on with the next piece, a "*" with the character after it in the same
        // piece. An empty result means that a new choice point was pushed, and it compares unequal
        // to true just as a failure does.
        matched = (variable ? enter(at.piece + 1, 0, at.current)
                            : enter(at.piece, at.offset + 1, at.current)) == true;
    }
    if (!matched) return false;
    // On success the stack holds exactly the choice points of the match, in pattern order, each
    // with the end that worked. `captures` is left untouched on failure.
    for (const Frame& f : stack)
        if (pieces[f.piece].variable)
            captures.emplace_back(pieces[f.piece].text, std::string(text.substr(f.pos, f.current - f.pos)));
    return true;
}

void collect_yaml_files(const fs::path& directory, const fs::path& base, std::vector<fs::path>& files) {
    struct Walk {
        // The device and inode of each directory from the root down to the current one. `stat`
        // follows links, so a link back to a parent is recognised and ends there, while a
        // directory reached by two separate branches is read in both.
        std::vector<std::pair<dev_t, ino_t>> on_walk;
        void visit(const fs::path& dir, const fs::path& base, std::vector<fs::path>& files) {
            struct stat st;
            // A directory that is missing or cannot be listed contributes no files instead of
            // failing the import. These returns come before the push, which keeps push and pop
            // paired.
            if (::stat(dir.c_str(), &st) != 0) return;
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if (std::find(on_walk.begin(), on_walk.end(), id) != on_walk.end()) return;
            std::vector<fs::path> entries;
            try {
                entries = spec::list_import_dir(dir);
            } catch (const Error&) {
                return;
            }
            on_walk.push_back(id);
            for (const fs::path& entry : entries) {
                if (spec::is_import_dir(entry)) {
                    visit(entry, base, files);
                } else if (spec::is_import_file(entry)) {
                    const std::string ext = spec::file_extension(entry);
                    if (ext == "yml" || ext == "yaml") files.push_back(entry.lexically_relative(base));
                }
            }
            on_walk.pop_back();
        }
    };
    Walk{}.visit(directory, base, files);
}

HieraImport convert_hiera(const fs::path& dir, const spec::HieraOptions& options) {
    const fs::path config_path = dir / "hiera.yaml";
    const std::string text = spec::read_import_file_or_fail(config_path);
    // The reader's error reads "hiera.yaml: not valid YAML: {reason}".
    const json config = spec::read_yaml("hiera.yaml", text, spec::YamlScalars::puppet);
    const auto version = config.is_object() ? config.find("version") : config.end();
    // The version must be the integer 5; the text "5" is refused.
    if (!config.is_object() || version == config.end() || !version->is_number_integer() || *version != 5)
        throw Error("hiera.yaml: only Hiera 5 hierarchies are imported");
    // Points into `config`, which is const and lives until the end of the function.
    const json* default_dir = nullptr;
    if (const auto d = config.find("defaults"); d != config.end() && d->is_object())
        if (const auto dd = d->find("datadir"); dd != d->end() && dd->is_string()) default_dir = &*dd;
    const auto hierarchy = config.find("hierarchy");
    if (hierarchy == config.end() || !hierarchy->is_array() || hierarchy->empty())
        throw Error("hiera.yaml: no hierarchy");

    Run run{dir, options, {}, {}, {}, spec::CredentialPass(spec::OutsideReferences::dollar)};
    const std::size_t n = hierarchy->size();
    for (std::size_t k = 0; k < n; ++k) {
        const json& entry = (*hierarchy)[k];
        const auto text_of = [&](std::string_view key) -> const std::string* {
            if (!entry.is_object()) return nullptr;
            const auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        Level level;
        level.name = text_of("name") ? *text_of("name") : "level";
        level.slug = spec::slugify(level.name);
        // The first level is the most specific and gets the highest value: three levels get 300,
        // 200 and 100. The value comes from the position in the hierarchy, so a skipped level does
        // not shift the others.
        level.precedence = static_cast<std::int64_t>(n - k) * 100;
        // The level's own datadir comes first, then the one from defaults, then "data". An
        // absolute datadir replaces `dir` in the join.
        level.datadir = dir / (text_of("datadir") ? *text_of("datadir")
                               : default_dir      ? default_dir->get<std::string>()
                                                  : std::string("data"));
        const std::string* data_hash = text_of("data_hash");
        if (entry.is_object() && (entry.contains("mapped_paths") || entry.contains("uri") ||
                                  (data_hash && *data_hash != "yaml_data"))) {
            run.result.warnings.push_back(
                "level " + cv::quoted(level.name) +
                ": only yaml_data with path, paths, glob or globs is imported; skipped");
            continue;
        }
        std::vector<std::string> patterns;
        // The order of collection, path, glob, paths, globs, is also the order in which patterns
        // claim files.
        for (std::string_view key : {"path", "glob"})
            if (const std::string* p = text_of(key)) patterns.push_back(*p);
        for (std::string_view key : {"paths", "globs"}) {
            if (!entry.is_object()) continue;
            const auto it = entry.find(key);
            if (it == entry.end() || !it->is_array()) continue;
            for (const json& p : *it)
                if (p.is_string()) patterns.push_back(p.get<std::string>());
        }
        if (patterns.empty()) continue;
        std::vector<fs::path> found;
        collect_yaml_files(level.datadir, level.datadir, found);
        std::vector<std::string> files;
        for (const fs::path& f : found) {
            std::string s = lossy_utf8(f.native());
            std::replace(s.begin(), s.end(), '\\', '/');
            files.push_back(std::move(s));
        }
        std::vector<bool> taken(files.size(), false);
        std::set<std::string> keys_seen;
        for (const std::string& pattern : patterns) {
            const std::vector<PathPiece> pieces = parse_path_pattern(pattern);
            for (std::size_t i = 0; i < files.size(); ++i) {
                std::vector<std::pair<std::string, std::string>> captures;
                if (taken[i] || !match_path_pattern(pieces, files[i], captures)) continue;
                taken[i] = true;
                handle_file(run, level, files[i], captures, keys_seen);
            }
        }
    }
    // Runs after all levels, since any file, even one of the last level, may name a key in its
    // lookup_options and so silence the warning.
    for (const auto& [key, count] : run.key_levels) {
        if (count < 2 || !one_of(key, multi_level_keys) || run.merge_keys.contains(key)) continue;
        run.result.warnings.push_back(
            key + " is set at " + std::to_string(count) +
            " levels with first-found lookup: in Puppet the most specific one replaces the others, as layers "
            "they "
            "add up; remove instances a more specific level drops with ensure = \"absent\"");
    }
    if (run.result.layers.empty())
        throw Error("no data file of " + config_path.string() + " sets telegraf::*");
    // Done once over all layers, because different levels or files can end up with the same slugs
    // and therefore the same path.
    spec::dedupe_import_paths(run.result.layers);
    // The move is explicit because a member of a local object is not moved on return by itself;
    // the layers would be copied.
    return std::move(run.result);
}

}  // namespace cv::telegraf
