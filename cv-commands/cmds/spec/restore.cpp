// `restore`: the content named spec files had at a revision, written into the working copy; a
// file that did not exist at that revision is removed.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

void restore_args_augment(CommandSpec& cmd) {
    ArgSpec revision =
        int_option("revision", "revision", "REVISION", "Revision to take the content from", ValueKind::i64);
    revision.required = true;
    cmd.args.push_back(std::move(revision));
    ArgSpec paths = make_positional("paths", "PATHS", "Files to restore", true);
    paths.action = ArgAction::append;
    cmd.args.push_back(std::move(paths));
}

RestoreArgs restore_args_from_matches(const Matches& matches) {
    const auto revision = integer_value<std::int64_t>(matches, "revision");
    if (!revision) throw UsageError("the following required argument was not provided: revision");
    return {*revision, matches.get_all("paths")};
}

namespace {

// One named file: its root-relative path and its text at the revision, or none when it had none.
struct Item {
    std::string rel;
    std::optional<std::string> text;
};

// The texts of the named files at the revision, asked of the server one by one.
std::vector<Item> fetch_items(CommandContext& ctx, const WorkingCopy& wc, const RestoreArgs& args) {
    std::vector<Item> items;
    for (const std::string& typed : args.paths) {
        const std::string rel = working_copy_relative_path(wc, ctx.cwd, typed);
        // Only spec files are fetched and written: anything else (notes, the working-copy state) stays.
        if (!spec::check_spec_path(rel)) throw UsageError(fmt::format("{} is not a spec file path", typed));
        const std::string path =
            path_with_query(fmt::format("/api/v1/spec/revisions/{}/files", args.revision), {{"path", rel}});
        const ApiResponse reply = send_with_retries(
            *ctx.api, request_header(request_new(HttpMethod::GET, path), "accept", "application/toml"));
        if (reply.status == 200) {
            if (!is_valid_utf8(reply.body)) throw Error(std::string(kInvalidUtf8Text));
            items.push_back({rel, reply.body});
        } else if (reply.status == 404) {
            if (!api_get_record_optional(*ctx.api, fmt::format("/api/v1/spec/revisions/{}", args.revision))) {
                throw Error(fmt::format("revision {} does not exist", args.revision));
            }
            items.push_back({rel, std::nullopt});
        } else {
            send_checked(*ctx.api, request_new(HttpMethod::GET, path));
            throw http_status_error(reply.status);
        }
    }
    return items;
}

}  // namespace

int run_restore(CommandContext& ctx, const RestoreArgs& args) {
    const LostTextsFetcher lost_texts = lost_texts_from_server(ctx);
    // Every file is fetched first, without the lock; then all of them change at once, or none does.
    std::vector<Item> items;
    std::optional<LockedWorkingCopy> locked;
    for (int starts = 0; !locked;) {
        const WorkingCopy seen = require_working_copy(ctx.cwd, Settle::to_write);
        items = fetch_items(ctx, seen, args);
        locked.emplace(require_working_copy_locked(ctx.cwd, "restore"));
        // Another run changed the working copy meanwhile: the paths are taken again from it as it is.
        if (changed_meanwhile(seen, locked->wc)) {
            locked.reset();
            start_over_once(starts, seen);
        }
    }
    const WorkingCopy& wc = locked->wc;

    WorkingCopyChange change{.command = "restore", .texts_revision = args.revision};
    std::map<std::string, std::size_t> slot;  // a path named twice is written once, with its last text
    for (const Item& item : items) {
        const auto [at, added] = slot.emplace(item.rel, change.files.size());
        if (added) change.files.push_back({item.rel, item.text});
        change.files[at->second].text = item.text;
    }
    change_working_copy(wc, change);

    nlohmann::json records = nlohmann::json::array();
    std::string lines;
    for (const Item& item : items) {
        const bool deleted = !item.text;
        records.push_back(
            {{"deleted", deleted}, {"path", item.rel}, {"revision", core::json_int(args.revision)}});
        lines += fmt::format("{} {} from r{}\n", deleted ? "removed (absent at)" : "restored", item.rel,
                             args.revision);
    }
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, nlohmann::json{{"items", std::move(records)}});
    } else {
        write_output(ctx, lines);
    }
    return 0;
}

int run_restore_command(CommandContext& ctx, const Matches& matches) {
    grow_heap_for_working_copy();
    return run_restore(ctx, restore_args_from_matches(matches));
}

}  // namespace cv::commands
