/*
 * Scans TOML text once from front to back and files its comments under the paths of the items they
 * stand by. Whole-line comments wait in pending_ until the next header or key line claims them,
 * and those left over become end_lines; a comment after a value is filed at once under its key's
 * full path. Headers set table_, the prefix for the key lines that follow. Text the scanner cannot
 * follow throws Confused, which carry_source_comments turns into an empty result.
 */
#include "cv-spec/text/comments.hpp"

#include <stdexcept>

#include "cv-core/text.hpp"

namespace cv::spec {

namespace {

// The text is not what the scanner can follow.
struct Confused {};

// A line-and-token scanner over TOML text that finds keys, headers and the decorations around
// them. It decodes keys as the TOML reader does and skips values without reading them.
class CommentScanner {
  public:
    explicit CommentScanner(std::string_view text) : t_(text) {
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    // Blank lines leave pending_ alone, so a comment still belongs to the next item when empty
    // lines lie between them. A carriage return without a newline falls through to key_value,
    // where it cannot start a key, and ends in Confused. The results are moved out, so a scanner
    // serves for one run.
    CarriedComments run() {
        while (true) {
            skip_blanks();
            if (pos_ >= t_.size()) break;
            const char c = t_[pos_];
            if (c == '\n') {
                ++pos_;
            } else if (c == '\r' && at("\r\n")) {
                pos_ += 2;
            } else if (c == '#') {
                const std::size_t end = line_end();
                const std::string_view line = trim_unicode(t_.substr(pos_, end - pos_));
                pending_.emplace_back(line);
                pos_ = end;
            } else if (c == '[') {
                header();
            } else {
                key_value();
            }
        }
        out_.end_lines = std::move(pending_);
        return std::move(out_);
    }

  private:
    bool at(std::string_view s) const { return t_.substr(pos_, s.size()) == s; }
    std::size_t line_end() const {
        const std::size_t end = t_.find('\n', pos_);
        return end == std::string_view::npos ? t_.size() : end;
    }
    void skip_blanks() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
    }
    void expect(char c) {
        if (pos_ >= t_.size() || t_[pos_] != c) throw Confused{};
        ++pos_;
    }

    // Appends, since several lines can share a path: in one table, comments above "a.x = 1" and
    // "a.y = 2" both go to a. Without the early return, indexing the map would create an empty
    // entry and CarriedComments::empty() would be false for a text with no comments.
    void give_pending(const CommentPath& path) {
        if (pending_.empty()) return;
        auto& lines = out_.before[path];
        for (auto& line : pending_) lines.push_back(std::move(line));
        pending_.clear();
    }

    void header() {
        ++pos_;
        const bool array = pos_ < t_.size() && t_[pos_] == '[';
        if (array) ++pos_;
        std::vector<std::string> keys;
        dotted_key(keys);
        skip_blanks();
        expect(']');
        if (array) expect(']');
        // Resolve the path: every array of tables on the way takes its current element.
        CommentPath path;
        // Two [[steps]] headers and then [steps.env] give the paths steps/0, steps/1 and
        // steps/1/env. Counts are keyed by the path resolved so far, indices included, so a nested
        // array of tables starts again at 0 under a new parent element.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            path.push_back(keys[i]);
            if (array && i + 1 == keys.size()) {
                const std::size_t index = array_counts_[path]++;
                path.push_back(std::to_string(index));
            } else if (const auto it = array_counts_.find(path);
                       it != array_counts_.end() && it->second > 0) {
                path.push_back(std::to_string(it->second - 1));
            }
        }
        give_pending(path);
        table_ = std::move(path);
        pos_ = line_end();  // a comment after a header is not carried
    }

    void key_value() {
        CommentPath& path = key_path_;
        // Under [spec], the line "a.b = 1 # x" gives the path spec/a/b. Its trailing comment is
        // filed there, the lines above it under spec/a.
        path.assign(table_.begin(), table_.end());
        dotted_key(path);
        skip_blanks();
        expect('=');
        // The lines above a dotted key belong to its first key, the entry of the current table:
        // that entry is always written, as a key line or a section, however the rest is laid out.
        if (!pending_.empty()) give_pending(CommentPath(path.begin(), path.begin() + table_.size() + 1));
        skip_blanks();
        skip_value();
        // Looked up after the value is skipped, so for a value spread over several lines the
        // trailing comment comes from the line where it closes.
        const std::size_t end = line_end();
        std::string_view rest = t_.substr(pos_, end - pos_);
        rest = trim_unicode(rest);
        if (!rest.empty()) {
            if (rest.front() != '#') throw Confused{};
            out_.inline_[path] = std::string(rest);
        }
        pos_ = end;
    }

    // Appends the segments of a dotted key to `keys`.
    void dotted_key(std::vector<std::string>& keys) {
        while (true) {
            skip_blanks();
            keys.push_back(simple_key());
            skip_blanks();
            if (pos_ < t_.size() && t_[pos_] == '.') {
                ++pos_;
                continue;
            }
            return;
        }
    }

    std::string simple_key() {
        if (pos_ >= t_.size()) throw Confused{};
        const char c = t_[pos_];
        if (c == '"') return basic_key();
        if (c == '\'') {
            const std::size_t end = t_.find('\'', pos_ + 1);
            if (end == std::string_view::npos) throw Confused{};
            std::string key(t_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return key;
        }
        const std::size_t start = pos_;
        while (pos_ < t_.size()) {
            const char k = t_[pos_];
            const bool bare = (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9') ||
                              k == '-' || k == '_';
            if (!bare) break;
            ++pos_;
        }
        if (pos_ == start) throw Confused{};
        return std::string(t_.substr(start, pos_ - start));
    }

    // Reads exactly count digits at four bits apiece, so the eight of a \U escape just fill 32
    // bits; 00e9 gives 0xE9.
    std::uint32_t hex_digits(std::size_t count) {
        if (pos_ + count > t_.size()) throw Confused{};
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char h = t_[pos_ + i];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                throw Confused{};
            }
        }
        pos_ += count;
        return v;
    }

    std::string basic_key() {
        ++pos_;
        std::string key;
        while (true) {
            if (pos_ >= t_.size() || t_[pos_] == '\n') throw Confused{};
            const char c = t_[pos_];
            if (c == '"') {
                ++pos_;
                return key;
            }
            if (c != '\\') {
                key += c;
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= t_.size()) throw Confused{};
            const char e = t_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case 'b':
                    key += '\b';
                    break;
                case 't':
                    key += '\t';
                    break;
                case 'n':
                    key += '\n';
                    break;
                case 'f':
                    key += '\f';
                    break;
                case 'r':
                    key += '\r';
                    break;
                case '"':
                    key += '"';
                    break;
                case '\\':
                    key += '\\';
                    break;
                case 'u':
                    append_utf8(key, static_cast<char32_t>(hex_digits(4)));
                    break;
                case 'U':
                    append_utf8(key, static_cast<char32_t>(hex_digits(8)));
                    break;
                default:
                    throw Confused{};
            }
        }
    }

    // Skips one string of any of the four forms at pos_.
    void skip_string() {
        const char q = t_[pos_];
        const bool basic = q == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        // Tested before the single-line forms, as the first two of three quotes would otherwise
        // pass for an empty string.
        if (at(triple)) {
            pos_ += 3;
            while (true) {
                // Skipping an escape can carry pos_ beyond the end of the text. This test must
                // come before at(), whose substr throws std::out_of_range there, and
                // carry_source_comments catches Confused alone.
                if (pos_ >= t_.size()) throw Confused{};
                if (basic && t_[pos_] == '\\') {
                    pos_ += 2;
                } else if (at(triple)) {
                    pos_ += 3;
                    // Up to two more quotes belong to the content.
                    for (int extra = 0; extra < 2 && pos_ < t_.size() && t_[pos_] == q; ++extra) ++pos_;
                    return;
                } else {
                    ++pos_;
                }
            }
        }
        ++pos_;
        while (true) {
            if (pos_ >= t_.size() || t_[pos_] == '\n') throw Confused{};
            // Taking the escaped character along with its backslash keeps \" from closing the
            // string; in a literal string a backslash is ordinary text.
            if (basic && t_[pos_] == '\\') {
                pos_ += 2;
            } else if (t_[pos_] == q) {
                ++pos_;
                return;
            } else {
                ++pos_;
            }
        }
    }

    // Skips a value: a string, an array or inline table (with whatever they hold, comments in
    // arrays included), or a bare scalar up to a comment or the line's end.
    void skip_value() {
        if (pos_ >= t_.size()) throw Confused{};
        const char c = t_[pos_];
        if (c == '"' || c == '\'') {
            skip_string();
            return;
        }
        if (c != '[' && c != '{') {
            while (pos_ < t_.size() && t_[pos_] != '\n' && t_[pos_] != '#') ++pos_;
            return;
        }
        // Brackets and braces share one counter, without a check that the kinds match. The value
        // ends when the counter returns to 0: [1, [2]] takes it through 1, 2, 1, 0.
        std::size_t depth = 0;
        while (pos_ < t_.size()) {
            const char k = t_[pos_];
            // Strings and comments are stepped over whole, so a bracket inside them does not
            // change the depth, as in ["]", 1].
            if (k == '"' || k == '\'') {
                skip_string();
                continue;
            }
            if (k == '#') {
                pos_ = line_end();
                continue;
            }
            ++pos_;
            if (k == '[' || k == '{') {
                ++depth;
            } else if (k == ']' || k == '}') {
                if (depth == 0) throw Confused{};
                if (--depth == 0) return;
            }
        }
        throw Confused{};
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    CarriedComments out_;
    // Whole-line comments read since the last header or key line, not yet given to an item.
    std::vector<std::string> pending_;
    CommentPath table_;
    CommentPath key_path_;  // reused for every key line
    // Elements opened so far for the array of tables at a resolved path; the current element's
    // index is one less.
    std::map<CommentPath, std::size_t> array_counts_;
};

}  // namespace

// The result is all or nothing: comments gathered before the scanner gave up are dropped with it.
CarriedComments carry_source_comments(std::string_view text) {
    try {
        return CommentScanner(text).run();
    } catch (const Confused&) {
        return {};
    }
}

}  // namespace cv::spec
