// Targets over whole commands: the server's replies fuzzed (statuses, bodies, cursors, ETags), the
// command line fuzzed, and the JSON files a user hands to the server. The commands run in process
// through command_run.hpp, which checks what the user sees of every failure.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/views/connection/targets.hpp"
#include "fuzz/command_run.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

// The groups that only talk to the server (or read a working copy that is not there). Those that
// write into a working copy, import or convert local files, run plug-ins or wait on a fixed clock
// have targets of their own or none.
constexpr std::string_view kServerGroups[] = {"status",
                                              "diff",
                                              "log",
                                              "validate",
                                              "render",
                                              "explain",
                                              "impact",
                                              "changeset",
                                              "hosts",
                                              "host",
                                              "agents",
                                              "agent",
                                              "placements",
                                              "inventory",
                                              "targets",
                                              "releases",
                                              "rollout",
                                              "pin",
                                              "secret",
                                              "suite",
                                              "monitor",
                                              "environment",
                                              "runner",
                                              "usage",
                                              "catalog",
                                              "user",
                                              "team",
                                              "role-binding",
                                              "connection",
                                              "connector",
                                              "service-account",
                                              "token",
                                              "mcp-grant",
                                              "enrollment-token",
                                              "trust-anchor",
                                              "zone",
                                              "audit",
                                              "assistant",
                                              "tenant",
                                              "platform"};

// Words that lead to a local file or a fixed wait: `agent enroll` writes service files, `agent tap`
// waits a second between pages.
constexpr std::string_view kLocalWords[] = {"enroll", "tap"};

// The arguments of one line (split at spaces and tabs), or nothing when the command is not one to
// run here: another group, or an argument that could name a path outside the working directory.
std::optional<std::vector<std::string>> server_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        if (end > pos) args.emplace_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    const auto first =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
    if (first == args.end() ||
        std::find(std::begin(kServerGroups), std::end(kServerGroups), *first) == std::end(kServerGroups))
        return std::nullopt;
    for (const std::string& a : args) {
        if (a.find_first_of("/\\") != std::string::npos || a.find("..") != std::string::npos ||
            std::find(std::begin(kLocalWords), std::end(kLocalWords), a) != std::end(kLocalWords))
            return std::nullopt;
    }
    return args;
}

// Whether `text` is one JSON value as RFC 8259 has it, within what the program reads: nesting of at
// most 512 levels, numbers within a double's range. Written apart from every reader the program uses.
class JsonText {
  public:
    static bool holds_one_value(std::string_view text) {
        JsonText reader(text);
        reader.blanks();
        if (!reader.value(0)) return false;
        reader.blanks();
        return reader.at_ == text.size();
    }

  private:
    explicit JsonText(std::string_view text) : text_(text) {}

    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? text_[at_] : '\0'; }
    bool take(char c) {
        if (!more() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool value(int depth) {
        if (!more()) return false;
        switch (peek()) {
            case '{':
            case '[':
                return container(depth + 1);
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }
    bool container(int depth) {
        if (depth > 512) return false;
        const char close = text_[at_++] == '{' ? '}' : ']';
        blanks();
        if (take(close)) return true;
        for (;;) {
            if (close == '}') {
                if (!string()) return false;
                blanks();
                if (!take(':')) return false;
                blanks();
            }
            if (!value(depth)) return false;
            blanks();
            if (take(close)) return true;
            if (!take(',')) return false;
            blanks();
        }
    }
    int hex4() {
        if (at_ + 4 > text_.size()) return -1;
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[at_++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return -1;
            n = n * 16 + d;
        }
        return n;
    }
    // One UTF-8 sequence of RFC 3629 (no overlong forms, no surrogates, at most U+10FFFF).
    bool utf8() {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[at_ + k]); };
        const unsigned char c = b(0);
        std::size_t n = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (at_ + n >= text_.size()) return false;
        if (b(1) < lo || b(1) > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if (b(k) < 0x80 || b(k) > 0xBF) return false;
        at_ += n + 1;
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        while (more()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!utf8()) return false;
                continue;
            }
            ++at_;
            if (c != '\\') continue;
            if (!more()) return false;
            const char e = text_[at_++];
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
            if (e != 'u') return false;
            const int unit = hex4();
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!word("\\u")) return false;
                const int low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) return false;
            }
        }
        return false;
    }
    bool digits() {
        const std::size_t from = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }
    bool number() {
        const std::size_t from = at_;
        take('-');
        if (take('0')) {
        } else if (!(peek() >= '1' && peek() <= '9') || !digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        const std::string token(text_.substr(from, at_ - from));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Commands every 2xx reply of which is read as a listing page or a record: a reply that is not JSON
// must end them with one error line naming the request. `hosts` and `agents` take options only.
constexpr std::string_view kReadingCommands[] = {"audit events", "user list",    "team list",
                                                 "tenant show",  "targets list", "targets show",
                                                 "targets runs", "zone list",    "token list"};

// The first `count` words of `args` that are not options (with "-o", "--output" and "--context"
// taking the word after them).
std::string command_words(const std::vector<std::string>& args, std::size_t count) {
    std::string words;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < args.size() && taken < count; ++i) {
        if (args[i].starts_with('-')) {
            if (args[i] == "-o" || args[i] == "--output" || args[i] == "--context") ++i;
            continue;
        }
        if (!words.empty()) words += ' ';
        words += args[i];
        ++taken;
    }
    return words;
}

bool is_reading_command(const std::vector<std::string>& args) {
    const std::string first = command_words(args, 1);
    if (first == "hosts") return true;
    if (first == "agents") {
        return std::none_of(args.begin(), args.end(), [](const std::string& a) {
            return a == "summary" || a == "pipelines" || a == "help";
        });
    }
    const std::string two = command_words(args, 2);
    return std::find(std::begin(kReadingCommands), std::end(kReadingCommands), two) !=
           std::end(kReadingCommands);
}

// The reply the request at `index` was answered with: requests are answered in order.
const ScriptedReply* reply_of(const std::vector<ScriptedReply>& replies, std::size_t index) {
    return index < replies.size() ? &replies[index] : nullptr;
}

// A reading command meets a reply that is not JSON: it ends there, with one error line naming the
// request, status 1 and nothing on standard output.
void check_not_json_replies(const std::vector<ScriptedReply>& replies, const CommandOutcome& outcome) {
    for (std::size_t i = 0; i < outcome.requests.size(); ++i) {
        const ScriptedReply* reply = reply_of(replies, i);
        if (reply == nullptr || reply->status < 200 || reply->status > 299) continue;
        if (reply->body.empty() || JsonText::holds_one_value(reply->body)) continue;
        const commands::ApiRequest& request = outcome.requests[i];
        require(i + 1 == outcome.requests.size(), "a request follows a reply that is not JSON", request.path);
        require(outcome.status == 1 && outcome.out.empty(), "a reply that is not JSON is shown", outcome.out);
        require(outcome.err == fmt::format("error: {} {}: the server's reply is not JSON\n",
                                           commands::method_name(request.method), request.path),
                "a reply that is not JSON is not reported as such", outcome.err);
        return;
    }
}

// `targets show`: the body read a slice at a time prints as the same body read whole.
void check_target_set_read_whole(const std::vector<std::string>& args,
                                 const std::vector<ScriptedReply>& replies, const CommandOutcome& outcome) {
    if (command_words(args, 2) != "targets show" || outcome.requests.empty()) return;
    const ScriptedReply* reply = reply_of(replies, outcome.requests.size() - 1);
    if (reply == nullptr || reply->status < 200 || reply->status > 299) return;
    const std::string& path = outcome.requests.back().path;
    const bool version = path.find("/versions/") != std::string::npos;
    const CommandOutcome whole = run_view(outcome.output, [&](const commands::CommandContext& ctx) {
        commands::RecordDoc doc;
        const auto read = doc.parse_json(reply->body);
        if (!read) throw commands::reply_not_json(commands::HttpMethod::GET, path);
        commands::print_target_detail(ctx, *read, version);
    });
    require(whole.status == outcome.status && whole.out == outcome.out && whole.err == outcome.err,
            "the target set read by slices prints otherwise than read whole", outcome.out + outcome.err);
}

}  // namespace

// The first line is the command line, the lines up to the first reply standard input, then the
// replies: "=== STATUS [ETAG]" and the body on the lines after it.
void command_replies(Input data) {
    std::vector<ScriptedReply> replies;
    const std::string_view head = split_replies(as_text(data), replies);
    const std::size_t nl = head.find('\n');
    const auto args = server_command_line(head.substr(0, nl));
    if (!args) return;
    const std::string_view input = nl == head.npos ? std::string_view() : head.substr(nl + 1);
    const auto outcome = run_scripted(*args, replies, input);
    if (!outcome || !is_reading_command(*args)) return;
    check_not_json_replies(replies, *outcome);
    check_target_set_read_whole(*args, replies, *outcome);
}

// The input is a command line, its arguments on lines of their own; the server fails every request,
// so what runs is the reading of the values before the first request.
void cli_values(Input data) {
    std::vector<std::string> args;
    const std::string_view text = as_text(data);
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        args.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    const commands::ParseOutcome parsed = commands::parse_command_line(args, "0.0.0 (fuzz)");
    if (!parsed.cli) {
        require(parsed.to_stdout ? parsed.status == 0 : parsed.status == 2,
                "a parse outcome on the wrong stream");
        require(parsed.text.ends_with('\n'), "a parse outcome without its line feed", parsed.text);
        return;
    }
    std::string line;
    for (const std::string& a : args) {
        if (a.find_first_of(" \t") != std::string::npos) return;
        line += a + " ";
    }
    if (const auto runnable = server_command_line(line)) (void)run_scripted(*runnable, {});
}

// The input is a JSON file a user hands to the server: a connection, an audit sink, the assistant's
// providers. The body sent is the file's value; a file that does not read is one error naming it.
void user_json_files(Input data) {
    const std::string text(as_text(data));
    const std::optional<nlohmann::json> value = commands::try_json_from_slice(text);
    const std::vector<std::pair<std::string, std::string>> files = {{"in.json", text}};
    struct Case {
        std::vector<std::string> args;
        commands::HttpMethod method;
    };
    const Case cases[] = {{{"connection", "create", "in.json"}, commands::HttpMethod::POST},
                          {{"audit", "sink", "create", "in.json"}, commands::HttpMethod::POST},
                          {{"audit", "sink", "update", "s1", "in.json"}, commands::HttpMethod::PATCH},
                          {{"assistant", "providers", "set", "in.json"}, commands::HttpMethod::PUT}};
    for (const Case& c : cases) {
        std::vector<ScriptedReply> replies(2, ScriptedReply{200, "\"e1\"", R"({"id": "x1", "items": []})"});
        const auto outcome = run_scripted(c.args, std::move(replies), {}, files);
        require(outcome.has_value(), "a fixed command line does not parse");
        const auto sent = std::find_if(outcome->requests.begin(), outcome->requests.end(),
                                       [&](const commands::ApiRequest& r) { return r.method == c.method; });
        if (outcome->status != 0) {
            require(sent == outcome->requests.end(), "a refused file was sent");
            require(outcome->err.starts_with("error: ") && outcome->err.find("in.json") != std::string::npos,
                    "a refused file is not named", outcome->err);
            continue;
        }
        require(value.has_value(), "a file the reader refuses was taken", text);
        require(sent != outcome->requests.end() && sent->body, "no body was sent");
        nlohmann::json expected = *value;
        if (c.method == commands::HttpMethod::PUT && expected.is_array()) expected = {{"items", expected}};
        require(nlohmann::json::parse(*sent->body) == expected, "the body sent is not the file's value",
                *sent->body);
    }
}

}  // namespace cv::fuzz
