// The Beats, Telegraf, Hiera and MIB importers at their sizes: a Telegraf directory of 500 files,
// 20 Filebeat instances of 50 inputs each, a Hiera hierarchy of 5 levels over 1,000 data files, a
// pattern of 10 wildcards against long paths, and the MIB modules Debian ships (beside
// snmptranslate on the same files when it is installed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cv-elastic/import.hpp"
#include "cv-mib/mib.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the shortest of the runs, since other load on the machine can only add time. The start
// value is larger than any real time, so the first run replaces it. `f` is called again without
// any reset, so it must leave its input as it found it.
double best_ms(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The goal is only printed beside the time; nothing compares the two, and a missed goal doesn't
// change the exit status.
void report(const std::string& what, double ms, const char* goal) {
    std::printf("%-62s %10.2f ms   (%s)\n", what.c_str(), ms, goal);
}

// About 4 KB of plugins and comments.
std::string telegraf_file(int n) {
    std::string s = "[agent]\ninterval = \"10s\"\n[global_tags]\ndc = \"eu-" + std::to_string(n) + "\"\n";
    // 14 plugin blocks with distinct aliases and ids, each followed by comment lines that the
    // parser has to skip.
    for (int i = 0; i < 14; ++i) {
        s += "[[inputs.exec]]\nalias = \"job " + std::to_string(i) +
             "\"\ncommands = [\"/usr/local/bin/check --id " + std::to_string(i) +
             "\"]\ntimeout = \"5s\"\ndata_format = \"influx\"\n[inputs.exec.tags]\nteam = \"ops\"\n"
             "## Commands array: the commands to run, each one a measurement of its own; the\n"
             "## configuration files of real hosts carry many such comment lines.\n\n";
    }
    // `${TOKEN}` goes into the file as it stands; nothing here replaces it.
    return s + "[[outputs.influxdb_v2]]\nurls = [\"http://influx:8086\"]\ntoken = \"${TOKEN}\"\n";
}

std::string filebeat_file(int n) {
    std::string s = "output.logstash:\n  hosts: [\"ls:5044\"]\nfields: {host: h" + std::to_string(n) +
                    "}\nfilebeat.inputs:\n";
    // The list items start in the same column as their parent key, which YAML allows. The pattern
    // reaches the file as `'^\['`, where the single quotes keep the backslash literal.
    for (int i = 0; i < 50; ++i)
        s += "- type: log\n  id: app-" + std::to_string(i) + "\n  paths: [/var/log/app" + std::to_string(i) +
             "/*.log]\n  multiline.pattern: '^\\['\n  close_inactive: 5m\n";
    return s;
}

// Reads in binary mode, so the bytes arrive unchanged. A file that can't be opened gives an empty
// string and no error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The function-level try covers the whole run: a standard exception from writing the files or from
// an importer ends in the error line and status 1.
int main() try {
    cv::testing::TempHome home;
    const cv::spec::ImportOptions options{"platform", "layers", std::nullopt, 10};

    std::size_t bytes = 0;
    // The files go into the `telegraf.d` subdirectory while the importer is given its parent. They
    // are written before timing starts, and `bytes` adds up their size for the report.
    for (int i = 0; i < 500; ++i) {
        const std::string text = telegraf_file(i);
        bytes += text.size();
        home.write_file("telegraf/telegraf.d/f" + std::to_string(i) + ".conf", text);
    }
    report("Telegraf import, 500 files (" + std::to_string(bytes / 1000) + " KB)",
           best_ms(3, [&] { cv::telegraf::import_telegraf_dir(home.path() / "telegraf", options); }),
           "goal: under 1 s");

    // 20 files of 50 inputs make 1,000 inputs; the files differ only in their host field.
    for (int i = 0; i < 20; ++i) home.write_file("beats/fb" + std::to_string(i) + ".yml", filebeat_file(i));
    report("Filebeat import, 20 instances of 50 inputs",
           best_ms(3,
                   [&] {
                       cv::elastic::import_beats_config(cv::spec::BeatKind::filebeat, home.path() / "beats",
                                                        options);
                   }),
           "goal: under 500 ms");

    // `datadir: data` is why the data files below are written under `hiera/data/`.
    std::string hiera = "version: 5\ndefaults: {datadir: data}\nhierarchy:\n";
    const char* levels[] = {"nodes/%{trusted.certname}.yaml", "role/%{facts.role}.yaml",
                            "os/%{facts.os.family}.yaml", "dc/%{::datacenter}.yaml", "common.yaml"};
    // The single quotes keep the braces and colons of `%{...}` as plain text inside the flow
    // mapping, where a bare brace would have a meaning of its own.
    for (const char* level : levels)
        hiera += std::string("- {name: '") + level + "', path: '" + level + "'}\n";
    home.write_file("hiera/hiera.yaml", hiera);
    const std::string data =
        "telegraf::inputs: {cpu: {percpu: true}, mem: {}}\ntelegraf::interval: 10s\n"
        "telegraf::global_tags: {team: ops}\n";
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        // Numbers 0 to 599 go to nodes, 600 to 799 to role, 800 to 899 to os and 900 to 999 to dc:
        // 600, 200, 100 and 100 files. The directories must match those in `levels`; the fifth
        // level is the single `common.yaml` written after the loop.
        const std::string dir = i < 600 ? "nodes/" : i < 800 ? "role/" : i < 900 ? "os/" : "dc/";
        home.write_file("hiera/data/" + dir + "host" + n + ".yaml", data);
    }
    home.write_file("hiera/data/common.yaml", data);
    const cv::spec::HieraOptions hiera_options{"platform", "layers/hiera", {}};
    report("Hiera import, 5 levels over 1,000 data files",
           best_ms(3, [&] { cv::telegraf::convert_hiera(home.path() / "hiera", hiera_options); }),
           "goal: under 1 s");

    // The path holds nothing but the letter a, so the `b.yaml` at the end of the pattern can never
    // match. This is the costly case: a matcher that backtracks freely would try a huge number of
    // ways to place the earlier pieces before giving up.
    const auto pieces = cv::telegraf::parse_path_pattern("*a*a*a*a*a*a*a*a*a*b.yaml");
    const std::string path(200, 'a');
    std::vector<std::pair<std::string, std::string>> captures;
    report("Hiera pattern of 10 wildcards against 200 characters",
           best_ms(3, [&] { cv::telegraf::match_path_pattern(pieces, path, captures); }), "goal: a few ms");

    const fs::path mibs = "/usr/share/snmp/mibs";
    // Without the directory the MIB part and the snmptranslate comparison are both left out, and
    // the program still ends with 0.
    if (!fs::is_directory(mibs)) {
        std::printf("MIB: %s not found (Debian package libsnmp-base); skipped\n", mibs.c_str());
        return 0;
    }
    // The texts are loaded before timing, so the figure covers parsing and resolving and not
    // reading from disk.
    std::vector<cv::mib::MibSource> sources;
    for (const auto& entry : fs::directory_iterator(mibs))
        if (entry.is_regular_file()) sources.push_back({entry.path().string(), read(entry.path())});
    // Set by the timed runs and printed after them, because the count isn't known until they end.
    std::size_t objects = 0;
    report("MIB parse and resolve, " + std::to_string(sources.size()) + " modules of libsnmp-base",
           best_ms(3, [&] { objects = cv::mib::parse_mib(sources).objects.size(); }), "goal: under 200 ms");
    std::printf("  (%zu objects)\n", objects);
    // The shell's `command -v` returns 0 only if the tool is found, so the comparison is skipped
    // where it isn't installed.
    if (std::system("command -v snmptranslate >/dev/null 2>&1") == 0) {
        // This figure includes starting a shell and a process and reading the files, none of which
        // is in the figure above.
        const std::string command = "snmptranslate -M " + mibs.string() + " -Tz -m ALL >/dev/null 2>&1";
        report("snmptranslate -Tz -m ALL on the same modules",
               best_ms(3, [&] { (void)std::system(command.c_str()); }), "for comparison");
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
}
