/*
 * Renders trace entries as text: a line with the key and its final value, then one indented line
 * for each contribution. Entries and contributions are printed in the order given, with no sorting
 * or filtering, so the caller must already have put the winning contribution first. append_origin
 * supplies the part that names where a contribution came from.
 */
#include "cv-spec/rules/trace.hpp"

#include "cv-spec/text/canonical_values.hpp"

namespace cv::spec {

namespace {

void append_origin(std::string& out, const TraceContribution& c) {
    // The long form needs both fields; if either is absent the file stands alone and target_sets
    // is not printed. With both, the result reads like "t.toml via l.toml (use disk, reading a,
    // b)".
    if (!c.template_file || !c.use) {
        out += c.file;
        return;
    }
    out += *c.template_file;
    out += " via ";
    out += c.file;
    out += " (use ";
    out += *c.use;
    if (!c.target_sets.empty()) {
        out += ", reading ";
        for (std::size_t i = 0; i < c.target_sets.size(); ++i) {
            if (i) out += ", ";
            out += c.target_sets[i];
        }
    }
    out += ')';
}

}  // namespace

std::string format_resolution_trace(const std::vector<TraceEntry>& entries) {
    std::string out;
    for (const TraceEntry& entry : entries) {
        out += entry.path;
        out += " = ";
        if (entry.value)
            append_display_value(out, *entry.value);
        else
            out += "(removed)";
        out += '\n';
        for (const TraceContribution& c : entry.contributions) {
            out += "  \u2190 ";
            append_origin(out, c);
            out += "  (";
            // A precedence of 10 with directive "x" gives "(10, x)"; no precedence and no
            // directive gives "(route)".
            out += c.precedence ? std::to_string(*c.precedence) : std::string("route");
            if (c.directive) {
                out += ", ";
                out += *c.directive;
            }
            out += ')';
            if (c.value) {
                out += ' ';
                append_display_value(out, *c.value);
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace cv::spec
