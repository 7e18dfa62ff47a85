/*
 * Turns what a user types for an object into the identifier the server knows it by. A text in a
 * UUID form is taken as it is, with no request; any other text is compared with the records of a
 * listing, a single reply for find_by_name and every page for teams, tenants and members. The
 * query sent for tenants and members only narrows the listing, and the match itself is decided
 * here. Each lookup returns an identifier or throws, so callers have no empty result to test for.
 */
#include "cv-commands/cmds/admin/lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

using json = nlohmann::json;

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view s) noexcept {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // The hyphens stand after 8, 4, 4 and 4 digits, so at indexes 8, 13, 18 and 23; every
        // other place must hold a digit.
        if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Bytes outside A to Z pass unchanged, so accented letters match only in the same case.
char ascii_fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_equal_folded(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because this form of std::equal reads as many characters of b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_fold(x) == ascii_fold(y); });
}

// The non-empty string "id" of a match; none for any other.
std::optional<std::string_view> usable_id(const Record& item) noexcept {
    const auto id = item["id"].string();
    return id && !id->empty() ? id : std::nullopt;
}

// The first item of the array whose string member `key` equals `value`.
std::optional<Record> first_with(const Record& items, std::string_view key, std::string_view value) {
    for (const Record item : items.elements()) {
        // A member that is missing or not a string gives no value, which equals no text, so such
        // an item is passed over.
        if (item[key].string() == value) return item;
    }
    return std::nullopt;
}

// The identifier of the first item of every page of `path` whose "slug" is `slug`.
FoundId find_by_slug(const CommandContext& ctx, std::string_view path, std::string_view slug,
                     std::string_view what) {
    if (is_uuid_text(slug)) return {std::string(slug), true};
    // Every page is read, as a later page that fails fails the lookup.
    std::optional<std::string> id;
    // Kept apart from id so that a first match without a usable id still settles the search: a
    // later item with the same slug is not taken in its place.
    bool matched = false;
    for_each_page(*ctx.api, path, {}, [&](const Record& page) {
        if (matched) return;
        if (const auto match = first_with(page["items"], "slug", slug)) {
            matched = true;
            if (const auto found = usable_id(*match)) id = std::string(*found);
        }
    });
    if (!id) throw Error(fmt::format("no {} {}", what, slug));
    return {std::move(*id), false};
}

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
    // 38 is the 36 characters of the hyphenated form plus the two braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return is_hyphenated_uuid(text.substr(1, 36));
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == kUrn.size() + 36 && ascii_equal_folded(text.substr(0, kUrn.size()), kUrn))
        return is_hyphenated_uuid(text.substr(kUrn.size()));
    return is_hyphenated_uuid(text);
}

std::string FoundId::segment() const {
    // A typed form holds only hexadecimal digits, hyphens, braces or the urn:uuid: prefix, so
    // nothing in it can split the path.
    return typed ? id : encode_path_segment(id);
}

FoundId find_by_name(const CommandContext& ctx, std::string_view path, std::string_view key,
                     std::string_view value) {
    if (is_uuid_text(value)) return {std::string(value), true};
    const RecordDoc reply = api_get_record(*ctx.api, path);
    const auto match = first_with(reply.root()["items"], key, value);
    // A match without a usable id goes the same way as no match, to the warning and the error
    // below.
    if (const auto id = match ? usable_id(*match) : std::nullopt) return {std::string(*id), false};
    warn_if_more_pages(ctx, path, reply.root());
    throw Error(fmt::format("no {} in {}", value, path));
}

FoundId find_team(const CommandContext& ctx, std::string_view team) {
    return find_by_slug(ctx, "/api/v1/teams", team, "team");
}

FoundId find_tenant(const CommandContext& ctx, std::string_view tenant) {
    if (is_uuid_text(tenant)) return {std::string(tenant), true};
    return find_by_slug(ctx, path_with_query("/api/v1/platform/tenants", {{"q", std::string(tenant)}}),
                        tenant, "tenant");
}

FoundId find_member(const CommandContext& ctx, std::string_view user) {
    if (is_uuid_text(user)) return {std::string(user), true};
    // Only the users that match are kept: the listing itself may be long.
    std::size_t matches = 0;
    std::optional<std::string> id;  // of the first match
    for_each_page(*ctx.api, path_with_query("/api/v1/users", {{"q", std::string(user)}}), {},
                  [&](const Record& page) {
                      for (const Record item : page["items"].elements()) {
                          if (!user_matches(item, user)) continue;
                          // Counting goes on after the first match, across pages, because a second
                          // one makes the name ambiguous. Only the first match's id is kept.
                          if (matches++ == 0) {
                              if (const auto found = usable_id(item)) id = std::string(*found);
                          }
                      }
                  });
    // Tested before the id, so several matches are reported as ambiguous even when the first has
    // no usable id.
    if (matches > 1) throw UsageError(fmt::format("{} matches several members; give the id", user));
    if (!id) throw Error(fmt::format("no member {}", user));
    return {std::move(*id), false};
}

bool user_matches(const Record& user, std::string_view name) noexcept {
    // Returns at the first equal field, so a user whose subject and email are the same text counts
    // once.
    for (std::string_view key : {"subject", "email", "display_name"}) {
        const auto field = user[key].string();
        if (field && ascii_equal_folded(*field, name)) return true;
    }
    return false;
}

}  // namespace cv::commands
