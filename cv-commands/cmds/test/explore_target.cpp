/*
 * Turns a local Test file into the target part of the request that opens an exploration session.
 * Parameter values are layered from the Test, an optional environment and the --param options,
 * secrets are mapped to references, and the result is applied to the Test's browser and desktop
 * parts. Problems with these values are collected along the way and printed together, and the
 * request body is changed only when there are none. The serializers turn the resolved browser
 * settings into JSON, from which the members with a place of their own in the body are then taken
 * out.
 */
#include "cv-commands/cmds/test/explore_target.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// JSON has no infinity or NaN, so such a number becomes null.
json float_value(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// Where an exploration's environment values come from, and how problem lines name it.
struct EnvironmentSource {
    // Used in problem lines: the path of a working copy file, or text like "environment staging of
    // r12" for one from the server.
    std::string label;
    std::map<std::string, json> values;
};

// The working copy wins over the server. A local file that fails its check ends the command with
// its diagnostics and does not fall back to the server's revision, which would hide the mistake.
EnvironmentSource resolve_explore_environment(const CommandContext& ctx, std::string_view name) {
    if (std::optional<FoundSpecFile> found = load_working_copy_environments(ctx, name)) {
        spec::SpecFileCheck check = spec::check_spec_file(found->path, found->text);
        if (const auto* diagnostics = std::get_if<std::vector<core::Diagnostic>>(&check))
            throw file_diagnostics_error(found->path, *diagnostics);
        auto& object = std::get<spec::CheckedSpecFile>(check).object;
        // std::get throws if the file holds another kind of object, so this relies on
        // load_working_copy_environments finding only Environment files.
        return {std::move(found->path), std::get<spec::Environment>(std::move(object.spec)).values};
    }
    const std::optional<RecordDoc> reply =
        api_get_record_optional(*ctx.api, "/api/v1/environments/" + encode_path_segment(name));
    if (!reply) throw environment_not_found_error(name);
    const Record environment = reply->root();
    EnvironmentSource source{
        fmt::format("environment {} of r{}", name, json_field_text(environment, "revision")), {}};
    // The values go on into the resolution of the Test's parameters, which works on library values.
    for (const auto& [key, value] : environment["values"].members())
        source.values.emplace(key, value.to_json());
    return source;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

}  // namespace

// Unset extras are left out, so a plain 1280 by 800 viewport gives just width and height.
json serialize_viewport_value(const spec::Viewport& viewport) {
    json out = {{"width", viewport.width}, {"height", viewport.height}};
    if (viewport.device_scale_factor) out["deviceScaleFactor"] = float_value(*viewport.device_scale_factor);
    if (viewport.mobile) out["mobile"] = true;
    return out;
}

json serialize_geolocation_value(const spec::Geolocation& geolocation) {
    json out = {{"latitude", float_value(geolocation.latitude)},
                {"longitude", float_value(geolocation.longitude)}};
    if (geolocation.accuracy) out["accuracy"] = float_value(*geolocation.accuracy);
    return out;
}

json serialize_resolved_cookie(const spec::ResolvedCookie& cookie) {
    json out = {{"name", cookie.name},     {"value", cookie.value},        {"path", cookie.path},
                {"secure", cookie.secure}, {"httpOnly", cookie.http_only}, {"sameSite", cookie.same_site}};
    if (cookie.domain) out["domain"] = *cookie.domain;
    return out;
}

json serialize_resolved_http_auth(const spec::ResolvedHttpAuth& auth) {
    return {{"user", auth.user}, {"password", auth.password}, {"hosts", auth.hosts}};
}

// Writes startUrl and allowHosts every time and the rest only when set or not empty.
// resolve_explore_target depends on that: once it has removed the members it sends separately, an
// empty object means there are no further settings.
json serialize_resolved_browser(const spec::ResolvedBrowser& browser) {
    json out = {{"startUrl", browser.start_url}, {"allowHosts", browser.allow_hosts}};
    if (browser.viewport) out["viewport"] = serialize_viewport_value(*browser.viewport);
    if (browser.locale) out["locale"] = *browser.locale;
    if (browser.timezone) out["timezone"] = *browser.timezone;
    if (browser.color_scheme) out["colorScheme"] = *browser.color_scheme;
    if (!browser.permissions.empty()) out["permissions"] = browser.permissions;
    if (browser.geolocation) out["geolocation"] = serialize_geolocation_value(*browser.geolocation);
    if (!browser.cookies.empty()) {
        json cookies = json::array();
        for (const auto& cookie : browser.cookies) cookies.push_back(serialize_resolved_cookie(cookie));
        out["cookies"] = std::move(cookies);
    }
    if (browser.http_auth) out["httpAuth"] = serialize_resolved_http_auth(*browser.http_auth);
    return out;
}

// Needs start.test to be set. Returns 3 after printing the problems, with the body untouched, or
// nothing once the body is filled. A Test file or environment that cannot be loaded is not
// collected as a problem but thrown.
std::optional<int> resolve_explore_target(CommandContext& ctx, const explore_cmd::Start& start, json& body) {
    const std::string& typed = *start.test;
    const TestFile file = load_test_file(ctx, typed);
    const spec::Test& test = file.test;
    // The lowest layer; later writes to the same key win. If the Test gives user the value "a",
    // the environment "b" and --param user=c, the result is "c".
    spec::ParamValues params = spec::collect_test_params(test);
    std::vector<std::string> problems;

    std::optional<EnvironmentSource> environment;
    if (start.environment) {
        const std::string& name = *start.environment;
        environment = resolve_explore_environment(ctx, name);
        // A disallowed environment is noted but its values are still checked, so the caller sees
        // those problems in the same run.
        if (!spec::test_allows_environment(test, name)) {
            problems.push_back(fmt::format("the test does not run with environment {} (its environments: {})",
                                           name, joined(test.environments)));
        }
        for (const auto& [key, value] : environment->values) {
            const auto param = test.params.find(key);
            // An environment may hold values this Test does not declare, so they are skipped
            // quietly. An unknown name in --param is a problem instead, because it was typed for
            // this Test.
            if (param == test.params.end()) continue;
            try {
                // Called for its check alone: it throws when the value does not fit the parameter,
                // and then the value from the layer below stays in params.
                spec::typed_param_value(param->second, value);
                params[key] = value;
            } catch (const Error& e) {
                problems.push_back(
                    fmt::format("parameter {} from {}: {}", key, environment->label, e.full_text()));
            }
        }
    }

    for (const auto& [key, value] : parse_key_values(start.params)) {
        // The typed text goes in as a JSON string, so --param n=5 arrives as "5"; what is stored
        // is the value the resolution returns.
        const spec::ParamResolution r = spec::resolve_test_param(test, key, json(value));
        switch (r.outcome) {
            case spec::ParamResolution::Outcome::Value:
                params[key] = r.value;
                break;
            case spec::ParamResolution::Outcome::UnknownParameter:
                problems.push_back(fmt::format("--param {0}: the test has no parameter {0}", key));
                break;
            case spec::ParamResolution::Outcome::Secret:
                problems.push_back(fmt::format(
                    "--param {0}: {0} is a secret; configure it in the Test or Environment instead", key));
                break;
            case spec::ParamResolution::Outcome::Invalid: {
                std::string_view message = r.message;
                // The message may already name the parameter. Cutting that prefix turns "parameter
                // n: bad value" into "--param n: bad value" and avoids naming n twice.
                const std::string prefix = "parameter " + key + ": ";
                if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
                problems.push_back(fmt::format("--param {}: {}", key, message));
                break;
            }
        }
    }

    std::map<std::string, std::string> secrets;
    // Collects references, not secret values. The environment's entry goes before the Test's own,
    // and an entry that is no reference is a problem even if the Test has one to fall back on. A
    // secret with neither adds nothing.
    for (const auto& [name, own] : test.secrets) {
        const json* given = nullptr;
        if (environment) {
            if (const auto it = environment->values.find(name); it != environment->values.end())
                given = &it->second;
        }
        if (given != nullptr) {
            if (auto ref = spec::secret_ref_of(*given)) {
                secrets[name] = *ref;
            } else {
                problems.push_back(fmt::format(
                    "secret {} from the environment: expected {{ secretRef = \"<Secret>\" }}", name));
            }
        } else if (own.secret_ref) {
            secrets[name] = *own.secret_ref;
        }
    }

    // Applied even when problems were found above, so that values still missing are reported in
    // the same run.
    std::optional<spec::ResolvedBrowser> browser;
    if (test.browser) {
        try {
            browser = spec::apply_test_params(*test.browser, params);
        } catch (const Error& e) {
            problems.push_back(fmt::format("{}: give it with --param or --env", e.full_text()));
        }
    }
    std::optional<spec::ResolvedDesktop> desktop;
    if (test.desktop) {
        try {
            desktop = spec::apply_desktop_params(*test.desktop, params);
        } catch (const Error& e) {
            problems.push_back(fmt::format("{}: give it with --param or --env", e.full_text()));
        }
    }

    if (!problems.empty()) {
        const std::string shown = cv::lossy_utf8(typed);
        for (const auto& problem : problems)
            write_error_line(ctx, fmt::format("error: {}: {}", shown, problem));
        return 3;
    }

    if (browser) {
        body["start_url"] = browser->start_url;
        // This replaces the allow_hosts that run_start stored, so the --allow hosts must be added
        // again: a Test allowing a, with --allow b, gives a and b. For a Test without a browser
        // part, run_start's list stays.
        json allow = browser->allow_hosts;
        for (const auto& host : start.allow) allow.push_back(host);
        body["allow_hosts"] = std::move(allow);
        if (browser->viewport) body["viewport"] = serialize_viewport_value(*browser->viewport);
        json options = serialize_resolved_browser(*browser);
        // These three are sent as members of the body itself, where run_start can override them,
        // so they are not repeated under browser.
        options.erase("startUrl");
        options.erase("allowHosts");
        options.erase("viewport");
        if (!options.empty()) body["browser"] = std::move(options);
    }
    if (desktop) {
        body["app"] = desktop->app;
        if (!desktop->args.empty()) body["args"] = desktop->args;
    }
    if (!secrets.empty()) body["secrets"] = secrets;
    return std::nullopt;
}

}  // namespace cv::commands
