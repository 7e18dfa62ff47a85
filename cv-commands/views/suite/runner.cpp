#include "cv-commands/views/suite/runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

const json& runner_of(const json& agent) {
    return json_member(agent, "runner");
}

std::string holder_words(std::string_view kind) {
    if (kind == "trial") return "trial run of";
    if (kind == "manual") return "manual run of";
    if (kind == "session") return "exploration session of";
    return std::string(kind);
}

}  // namespace

std::string runner_online_text(const json& agent) {
    if (core::json_is_true(json_member(runner_of(agent), "online"))) return "yes";
    if (json_string_member(agent, "last_seen_at") != nullptr) {
        return "no, seen " + short_timestamp(agent, "last_seen_at");
    }
    return "never seen";
}

std::string runner_api_text(const json& agent) {
    const json& r = runner_of(agent);
    std::string text = json_field_text(r, "test_api");
    if (json_string_member(r, "too_old") != nullptr) text = fmt::format("{} (too old)", text);
    return text;
}

std::string runner_load_text(const json& agent, std::string_view entry) {
    const json& load = json_member(json_member(runner_of(agent), "load"), entry);
    const auto busy = core::json_as_i64(json_member(load, "busy"));
    const auto total = core::json_as_i64(json_member(load, "total"));
    if (busy && total && *busy >= 0 && *total >= 0) return fmt::format("{}/{}", *busy, *total);
    return "-";
}

std::string runner_cases_text(const json& agent) {
    const json& browser = json_member(runner_of(agent), "browser");
    if (browser.is_null()) return "-";
    return core::json_is_true(json_member(browser, "available")) ? runner_load_text(agent, "cases")
                                                                 : "not available";
}

std::string runner_desktop_text(const json& agent) {
    const json& desktop = json_member(runner_of(agent), "desktop");
    if (desktop.is_null() || !core::json_is_true(json_member(desktop, "enabled"))) return "-";
    std::string state;
    if (const std::string* s = json_string_member(desktop, "state")) {
        state = *s;
    } else {
        state = core::json_is_true(json_member(desktop, "available")) ? "available" : "unavailable";
    }
    const json& holder = json_member(desktop, "holder");
    if (const std::string* kind = json_string_member(holder, "kind"); holder.is_object() && kind != nullptr) {
        return fmt::format("{} ({} {})", state, holder_words(*kind),
                           string_or_empty(json_member(holder, "name")));
    }
    return state;
}

std::string runner_trust_text(const json& agent) {
    const json& r = runner_of(agent);
    if (core::json_is_true(json_member(r, "admin_desktop"))) return "administrator";
    if (core::json_is_true(json_member(r, "untrusted_desktop"))) return "untrusted";
    if (core::json_is_true(json_member(json_member(r, "desktop"), "enabled"))) return "trusted";
    return "-";
}

std::string runner_drain_text(const json& agent) {
    const json& drain = json_member(agent, "drain");
    const std::string* state = json_string_member(drain, "state");
    if (state == nullptr) return "-";
    if (*state == "draining") {
        return fmt::format("draining ({} held)", core::json_as_i64(json_member(drain, "holds")).value_or(0));
    }
    return *state;
}

std::pair<std::string, TableRow> runner_row(const json& agent, const std::optional<std::string>& group_key) {
    std::string group;
    TableRow row;
    row.reserve(9);
    if (group_key) {
        const std::string* value = json_string_member(json_member(agent, "labels"), *group_key);
        group = value != nullptr ? *value : std::string("-");
        row.push_back(group);
    }
    for (std::string cell :
         {json_field_text(agent, "host_name"), runner_online_text(agent), json_field_text(agent, "version"),
          runner_api_text(agent), runner_cases_text(agent), runner_desktop_text(agent),
          runner_trust_text(agent), runner_drain_text(agent)}) {
        row.push_back(std::move(cell));
    }
    return {std::move(group), std::move(row)};
}

std::vector<std::string> runner_label_texts(const json& agent) {
    std::vector<std::string> texts;
    const json& labels = json_member(agent, "labels");
    if (!labels.is_object()) return texts;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        texts.push_back(it.key() + "=" + string_or_empty(it.value()));
    }
    return texts;
}

std::string render_runner_table(const json& items, const std::optional<std::string>& group_key) {
    std::vector<std::pair<std::string, TableRow>> pairs;
    if (items.is_array()) {
        pairs.reserve(items.size());
        for (const json& agent : items) pairs.push_back(runner_row(agent, group_key));
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const bool a_none = a.first == "-", b_none = b.first == "-";
        if (a_none != b_none) return b_none;
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<std::string> headers;
    if (group_key) headers.push_back(unicode_upper(*group_key));
    for (const char* h : {"HOST", "ONLINE", "VERSION", "API", "CASES", "DESKTOP", "TRUST", "DRAIN"})
        headers.emplace_back(h);
    std::vector<TableRow> rows;
    rows.reserve(pairs.size());
    for (auto& p : pairs) rows.push_back(std::move(p.second));
    return render_table(std::span<const std::string>(headers), rows);
}

namespace {

// The product and version texts of a browser object joined by one blank.
std::string browser_name(const json& browser) {
    std::string name;
    for (const char* key : {"product", "version"}) {
        if (const std::string* text = json_string_member(browser, key)) {
            if (!name.empty()) name += ' ';
            name += *text;
        }
    }
    return name;
}

std::string runner_view_browser(const json& browser) {
    if (browser.is_null()) return "-";
    std::string name = browser_name(browser);
    if (name.empty()) name = "none found";
    if (core::json_is_true(json_member(browser, "available"))) return name;
    if (const std::string* message = json_string_member(browser, "message"))
        return fmt::format("{}, not available: {}", name, *message);
    return name + ", not available";
}

std::optional<std::int64_t> non_negative(const json& value) {
    const auto v = core::json_as_i64(value);
    if (v && *v >= 0) return v;
    return std::nullopt;
}

// " since {}" with the short timestamp of `key` when it is a string, else nothing.
std::string since_text(const json& r, std::string_view key) {
    if (json_string_member(r, key) == nullptr) return {};
    return " since " + short_timestamp(r, key);
}

}  // namespace

std::string render_runner(const json& agent) {
    const json& r = runner_of(agent);
    const json& desktop = json_member(r, "desktop");
    const bool desktop_on = core::json_is_true(json_member(desktop, "enabled"));
    std::vector<DetailLine> lines;
    lines.push_back({"host", json_field_text(agent, "host_name")});
    lines.push_back({"id", json_field_text(agent, "id")});
    lines.push_back({"version", json_field_text(agent, "version")});
    std::string api = json_field_text(r, "test_api");
    if (const std::string* too_old = json_string_member(r, "too_old"))
        api = fmt::format("{}: {}", api, *too_old);
    lines.push_back({"test api", std::move(api)});
    lines.push_back({"online", runner_online_text(agent)});
    std::string health = json_field_text(agent, "health");
    if (const std::string* m = json_string_member(agent, "health_message")) health += ": " + *m;
    lines.push_back({"health", std::move(health)});
    lines.push_back({"browser", runner_view_browser(json_member(r, "browser"))});
    lines.push_back(
        {"slots", fmt::format("monitors {}, cases {}, sessions {}", runner_load_text(agent, "monitors"),
                              runner_load_text(agent, "cases"), runner_load_text(agent, "sessions"))});
    if (desktop_on) {
        std::string state = runner_desktop_text(agent);
        if (const std::string* m = json_string_member(desktop, "message")) state += ": " + *m;
        lines.push_back({"desktop", std::move(state)});
        std::string user = json_field_text(desktop, "user");
        if (const auto session = non_negative(json_member(desktop, "session")))
            user += fmt::format(", session {}", *session);
        lines.push_back({"desktop user", std::move(user)});
        const json& screen = json_member(desktop, "screen");
        const auto width = non_negative(json_member(screen, "width"));
        const auto height = non_negative(json_member(screen, "height"));
        if (width && height) {
            lines.push_back(
                {"screen", fmt::format("{}x{} at {} %", *width, *height,
                                       non_negative(json_member(screen, "scale")).value_or(100))});
        }
        if (json_string_member(desktop, "reconnected_at") != nullptr)
            lines.push_back({"reconnected", short_timestamp(desktop, "reconnected_at")});
        std::string trust = runner_trust_text(agent);
        if (trust == "untrusted") {
            trust = fmt::format("untrusted{}: desktop tests get only Secrets with allowInUnreviewed",
                                since_text(r, "untrusted_desktop_since"));
        } else if (trust == "administrator") {
            trust = fmt::format("administrator's desktop{}: receives no secrets",
                                since_text(r, "admin_desktop_since"));
        }
        lines.push_back({"trust", std::move(trust)});
    }
    const json& explore = json_member(r, "explore");
    lines.push_back({"explores", !explore.is_object() ? std::string("no")
                                 : core::json_is_true(json_member(explore, "desktop"))
                                     ? std::string("browser and desktop apps")
                                     : std::string("browser")});
    if (core::json_is_true(json_member(r, "paired"))) lines.push_back({"paired", "yes"});
    const json& drain = json_member(agent, "drain");
    if (const std::string* state = json_string_member(drain, "state")) {
        std::string text = fmt::format("{} since {}", *state, short_timestamp(drain, "since"));
        if (const std::string* reason = json_string_member(drain, "reason")) text += ": " + *reason;
        if (*state == "draining") {
            text += fmt::format("; holds {} case(s) or session(s)",
                                core::json_as_i64(json_member(drain, "holds")).value_or(0));
        }
        lines.push_back({"drain", std::move(text)});
    } else {
        lines.push_back({"drain", "no"});
    }
    if (core::json_is_true(json_member(agent, "quarantined")))
        lines.push_back({"quarantined", json_field_text(agent, "quarantine_reason")});
    const std::vector<std::string> labels = runner_label_texts(agent);
    lines.push_back(
        {"labels", labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, ","))});
    return render_fields(lines);
}

void print_runner_list(const CommandContext& ctx, const json& reply,
                       const std::optional<std::string>& group_key) {
    print_view(ctx, reply, [&] { return render_runner_table(json_member(reply, "items"), group_key); });
}

void print_runner_drained(const CommandContext& ctx, const json& reply, std::string_view runner) {
    print_view(ctx, reply, [&] {
        const std::string* state = json_string_member(reply, "state");
        if (state != nullptr && *state == "draining") {
            return fmt::format(
                "draining runner {}: it takes nothing new and still holds {} case(s) or session(s)\n", runner,
                core::json_as_i64(json_member(reply, "holds")).value_or(0));
        }
        return fmt::format("drained runner {}: it takes nothing new\n", runner);
    });
}

void print_secret_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"CURRENT", "current_version"},
                                          {"MIN ASSURANCE", "min_assurance"},
                                          {"SPEC REFS", "/referenced_by/spec_objects"},
                                          {"AGENTS", "/referenced_by/agents"}};
    print_items_table(ctx, reply, kColumns);
}

void print_secret_detail(const CommandContext& ctx, const json& reply) {
    static constexpr Column kVersions[] = {{"VERSION", "version"},
                                           {"STATE", "state"},
                                           {"BY", "created_by"},
                                           {"AT", "created_at"},
                                           {"COMMENT", "comment"}};
    print_view(ctx, reply, [&] {
        const json& refs = json_member(reply, "referenced_by");
        const std::array<DetailLine, 8> lines{
            {{"name", json_field_text(reply, "name")},
             {"owner", json_field_text(reply, "owner")},
             {"description", json_field_text(reply, "description")},
             {"min assurance", json_field_text(reply, "min_assurance")},
             {"grant", json_value_text(json_member(reply, "grant"))},
             {"current version", json_field_text(reply, "current_version")},
             {"referenced by", json_value_text(json_member(refs, "spec_objects"))},
             {"agents", json_value_text(json_member(refs, "agents"))}}};
        return render_fields(lines) + "\n" + render_json_table(json_member(reply, "versions"), kVersions);
    });
}

void print_secret_staged(const CommandContext& ctx, const json& reply, std::string_view name,
                         std::string_view change_set) {
    print_view(ctx, reply, [&] {
        return fmt::format("{}: value staged in {}; its merge writes it\n", name, change_set);
    });
}

void print_secret_written(const CommandContext& ctx, const json& reply, std::string_view name) {
    print_view(ctx, reply, [&] {
        return fmt::format("{}: version {} written\n", name, json_field_text(reply, "version"));
    });
}

ListingTable secret_deliveries_table() {
    static constexpr Column kColumns[] = {{"TIME", "ts"},         {"VERSION", "version"},
                                          {"HOST", "host"},       {"AGENT", "agent_id"},
                                          {"CHANNEL", "channel"}, {"ASSURANCE", "assurance"}};
    return json_columns_table(kColumns);
}

void print_secret_deliveries(const CommandContext& ctx, const json& reply) {
    print_listing_reply(ctx, reply, secret_deliveries_table());
}

ListingTable monitor_list_table() {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"TEST", "test"},
                                          {"ENV", "environment"},
                                          {"OWNER", "owner"},
                                          {"INTERVAL", "interval"},
                                          {"RUNNERS", "/runners/total"},
                                          {"PASSED", "/runners/passed"},
                                          {"FAILED", "/runners/failed"},
                                          {"ERROR", "/runners/error"},
                                          {"STALE", "/runners/stale"},
                                          {"LAST RUN", "last_run_at"}};
    return json_columns_table(kColumns);
}

void print_monitor_list(const CommandContext& ctx, const json& reply) {
    print_listing_reply(ctx, reply, monitor_list_table());
}

void print_monitor_runs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"RUNNER", "/runner/name"},
                                          {"RESULT", "result"},
                                          {"MS", "duration_ms"},
                                          {"RUN", "run_id"},
                                          {"MESSAGE", "message"}};
    print_items_table(ctx, reply, kColumns);
}

void print_monitor_detail(const CommandContext& ctx, const json& reply) {
    static constexpr Column kStates[] = {{"RUNNER", "host"},
                                         {"RESULT", "result"},
                                         {"STALE", "stale"},
                                         {"LAST RUN", "started_at"},
                                         {"MESSAGE", "message"}};
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 11> lines{{{"name", json_field_text(reply, "name")},
                                                {"owner", json_field_text(reply, "owner")},
                                                {"path", json_field_text(reply, "path")},
                                                {"test", json_field_text(reply, "test")},
                                                {"environment", json_field_text(reply, "environment")},
                                                {"params", json_value_text(json_member(reply, "params"))},
                                                {"interval", json_field_text(reply, "interval")},
                                                {"timeout", json_field_text(reply, "timeout")},
                                                {"selector", json_value_text(json_member(reply, "selector"))},
                                                {"runners", json_value_text(json_member(reply, "runners"))},
                                                {"last run", short_timestamp(reply, "last_run_at")}}};
        std::string text = render_fields(lines);
        if (const std::string* reason = json_string_member(reply, "unplaced_reason")) {
            text += "unplaced: " + *reason + "\n";
        }
        const json& states = json_member(reply, "runner_states");
        if (states.is_array() && !states.empty()) text += "\n" + render_json_table(states, kStates);
        return text;
    });
}

}  // namespace cv::commands
