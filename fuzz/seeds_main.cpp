// Writes the seed corpora of the fuzz targets (run by make_corpus.sh): spec files of every kind,
// a few texts of each small language, and for the module targets the binary modules given on the
// command line and their compiled forms, and the layers the importers make of the real agent
// configurations. Usage: cv-fuzz-seeds CORPUS_DIR REAL_CONFIGS_DIR [MODULE.wasm...]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-elastic/import.hpp"
#include "cv-lscl/import.hpp"
#include "cv-spec/tests/spec_corpus.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "testing/tar_gz.hpp"
#include "testing/wasm_modules.hpp"

namespace {

namespace fs = std::filesystem;

// Replaces a file of the same name, so names must be unique within a target's folder. Binary mode
// and the explicit length keep CR LF pairs and embedded NUL bytes exactly as the seed gives them.
void write(const fs::path& dir, const std::string& name, std::string_view bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names come from the position in the list, "seed-0", "seed-1" and so on, so a text inserted in
// the middle renames the ones after it. Append new seeds at the end to keep names stable.
void write_all(const fs::path& dir, std::initializer_list<std::string_view> texts) {
    int n = 0;
    for (std::string_view t : texts) write(dir, "seed-" + std::to_string(n++), t);
}

// TOML corner cases. In the first text the backslash at the line end joins the lines, so `a` reads
// as "xy", while the signed hexadecimal `-0x1` is not allowed by TOML; `[t.g]` hangs below the
// last `[[t]]` element. The last text ends its lines with CR LF. At namespace scope the list's
// backing array lives as long as the program, so the views stay valid.
const std::initializer_list<std::string_view> kSpecExtras = {
    "a = \"\"\"x\\\n y\"\"\"\nb = '''q'''\nc = [1, 2.5e3, -0x1, {d.e = 1}]\n[[t]]\nf = 0o7\n[t.g]\n",
    "kind = \"Layer\"\n# the spec\n[spec]\n# tags\n[spec.tags]\nenv = \"prod\"\n",
    "k = 1.5e-3\nj = -0\ni = +99\nh = 1_000\ns = \"\\u00e9\\U0001F600\\t\"\nl = 'C:\\path'\n",
    "apiVersion = \"v1\"\r\nkind = \"Secret\"\r\n[metadata]\r\nname = \"s\"\r\nowner = \"ops\"\r\n",
};

// A JSON array, JSON lines with a blank line and mixed line ends, CSV with spaces after commas and
// a blank line, a CSV row with more fields than its header, and deep nesting.
const std::initializer_list<std::string_view> kPluginInputs = {
    "[{\"a\":1},{\"b\":[1,2]}]",
    "{\"a\":1}\n\n{\"b\":\"x\"}\r\n[1]\n",
    "city, country\nParis, France\n\nBerlin,Germany\n",
    "a,b\n1,2,3\n",
    "[[[[[[[[[[1]]]]]]]]]]",
};

// Two versions per seed, parted by a NUL. The length must be given, since a view made from a plain
// literal stops at the first NUL: 7 characters with the NUL plus 11 make 18. The literals are
// split after `\0` because `\01` would read as one octal escape. Recount the length when a text
// changes.
const std::initializer_list<std::string_view> kCatalogVersions = {
    std::string_view("1.30.0\0"
                     "1.30.0-rc.1",
                     18),
    std::string_view("1.0.0+01\0"
                     "1.0.0+001.a",
                     20),
    std::string_view("v1.9\0"
                     "1.10.0",
                     11),
    std::string_view("1.0.0-alpha.beta\0"
                     "1.0.0-alpha.1",
                     30),
};

// The second text mixes division with a regular expression that has a slash inside a character
// class, nests braces in a template, and uses `import` as an expression rather than a declaration.
// The third breaks off inside a comment.
const std::initializer_list<std::string_view> kJsModule = {
    "import d, { a, b as c } from 'helpers';\nimport * as ns from \"lib.js\";\nexport const { x, y: [z, "
    "...w] } = o, q = 1;\nexport { a as b } from 'm';\nexport * as n from 'm';\nexport default function () "
    "{}\n",
    "x = a / b / c; r = /[/]x/g; t = `a${ { b: 1 } }c`; s = 'e\\\nf'; import('x'); import.meta;\n",
    "export const [[[[a]]]] = b\n/* open",
};

// In `c?.5:1` the `?.` is followed by a digit, so JavaScript reads a conditional with the number
// .5, unlike the optional chaining in `a?.b`. The last text ends inside a string.
const std::initializer_list<std::string_view> kScriptTokens = {
    "const page = 1; page.click(x); params.region; params['zone'];\napp.click({ role: 'button', name: 'Pay' "
    "}, { button: 'top' });\napp.upload(['#a', { css: '.b' }], ['a.png', 'b.png']);\n",
    "app.press('Alt+Tab'); app.assert(1); console.error(x); fetch(u); a?.b; c?.5:1; `x${ { y } }z`\n",
    "x = 'open\n",
};

// Selectors appear both as nested arrays and as plain strings, since the two shapes take different
// paths through a reader. The first text also has a file chosen through a `fakepath` value, a key
// press split in two steps and a click that names another page as its target.
const std::initializer_list<std::string_view> kChromeImport = {
    "{\"title\":\"Checkout\",\"steps\":[{\"type\":\"setViewport\",\"width\":1280,\"height\":720},{\"type\":"
    "\"navigate\",\"url\":\"https://shop.example/"
    "\",\"assertedEvents\":[{\"type\":\"navigation\",\"url\":\"https://shop.example/"
    "\",\"title\":\"Shop\"}]},{\"type\":\"click\",\"selectors\":[[\"aria/"
    "Pay[role=\\\"button\\\"]\"],[\"#pay\"],[\"xpath//html/body/"
    "button\"]]},{\"type\":\"change\",\"value\":\"C:\\\\fakepath\\\\cv.pdf\",\"selectors\":[[\"#upload\"]]},{"
    "\"type\":\"keyDown\",\"key\":\"Enter\"},{\"type\":\"keyUp\",\"key\":\"Enter\"},{\"type\":\"click\","
    "\"target\":\"https://popup.example/x\",\"selectors\":[\"text/"
    "Close\"]},{\"type\":\"waitForElement\",\"selectors\":[\"aria/Done\"],\"visible\":false,\"count\":1}]}",
    "{\"steps\":[{\"type\":\"navigate\",\"url\":\"https://a.example/"
    "\"},{\"type\":\"change\",\"value\":\"s\",\"selectors\":[[\"#password\"]]},{\"type\":\"scroll\"}]}",
};

// Precedence matters in `-x ^ 2`, which PromQL reads as -(x ^ 2), and in `unless` and `and`, which
// bind tighter than `or`. That same text puts `bool` after `and`, though PromQL takes it only with
// comparisons.
const std::initializer_list<std::string_view> kPromql = {
    "up",
    "rate(http_requests_total{job=\"api\", code=~\"5..\"}[5m]) > 0.1",
    "sum by (instance) (rate(node_cpu_seconds_total{mode!=\"idle\"}[1m])) / on(instance) group_left count(x)",
    "histogram_quantile(0.99, sum(rate(h_bucket[5m])) by (le))",
    "max_over_time(deriv(x[5m])[1h:1m] offset 5m @ 1609746000)",
    "-x ^ 2 unless y or z and bool 1 == 1",
    "topk(3, count_values(\"v\", x))",
    "absent(nonexistent{job=\"m\"}) * 1e3 + 0x1F - Inf + NaN",
    "label_replace(x, \"a\", \"$1\", \"b\", \"(.*)\")",
    "{__name__=~\"job:.*\"} # comment",
    "x + x + x + x",
};

// Equality, set, existence and numeric comparison forms, a key with a prefix and punctuation, and
// a set with nothing in it.
const std::initializer_list<std::string_view> kSelectors = {
    "app=web",
    "app=web,env!=prod",
    "tier in (a, b),!legacy",
    "env notin (dev),version>3,count<10",
    "app",
    "a.b/c-d_e=f.g",
    "x in ()",
};

// A pattern on the first line and a text to try it on after the newline. In `[]-]` the first
// bracket after the opening one is a member of the set, not its end. The last pair has no `b` to
// find, so a matcher that backtracks naively tries very many splits of the run of `a`.
const std::initializer_list<std::string_view> kGlobs = {
    "*.toml\nlayers/web.toml",
    "layers/**\nlayers/a/b",
    "[a-z]?[!0-9]\nab_",
    "\\*lit\\[\n*lit[",
    "caf\xC3\xA9*\ncaf\xC3\xA9s",
    "[]-]\n]",
    "*a*a*a*a*b\naaaaaaaaaaaaaaaaaaaaaaaa",
};

// `1-59/7` steps from 1, giving minutes 1, 8, 15 and on to 57. The last text starts with an em
// space, not an ASCII blank; its literal is split because a hexadecimal escape takes all hex
// digits that follow, so `\x83` would swallow the zeros.
const std::initializer_list<std::string_view> kCron = {
    "* * * * *",
    "*/5 0-6,18-23 1,15 JAN-MAR mon-fri",
    "0 0 L * *",
    "59 23 31 12 7",
    "1-59/7 * * * SUN",
    "0 12 * * 1#2",
    "\xE2\x80\x83"
    "0 0 * * *",
};

// 100000000d is 8.64e21 nanoseconds, far above the 9.22e18 a signed 64-bit count holds, and
// 0.000000001s is exactly one nanosecond. The micro sign is two UTF-8 bytes, and "0" has no unit.
const std::initializer_list<std::string_view> kDurations = {
    "90s",  "1h30m",   "1.5d",       "250ms",        "0", "3us", "7\xC2\xB5s",
    "12ns", " 2h 5m ", "100000000d", "0.000000001s",
};

// The same record in several shapes: enumerations as strings or as one-key objects with a null
// value, the record as an object or as an array by position, and one with a lone level and no
// other members.
const std::initializer_list<std::string_view> kDiagnostics = {
    R"([{"level": "syntax", "severity": "error", "code": "spec.syntax", "message": "bad", "file": "a.toml", "line": 3}])",
    R"({"level": {"rules": null}, "severity": {"warning": null}, "code": "c", "message": "m", "path": "spec.x"})",
    R"([["agent", "info", "c", "m", null, null, 1, "host", "telegraf", "1.30", "sha256:00", "s"]])",
    R"([{"level": "x"}])",
};

// Number limits of a double: 1e400 and 1.8e308 exceed the largest value, about 1.797e308. The
// smallest positive value is about 4.94e-324, so 2e-324, below half of it, rounds to zero while
// 3e-324 rounds up to it. The third text repeats a key in one object.
const std::initializer_list<std::string_view> kStrictJson = {
    R"({"abi": 1, "vectorVersion": "0.40.0", "vrlVersion": "0.18.0", "diagnostics": []})",
    R"({"result": {"a": [1, -2, 3.5e10, true, null, "\u00e9\ud83d\ude00"]}, "error": null})",
    R"([1, 2, {"k": "v", "k": "w"}])",
    "  {\"nested\": [[[[[[[[{}]]]]]]]]} \n",
    R"({"abi": 1, "telegrafVersion": "1.30.1", "plugins": [{"name": "cpu", "kind": "input"}]})",
    R"([1e400, -1e400, 1e-400, -1e-330, 2e-324, 3e-324, 0.00000000000000000000000000001e-300, 1.8e308])",
    R"([123456789012345678901234567890, -99999999999999999999999, 0e99999999999999999999])",
};

const std::initializer_list<std::string_view> kBundleFileNames = {
    "\"diagnostics-2024-05-01T10-00-00.zip\"",
    "\"../../.bashrc\"",
    "\"C:\\\\Users\\\\me\\\\x.zip\"",
    "\"a/b/..\"",
    "\"bundle\\u0007.zip\"",
    "\"caf\u00e9\u2028.zip\"",
    "{\"file_name\": 1}",
    "null",
    "plain text, not JSON/",
};

// Only a URL that parses with port 8443 moves to 8444; for the others the target expects the text
// unchanged but for trailing slashes, so "not a url///" loses three. `08443` tests a port written
// with a leading zero, and `:443` the default port of its scheme.
const std::initializer_list<std::string_view> kServerUrls = {
    "https://corvalith.example:8443",
    "https://CORVALITH.example:8443/api/../x//",
    "https://user:pw@[::1]:8443/?q=1#f/",
    "http://10.0.0.1:08443/",
    "https://xn--caf-dma.example:8443",
    "https://caf\xC3\xA9.example:8443/",
    "wss://h:8443",
    "foo://h:8443/a/./b/",
    "file:///etc/hosts",
    "https://corvalith.example",
    "https://corvalith.example:443/",
    "not a url///",
    "https://h:8443:8443",
    "web+demo:/.//not-a-host/",
};

// The first four are the accepted forms: hyphenated, 32 bare digits, braced and URN, the last with
// its prefix in upper case. The others are near misses, such as a `g` among the digits, slashes
// for hyphens or a brace left open.
const std::initializer_list<std::string_view> kUuidTexts = {
    "0f8fad5b-d9cb-469f-a165-70867728950e",
    "0F8FAD5BD9CB469FA16570867728950E",
    "{0f8fad5b-d9cb-469f-a165-70867728950e}",
    "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
    "0f8fad5b-d9cb-469f-a165-70867728950g",
    "0f8fad5b/d9cb/469f/a165/70867728950e",
    "{0f8fad5b-d9cb-469f-a165-70867728950e",
    "urn:uuid:../../../../../../../../../../../..",
    "team-slug",
};

// The envelope version the check takes; the corpus texts carry the one it refuses.
std::string with_accepted_version(std::string_view text) {
    constexpr std::string_view kRefused = "apiVersion = \"corvalith/v1\"";
    std::string out(text);
    // Only the first occurrence is replaced, and a text without it comes back unchanged.
    if (const std::size_t at = out.find(kRefused); at != std::string::npos)
        out.replace(at, kRefused.size(), "apiVersion = \"v1\"");
    return out;
}

// The layers, Routes and Secrets the importers make of every case of the real configurations (a
// case folder of one file imports that file, any other the folder), keyed by "kind-case".
std::vector<std::pair<std::string, std::string>> imported_texts(const fs::path& real) {
    using cv::spec::ImportedLayer;
    const cv::spec::ImportOptions options{"team", "layers", {}, 0};
    std::vector<std::pair<std::string, std::string>> texts;
    // Without the folder the list is empty and the remaining seeds are still written.
    if (real.empty() || !fs::is_directory(real)) return texts;
    // Picks the importer by the name of the kind folder. A single layer is wrapped in a list so
    // that the caller handles one shape, and an unknown kind gives no layers rather than an error.
    const auto import = [&](std::string_view kind, const fs::path& input) -> std::vector<ImportedLayer> {
        if (kind == "alloy") return {cv::alloy::import_alloy_config(input, options)};
        if (kind == "vector") return cv::alloy::import_vector_config(input, options);
        if (kind == "logstash") return cv::lscl::import_logstash_path(input, options, false);
        if (kind == "telegraf") return cv::telegraf::import_telegraf_dir(input, options);
        if (kind == "filebeat")
            return {cv::elastic::import_beats_config(cv::spec::BeatKind::filebeat, input, options)};
        if (kind == "winlogbeat")
            return {cv::elastic::import_beats_config(cv::spec::BeatKind::winlogbeat, input, options)};
        if (kind == "hiera") return cv::telegraf::convert_hiera(input, {"team", "layers", {}}).layers;
        return {};
    };
    std::vector<fs::path> cases;
    // Cases are exactly two levels down, kind/case; files lying directly in either upper level are
    // passed over.
    for (const auto& kind : fs::directory_iterator(real))
        if (kind.is_directory())
            for (const auto& c : fs::directory_iterator(kind.path()))
                if (c.is_directory()) cases.push_back(c.path());
    // Directory iteration has no specified order, so sorting keeps the order of the result the
    // same from run to run.
    std::sort(cases.begin(), cases.end());
    for (const fs::path& c : cases) {
        const std::string kind = c.parent_path().filename().string();
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(c))
            if (e.is_regular_file()) files.push_back(e.path());
        std::vector<ImportedLayer> layers;
        try {
            // Hiera data gets its folder even when it holds one file; for other kinds a lone file
            // is passed itself, however deep it lies in the case.
            layers = import(kind, files.size() == 1 && kind != "hiera" ? files.front() : c);
        } catch (const cv::Error&) {
            // A case its importer refuses adds no texts, and the run goes on with the next one.
            continue;
        }
        // One counter runs over the layers of a case and their extra files, which keeps names
        // unique: a layer with two files takes 0, 1 and 2, and the next layer starts at 3.
        int n = 0;
        for (const ImportedLayer& layer : layers) {
            const std::string name = kind + "-" + c.filename().string() + "-";
            texts.emplace_back(name + std::to_string(n++), layer.text);
            for (const auto& [path, text] : layer.files) texts.emplace_back(name + std::to_string(n++), text);
        }
    }
    return texts;
}

// Revision archives as plain tars made header by header: one path in two forms and its two
// spellings, entries of types that are no spec files, names that are not UTF-8, in every form of the
// name; and the tars a lax reader takes for other files than they hold.
void write_raw_archives(const fs::path& dir) {
    using cv::testing::NameForm;
    using cv::testing::RawTarEntry;
    // Both show as "café": the first is a plain e followed by the combining accent U+0301, the
    // second the single character U+00E9. They differ as bytes but name one file where the file
    // system normalises names.
    const std::string decomposed = "layers/cafe\xcc\x81.toml", composed = "layers/caf\xc3\xa9.toml";
    const std::pair<NameForm, const char*> forms[] = {
        {NameForm::ustar, "ustar"}, {NameForm::gnu, "gnu"}, {NameForm::pax, "pax"}};
    for (const auto& [form, name] : forms) {
        // Ordered pairs of different forms, so three forms give six archives. The two entries of
        // one path carry different contents, which shows which of them a reader kept.
        for (const auto& [other, other_name] : forms) {
            if (other == form) continue;
            write(dir, fmt::format("raw-same-path-{}-then-{}.tar", name, other_name),
                  cv::testing::raw_tar({{decomposed, "first", '0', form, {}},
                                        {decomposed, "second", '0', other, {}},
                                        {composed, "composed", '0', other, {}}}));
        }
        std::vector<RawTarEntry> types;
        // '0' and the NUL byte both mark a regular file in tar; the others test what a reader does
        // with different types. The type goes into the name in hexadecimal, so '7' gives
        // type-37.toml and NUL gives type-00.toml, a name without the raw byte.
        for (const char type : {'7', 'Z', 'E', '8', 'a', '\0', '0'})
            types.push_back(
                {fmt::format("layers/type-{:02x}.toml", static_cast<int>(type)), "x = 1\n", type, form, {}});
        write(dir, fmt::format("raw-types-{}.tar", name), cv::testing::raw_tar(types));
        // The name holds U+D83D and U+DE00 encoded as three bytes each. UTF-8 forbids surrogates;
        // the character they stand for in UTF-16 would be the four bytes F0 9F 98 80. A valid
        // entry comes first, so the bad name is met after a good one.
        write(dir, fmt::format("raw-surrogates-{}.tar", name),
              cv::testing::raw_tar({{"layers/a.toml", "a = 1\n", '0', form, {}},
                                    {"layers/n\xed\xa0\xbd\xed\xb8\x80.toml", "x", '0', form, {}}}));
    }
    // In pax, `hdrcharset=BINARY` declares that header values are raw bytes not converted to
    // UTF-8, so a reader meets the same bad name with that notice.
    write(dir, "raw-surrogates-pax-binary.tar",
          cv::testing::raw_tar({{"layers/n\xed\xa0\xbd\xed\xb8\x80.toml",
                                 "x",
                                 '0',
                                 NameForm::pax,
                                 {{"hdrcharset", "BINARY"}}}}));
    for (const auto& misread : cv::testing::misread_tars())
        write(dir, "raw-misread-" + misread.name + ".tar", misread.tar);
}

// Reads byte by byte through the stream buffer, so whitespace is kept, unlike with formatted
// extraction.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR REAL_CONFIGS_DIR [MODULE.wasm...]\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    // Imported once, before the loop, because the three spec targets below share the same texts.
    const auto imported = imported_texts(argv[2]);
    for (const char* target : {"spec_check", "canonical_roundtrip", "toml_differential"}) {
        // Every kind as the check takes it, and one text it refuses at the envelope.
        int n = 0;
        // The number counts over the whole corpus, not per kind, so files of one kind need not be
        // numbered in sequence.
        for (const auto& file : cv::spec::samples::corpus)
            write(out / target, std::string(cv::spec::spec_kind_name(file.kind)) + "-" + std::to_string(n++),
                  with_accepted_version(file.text));
        write(out / target, "refused-version", cv::spec::samples::corpus[0].text);
        int extra = 0;
        for (std::string_view t : kSpecExtras) write(out / target, "extra-" + std::to_string(extra++), t);
        for (const auto& [name, text] : imported) write(out / target, "import-" + name, text);
    }
    // The folder is named for the target that reads it, as with `is_uuid_text` or
    // `unpack_snapshot`; a renamed target needs its folder renamed here too.
    write_all(out / "promql", kPromql);
    write_all(out / "selector", kSelectors);
    write_all(out / "glob", kGlobs);
    write_all(out / "cron", kCron);
    write_all(out / "duration", kDurations);
    write_all(out / "diagnostics", kDiagnostics);
    write_all(out / "strict_json", kStrictJson);
    write_all(out / "js_module", kJsModule);
    write_all(out / "script_tokens", kScriptTokens);
    write_all(out / "chrome_import", kChromeImport);
    write_all(out / "plugin_inputs", kPluginInputs);
    write_all(out / "catalog_versions", kCatalogVersions);
    write_all(out / "bundle_file_name", kBundleFileNames);
    write_all(out / "agent_url_for_server", kServerUrls);
    write_all(out / "is_uuid_text", kUuidTexts);
    write_raw_archives(out / "unpack_snapshot");

    // Modules: the binary as it is, and the payload of its compiled form when it compiles.
    const cv::wasm::Engine engine(cv::wasm::EngineConfig{true, false});
    int modules = 0, compiled = 0;
    // The binary is written before compiling, so a module the engine refuses still serves as a
    // seed for the compiler target.
    auto add_module = [&](const std::string& stem, const std::vector<uint8_t>& wasm) {
        ++modules;
        write(out / "wasm_compile", stem + ".wasm",
              {reinterpret_cast<const char*>(wasm.data()), wasm.size()});
        try {
            const auto m = cv::wasm::compile_module(wasm);
            const auto file = cv::wasm::serialize_module(engine, *m, cv::wasm::Digest{});
            // The header is cut from the front, so the pointer moves forward by its size and the
            // length shrinks by the same amount; changing one alone would read past the end or
            // lose the tail.
            write(out / "cwasm_run", stem + ".cwasm",
                  {reinterpret_cast<const char*>(file.data()) + cv::wasm::kCwasmHeaderSize,
                   file.size() - cv::wasm::kCwasmHeaderSize});
            // Reached only once compiling and serialising both succeed, so this count never
            // exceeds `modules`.
            ++compiled;
        } catch (const cv::wasm::EngineError&) {
        }
    };
    // The first two arguments are folders, so modules start at 3. Seeds are named by file stem
    // alone: a/x.wasm and b/x.wasm would share one name and the later would replace the earlier.
    for (int i = 3; i < argc; ++i) add_module(fs::path(argv[i]).stem().string(), read_file(argv[i]));
    // Small forms of hostile modules: tables grown or declared past the bounds, many locals, deep
    // nesting around a branch table that leaves the outermost block.
    namespace mods = cv::testing::wasm_modules;
    // These take the same path as modules from the command line and count in the same totals. The
    // generated text is copied into a byte vector because `add_module` takes one.
    for (const auto& [stem, text] : std::initializer_list<std::pair<std::string, std::string>>{
             {"bounds-tables-grown", mods::tables_grown(4, 100'000'000)},
             {"bounds-tables-declared", mods::tables_declared({100'000'000, 10'000'000, 1, 1}, 3400)},
             {"bounds-locals", mods::many_locals(20, 50'000, 0)},
             {"bounds-nested-br-table", mods::nested_br_table(300, 1000, 5)},
         })
        add_module(stem, {text.begin(), text.end()});
    // Imported texts are counted once each, although they are written to three target folders.
    std::printf("%zu imported texts, %d modules, %d compiled\n", imported.size(), modules, compiled);
    return 0;
}
