// The local check of spec files over a 10,000-file working copy of mixed kinds: path rule,
// reading, document, kind rules and canonical text, on one core, from the file texts.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cv-spec/rules/check.hpp"

namespace {

// A file of the given flavour, numbered `n`: its working-copy path and a text of typical size.
std::pair<std::string, std::string> spec_file(int flavour, int n) {
    const std::string i = std::to_string(n);
    // The text ends inside the `[metadata]` table, so what is appended must open with a table
    // header of its own; a bare key would land in the metadata. The name `obj-{n}` is also the
    // file name in each flavour's path.
    const auto head = [&](std::string_view kind) {
        return "# generated object " + i + "\napiVersion = \"v1\"\nkind = \"" + std::string(kind) +
               "\"\n[metadata]\nname = \"obj-" + i + "\"\nowner = \"team-a\"\ndescription = \"object " + i +
               "\"\nlabels = { env = \"prod\", tier = \"web\" }\n";
    };
    // Flavours 0 to 3 have a case each; 4, and any other number, gives the approval policy. The
    // directory of the path goes with the kind, so the two must be changed together.
    switch (flavour) {
        case 0: {
            std::string s =
                head("Layer") +
                "[spec]\nagentKind = \"telegraf\"\nprecedence = 100\nselector = { matchLabels = { role = "
                "\"web\" } }\ntags = { service = \"shop\" }\n"
                "useDefaults = { tags = { team = \"a\" } }\n";
            // 12 instances, with ports 8000 to 8011. The quotes around `inputs.plugin_0` make it
            // one TOML key; without them the dot would split it into nested tables.
            for (int k = 0; k < 12; ++k) {
                const std::string j = std::to_string(k);
                s += "[spec.instances.\"inputs.plugin_" + j +
                     "\"]\noptions = { interval = \"10s\", urls = "
                     "[\"http://localhost:" +
                     std::to_string(8000 + k) + "/status\"], tags = { slot = \"" + j + "\" } }\n";
            }
            // The adjacent literals join into one line of text, so the nested inline table isn't
            // broken across lines.
            s += "[spec.uses.cpu]\ntemplate = \"cpu-alerts\"\nwith = { limit = 0.9, site = { label = "
                 "\"site\" }, "
                 "nodes = { targets = \"routers\", where = { site = \"eu\" }, format = \"{address}:161\" } "
                 "}\n";
            return {"layers/web/obj-" + i + ".toml", s};
        }
        case 1:
            return {"routes/obj-" + i + ".toml",
                    head("Route") +
                        "[spec]\nagentKind = \"telegraf\"\nusableBy = { teams = [\"team-a\"] }\n"
                        "[spec.output]\nplugin = \"outputs.influxdb_v2\"\noptions = { urls = "
                        "[\"https://influx.example\"], bucket = \"metrics\", organization = \"org\" }\n"};
        case 2: {
            // The parameters declared here are used further down: the instances take `hosts` and
            // `limit`, and the alert expression reads `$param.limit`. A renamed parameter must be
            // changed in all these places.
            std::string s = head("Template") +
                            "[spec]\nagentKind = \"telegraf\"\nuseTag = \"use\"\n"
                            "[spec.params.limit]\ntype = \"number\"\nalert = true\ndefault = 0.9\n"
                            "[spec.params.hosts]\ntype = \"list\"\n";
            for (int k = 0; k < 6; ++k) {
                const std::string j = std::to_string(k);
                s += "[spec.instances.\"inputs.ping_" + j +
                     "\"]\nforEach = { param = \"hosts\", tag = \"target\" "
                     "}\noptions = { urls = [{ each = true }], count = 3, limit = { param = \"limit\" } }\n";
            }
            s += "[spec.alerts.HighLoad]\nexpr = \"system_load1 > $param.limit\"\nwindow = \"5m\"\nfor = "
                 "\"10m\"\nsummary = \"load is high\"\nlabels = { severity = \"page\" }\n";
            return {"templates/obj-" + i + ".toml", s};
        }
        case 3:
            return {"targets/obj-" + i + ".toml",
                    head("Targets") +
                        "[spec]\nmax = 500\nattrs = { site = \"extattrs.Site\", rack = \"extattrs.Rack\" "
                        "}\nlimits = { removedPercent = 20 }\n[spec.source]\nconnection = \"infoblox\"\n"
                        "object = \"ipv4address\"\nnetworks = [\"10.0.0.0/8\", \"192.168.0.0/16\"]\n"};
        default:
            return {"policies/approval/obj-" + i + ".toml",
                    head("ApprovalPolicy") + "[spec]\nanyHost = {}\n"};
    }
}

}  // namespace

int main() {
    constexpr int files = 10'000;
    // Paths and texts are held in memory, so the timed loop neither generates text nor touches the
    // disk.
    std::vector<std::pair<std::string, std::string>> tree;
    tree.reserve(files);
    std::size_t bytes = 0;
    for (int n = 0; n < files; ++n) {
        // The remainder deals the flavours out in turn, 2,000 files of each: number 7 becomes
        // flavour 2 at `templates/obj-7.toml`.
        tree.push_back(spec_file(n % 5, n));
        bytes += tree.back().second.size();
    }
    std::size_t passed = 0;
    std::size_t canonical_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Runs on this thread alone. Adding up the passes and the canonical sizes also makes use of
    // every result, so the work can't be dropped as unused.
    for (const auto& [path, text] : tree) {
        auto result = cv::spec::check_spec_file(path, text);
        // `get_if` gives null when the result holds findings instead; such a file counts in the
        // time but not in `passed`.
        if (auto* ok = std::get_if<cv::spec::CheckedSpecFile>(&result)) {
            ++passed;
            canonical_bytes += ok->canonical_text.size();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The average divides by 1024, so it is in KiB, and the rate is a floating-point division:
    // 10,000 files in 2 s print as 5000 files/s.
    std::printf(
        "check: %d spec files (%.1f KB on average) checked in %.3f s: %.0f files/s; %zu passed, "
        "%zu bytes of canonical text\n",
        files, static_cast<double>(bytes) / files / 1024.0, seconds, files / seconds, passed,
        canonical_bytes);
    // Outside the timing, checks file 0 of each flavour again and prints its findings. Files of
    // one flavour differ only in their number, so one sample is enough to show why a flavour
    // fails; a flavour that passes prints nothing.
    for (int flavour = 0; flavour < 5; ++flavour) {
        const auto [path, text] = spec_file(flavour, 0);
        auto result = cv::spec::check_spec_file(path, text);
        if (auto* findings = std::get_if<std::vector<cv::core::Diagnostic>>(&result))
            for (const auto& d : *findings)
                std::printf("  %s: %s\n", path.c_str(), cv::core::diagnostic_line(d).c_str());
    }
    // A single file that doesn't pass makes the status 1, so a mistake in the generated texts
    // can't go unnoticed behind a good rate.
    return passed == files ? 0 : 1;
}
