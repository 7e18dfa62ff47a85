// The checks Logstash applies to a pipeline the grammar accepted.
#include <optional>

#include "cv-lscl/parse.hpp"

namespace cv::lscl {

namespace {

// Throws the error placed at offset `at` of the checked text. Callers rely on it not returning, so
// the first problem found ends the whole check.
[[noreturn]] void fail(const LsclCheckContext& ctx, std::uint64_t at, std::string message) {
    throw lscl_error_at(ctx.text, at, std::move(message));
}

// Applies two rules once leading minus signs are gone. A number with a dot needs something after
// it, so "1." fails. One without a dot that starts with 0 and has more digits must be octal, so
// "010" passes and "089" fails.
void check_number(const LsclCheckContext& ctx, std::string_view number, std::uint64_t at) {
    std::string_view rest = number;
    while (rest.starts_with('-')) rest.remove_prefix(1);
    bool valid = true;
    // The dot is tested first, so "09.5" never reaches the octal rule.
    if (const std::size_t dot = rest.find('.'); dot != rest.npos) {
        valid = dot + 1 != rest.size();
    } else if (rest.size() >= 2 && rest.front() == '0') {
        for (char c : rest)
            if (c < '0' || c > '7') valid = false;
    }
    if (!valid) fail(ctx, at, "invalid number " + std::string(number));
}

// Declared ahead because plugins hold values and values can hold plugins, so the two checks call
// each other.
void check_plugin(LsclCheckContext& ctx, const LsclPlugin& plugin, std::optional<LsclSectionKind> kind);

// `at` is the offset of the enclosing attribute. Array items and hash entries at any depth report
// there, while a nested plugin reports at its own offsets.
void check_value(LsclCheckContext& ctx, const LsclValue& value, std::uint64_t at) {
    switch (value.kind) {
        case LsclValue::Kind::Plugin:
            // Without a section kind the nested plugin skips the repeated codec test, but its name
            // and values are still checked.
            check_plugin(ctx, *value.plugin, std::nullopt);
            return;
        case LsclValue::Kind::Number:
            check_number(ctx, value.text, at);
            return;
        case LsclValue::Kind::Array:
            for (const LsclValue& item : value.items) check_value(ctx, item, at);
            return;
        case LsclValue::Kind::Hash: {
            // Each hash has its own set, so an inner hash may reuse a key of the outer one.
            std::set<std::string> keys;
            for (const LsclHashEntry& entry : value.entries) {
                // String keys keep their quotes for the comparison, so a, "a" and 'a' count as
                // three different keys, and only the same spelling twice is a duplicate.
                const std::string key =
                    entry.key.kind == LsclHashKey::Kind::String
                        ? entry.key.string.quote + entry.key.string.content + entry.key.string.quote
                        : entry.key.text;
                if (!keys.insert(key).second)
                    fail(ctx, at, "Duplicate keys found in your configuration: [" + key + "]");
                if (entry.key.kind == LsclHashKey::Kind::Number) check_number(ctx, entry.key.text, at);
                check_value(ctx, entry.value, at);
            }
            return;
        }
        default:
            return;
    }
}

void check_plugin(LsclCheckContext& ctx, const LsclPlugin& plugin, std::optional<LsclSectionKind> kind) {
    // The name is kept as written, so a quoted one still carries its quote as first character. An
    // empty name passes.
    if (!plugin.name.empty() && (plugin.name.front() == '"' || plugin.name.front() == '\''))
        fail(ctx, plugin.offset, "Couldn't find any plugin named " + plugin.name);
    // Outside filters a repeated codec is accepted only if it equals the first one. Two barewords
    // json pass, json and then plain fail. Codecs written as plugin blocks compare unequal even
    // with the same text, because lscl_values_equal includes their offsets.
    if (kind && *kind != LsclSectionKind::Filter) {
        const LsclAttribute* first = nullptr;
        for (const LsclAttribute& a : plugin.attributes) {
            if (a.key != "codec") continue;
            if (!first) {
                first = &a;
            } else if (!lscl_values_equal(first->value, a.value)) {
                fail(ctx, a.offset,
                     "Multiple codec blocks found for the " + std::string(section_name(*kind)) + " plugin " +
                         plugin.name);
            }
        }
    }
    // Runs last, so a codec conflict is reported before a bad value inside the same plugin.
    for (const LsclAttribute& a : plugin.attributes) check_value(ctx, a.value, a.offset);
}

void check_condition(const LsclCheckContext& ctx, const LsclCondition& condition) {
    // With a single operator, "a xor b" is fine, but "a and b xor c" is refused wherever the xor
    // stands. Parentheses form an inner condition with its own operator list, which is how the two
    // can be combined.
    if (condition.operators.size() >= 2) {
        for (const std::string& op : condition.operators) {
            if (op == "xor" || op == "nand")
                fail(ctx, condition.offset,
                     "Unexpected operator " + op +
                         ": xor and nand cannot be combined with another boolean operator without "
                         "parentheses");
        }
    }
    // Numbers report at their own offset, unlike the other errors of this function, which point at
    // the start of the condition.
    const auto number = [&](const LsclRvalue& r) {
        if (r.kind == LsclRvalue::Kind::Number) check_number(ctx, r.text, r.offset);
    };
    for (const LsclExpression& e : condition.expressions) {
        switch (e.kind) {
            case LsclExpression::Kind::Paren:
            case LsclExpression::Kind::NotParen:
                // The inner condition is checked by the same rules, starting with its own count of
                // operators.
                check_condition(ctx, *e.inner);
                break;
            case LsclExpression::Kind::In:
            case LsclExpression::Kind::Compare:
                number(e.left);
                number(e.right);
                break;
            case LsclExpression::Kind::Match:
                // Only the left side is examined for a match. An array, a method call or a regexp
                // there is refused, and other kinds pass.
                number(e.left);
                if (e.left.kind == LsclRvalue::Kind::Array)
                    fail(ctx, condition.offset, "Expected a selector, not an array");
                if (e.left.kind == LsclRvalue::Kind::MethodCall)
                    fail(ctx, condition.offset, "Expected a selector, not a method call");
                if (e.left.kind == LsclRvalue::Kind::Regexp)
                    fail(ctx, condition.offset, "Expected a selector, not a regexp");
                break;
            case LsclExpression::Kind::Value:
                number(e.left);
                break;
            case LsclExpression::Kind::NotSelector:
                break;
        }
    }
}

// Gives the text by which check_lscl_items compares ids. Nothing is returned for a missing id, a
// repeated id attribute or a value that is not a bareword, number or string, and such a plugin
// takes no part in the duplicate test. A number and a string can collide: 5 and "5" both give 5.
std::optional<std::string> plugin_id(const LsclCheckContext& ctx, const LsclPlugin& plugin) {
    const LsclAttribute* id = nullptr;
    for (const LsclAttribute& a : plugin.attributes) {
        if (a.key != "id") continue;
        if (id) return std::nullopt;
        id = &a;
    }
    if (!id) return std::nullopt;
    switch (id->value.kind) {
        case LsclValue::Kind::Bareword:
        case LsclValue::Kind::Number:
            return id->value.text;
        case LsclValue::Kind::String:
            // Unescaped so that two spellings of one id meet as the same text; the result depends
            // on the escape setting in the context.
            return unescape_lscl_string(id->value.string.content, ctx.escapes);
        default:
            return std::nullopt;
    }
}

}  // namespace

// Compares structure and order, not meaning. Hashes with the same entries in a different order are
// unequal, and so are a number and a string with the same characters, since the kinds differ.
bool lscl_values_equal(const LsclValue& a, const LsclValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case LsclValue::Kind::Bareword:
        case LsclValue::Kind::Number:
            return a.text == b.text;
        case LsclValue::Kind::String:
            return a.string == b.string;
        case LsclValue::Kind::Array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!lscl_values_equal(a.items[i], b.items[i])) return false;
            return true;
        case LsclValue::Kind::Hash:
            if (a.entries.size() != b.entries.size()) return false;
            for (std::size_t i = 0; i < a.entries.size(); ++i) {
                const LsclHashKey& ka = a.entries[i].key;
                const LsclHashKey& kb = b.entries[i].key;
                if (ka.kind != kb.kind || ka.text != kb.text || !(ka.string == kb.string)) return false;
                if (!lscl_values_equal(a.entries[i].value, b.entries[i].value)) return false;
            }
            return true;
        case LsclValue::Kind::Plugin: {
            const LsclPlugin& pa = *a.plugin;
            const LsclPlugin& pb = *b.plugin;
            // Offsets take part here and for the attributes below, so two plugins at different
            // places in one text are never equal.
            if (pa.name != pb.name || pa.offset != pb.offset || pa.attributes.size() != pb.attributes.size())
                return false;
            for (std::size_t i = 0; i < pa.attributes.size(); ++i) {
                const LsclAttribute& x = pa.attributes[i];
                const LsclAttribute& y = pb.attributes[i];
                if (x.key != y.key || x.offset != y.offset || !lscl_values_equal(x.value, y.value))
                    return false;
            }
            return true;
        }
    }
    // Reached only by a kind without a case above; two such values count as unequal.
    return false;
}

// Walks the items in order and descends into every branch. ctx.ids is filled along the way and
// shared by the whole walk, so an id used in an if body and again in its else is a duplicate.
// Checking another configuration with the same context would also compare against the ids already
// collected.
void check_lscl_items(LsclCheckContext& ctx, const std::vector<LsclItem>& items, LsclSectionKind kind) {
    for (const LsclItem& item : items) {
        if (item.plugin) {
            check_plugin(ctx, *item.plugin, kind);
            // Comes after check_plugin, so faults in the plugin itself are reported first. Only
            // plugins that are items themselves register an id; those nested in values do not.
            if (const auto id = plugin_id(ctx, *item.plugin); id && !ctx.ids.insert(*id).second)
                fail(ctx, item.plugin->offset, "Config has duplicate Ids: " + *id);
            continue;
        }
        // An item that is not a plugin must hold a branch, which is dereferenced here without a
        // test.
        for (const LsclClause& clause : item.branch->clauses) {
            // Conditions are looked up by the offset of their clause. A clause without an entry
            // skips this check, but its body is still walked.
            if (const auto it = ctx.conditions.find(clause.offset); it != ctx.conditions.end())
                check_condition(ctx, it->second);
            check_lscl_items(ctx, clause.body, kind);
        }
        if (item.branch->else_body) check_lscl_items(ctx, *item.branch->else_body, kind);
    }
}

}  // namespace cv::lscl
