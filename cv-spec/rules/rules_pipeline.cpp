/*
 * Checks Pipelines, which publish named inputs, and Attachments, which refer to a pipeline and one
 * of its inputs. Both work on one spec alone: nothing here looks up whether the pipeline an
 * attachment names exists. Findings are collected without stopping, so one input can be reported
 * for its name, source, url and username at once.
 */
#include <string>
#include <vector>

#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"

namespace cv::spec {

namespace {

bool is_input_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
}

// "sources.prometheus_remote_write" with an optional third piece.
bool is_remote_write_source(std::string_view source) {
    // Splitting first makes the comparison exact by piece: "sources.prometheus_remote_write.edge"
    // gives three pieces and passes, while "sources.prometheus_remote_write_x" gives two and fails
    // on the second.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = source.find('.', start);
        pieces.push_back(
            source.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return (pieces.size() == 2 || pieces.size() == 3) && pieces[0] == "sources" &&
           pieces[1] == "prometheus_remote_write";
}

}  // namespace

void check_pipeline_rules(const Pipeline& spec, Findings& out) {
    if (spec.inputs.empty())
        out.add("pipeline.inputs", "a pipeline publishes at least one input", "spec.inputs");
    for (const auto& [name, input] : spec.inputs) {
        const std::string base = key_path("spec.inputs", name);
        if (!is_input_name(name)) {
            out.add("pipeline.input_name", "input name " + cv::quoted(name) + " must match [a-z0-9_-]+",
                    base);
        }
        if (!is_remote_write_source(input.source)) {
            out.add("pipeline.source",
                    "source " + cv::quoted(input.source) +
                        " is not a sources.prometheus_remote_write[.<name>] instance key",
                    base + ".source");
        }
        if (!input.url.starts_with("http://") && !input.url.starts_with("https://")) {
            out.add("pipeline.url", "url " + cv::quoted(input.url) + " is not an HTTP(S) URL", base + ".url");
        }
        if (input.username.empty()) out.add("pipeline.username", "username is empty", base + ".username");
    }
}

void check_attachment_rules(const Attachment& spec, Findings& out) {
    // One finding at spec.input covers either name being empty, or both.
    if (spec.pipeline.empty() || spec.input.empty()) {
        out.add("attachment.input", "an attachment names a pipeline and its input", "spec.input");
    }
    for (const std::string& m : spec.measurements) {
        // Stops at the first empty entry, so the list gets one such finding however many are
        // empty.
        if (m.empty()) {
            out.add("attachment.measurements", "measurements are non-empty names or patterns",
                    "spec.measurements");
            break;
        }
    }
    using core::AgentKind;
    // There is no default, so a new agent kind passes unreported until it is given a case.
    switch (spec.agent_kind) {
        case AgentKind::ElasticAgent:
        case AgentKind::CorvalithAgent:
        case AgentKind::Vector:
        case AgentKind::Logstash:
            out.add("attachment.agent_kind", "attachments are for telegraf and alloy agents",
                    "spec.agentKind");
            break;
        case AgentKind::Alloy:
            // An empty list is accepted for alloy, and only a filled one is reported.
            if (!spec.measurements.empty()) {
                out.add(
                    "attachment.measurements",
                    "measurements are for telegraf; alloy layers choose what they forward to the attachment",
                    "spec.measurements");
            }
            break;
        // Telegraf may give measurements or leave them out; the loop above has already looked at
        // the entries.
        case AgentKind::Telegraf:
            break;
    }
}

}  // namespace cv::spec
