/*
 * Converts Alloy configuration text, from one file or a directory's files joined together, into an
 * imported layer of component instances. The text is parsed, what cannot be imported is turned
 * into warnings, and all components get unique instance keys before any body is converted, because
 * a reference may point to a component further down. Each body is then split: literals and
 * references become JSON options, while top-level statements holding other expressions are written
 * back as raw Alloy text. Credentials are blanked in the raw text and moved out of the options.
 * Warnings from all steps gather in one list, and the statements are views that need the parsed
 * document alive throughout. A separate function only reads the bearer token of a remotecfg block.
 */
#include "cv-alloy/import.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-alloy-syntax/parse.hpp"
#include "cv-alloy/writer.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_files.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::alloy {

namespace {

using nlohmann::json;
using Kind = AlloyValue::Kind;

// Blocks whose first name part is one of these are not taken as components. Both the warnings and
// the choice of components use the list, so a new word changes both.
constexpr std::string_view local_words[] = {"http",    "export",  "import",   "declare",   "logging",
                                            "tracing", "foreach", "argument", "remotecfg", "livedebugging"};

bool is_local_word(std::string_view word) {
    return std::find(std::begin(local_words), std::end(local_words), word) != std::end(local_words);
}

// Block names and reference paths are joined by the same rule, which lets a prefix of a reference
// be looked up as a component name.
std::string joined(AlloyPath parts) {
    std::string out;
    for (const std::string_view p : parts) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

std::string joined_block_name(const AlloyStatement& block) {
    return joined(block.block_name());
}

// The name as expressions in the source write it, label unchanged: `a.b "c"` gives "a.b.c". It is
// the key of Renames, so it must match what `joined` makes of a reference.
std::string component_name(const AlloyStatement& block) {
    std::string out = joined_block_name(block);
    if (const auto label = block.label()) out.append(".").append(*label);
    return out;
}

// Serves both warnings and JSON: a nested block is stored in the options under this text, for
// example `rule "x"`.
std::string block_display_name(const AlloyStatement& block) {
    std::string out = joined_block_name(block);
    if (const auto label = block.label()) out.append(" \"").append(*label).append("\"");
    return out;
}

// Tells whether a value has no form among the options. Null counts like Raw, and one such item
// deep in an array or object is enough. A reference does not count, since it has a JSON form of
// its own.
bool holds_expression(const AlloyValue& v) {
    switch (v.kind()) {
        case Kind::Null:
        case Kind::Raw:
            return true;
        case Kind::Array:
            return std::ranges::any_of(v.items(), [](const AlloyValue& i) { return holds_expression(i); });
        case Kind::Object:
            return std::ranges::any_of(v.entries(),
                                       [](const AlloyEntry& e) { return holds_expression(e.value); });
        default:
            return false;
    }
}

// One expression at any depth makes the whole block count, since the caller moves a top-level
// block to the raw text as one piece.
bool holds_expression(const AlloyStatement& st) {
    if (!st.is_block()) return holds_expression(st.value());
    return std::ranges::any_of(st.body(), [](const AlloyStatement& s) { return holds_expression(s); });
}

// `text` in the characters of instance keys: "A" to "Z" lowered, every character but a-z, 0-9
// and "_" one "_".
std::string key_characters(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        // Reads a whole character and moves `pos` past it, so a letter of several bytes gives one
        // "_" and not one per byte: "é-1" becomes "__1".
        const char32_t c = next_code_point(text, pos);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            out += static_cast<char>(c);
        else if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else
            out += '_';
    }
    return out;
}

// The block name as the namespace and type parts of an instance key: Alloy allows capitals in
// identifiers, instance keys do not.
std::string key_block_name(const AlloyStatement& block) {
    std::string out;
    // The parts are converted one at a time, because `key_characters` on the joined name would
    // turn the separating dots into "_" as well.
    for (const std::string_view part : block.block_name()) {
        if (!out.empty()) out += '.';
        out += key_characters(part);
    }
    return out;
}

std::string sanitize_label(std::string_view label) {
    std::string out = key_characters(label);
    // The order of the steps matters: characters are converted first, so that "Corvalith-x" is
    // lowered to "corvalith_x" and then caught by the reserved prefix, giving "c_corvalith_x". An
    // empty label becomes "_" and "9a" becomes "_9a".
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "_");
    if (out.starts_with("corvalith")) out.insert(0, "c_");
    return out;
}

// Component name to instance key; the first component of a name keeps it.
using Renames = std::map<std::string, std::string, std::less<>>;

// Holds references only, so it must not outlive the loop step of `convert_alloy_config` that makes
// it.
struct ImportContext {
    std::vector<std::string>& warnings;
    const Renames& renames;
    const std::string& key;  // the instance's
};

// `path` names the value below the instance's options in warnings.
json alloy_value_to_json(const ImportContext& ctx, const AlloyValue& value, const std::string& path) {
    switch (value.kind()) {
        case Kind::Bool:
            return value.boolean();
        case Kind::String:
            return std::string(value.text());
        case Kind::Number: {
            std::string_view t = value.text();
            // Alloy reads an integer literal as Go's ParseInt with base 0 does: 0100 is 64.
            if (auto octal = spec::read_octal_integer(t, "Alloy", ctx.key + ": " + path, ctx.warnings))
                return std::move(*octal);
            // Text made only of digits after an optional sign is tried as an integer first, so
            // that it does not become a floating-point number. When parse_i64 gives no value, the
            // text goes on to strtod below.
            std::string_view digits = t;
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
            if (!digits.empty() &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                if (const auto v = parse_i64(t.front() == '+' ? t.substr(1) : t)) return *v;
            const std::string s(t);
            char* end = nullptr;
            const double d = std::strtod(s.c_str(), &end);
            // strtod stops at the first character it cannot use, so the end pointer must have
            // reached the end of the text. An overflow such as 1e999 gives infinity, which JSON
            // cannot hold, and the source text is kept as a string instead.
            if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
            return s;
        }
        case Kind::Array: {
            json out = json::array();
            // The size before the push is the index of the new item, so warnings name paths such
            // as "targets.0".
            for (const AlloyValue& item : value.items())
                out.push_back(alloy_value_to_json(ctx, item, path + "." + std::to_string(out.size())));
            return out;
        }
        case Kind::Object: {
            json out = json::object();
            for (const auto& [key, item] : value.entries())
                out[std::string(key)] = alloy_value_to_json(ctx, item, path + "." + std::string(key));
            return out;
        }
        case Kind::Ref: {
            const AlloyPath path = value.path();
            // Tries the longest prefix first and leaves at least one part as the field. For
            // a.b.c.out, k = 3 looks up "a.b.c"; if that maps to a.b.c_2, the result is
            // "a.b.c_2.out". A path of fewer than three parts starts at 0 and skips the loop, so
            // the unsigned k never wraps below zero.
            for (std::size_t k = path.size() >= 3 ? path.size() - 1 : 0; k >= 2; --k) {
                const auto it = ctx.renames.find(joined(path.first(k)));
                if (it == ctx.renames.end()) continue;
                return json{{"ref", it->second + "." + joined(path.subspan(k))}};
            }
            // No component of this import matches, so the path is kept as written.
            return json{{"ref", joined(path)}};
        }
        // Null and Raw. `convert_alloy_body` moves statements holding these to the raw text first,
        // so they do not reach this point from there.
        default:
            return nullptr;
    }
}

// Nested blocks also become JSON objects, and repeated ones arrays of objects. The "literal"
// wrapper keeps attribute values of those shapes apart from blocks.
bool wants_literal_wrap(const AlloyValue& v) {
    if (v.kind() == Kind::Object) return true;
    return v.kind() == Kind::Array &&
           std::ranges::any_of(v.items(), [](const AlloyValue& i) { return i.kind() == Kind::Object; });
}

// `at` is the path of the body's block below the instance ("" for the instance's own body).
json convert_alloy_body(const ImportContext& ctx, const std::string& key, const std::string& holder,
                        const std::string& at, std::span<const AlloyStatement> statements,
                        bool instance_level, std::vector<AlloyStatement>& raw_items) {
    // A first pass over all blocks, before any is converted, since the choice below depends on the
    // whole list. Blocks that later go to the raw text count too.
    std::vector<std::string> names;
    bool dotted = false;
    for (const AlloyStatement& st : statements) {
        if (!st.is_block()) continue;
        names.push_back(block_display_name(st));
        if (names.back().find('.') != std::string::npos) dotted = true;
    }
    // A JSON object sorts its members by key, so source order is lost unless the names are already
    // sorted: "a", "b" would stay, "b", "a" would not. A dotted name counts as out of order even
    // when it is the only block.
    const bool out_of_order = dotted || !std::is_sorted(names.begin(), names.end());
    // Only the instance's own body can keep its order, through the "blocks" list; deeper bodies
    // get a warning instead.
    const bool keep_order = instance_level && out_of_order;
    bool order_warned = false;
    json options = json::object();
    json order = json::array();
    for (const AlloyStatement& st : statements) {
        if (!st.is_block()) {
            // Needed at instance level only: a nested body is converted only after its whole
            // top-level block was found free of expressions.
            if (instance_level && holds_expression(st.value())) {
                raw_items.push_back(st);
                continue;
            }
            json v =
                alloy_value_to_json(ctx, st.value(), (at.empty() ? "" : at + ".") + std::string(st.name()));
            if (wants_literal_wrap(st.value())) v = json{{"literal", std::move(v)}};
            options[std::string(st.name())] = std::move(v);
            continue;
        }
        if (instance_level && holds_expression(st)) {
            raw_items.push_back(st);
            continue;
        }
        // Stays empty, because the nested call is not at instance level; it only fills the
        // parameter.
        std::vector<AlloyStatement> unused;
        const std::string name = block_display_name(st);
        json inner =
            convert_alloy_body(ctx, key, name, (at.empty() ? "" : at + ".") + name, st.body(), false, unused);
        if (keep_order) {
            // An object with one member per block, so that the array keeps the order and blocks of
            // the same name do not meet.
            order.push_back(json{{name, std::move(inner)}});
            continue;
        }
        // Reached only below instance level, since an unordered instance body took the branch
        // above. The flag limits this to one warning per body.
        if (out_of_order && !order_warned) {
            ctx.warnings.push_back(key + ": the blocks inside " + holder +
                                   " change order when sorted; check the imported order");
            order_warned = true;
        }
        // The first block of a name is stored as an object, the second turns it into an array of
        // two, and later ones are appended. Three `rule` blocks thus give an array of three.
        auto it = options.find(name);
        if (it == options.end())
            options[name] = std::move(inner);
        else if (it->is_array())
            it->push_back(std::move(inner));
        else
            *it = json::array({std::move(*it), std::move(inner)});
    }
    if (!order.empty()) options["blocks"] = std::move(order);
    return options;
}

// Adds to `out` without clearing it; references come in source order, through nested blocks as
// well.
void collect_statement_refs(const AlloyStatement& st, std::vector<AlloyPath>& out) {
    if (!st.is_block()) {
        collect_refs(st.value(), out);
        return;
    }
    for (const AlloyStatement& inner : st.body()) collect_statement_refs(inner, out);
}

// Raw text is copied with its references as written, so this finds those that name a component
// whose key differs. The map also holds components that kept their name, hence the comparison of
// key and prefix. One match is enough, so the prefix lengths can be tried in rising order.
bool raw_refers_to_renamed(const Renames& renames, const std::vector<AlloyStatement>& raw_items) {
    for (const AlloyStatement& item : raw_items) {
        std::vector<AlloyPath> refs;
        collect_statement_refs(item, refs);
        for (const AlloyPath& path : refs) {
            // The size test comes first because `path.size() - 1` is unsigned and would wrap for
            // an empty path.
            for (std::size_t k = 2; path.size() >= 3 && k <= path.size() - 1; ++k) {
                const std::string prefix = joined(path.first(k));
                const auto it = renames.find(prefix);
                if (it != renames.end() && it->second != prefix) return true;
            }
        }
    }
    return false;
}

// Credentials in copied Alloy text: a credential-named attribute holding a string literal (or any
// string literal holding a URL with a password) is written empty. The tree is shared with the parsed
// document, so a block is replaced by a copy whose body (kept in `bodies`) has the changes.
void blank_raw_credentials(const std::string& key, std::span<AlloyStatement> items, const std::string& at,
                           std::vector<std::string>& warnings,
                           std::deque<std::vector<AlloyStatement>>& bodies) {
    for (AlloyStatement& st : items) {
        // The label is left out of the path in warnings, so two blocks of one name show the same
        // path.
        const std::string name = st.is_block() ? joined_block_name(st) : std::string(st.name());
        const std::string here = at.empty() ? name : at + "." + name;
        if (st.is_block()) {
            // A deque, because the recursion appends further bodies while this one is in use.
            // Appending to a deque leaves references to its elements valid; a vector could move
            // them and strand `body`.
            std::vector<AlloyStatement>& body = bodies.emplace_back(st.body().begin(), st.body().end());
            blank_raw_credentials(key, body, here, warnings, bodies);
            // The new block points at the elements of `body` and does not copy them, so `body`
            // must not be resized from here on and `bodies` must outlive every use of `items`.
            st = st.with_body(body);
            continue;
        }
        const std::string_view text = st.value().text();
        // An empty string has nothing to blank and would only cause a needless warning.
        if (st.value().kind() != Kind::String || text.empty()) continue;
        if (!spec::is_credential_key(st.name()) && !spec::is_url_with_password(text)) continue;
        st = AlloyStatement::attribute(st.name(), AlloyValue::string({}));
        warnings.push_back(key + ": raw " + here +
                           " held a credential; it is written empty, set it from a secret");
    }
}

// Layout TABs become two blanks; TABs inside string literals (copied expression text) stay.
std::string blanks_for_tabs(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\t') {
            out += "  ";
            ++i;
            continue;
        }
        // By default one character is taken; the branches below extend `end` over a whole literal
        // or comment.
        std::size_t end = i + 1;
        if (c == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. With a backslash as the last character `end` passes the end of the text,
            // which the min below corrects.
            while (end < text.size() && text[end] != '"' && text[end] != '\n')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
        } else if (c == '`') {
            // A raw string has no escapes and may span lines, so it simply runs to the next
            // backquote, or to the end of the text.
            end = text.find('`', i + 1);
            end = end == text.npos ? text.size() : end + 1;
            out.append(text.substr(i, end - i));
        } else if (text.substr(i, 2) == "//" || text.substr(i, 2) == "/*") {
            const bool line = text[i + 1] == '/';
            const std::size_t close = text.find(line ? "\n" : "*/", i + 2);
            end = close == text.npos ? text.size() : close + (line ? 0 : 2);
            for (char k : text.substr(i, end - i)) k == '\t' ? out += "  " : out += k;
        } else {
            out += c;
        }
        i = end;
    }
    return out;
}

}  // namespace

spec::ImportedLayer convert_alloy_config(std::string_view source, std::string_view text,
                                         const spec::ImportOptions& options) {
    // Declared outside the try block, since every statement used below points into its storage.
    AlloyDocument doc;
    try {
        doc = parse_alloy(text);
    } catch (const AlloySyntaxError& e) {
        // Puts the name of the source before the position, and passes the line on by itself as
        // well.
        throw spec::ParseError(std::string(source) + ": " + e.what(), static_cast<std::uint32_t>(e.line()));
    }
    std::vector<std::string> warnings;
    // Goes over the document's top level only, to tell what will be missing. The first matching
    // case gives the one warning for a statement.
    for (const AlloyStatement& st : doc.body()) {
        if (!st.is_block())
            warnings.push_back("top-level attribute " + std::string(st.name()) + ": not imported");
        else if (!st.label())
            warnings.push_back(joined_block_name(st) + " block: local config, not imported");
        else if (is_local_word(st.block_name().front()))
            warnings.push_back(component_name(st) + ": modules and local config are not imported");
    }
    // Blocks returned by `import_statements` have labels, which is why the label is dereferenced
    // below without a test. A component also needs a name of at least two parts.
    std::vector<const AlloyStatement*> components;
    for (const AlloyStatement* st : import_statements(doc))
        if (st->block_name().size() >= 2 && !is_local_word(st->block_name().front()))
            components.push_back(st);

    Renames renames;
    std::set<std::string> used;
    std::vector<std::string> keys;
    for (const AlloyStatement* st : components) {
        const std::string base = key_block_name(*st) + "." + sanitize_label(*st->label());
        std::string key = base;
        // Different labels can end in the same key: "A" and "a" both become "a", so the second
        // gets "a_2" and the next "a_3". A suffixed key is checked too, as a label may already
        // have that form.
        for (int n = 2; used.contains(key); ++n) key = base + "_" + std::to_string(n);
        used.insert(key);
        const std::string name = component_name(*st);
        if (key != name)
            warnings.push_back(name + ": renamed to " + key +
                               " (labels of instance keys are [a-z_][a-z0-9_]*, corvalith* is reserved)");
        // Every component is entered, even one that keeps its name. emplace leaves an existing
        // entry alone, so references to a repeated name go to its first component.
        renames.emplace(name, key);
        // Moved only after its last use; keys[i] belongs to components[i] in the loop below.
        keys.push_back(std::move(key));
    }

    const std::string layer_name = spec::imported_name(source, "alloy");
    spec::CredentialPass credentials;
    std::vector<std::string> secrets;
    std::map<std::string, json> instances;
    // A second loop, since references are resolved through `renames`, which is complete only now.
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& key = keys[i];
        ImportContext ctx{warnings, renames, key};
        std::vector<AlloyStatement> raw_items;
        json opts = convert_alloy_body(ctx, key, block_display_name(*components[i]), "",
                                       components[i]->body(), true, raw_items);
        json instance = json::object();
        if (!raw_items.empty()) {
            // Must live until the raw text is written, as the changed blocks in `raw_items` point
            // into it. Blanking therefore also has to come before the writing.
            std::deque<std::vector<AlloyStatement>> bodies;
            blank_raw_credentials(key, raw_items, "", warnings, bodies);
            std::string raw;
            write_alloy_statements(raw, raw_items, 0);
            if (raw_refers_to_renamed(renames, raw_items))
                warnings.push_back(key + ": raw refers to a renamed component; update the reference");
            instance["raw"] = blanks_for_tabs(raw);
        }
        // Runs while `opts` is still whole and before the emptiness test, which then sees what is
        // left. An instance with neither options nor raw text is still entered, as an empty
        // object.
        credentials.move_credentials(layer_name, key, opts, secrets, warnings);
        if (!opts.empty()) instance["options"] = std::move(opts);
        instances[key] = std::move(instance);
    }
    if (instances.empty()) throw Error(std::string(source) + ": no components to import");
    // The fields are given by position, so their order must follow the struct. The warnings are
    // moved away here, so nothing may add to them afterwards.
    spec::NewLayer layer{layer_name,
                         spec::imported_file_path(options, layer_name),
                         std::string(source),
                         std::move(warnings),
                         "alloy",
                         {},
                         std::move(instances)};
    return spec::build_layer_with_secrets(layer, options, std::move(secrets));
}

spec::ImportedLayer import_alloy_config(const std::filesystem::path& path,
                                        const spec::ImportOptions& options) {
    if (!spec::is_import_dir(path)) {
        const std::string text = spec::read_named_import_file(path, path.string());
        return convert_alloy_config(path.string(), text, options);
    }
    // The files are joined in the order in which the directory listing gives them, and their
    // components can refer to each other because they are parsed as one text.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : spec::list_import_dir(path))
        if (spec::file_extension(entry) == "alloy") files.push_back(entry);
    if (files.empty()) throw Error(path.string() + ": no .alloy files");
    std::string text;
    for (const auto& file : files) {
        try {
            // Alloy reads each file by itself, passing over the byte-order mark that begins it.
            text += without_byte_order_mark(spec::read_import_file(file));
        } catch (const Error& e) {
            // Adds the file's name, which the caller could not tell from an error about one of
            // several files.
            throw Error(file.string() + ": " + e.message());
        }
        // Ends the last statement of a file that has no final line feed; otherwise it would share
        // a line with the next file's first statement, which the parser rejects.
        text += '\n';
    }
    // A path ending in a separator has an empty file name, so "conf/edge/" is cut back to
    // "conf/edge" and gives "edge.alloy". The test for a relative part ends the loop at a root
    // directory.
    std::filesystem::path trimmed = path;
    while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
    const std::string last = trimmed.filename().string();
    // A root, "." or ".." gives no usable name, so a fixed one takes its place.
    const std::string source =
        last.empty() || last == ".." || last == "." ? "config.alloy" : lossy_utf8(last) + ".alloy";
    return convert_alloy_config(source, text, options);
}

std::optional<std::string> alloy_remotecfg_bearer_token(std::string_view text) {
    AlloyDocument doc;
    try {
        doc = parse_alloy(text);
    } catch (const AlloySyntaxError&) {
        // Text that does not parse counts as having no token, so a caller cannot tell the two
        // cases apart.
        return std::nullopt;
    }
    for (const AlloyStatement& st : doc.body()) {
        if (!st.is_block() || joined_block_name(st) != "remotecfg") continue;
        for (const AlloyStatement& inner : st.body()) {
            if (inner.is_block() || inner.name() != "bearer_token") continue;
            // Returned as a string of its own, because the view ends with `doc` when the function
            // returns.
            if (inner.value().kind() == Kind::String) return std::string(inner.value().text());
            // Leaves only this block, so a token that is no string literal ends the search here
            // but a later remotecfg block is still looked at.
            break;
        }
    }
    return std::nullopt;
}

}  // namespace cv::alloy
