// Reading spec files and writing them back canonically: 10,000 generated files of 1-5 KB, read
// with the limits, their comments collected, and written as canonical TOML, on one core.
#include <toml++/toml.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/text/canonical.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace {

using cv::spec::SpecKind;

// The kind is kept beside the text because `canonical_spec_text` takes it as an argument of its
// own.
struct File {
    SpecKind kind;
    std::string text;
};

// One block of typical content for the kind, numbered `n`.
std::string block(SpecKind kind, int n, std::mt19937& rng) {
    const std::string i = std::to_string(n);
    // One number is drawn per block, even for a kind that does not use it, so each block moves the
    // shared generator by exactly one step. The value lies between 0 and 999.
    const int v = static_cast<int>(rng() % 1000);
    switch (kind) {
        case SpecKind::Layer:
            // With v = 125 the timeout is 125 % 60 + 1 = 6, written `"6s"`; the added 1 rules out
            // zero. The instance key is quoted because it contains a dot. The comments before the
            // first header and after the last value give the comment pass something to collect in
            // two positions.
            return "\n# collect input " + i + "\n[spec.instances.\"inputs.exec" + i +
                   "\"]\ncommands = [\"/usr/bin/check-" + i + " --fast\", \"/usr/bin/other\"]\ntimeout = \"" +
                   std::to_string(v % 60 + 1) +
                   "s\"\ndata_format = \"influx\"\ninterval = { param = \"interval\" }\nenabled = "
                   "true\n\n[spec.uses.u" +
                   i + "]\ntemplate = \"disk-basic\"\nwith = { threshold = " + std::to_string(v) +
                   ", mount = \"/data" + i + "\" }  # per host\n";
        case SpecKind::Test:
            return "\n[spec.params.p" + i + "]\ntype = \"string\"\ndefault = \"value-" + std::to_string(v) +
                   "\"\ndescription = \"parameter number " + i + " of the checkout flow\"\n";
        case SpecKind::Suite:
            return "\n# case " + i + "\n[[spec.cases]]\nname = \"case-" + i + "\"\nparams = { user = \"u" +
                   std::to_string(v) + "\", retries = " + std::to_string(v % 5) + " }\n";
        case SpecKind::RolloutPolicy:
            // The bake time runs from 1 to 90 minutes and `maxFailures` from 0 to 6: v = 125 gives
            // `36m` and 6.
            return "\n[[spec.stages]]\nname = \"stage-" + i + "\"\nbakeTime = \"" +
                   std::to_string(v % 90 + 1) + "m\"\nselector = { matchLabels = { ring = \"" + i +
                   "\" } }\nmaxFailures = " + std::to_string(v % 7) + "\n";
        case SpecKind::Template:
            return "\n[spec.alerts.Alert" + i + "]\nexpr = \"avg(metric_" + i +
                   ") > $param.threshold\"\nwindow = \"5m\"\n"
                   "for = \"10m\"\nsummary = \"Metric " +
                   i + " is high\"\nlabels = { severity = \"warning\" }\n";
        default:
            // `share` is a float when v divides by four and an integer otherwise, so one key
            // appears with both number types. `note` is a multi-line string, whose first line
            // break TOML drops.
            return "\n# values " + i + "\n[spec.values.group" + i + "]\nname = \"entry " + i +
                   "\"\nweight = " + std::to_string(v) + "\nshare = " + (v % 4 == 0 ? "0.25" : "1") +
                   "\nflags = [\"a\", \"b\", \"c\"]\nenabled = false\nnote = \"\"\"\nline one " + i +
                   "\nline two\n\"\"\"\n";
    }
}

File generate(int index, std::mt19937& rng) {
    // Kinds follow the index in turn, so they are spread evenly over the files, and their choice
    // uses no random draw.
    const SpecKind kind =
        cv::spec::all_spec_kinds[static_cast<std::size_t>(index) % cv::spec::spec_kind_count];
    // The target is 1000 to 4999 bytes. It is a lower bound: the block that reaches it is kept
    // whole, so a file can end somewhat longer.
    const std::size_t target = 1000 + rng() % 4000;
    // The text ends inside `[spec]`, after the keys every kind shares. Blocks must follow it,
    // since each opens its own table below `spec`, and a bare key added after them would fall into
    // the last of those tables.
    std::string text =
        "# generated object " + std::to_string(index) + "\nkind = \"" +
        std::string(cv::spec::spec_kind_name(kind)) +
        "\"\napiVersion = \"corvalith/v1\"\n\n[metadata]\nowner = \"team-" + std::to_string(index % 40) +
        "\"\nname = \"object-" + std::to_string(index) +
        "\"\ndescription = \"A generated object for the benchmark\"\nlabels = { env = \"prod\", "
        "tier = \"t" +
        std::to_string(index % 3) +
        "\" }\n\n[spec]\nselector = { matchLabels = { role = \"web\" } }\n"
        "interval = \"30s\"\nagentKind = \"telegraf\"\n";
    // `n` starts at 0 in each file and goes into the table names, so no header is defined twice.
    // No block is empty, so the loop ends.
    for (int n = 0; text.size() < target; ++n) text += block(kind, n, rng);
    return {kind, std::move(text)};
}

}  // namespace

// Best files-per-second rate of `rounds` runs of `work` over every file.
template <class F>
double best_rate(const std::vector<File>& files, int rounds, F&& work) {
    // Taking the highest rate means a round slowed by other load does not pull the result down, as
    // it would a mean. With no rounds the result is 0.
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // `work` sees every file in every round, so totals it gathers by reference grow with the
        // number of rounds.
        for (const auto& f : files) work(f);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(files.size()) / seconds);
    }
    return best;
}

int main() {
    constexpr int count = 10000;
    // The fixed seed makes every run generate the same files. The generator is shared by all of
    // them, so an extra draw in one file changes the random values of those after it.
    std::mt19937 rng(12345);
    std::vector<File> files;
    files.reserve(count);
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        files.push_back(generate(i, rng));
        bytes += files.back().text.size();
    }
    std::size_t out_bytes = 0;
    const double pipeline = best_rate(files, 5, [&](const File& f) {
        // The text is read twice, once for its values and once for its comments, and the writer
        // needs both results. All three calls are inside the timing.
        const nlohmann::json value = cv::spec::parse_spec_text(f.text);
        const cv::spec::CarriedComments comments = cv::spec::carry_source_comments(f.text);
        out_bytes += cv::spec::canonical_spec_text(value, f.kind, comments).size();
    });
    // This adds up top-level entries. Each file has four (`kind`, `apiVersion`, `metadata`,
    // `spec`), so 10,000 files over five rounds give 200,000.
    std::size_t tables = 0;
    const double parser_only =
        best_rate(files, 5, [&](const File& f) { tables += toml::parse(f.text).size(); });
    // The input size was summed once, during generation, but the output size over five rounds,
    // hence the division by 5. That divisor has to follow the round count passed to `best_rate`.
    std::printf("spec text: %d files, %.1f MB read, %.1f MB written canonically (5 rounds)\n", count,
                bytes / 1e6, out_bytes / 5 / 1e6);
    std::printf("spec text: TOML parser alone: %.0f files per second\n", parser_only);
    std::printf(
        "spec text: read within limits, comments carried, written canonically: %.0f files per second "
        "(one core; goal 10000: %s)\n",
        pipeline, pipeline >= 10000 ? "met" : "not met");
    // The exit status depends on the parser's total, not on the goal: a run below 10,000 files per
    // second still returns 0.
    return tables == 0 ? 1 : 0;
}
