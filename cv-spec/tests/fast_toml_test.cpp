// The quick TOML reader against toml++: on every text either the quick reader declines, or both
// accept it within the spec limits and give the same value (kinds and float bits included).
#include "cv-spec/text/fast_toml.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cv-core/json_util.hpp"
#include "cv-spec/tests/spec_corpus.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace {

using cv::spec::fast_read_toml;
using nlohmann::json;
using namespace std::string_literals;

// toml++'s document of `text` as JSON, or nullopt when toml++ refuses it or it breaks a spec limit
// (depth, keys, string size, NaN/infinity, date-times).
struct Oracle {
    // Both fields add up over the whole recursion, so each document needs a fresh `Oracle`. Once
    // `out_of_limits` is set it stays set, and the JSON built from then on is thrown away by
    // `reference`.
    std::uint64_t keys = 0;
    bool out_of_limits = false;

    // The root has depth 0 and each table entry or array element is one deeper than its container,
    // so in `k = [1]` the array is at depth 1 and the number at 2.
    json convert(const toml::node& node, std::size_t depth) {
        if (depth > cv::spec::max_spec_depth) out_of_limits = true;
        if (auto* s = node.as_string()) {
            // Counts bytes, not characters, and a string of exactly the limit still passes.
            if (s->get().size() > cv::spec::max_spec_string_bytes) out_of_limits = true;
            return json(s->get());
        }
        if (auto* i = node.as_integer()) return cv::core::json_int(i->get());
        if (auto* f = node.as_floating_point()) {
            if (!std::isfinite(f->get())) out_of_limits = true;
            return json(f->get());
        }
        if (auto* b = node.as_boolean()) return json(b->get());
        if (auto* a = node.as_array()) {
            json out = json::array();
            for (const auto& item : *a) out.push_back(convert(item, depth + 1));
            return out;
        }
        if (auto* t = node.as_table()) {
            json out = json::object();
            for (const auto& [k, v] : *t) {
                // Counts the entries of every table, including those inside arrays. The array
                // elements themselves add nothing.
                ++keys;
                out[std::string(k.str())] = convert(v, depth + 1);
            }
            return out;
        }
        // toml++ has no null node, so what is left here can only be one of the date and time
        // kinds.
        out_of_limits = true;  // date, time, date-time
        return json();
    }
};

// Folds both kinds of refusal, a syntax error and a broken limit, into nullopt, so callers need
// not tell them apart.
std::optional<json> reference(const std::string& text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    Oracle o;
    json value = o.convert(doc, 0);
    // The key count is compared only after the whole document has been walked, since it is a total
    // over all tables.
    if (o.out_of_limits || o.keys > cv::spec::max_spec_keys) return std::nullopt;
    return value;
}

// Checks the agreement on `text`; gives whether the quick reader accepted it.
bool agrees(const std::string& text) {
    const std::optional<json> fast = fast_read_toml(text);
    // Declining is never an error here. A test that needs a text to be accepted has to check the
    // returned value.
    if (!fast) return false;
    const std::optional<json> full = reference(text);
    EXPECT_TRUE(full.has_value()) << "quick reader accepted what the full one refuses:\n" << text;
    // The expectation above does not stop the test, so this guard keeps an empty optional from
    // being read.
    if (full) {
        EXPECT_TRUE(cv::spec::same_document(*fast, *full))
            << text << "\nquick: " << fast->dump() << "\nfull:  " << full->dump();
    }
    return true;
}

// Stricter than `agrees` alone: declining a corpus file fails here. The second check sends the
// same text through `parse_spec_text`, so that entry point is held to the toml++ value as well.
TEST(FastToml, ReadsEveryCorpusFileAsTomlppDoes) {
    for (const auto& file : cv::spec::samples::corpus) {
        EXPECT_TRUE(agrees(file.text)) << "declined:\n" << file.text;
        EXPECT_TRUE(cv::spec::same_document(cv::spec::parse_spec_text(file.text), *reference(file.text)));
    }
}

TEST(FastToml, TrickyCases) {
    struct Case {
        std::string text;
        // False means only that the quick reader declines, not that the text is bad TOML. Dates,
        // `inf`, an exponent such as `1e05` and CRLF inside a multi-line string are all valid, yet
        // are expected to be declined.
        bool quick;  // the quick reader is expected to accept it
    };
    // The first `t` plus 30 repeats make 31 tables, so the innermost is at depth 31 and `k` at
    // depth 32.
    const std::string nested31 = [] {
        std::string h = "[t";
        for (int i = 1; i < 31; ++i) h += ".t";
        return h + "]\nk = 1\n";
    }();
    // Many entries come in pairs around a boundary. 9223372036854775807 is accepted and one more
    // is declined; a string of 262144 bytes passes and one of 262145 does not. `[a.b]` followed by
    // `[a]` is fine because `a` was only implied, while a second `[a]` is not. `[t.x]` may repeat
    // only after a new `[[t]]`. Texts with a NUL need the `s` suffix, or the string would end
    // there. The byte order mark is a separate literal because a hex escape would swallow the `a`
    // that follows it.
    const Case cases[] = {
        // Values and number kinds.
        {"apiVersion = \"corvalith/v1\"\n[spec]\nbig = 9223372036854775807\nneg = -1\nzero = 0\n"
         "f = 1.5\nnz = -0.0\nyes = true\nlist = [1, \"x\", [2]]\ninline = { b = 1, a = 2 }\n"
         "[[spec.cases]]\nname = \"one\"\n[[spec.cases]]\nname = \"two\"\n",
         true},
        {"", true},
        {"# just a note\n\n   # another\r\n", true},
        {"a = -9223372036854775808\nb = +0\nc = -0\nd = +17\ne = 1_000_000\n", true},
        {"a = 9223372036854775808\n", false},
        {"a = -9223372036854775809\n", false},
        {"a = 0x7fffffffffffffff\nb = 0xDEAD_beef\nc = 0o755\nd = 0b1101_0110\n", true},
        {"a = 0x8000000000000000\n", false},
        {"a = 0x00ff\nb = 0o0007\nc = 0b0001\n", true},
        {"a = 0X1\n", false},
        {"a = -0x1\n", false},
        {"a = +0o7\n", false},
        {"a = 0x\n", false},
        {"a = 0x_1\n", false},
        {"a = 1__0\n", false},
        {"a = 1_\n", false},
        {"a = _1\n", false},
        {"a = 01\n", false},
        {"a = 00\n", false},
        {"a = 0_0\n", false},
        {"a = -01\n", false},
        {"a = 0.5\nb = -0.0\nc = +1.5e3\nd = 6.626e-34\ne = 1E10\nf = 3.141_592_653_589_793\n", true},
        {"a = 1e400\n", false},
        {"a = -1e400\n", false},
        {"a = 1e-400\n", false},
        {"a = 4.9e-324\n", false},
        {"a = 2.2250738585072014e-308\n", true},
        {"a = 1.7976931348623157e308\n", true},
        {"a = 0.1\nb = 0.30000000000000004\nc = 123456789012345678901234567890.5\n", true},
        {"a = 1e05\n", false},
        {"a = 1e1_0\n", false},
        {"a = 1.\n", false},
        {"a = .5\n", false},
        {"a = 1.e5\n", false},
        {"a = 1e\n", false},
        {"a = 1.5.2\n", false},
        {"a = 01.5\n", false},
        {"a = 0.0\nb = 0e0\nc = -0e0\n", true},
        {"a = inf\n", false},
        {"a = +inf\n", false},
        {"a = -nan\n", false},
        {"a = nan\n", false},
        {"a = 1979-05-27\n", false},
        {"a = 1979-05-27T07:32:00Z\n", false},
        {"a = 1979-05-27T07:32:00\n", false},
        {"a = 07:32:00\n", false},
        {"a = 1979-05-27 07:32:00-07:00\n", false},
        {"a = true\nb = false\n", true},
        {"a = truex\n", false},
        {"a = True\n", false},
        // Strings.
        {R"(a = "tab\there \"q\" \\ \b\f\n\r \u00e9 \U0001F600 \u0041")"
         "\n",
         true},
        {"a = 'C:\\path\\x' \nb = '\"'\n", true},
        {"a = \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"\n", true},
        {"a = \"bad \xC3\x28\"\n", false},
        {"a = \"overlong \xC0\xAF\"\n", false},
        {"a = \"surrogate \xED\xA0\x80\"\n", false},
        {"a = \"\\uD800\"\n", false},
        {"a = \"\\u0000 \\u007F \\uFFFF \\uFEFF \\U0010FFFF \\U0000001F\"\n", true},
        {"a = \"\\u00\"\n", false},
        {"a = \"\\u00G0\"\n", false},
        {"a = \"\\U00110000\"\n", false},
        {"a = \"\\e\"\n", false},
        {"a = \"\\x41\"\n", false},
        {"a = \"ctl \x01\"\n", false},
        {"a = \"del \x7F\"\n", false},
        {"a = \"tab\tin\"\n", true},
        {"a = \"open\n", false},
        {"a = \"\"\"\nline one\nline two\n\"\"\"\n", true},
        {"a = \"\"\"one \\\n    two \\   \n\n  three\"\"\"\n", true},
        {"a = \"\"\"x \\ y\"\"\"\n", false},
        {"a = \"\"\"quotes \"\" inside\"\"\"\nb = \"\"\"ends with \"\"\"\"\"\nc = \"\"\"\"one\"\"\"\n", true},
        {"a = \"\"\"too many\"\"\"\"\"\"\n", false},
        {"a = '''\nraw \\n 'q' ''\n'''\nb = ''''x'''''\n", true},
        {"a = \"\"\"\r\ncrlf\r\n\"\"\"\n", false},
        {"a = '''tab\there'''\n", true},
        {"a = '''ctl \x02'''\n", false},
        // Keys.
        {"1234 = 1\n-_- = 2\nA-b_9 = 3\n\"quoted key\" = 4\n'lit.key' = 5\n\"\\u00e9\" = 6\n", true},
        {"1.5 = 1\n", true},
        {"a . b . c = 1\na.d = 2\n", true},
        {"\"\" = 1\n", false},
        {"a = 1\na = 2\n", false},
        {"a = 1\n\"a\" = 2\n", false},
        {"a.b = 1\na = 2\n", false},
        {"a = 1\na.b = 2\n", false},
        {"k\xC3\xA9 = 1\n", false},
        {"a = \n", false},
        {"a\n= 1\n", false},
        {"= 1\n", false},
        {"a = 1 b = 2\n", false},
        // Tables.
        {"[a]\nx = 1\n[a]\ny = 2\n", false},
        {"[a.b]\nx = 1\n[a]\ny = 2\n", true},
        {"[a.b.c]\n[a]\n[a.b]\n", true},
        {"[a]\n[a.b]\n[a]\n", false},
        {"[a]\nb.c = 1\n[a.b]\n", false},
        {"[a]\nb.c = 1\n[a.b.d]\n", false},
        {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", false},
        {"a.b = 1\n[a]\n", false},
        {"a = { b = 1 }\na.c = 2\n", false},
        {"a = { b = 1 }\n[a]\n", false},
        {"a = { b = 1 }\n[a.c]\n", false},
        {"a = { b.c = 1, b.d = 2, e = { f = [1, { g = 3 }] } }\n", true},
        {"a = { b = { c = 1 }, b.d = 2 }\n", false},
        {"a = { b = 1, b = 2 }\n", false},
        {"a = { b = 1, }\n", false},
        {"a = { b = 1\n}\n", false},
        {"a = {}\nb = []\nc = [ ]\n", true},
        {"a = [1, 2,]\nb = [\n  1, # one\n  2,\n  # done\n]\n", true},
        {"a = [1 2]\n", false},
        {"a = [1,,2]\n", false},
        {"a = [,]\n", false},
        {"a = [1\n", false},
        {"a = [1, \"x\", 1.5, true, [], {}]\n", true},
        {"[[t]]\nx = 1\n[[t]]\nx = 2\n[t.sub]\ny = 3\n[[t.list]]\nz = 4\n", true},
        {"[a]\n[[a]]\n", false},
        {"[[a]]\n[a]\n", false},
        {"a = [1]\n[[a]]\n", false},
        {"a = []\n[a.b]\n", false},
        {"[[a.b]]\n[[a]]\n", false},
        {"[[a.b]]\n[a]\nc = 1\n", true},
        {"[[t]]\n[t.x]\n[[t]]\n[t.x]\n", true},
        {"[[t]]\n[t.x]\n[t.x]\n", false},
        {"[ a . \"b c\" . 'd' ]\n[[ e ]]\n", true},
        {"[a]]\n", false},
        {"[[a]\n", false},
        {"[[a] ]\n", false},
        {"[ [a] ]\n", false},
        {"[a] x = 1\n", false},
        {"[a] # note\nx = 1 # note\n", true},
        {"[]\n", false},
        {"  [a]\n\tb=1\n  c\t=\t{d=1,e=[2,3]}\n", true},
        {"a = 1", true},
        {"a = \"x\"", true},
        {"a = '''x'''", true},
        {"[a]", true},
        {"a = [1,\n2]\n\n\n", true},
        {"a = [1,\n2", false},
        {"a = { b = 1 } c = 2\n", false},
        {"a = \"x\" \"y\"\n", false},
        {"a = \"x\".b\n", false},
        {"[a.]\n", false},
        {"z = 1\ny = 2\n[b]\nx = 3\n[a]\nw = 4\n", true},
        // Line ends, byte order mark, comments.
        {"a = 1\r\nb = [\r\n 2,\r\n]\r\n[t]\r\nc = 3\r\n", true},
        {"a = 1\rb = 2\n", false},
        {"a = 1\r", false},
        {"\xEF\xBB\xBF"
         "a = 1\n",
         true},
        {"a = 1 # caf\xC3\xA9 \t tab\n", true},
        {"a = 1 # ctl \x01\n", false},
        {"a = 1 # del \x7F\n", false},
        {"a = 1 # bad \xC3\n", false},
        {"a = 1 # \xFF\n", false},
        {"# \x00 nul\n"s, false},
        {"a = 1\n\x00"s, false},
        // Limits.
        {nested31, true},
        {"k = " + std::string(31, '[') + "1" + std::string(31, ']') + "\n", true},
        {"k = " + std::string(32, '[') + "1" + std::string(32, ']') + "\n", false},
        {"s = \"" + std::string(262144, 'x') + "\"\n", true},
        {"s = \"" + std::string(262145, 'x') + "\"\n", false},
        {"s = '''" + std::string(262145, 'x') + "'''\n", false},
    };
    for (const auto& c : cases) {
        // `agrees` also compares the values of accepted texts, so a true entry checks the result
        // and not just the acceptance. The message is cut to 200 bytes because the limit cases run
        // to more than 262144.
        EXPECT_EQ(agrees(c.text), c.quick) << c.text.substr(0, 200);
    }
    // One table more than `nested31`: 32 tables put `k` at depth 33. The header alone, without any
    // brackets in a value, must be enough to reach the depth limit.
    EXPECT_FALSE(fast_read_toml([] {
        std::string header = "[t";
        for (int i = 1; i < 32; ++i) header += ".t";
        return header + "]\nk = 1\n";
    }()));
}

TEST(FastToml, KeyLimitCountsEveryTable) {
    // 1 + 1000 * 10 keys: one over the limit; 999 elements stay below it.
    std::string text;
    // Every element repeats the keys `k0` to `k9`, so the total passes the limit only if keys are
    // added up over all elements. Counting per table would never get beyond ten.
    for (int n = 0; n < 1000; ++n) {
        text += "[[t]]\n";
        for (int i = 0; i < 10; ++i) text += "k" + std::to_string(i) + " = 1\n";
        // At this point the text holds 999 elements, which makes 1 + 999 * 10 = 9991 keys, and it
        // must still be accepted. One more element brings it to 10001.
        if (n == 998) {
            EXPECT_TRUE(agrees(text));
        }
    }
    EXPECT_FALSE(agrees(text));
}

// Random edits of valid texts: inserted, deleted and replaced bytes drawn from TOML's punctuation.
TEST(FastToml, MutatedTextsAgree) {
    std::vector<std::string> seeds;
    for (const auto& file : cv::spec::samples::corpus) seeds.push_back(file.text);
    // Adds forms packed closely together, such as a line-ending backslash, a dotted key in an
    // inline table and an octal number, so that small edits land on them often.
    seeds.push_back(
        "a = \"\"\"x\\\n y\"\"\"\nb = '''q'''\nc = [1, 2.5e3, -0x1, {d.e = 1}]\n[[t]]\nf = 0o7\n[t.g]\n");
    // Edits work on single bytes, so the two bytes of é are drawn separately and usually leave
    // broken UTF-8 behind. The last byte is a control character.
    const std::string alphabet = "[]{}=.,\"'#\\\n\r\t _-+01239eExob.:TZaf\xC3\xA9\x01";
    // The fixed seed, used with plain remainders instead of a library distribution, gives the same
    // texts on every run, so a failure can be repeated.
    std::mt19937 rng(20261214);
    int accepted = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // Deletions can use up a short text, and an empty one would make the next line take a
        // remainder by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    // Removes one to four bytes; `erase` stops at the end of the string, so a
                    // count that runs past it does no harm.
                    text.erase(at, 1 + rng() % 4);
                    break;
                default:
                    text[at] = c;
                    break;
            }
        }
        if (agrees(text)) ++accepted;
        // Stops at the first disagreement, since `agrees` has already printed the text and later
        // rounds would only bury it.
        if (::testing::Test::HasFailure()) break;
    }
    // Many edits keep the text valid; the quick reader must handle those, not decline everything.
    EXPECT_GT(accepted, 3000);
}

}  // namespace
