// `changeset`: the grammar of its subcommands, the reader of their matches into the records of
// commands.hpp, and the run of each; `submit` holds its own grammar, reader and run (submit.cpp).
// What they print is in views/changeset/.
#include "cv-commands/views/changeset/changeset.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

// Declares the `changeset` grammar, reads its matches into a ChangesetCommand and runs that
// against the server's change-set API. run_changeset picks the handler by the variant's type; the
// handlers for an existing change set first resolve the reference to a path, then send their
// requests and print the replies. Review and merge fetch the change set before acting, because
// their requests carry its digest. The two shared options and the path, link and validation
// helpers sit outside the unnamed namespaces because commands.hpp declares them for other files.
ArgSpec changeset_message_option(std::string help, bool required) {
    ArgSpec m = make_option("message", "message", "MESSAGE", std::move(help));
    m.short_name = 'm';
    m.required = required;
    return m;
}

ArgSpec changeset_ref_option() {
    return make_option("external_ref", "ref", "REF", "External reference, such as a change ticket");
}

namespace {

// Where it is not required, a missing CS is filled in later by resolve_changeset_arg from the
// working copy. Only `review` requires it.
ArgSpec cs_positional(bool required) {
    return make_positional("cs", "CS", "", required);
}

}  // namespace

void changeset_command_augment(CommandSpec& cmd) {
    CommandSpec submit = make_command("submit", about_of(kChangesetCommands, "submit"));
    changeset_submit_augment(submit);
    cmd.subs.push_back(std::move(submit));

    CommandSpec validate = make_command("validate", about_of(kChangesetCommands, "validate"));
    validate.args.push_back(cs_positional(false));
    cmd.subs.push_back(std::move(validate));

    CommandSpec revert = make_command("revert", about_of(kChangesetCommands, "revert"));
    // The kind matches the std::int64_t that the reader asks for and that Revert stores; change
    // them together.
    ArgSpec rev = integer_arg(make_positional("rev", "REV", "", true), ValueKind::i64);
    rev.hyphen_value_needs_separator = true;
    revert.args.push_back(std::move(rev));
    revert.args.push_back(changeset_message_option("Title of the draft", true));
    revert.args.push_back(changeset_ref_option());
    cmd.subs.push_back(std::move(revert));

    CommandSpec list = make_command("list", about_of(kChangesetCommands, "list"));
    list.args.push_back(make_option("state", "state", "STATE", ""));
    list.args.push_back(make_flag("mine", "mine", "Only mine"));
    list.args.push_back(make_flag("needs_review", "needs-review", "Only those I can approve"));
    cmd.subs.push_back(std::move(list));

    CommandSpec show = make_command("show", about_of(kChangesetCommands, "show"));
    show.args.push_back(cs_positional(false));
    cmd.subs.push_back(std::move(show));

    CommandSpec review = make_command("review", about_of(kChangesetCommands, "review"));
    review.args.push_back(cs_positional(true));
    ArgSpec decision = make_positional("decision", "DECISION", "", true);
    // The accepted words come from ReviewDecision, the same type the reader converts the value to,
    // so no second list of them is kept here.
    decision.values = enum_values<ReviewDecision>();
    review.args.push_back(std::move(decision));
    review.args.push_back(changeset_message_option("", false));
    ArgSpec as = make_option("acting_as", "as", "ACTING_AS", "Teams the approval counts for");
    // Repeated `--as` options add up instead of replacing one another; the reader collects them
    // with get_all.
    as.action = ArgAction::append;
    as.multiple_values = true;
    review.args.push_back(std::move(as));
    cmd.subs.push_back(std::move(review));

    CommandSpec merge = make_command("merge", about_of(kChangesetCommands, "merge"));
    merge.args.push_back(cs_positional(false));
    merge.args.push_back(make_flag("rollout", "rollout", ""));
    cmd.subs.push_back(std::move(merge));

    CommandSpec close = make_command("close", about_of(kChangesetCommands, "close"));
    close.args.push_back(cs_positional(false));
    cmd.subs.push_back(std::move(close));
}

// Values are looked up by argument id, not by the spelling on the command line: `--needs-review`
// is read as "needs_review", `--as` as "acting_as" and `--ref` as "external_ref". A renamed id has
// to change both here and in changeset_command_augment.
ChangesetCommand changeset_command_from_matches(const Matches& m) {
    using namespace changeset_cmd;
    const std::string_view name = subcommand_at(m, 1);
    // An empty name means no subcommand was given, which has its own error, apart from the unknown
    // name at the end.
    if (name.empty()) throw missing_subcommand_error();
    if (name == "submit") return changeset_submit_from_matches(m);
    if (name == "validate") return Validate{m.get("cs")};
    if (name == "revert") {
        Revert revert;
        revert.rev = required_integer<std::int64_t>(m, "rev");
        revert.message = required_value(m, "message");
        revert.external_ref = m.get("external_ref");
        return revert;
    }
    if (name == "list") return List{m.get("state"), m.flag("mine"), m.flag("needs_review")};
    if (name == "show") return Show{m.get("cs")};
    if (name == "review") {
        Review review;
        review.cs = required_value(m, "cs");
        review.decision = enum_value<ReviewDecision>(required_value(m, "decision"), "decision");
        review.message = m.get("message");
        review.acting_as = m.get_all("acting_as");
        return review;
    }
    if (name == "merge") return Merge{m.get("cs"), m.flag("rollout")};
    if (name == "close") return Close{m.get("cs")};
    throw unknown_subcommand_error(name);
}

std::string changeset_api_path(std::string_view ref) {
    // Encoding keeps a '/' inside the reference from adding a path level. Callers append suffixes
    // such as "/merge" afterwards, so those stay real segments.
    return "/api/v1/change-sets/" + encode_path_segment(ref);
}

std::string changeset_web_link(const CommandContext& ctx, const Record& number) {
    // Without a client or a server URL the base is empty, and number 12 gives just
    // "/delivery/changes/12".
    std::string url = ctx.api ? ctx.api->server_url().value_or(std::string()) : std::string();
    while (url.ends_with('/')) url.pop_back();
    return fmt::format("{}/delivery/changes/{}", url, number.compact_text());
}

std::string resolve_changeset_arg(const CommandContext& ctx, const std::optional<std::string>& cs) {
    if (cs) {
        // Called for its check alone, and its result is dropped: an empty CS must not get through,
        // as the path would then address the collection. The text is returned as typed because
        // changeset_api_path encodes it; returning an encoded one would encode it twice.
        id_segment(*cs, TypedId{"CS"});
        return *cs;
    }
    // Reached only when no CS was typed, so a typed one also works outside a working copy.
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd, Settle::yes, &ctx.said_once);
    if (!wc || !wc->base.change_set) throw no_change_set_error();
    return std::to_string(wc->base.change_set->number);
}

void throw_if_validation_failed(const Record& operation) {
    // A state that is missing or not a string is unequal to "failed", so it returns here too.
    if (operation["state"].string() != "failed") return;
    const Record error = operation["error"];
    const auto detail = error["detail"].string();
    // The detail is preferred and put on one line; without one, the whole error is shown as
    // compact JSON.
    throw Error("validation failed to run: " + (detail ? one_line(*detail) : error.compact_text()));
}

bool validation_passed(const Record& change_set) {
    return change_set["validation"]["ok"].is_true() && change_set["validated"].is_true();
}

namespace {

int run_validate(CommandContext& ctx, const changeset_cmd::Validate& v) {
    const std::string path = changeset_api_path(resolve_changeset_arg(ctx, v.cs));
    // Checked before the POST, so that a bad interval ends the command before a validation is
    // started on the server. Without waiting there is no polling, and the interval does not
    // matter.
    if (!ctx.no_wait) checked_poll_interval(ctx);
    RecordDoc operation = api_post_record(*ctx.api, path + "/validate", json::object());
    // Exit code 0 here says only that the validation was started, not that it passed.
    if (ctx.no_wait) {
        print_id_line(ctx, operation.root());
        return 0;
    }
    // The operation is moved into the wait and must not be used afterwards. The document that
    // comes back is a temporary that lives until the end of this statement, long enough for the
    // check to read it.
    throw_if_validation_failed(wait_operation(ctx, std::move(operation)).root());
    // The finished operation does not carry the verdict used here, so the change set is fetched
    // again, after the wait, to read its validation.
    const RecordDoc change_set = api_get_record(*ctx.api, path);
    const bool passed = validation_passed(change_set.root());
    print_changeset_validation(ctx, change_set.root(), passed);
    // 3 stands for a validation that ran and did not pass, as in `submit`; one that failed to run
    // has already thrown above.
    return passed ? 0 : 3;
}

// Sends only the revision number and the texts to the collection, with no file changes; the draft
// comes back in the reply, and the working copy is not touched.
int run_revert(CommandContext& ctx, const changeset_cmd::Revert& r) {
    json body = json::object();
    body["revert_revision"] = r.rev;
    body["title"] = r.message;
    // Sent as null when no reference was given, so the key is present either way.
    body["external_ref"] = core::text_or_null(r.external_ref);
    const RecordDoc reply = api_post_record(*ctx.api, "/api/v1/change-sets", body);
    print_revert_draft(ctx, reply.root(), r.rev, changeset_web_link(ctx, reply.root()["number"]));
    return 0;
}

int run_list(CommandContext& ctx, const changeset_cmd::List& l) {
    std::optional<std::string> author;
    if (l.mine) {
        const RecordDoc me = api_get_record(*ctx.api, "/api/v1/me");
        // The id is copied into a string because `me` ends with this block, while the author is
        // used after it.
        if (const auto id = me.root()["id"].string()) author = std::string(*id);
    }
    std::optional<std::string> needs_review;
    // Stays unset without the flag, rather than becoming "false".
    if (l.needs_review) needs_review = "true";
    const std::string path =
        path_with_query("/api/v1/change-sets",
                        {{"state", l.state}, {"author", author}, {"needs_review_by_me", needs_review}});
    print_listing(ctx, path, changeset_list_table());
    return 0;
}

int run_show(CommandContext& ctx, const changeset_cmd::Show& s) {
    const std::string path = changeset_api_path(resolve_changeset_arg(ctx, s.cs));
    const RecordDoc change_set = api_get_record(*ctx.api, path);
    // The reviews have their own address under the change set, so showing one takes two requests.
    const RecordDoc reviews = api_get_record(*ctx.api, path + "/reviews");
    if (ctx.output == OutputFormat::json) {
        // The two replies printed as one object: a change set and its reviews are small.
        json both = json::object();
        both["change_set"] = change_set.root().to_json();
        both["reviews"] = reviews.root().to_json();
        print_json_response(ctx, both);
        return 0;
    }
    const std::string link = changeset_web_link(ctx, change_set.root()["number"]);
    write_output(ctx, render_changeset(change_set.root(), reviews.root(), link, cell_form(ctx)));
    return 0;
}

// The change set at `path` and the body of a request that acts on its current digest.
struct DigestRequest {
    // Kept beside the body because the callers print from it after their request; it shows the
    // change set as it was before the action.
    RecordDoc change_set;
    json body = json::object();
};

// The digest is copied from the change set just fetched, so the request names the content that was
// read. The caller then adds its own keys to the same body and must keep "digest" in it.
DigestRequest digest_request(CommandContext& ctx, const std::string& path) {
    DigestRequest request{api_get_record(*ctx.api, path)};
    request.body["digest"] = request.change_set.root()["digest"].to_json();
    return request;
}

int run_review(CommandContext& ctx, const changeset_cmd::Review& r) {
    const std::string path = changeset_api_path(resolve_changeset_arg(ctx, r.cs));
    DigestRequest request = digest_request(ctx, path);
    request.body["decision"] = enum_name(r.decision);
    // The option is called message, but the request's key is "comment". Both optional keys are
    // left out when not given, unlike the null reference of a revert.
    if (r.message) request.body["comment"] = *r.message;
    if (!r.acting_as.empty()) request.body["acting_teams"] = r.acting_as;
    const RecordDoc reply = api_post_record(*ctx.api, path + "/reviews", request.body);
    print_review_done(ctx, reply.root(), request.change_set.root());
    return 0;
}

int run_merge(CommandContext& ctx, const changeset_cmd::Merge& m) {
    const std::string path = changeset_api_path(resolve_changeset_arg(ctx, m.cs));
    DigestRequest request = digest_request(ctx, path);
    // Sent in either case, as false without `--rollout`.
    request.body["start_rollout"] = m.rollout;
    const RecordDoc reply = api_post_record(*ctx.api, path + "/merge", request.body);
    print_merged(ctx, reply.root(), request.change_set.root());
    return 0;
}

int run_close(CommandContext& ctx, const changeset_cmd::Close& c) {
    // Kept apart from the path because the output repeats it. For "12" the request goes to
    // "/api/v1/change-sets/12/close", the line reads "closed 12", and the JSON is {"closed":"12"},
    // with the reference as text even when it is a number.
    const std::string ref = resolve_changeset_arg(ctx, c.cs);
    send_checked(
        *ctx.api,
        request_json_body(request_new(HttpMethod::POST, changeset_api_path(ref) + "/close"), json::object()));
    print_outcome(ctx, json{{"closed", ref}}, "closed " + ref);
    return 0;
}

}  // namespace

int run_changeset(CommandContext& ctx, ChangesetCommand command) {
    return std::visit(
        [&](auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, changeset_cmd::Submit>) {
                return run_changeset_submit(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::Validate>) {
                return run_validate(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::Revert>) {
                return run_revert(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::List>) {
                return run_list(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::Show>) {
                return run_show(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::Review>) {
                return run_review(ctx, c);
            } else if constexpr (std::is_same_v<T, changeset_cmd::Merge>) {
                return run_merge(ctx, c);
            } else {
                // Close is the remaining alternative. A new one without its own branch lands here
                // and does not compile unless it converts to Close.
                return run_close(ctx, c);
            }
        },
        command);
}

// The matches are read in full before anything runs, so a usage error found in them comes before
// any request.
int run_changeset(CommandContext& ctx, const Matches& matches) {
    return run_changeset(ctx, changeset_command_from_matches(matches));
}

}  // namespace cv::commands
