// The `changeset` group: its grammar, the record its matches are read into, its handler, the
// submit of the working copy's changes, and the paths and links of one change set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace changeset_cmd {
struct Submit {
    std::string message;
    std::optional<std::string> external_ref;
};
struct Validate {
    std::optional<std::string> cs;
};
struct Revert {
    std::int64_t rev = 0;
    std::string message;
    std::optional<std::string> external_ref;
};
struct List {
    std::optional<std::string> state;
    bool mine = false;
    bool needs_review = false;
};
struct Show {
    std::optional<std::string> cs;
};
struct Review {
    std::string cs;
    ReviewDecision decision = ReviewDecision::approve;
    std::optional<std::string> message;
    std::vector<std::string> acting_as;  // command-line order
};
struct Merge {
    std::optional<std::string> cs;
    bool rollout = false;
};
struct Close {
    std::optional<std::string> cs;
};
}  // namespace changeset_cmd

using ChangesetCommand =
    std::variant<changeset_cmd::Submit, changeset_cmd::Validate, changeset_cmd::Revert, changeset_cmd::List,
                 changeset_cmd::Show, changeset_cmd::Review, changeset_cmd::Merge, changeset_cmd::Close>;

// The commands of `changeset`.
inline constexpr CommandRow kChangesetCommands[] = {
    {"submit", Effect::remote_stage,
     "Create or update the change set from the overlay, validate it and submit it for review"},
    {"validate", Effect::remote_stage, "Validate the current digest without submitting"},
    {"revert", Effect::remote_stage, "Create a draft that undoes revision REV"},
    {"list", Effect::remote_read, "Change sets"},
    {"show", Effect::remote_read, "State, approval, validation, impact, requirements, reviews"},
    {"review", Effect::remote_write, "Review the current digest"},
    {"merge", Effect::remote_write,
     "Merge; --rollout starts a rollout for each affected agent kind without an active one"},
    {"close", Effect::remote_write, "Close without merging"},
};

void changeset_command_augment(CommandSpec& cmd);
// The record of the subcommand the matches chose; a missing or unknown subcommand, or a required
// value the matches lack, is a usage error with the parser's message.
ChangesetCommand changeset_command_from_matches(const Matches& matches);

int run_changeset(CommandContext& ctx, const Matches& matches);
int run_changeset(CommandContext& ctx, ChangesetCommand command);

// The change set named by `cs` as typed, or else the number of the working copy's change set in
// decimal. Neither: the usage error "no change set given and the working copy has none".
std::string resolve_changeset_arg(const CommandContext& ctx, const std::optional<std::string>& cs);

// "/api/v1/change-sets/{ref}" with the reference as one path segment.
std::string changeset_api_path(std::string_view ref);
// "{server URL without trailing '/'}/delivery/changes/{number as compact JSON}".
std::string changeset_web_link(const CommandContext& ctx, const Record& number);

// `changeset submit` (submit.cpp): the arguments it adds to its command, the reader of its record,
// and its run, which creates or updates the working copy's change set, records it in base.json,
// validates it and, when the validation passed, submits it. Returns 0, or 3 when the validation did
// not pass.
void changeset_submit_augment(CommandSpec& cmd);
changeset_cmd::Submit changeset_submit_from_matches(const Matches& matches);
int run_changeset_submit(CommandContext& ctx, const changeset_cmd::Submit& submit);

// The `-m/--message` option of submit, revert and review, and the `--ref` option of submit and
// revert.
ArgSpec changeset_message_option(std::string help, bool required);
ArgSpec changeset_ref_option();

// What `validate` and `submit` share of a finished validation.
// The error of an operation whose state is "failed": "validation failed to run: {detail or error}".
// Nothing for any other operation.
void throw_if_validation_failed(const Record& operation);
// Whether the change set's `validation.ok` and `validated` are both true.
bool validation_passed(const Record& change_set);

}  // namespace cv::commands
