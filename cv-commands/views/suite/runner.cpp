/*
 * Describes the machines that run tests, either as one table row each or as a detail block for a
 * single one, and words the reply to a drain request. The cell functions serve both views, so a
 * changed word shows up in both. Host, labels, drain and health are read from the agent record
 * itself, while load, browser and desktop come from its `runner` member. For the table, runner_row
 * first makes pairs of group and row, then runner_rows_table sorts them and adds the titles; both
 * need the same `group_key`.
 */
#include "cv-commands/views/suite/runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

Record runner_of(const Record& agent) {
    return agent["runner"];
}

std::string holder_words(std::string_view kind) {
    if (kind == "trial") return "trial run of";
    if (kind == "manual") return "manual run of";
    if (kind == "session") return "exploration session of";
    // An unlisted kind is printed as received, directly before the holder's name.
    return std::string(kind);
}

}  // namespace

// Anything but a true `online` counts as offline; the last contact then separates "no, seen ..."
// from "never seen".
std::string runner_online_text(const Record& agent) {
    if (runner_of(agent)["online"].is_true()) return "yes";
    if (agent["last_seen_at"].is_string()) return "no, seen " + short_timestamp(agent, "last_seen_at");
    return "never seen";
}

// The table cell only marks the version as too old; render_runner prints the text of `too_old`
// instead.
std::string runner_api_text(const Record& agent) {
    const Record r = runner_of(agent);
    std::string text = json_field_text(r, "test_api");
    if (r["too_old"].is_string()) text = fmt::format("{} (too old)", text);
    return text;
}

std::string runner_load_text(const Record& agent, std::string_view entry) {
    const Record load = runner_of(agent)["load"][entry];
    const auto busy = load["busy"].as_i64();
    const auto total = load["total"].as_i64();
    // Both numbers must be there and not negative, otherwise the cell is "-". Zero is a real
    // value: an idle entry with 4 places prints "0/4".
    if (busy && total && *busy >= 0 && *total >= 0) return fmt::format("{}/{}", *busy, *total);
    return "-";
}

std::string runner_cases_text(const Record& agent) {
    const Record browser = runner_of(agent)["browser"];
    // A null browser gives "-", which keeps it apart from one that is reported but not available.
    if (browser.is_null()) return "-";
    return browser["available"].is_true() ? runner_load_text(agent, "cases") : "not available";
}

std::string runner_desktop_text(const Record& agent) {
    const Record desktop = runner_of(agent)["desktop"];
    if (desktop.is_null() || !desktop["enabled"].is_true()) return "-";
    std::string state;
    // A reported state wins; `available` is consulted only when there is none.
    if (const auto s = desktop["state"].string()) {
        state = *s;
    } else {
        state = desktop["available"].is_true() ? "available" : "unavailable";
    }
    const Record holder = desktop["holder"];
    // With kind "trial" and name "smoke", an available desktop reads "available (trial run of
    // smoke)".
    if (const auto kind = holder["kind"].string(); holder.is_object() && kind) {
        return fmt::format("{} ({} {})", state, holder_words(*kind), string_or_empty(holder["name"]));
    }
    return state;
}

// The order matters: a desktop flagged both as administrator and untrusted shows "administrator".
// render_runner compares these exact words to choose its longer texts, so both places must change
// together.
std::string runner_trust_text(const Record& agent) {
    const Record r = runner_of(agent);
    if (r["admin_desktop"].is_true()) return "administrator";
    if (r["untrusted_desktop"].is_true()) return "untrusted";
    if (r["desktop"]["enabled"].is_true()) return "trusted";
    return "-";
}

std::string runner_drain_text(const Record& agent) {
    const Record drain = agent["drain"];
    const auto state = drain["state"].string();
    if (!state) return "-";
    // The number held is shown only while draining; any other state is printed alone.
    if (*state == "draining") return fmt::format("draining ({} held)", drain["holds"].i64_or_zero());
    return std::string(*state);
}

// Returns the group text beside the row so that sorting need not know whether the row starts with
// a group cell. Without a key the group is empty and the row has eight cells instead of nine.
std::pair<std::string, TableRow> runner_row(const Record& agent,
                                            const std::optional<std::string>& group_key) {
    std::string group;
    TableRow row;
    row.reserve(9);
    if (group_key) {
        // A host without this label gets "-", which runner_rows_table sorts to the end.
        group = agent["labels"][*group_key].string_or("-");
        row.push_back(group);
    }
    for (std::string cell :
         {json_field_text(agent, "host_name"), runner_online_text(agent), json_field_text(agent, "version"),
          runner_api_text(agent), runner_cases_text(agent), runner_desktop_text(agent),
          runner_trust_text(agent), runner_drain_text(agent)}) {
        // The cells above stand in the order of the titles in runner_rows_table.
        row.push_back(std::move(cell));
    }
    return {std::move(group), std::move(row)};
}

std::vector<std::string> runner_label_texts(const Record& agent) {
    std::vector<std::string> texts;
    for (const auto& [key, value] : agent["labels"].members())
        texts.push_back(std::string(key) + "=" + string_or_empty(value));
    return texts;
}

std::string runner_rows_table(std::vector<std::pair<std::string, TableRow>> pairs,
                              const std::optional<std::string>& group_key, CellForm form) {
    // Orders by group, then by the cells of the row from the left, so hosts are sorted by name
    // within a group. Without grouping all group texts are equal and the host name decides at
    // once.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const bool a_none = a.first == "-", b_none = b.first == "-";
        // Exactly one side is "-" here, and `a` goes first when that side is `b`: the groups "-",
        // "b", "a" come out as "a", "b", "-".
        if (a_none != b_none) return b_none;
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<std::string> headers;
    // The extra title must appear exactly when runner_row added the group cell, or all columns
    // shift by one.
    if (group_key) headers.push_back(unicode_upper(*group_key));
    for (const char* h : {"HOST", "ONLINE", "VERSION", "API", "CASES", "DESKTOP", "TRUST", "DRAIN"})
        headers.emplace_back(h);
    std::vector<TableRow> rows;
    rows.reserve(pairs.size());
    for (auto& p : pairs) rows.push_back(std::move(p.second));
    return render_table(std::span<const std::string>(headers), rows, form);
}

namespace {

// The product and version texts of a browser object joined by one blank.
std::string browser_name(const Record& browser) {
    std::string name;
    for (const char* key : {"product", "version"}) {
        if (const auto text = browser[key].string()) {
            // The blank goes in only after a product, so a version alone has no leading blank.
            if (!name.empty()) name += ' ';
            name += *text;
        }
    }
    return name;
}

// Name and availability are worded separately, so a browser without product and version can read
// "none found, not available: " followed by its message.
std::string runner_view_browser(const Record& browser) {
    if (browser.is_null()) return "-";
    std::string name = browser_name(browser);
    if (name.empty()) name = "none found";
    if (browser["available"].is_true()) return name;
    if (const auto message = browser["message"].string())
        return fmt::format("{}, not available: {}", name, *message);
    return name + ", not available";
}

// Treats a negative number like a missing one but lets 0 through, so session 0 is still shown.
std::optional<std::int64_t> non_negative(const Record& value) {
    const auto v = value.as_i64();
    if (v && *v >= 0) return v;
    return std::nullopt;
}

// " since {}" with the short timestamp of `key` when it is a string, else nothing.
std::string since_text(const Record& r, std::string_view key) {
    if (!r[key].is_string()) return {};
    return " since " + short_timestamp(r, key);
}

}  // namespace

std::string render_runner(const Record& agent, CellForm form) {
    const Record r = runner_of(agent);
    const Record desktop = r["desktop"];
    const bool desktop_on = desktop["enabled"].is_true();
    std::vector<DetailLine> lines;
    lines.push_back({"host", json_field_text(agent, "host_name")});
    lines.push_back({"id", json_field_text(agent, "id")});
    lines.push_back({"version", json_field_text(agent, "version")});
    std::string api = json_field_text(r, "test_api");
    if (const auto too_old = r["too_old"].string()) api = fmt::format("{}: {}", api, *too_old);
    lines.push_back({"test api", std::move(api)});
    lines.push_back({"online", runner_online_text(agent)});
    std::string health = json_field_text(agent, "health");
    if (const auto m = agent["health_message"].string()) health += ": " + std::string(*m);
    lines.push_back({"health", std::move(health)});
    lines.push_back({"browser", runner_view_browser(r["browser"])});
    lines.push_back(
        {"slots", fmt::format("monitors {}, cases {}, sessions {}", runner_load_text(agent, "monitors"),
                              runner_load_text(agent, "cases"), runner_load_text(agent, "sessions"))});
    // Everything about the desktop, its trust line included, is left out when it is not enabled.
    if (desktop_on) {
        std::string state = runner_desktop_text(agent);
        if (const auto m = desktop["message"].string()) state += ": " + std::string(*m);
        lines.push_back({"desktop", std::move(state)});
        std::string user = json_field_text(desktop, "user");
        if (const auto session = non_negative(desktop["session"]))
            user += fmt::format(", session {}", *session);
        lines.push_back({"desktop user", std::move(user)});
        const Record screen = desktop["screen"];
        const auto width = non_negative(screen["width"]);
        const auto height = non_negative(screen["height"]);
        // A size needs both numbers. A missing or negative scale counts as 100, as in "1920x1080
        // at 100 %".
        if (width && height) {
            lines.push_back({"screen", fmt::format("{}x{} at {} %", *width, *height,
                                                   non_negative(screen["scale"]).value_or(100))});
        }
        if (desktop["reconnected_at"].is_string())
            lines.push_back({"reconnected", short_timestamp(desktop, "reconnected_at")});
        std::string trust = runner_trust_text(agent);
        // Since the desktop is enabled here, the word left over after these two is "trusted",
        // printed as it is.
        if (trust == "untrusted") {
            trust = fmt::format("untrusted{}: desktop tests get only Secrets with allowInUnreviewed",
                                since_text(r, "untrusted_desktop_since"));
        } else if (trust == "administrator") {
            trust = fmt::format("administrator's desktop{}: receives no secrets",
                                since_text(r, "admin_desktop_since"));
        }
        lines.push_back({"trust", std::move(trust)});
    }
    const Record explore = r["explore"];
    // An `explore` object means at least the browser; desktop apps are added only when its
    // `desktop` is true.
    lines.push_back({"explores", !explore.is_object()           ? std::string("no")
                                 : explore["desktop"].is_true() ? std::string("browser and desktop apps")
                                                                : std::string("browser")});
    if (r["paired"].is_true()) lines.push_back({"paired", "yes"});
    const Record drain = agent["drain"];
    if (const auto state = drain["state"].string()) {
        // The parts are appended in a fixed order: state and time, then the reason if there is
        // one, then the number held while draining.
        std::string text = fmt::format("{} since {}", *state, short_timestamp(drain, "since"));
        if (const auto reason = drain["reason"].string()) text += ": " + std::string(*reason);
        if (*state == "draining")
            text += fmt::format("; holds {} case(s) or session(s)", drain["holds"].i64_or_zero());
        lines.push_back({"drain", std::move(text)});
    } else {
        lines.push_back({"drain", "no"});
    }
    if (agent["quarantined"].is_true())
        lines.push_back({"quarantined", json_field_text(agent, "quarantine_reason")});
    const std::vector<std::string> labels = runner_label_texts(agent);
    // Without labels the line stays and shows "-", unlike the quarantine line above, which appears
    // only when it applies.
    lines.push_back(
        {"labels", labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, ","))});
    return render_fields(lines, form);
}

void print_runner_drained(const CommandContext& ctx, const Record& reply, std::string_view runner) {
    print_view(ctx, reply, [&] {
        // Only the state "draining" means work is still held; any other reply, even one without a
        // state, is worded as drained.
        const auto state = reply["state"].string();
        if (state && *state == "draining") {
            return fmt::format(
                "draining runner {}: it takes nothing new and still holds {} case(s) or session(s)\n", runner,
                reply["holds"].i64_or_zero());
        }
        return fmt::format("drained runner {}: it takes nothing new\n", runner);
    });
}

}  // namespace cv::commands
