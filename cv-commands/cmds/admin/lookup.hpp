// Name lookups of the access administration commands: an argument that names an object by its
// identifier or by the name people use (a user's subject, e-mail address or display name, a team's or
// tenant's slug, a token's name, a zone's range) turned into the object's server identifier, kept as
// one path segment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"

namespace cv::commands {

// Whether `text` is a UUID in one of its four written forms: 32 hexadecimal digits; 8-4-4-4-12
// digits; that form in "{" and "}"; that form after "urn:uuid:" (the prefix in any letter case).
// Such a text is taken as an identifier without asking the server.
bool is_uuid_text(std::string_view text) noexcept;

// The identifier a lookup found.
struct FoundId {
    std::string id;      // the identifier: as typed (a UUID form), or the server's text
    bool typed = false;  // true: the argument itself, taken by the identifier rule

    // The identifier as one path segment: a typed UUID form as typed, the server's text encoded
    // with `encode_path_segment`, so that no "/", "?" or ".." of it can reach another endpoint.
    std::string segment() const;
};

// One GET of `path` (no paging): the first item whose string member `key` equals `value` byte for
// byte. No match, or a match without a non-empty string "id", fails with "no {value} in {path}",
// after the warning of `warn_if_more_pages` when the reply announced further pages.
FoundId find_by_name(const CommandContext& ctx, std::string_view path, std::string_view key,
                     std::string_view value);

// Every page of "/api/v1/teams": the first team whose "slug" equals `team`; else "no team {}".
FoundId find_team(const CommandContext& ctx, std::string_view team);

// Every page of "/api/v1/platform/tenants?q={tenant}": the first tenant whose "slug" equals
// `tenant`; else "no tenant {}".
FoundId find_tenant(const CommandContext& ctx, std::string_view tenant);

// Every page of "/api/v1/users?q={user}": the one user that `user_matches`. None (or one without a
// non-empty string "id") fails with "no member {}"; several with the usage error
// "{} matches several members; give the id".
FoundId find_member(const CommandContext& ctx, std::string_view user);

// Whether the user's "subject", "email" or "display_name" is a text equal to `name` under ASCII
// case folding.
bool user_matches(const Record& user, std::string_view name) noexcept;

}  // namespace cv::commands
