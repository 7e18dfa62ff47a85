#include "cv-commands/views/changeset.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/json_util.hpp"
#include "cv-commands/output.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/lists.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// One line per diagnostic of the change set's `validation.diagnostics` that reads as one.
void append_validation_diagnostics(const json& change_set, std::string& out) {
    for (const core::Diagnostic& d :
         collect_diagnostics(json_member(json_member(change_set, "validation"), "diagnostics"))) {
        out += core::diagnostic_line(d);
        out += '\n';
    }
}

std::string number_text(const json& change_set) {
    return json_compact_text(json_member(change_set, "number"));
}

}  // namespace

std::string render_validation_summary(const json& change_set, bool passed) {
    std::string text;
    append_validation_diagnostics(change_set, text);
    text += fmt::format("CS-{}: validation {}\n", number_text(change_set), passed ? "passed" : "failed");
    return text;
}

void print_changeset_list(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return render_table({"CHANGE SET", "STATE", "APPROVED", "VALIDATED", "AUTHOR", "BASE", "TITLE"},
                            collect_changeset_rows(json_member(reply, "items")));
    });
}

void print_changeset_validation(const CommandContext& ctx, const json& reply, bool passed) {
    print_view(ctx, reply, [&] { return render_validation_summary(reply, passed); });
}

void print_revert_draft(const CommandContext& ctx, const json& reply, std::int64_t revision,
                        std::string_view link) {
    print_view(ctx, reply, [&] {
        return fmt::format("CS-{} draft reverting r{}: {} file(s)\n{}\n", number_text(reply), revision,
                           json_compact_text(json_member(reply, "files_changed")), link);
    });
}

void print_review_done(const CommandContext& ctx, const json& reply, const json& change_set) {
    print_view(ctx, reply, [&] {
        return fmt::format("{} CS-{} as {}\n", string_or_empty(json_member(reply, "decision")),
                           number_text(change_set), json_field_text(reply, "acting_teams"));
    });
}

void print_merged(const CommandContext& ctx, const json& reply, const json& change_set) {
    print_view(ctx, reply, [&] {
        std::string text = fmt::format("merged CS-{} as r{}\n", number_text(change_set),
                                       json_compact_text(json_member(reply, "revision")));
        const json& rollouts = json_member(reply, "rollouts");
        if (rollouts.is_array()) {
            for (const json& r : rollouts) {
                text += fmt::format("rollout RO-{} ({}) {}\n", json_compact_text(json_member(r, "number")),
                                    string_or_empty(json_member(r, "agent_kind")),
                                    string_or_empty(json_member(r, "state")));
            }
        }
        return text;
    });
}

void print_submitted(const CommandContext& ctx, const json& reply, std::string_view link) {
    print_view(ctx, reply, [&] {
        std::string text;
        append_validation_diagnostics(reply, text);
        text +=
            fmt::format("CS-{} {}{}\n{}\n", number_text(reply), string_or_empty(json_member(reply, "state")),
                        json_member(reply, "approved") == json(true) ? ", approved" : "", link);
        return text;
    });
}

}  // namespace cv::commands
