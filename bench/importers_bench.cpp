// The configuration-language readers and importers: Alloy lexing and parsing throughput, Logstash
// parsing and checking of a large pipeline and of adversarial texts, and each importer end to end
// on a 500 KB configuration of about 1,000 components. Each figure is the best of a few runs, in
// wall-clock time and in the processor time of this process (steadier on a busy machine).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "cv-alloy-syntax/parse.hpp"
#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-lscl/import.hpp"
#include "cv-lscl/parse.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Generates large configurations in memory, times the readers and importers on them and prints a
// line per measurement. The generators build Alloy, Logstash and Vector texts from a count;
// best_ms runs a callable and keeps the lowest wall and processor times, the latter from the clock
// of the whole process; report and report_alloy print them beside a goal. main goes from big
// texts, through texts that strain the Logstash parser, to importers given files in a temporary
// home. Goals are only printed: missing one leaves the exit status at 0, while a standard
// exception that reaches main makes it 1.
double cpu_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
    // Starts far above a real timing, so the first run always replaces it in std::min.
    double wall_ms = 1e300;
    double cpu_ms = 1e300;
};

// The best of `runs` timings of `f`, in milliseconds.
Timing best_ms(int runs, const std::function<void()>& f) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const double cpu_start = cpu_now_ms();
        f();
        // The two minima are kept apart and may come from different runs. The wall clock starts
        // before the processor clock and is read after it, so the wall figure also covers reading
        // the other clock.
        best.cpu_ms = std::min(best.cpu_ms, cpu_now_ms() - cpu_start);
        best.wall_ms =
            std::min(best.wall_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

std::string alloy_config(std::size_t components) {
    // Each component forwards to the `default` remote_write block, which is appended once after
    // the loop, so a count of 1,000 gives 1,001 components beside the logging block.
    std::string s = "// generated\nlogging {\n\tlevel = \"info\"\n}\n\n";
    for (std::size_t i = 0; i < components; ++i) {
        const std::string n = std::to_string(i);
        s += "prometheus.scrape \"job_" + n + "\" {\n\ttargets = [{\"__address__\" = \"host-" + n +
             ":9100\", job = \"node\"}]\n\tforward_to = [prometheus.remote_write.default.receiver]\n"
             "\tscrape_interval = \"15s\"\n\tlabels = { env = \"prod\", idx = \"" +
             n +
             "\" }\n\tbasic = env(\"HOME\") + \"/x\"\n\t/* block comment */\n\tclustering {\n\t\tenabled = "
             "true\n\t}\n\t// the scrape's own options\n\tscrape_timeout = \"10s\"\n\tmetrics_path = "
             "\"/metrics\"\n\tparams = { \"collect[]\" = [\"cpu\", \"meminfo\"] }\n\tjob_name = `node\\" +
             n + "`\n}\n\n";
    }
    s += "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = "
         "\"http://mimir/api/v1/push\"\n\t}\n}\n";
    return s;
}

// Two filter plugins per step, as written in real pipelines (about 1 KB).
std::string logstash_pipeline(std::size_t steps) {
    std::string s = "input {\n  beats { port => 5044 }\n}\nfilter {\n";
    for (std::size_t i = 0; i < steps; ++i) {
        const std::string n = std::to_string(i);
        // The 300 dashes bring a step near its intended size and give the reader comment text to
        // skip.
        s += "  # Step " + n + ": " + std::string(300, '-') + "\n";
        s += "  if [type] == \"t" + n + "\" and [tags] not in [\"x\"] {\n    mutate {\n      id => \"m" + n +
             "\"\n      add_field => { \"f" + n +
             "\" => \"%{host}\" \"service\" => \"web\" }\n      rename => [\"a\", \"b\"]\n"
             "      convert => { \"bytes\" => \"integer\" \"duration\" => \"float\" }\n"
             "      remove_field => [\"headers\", \"agent\", \"ident\"]\n      add_tag => [\"web\", "
             "\"parsed\"]\n"
             "    }\n  } else {\n    # a comment\n    grok {\n      id => \"g" +
             n +
             "\"\n      match => { \"message\" => [\"%{COMBINEDAPACHELOG}\", \"%{COMMONAPACHELOG}\"] }\n"
             "      pattern_definitions => { \"HOSTPORT\" => \"%{IPORHOST}:%{POSINT}\" }\n"
             "      tag_on_failure => [\"_grokparsefailure_" +
             n + "\"]\n      timeout_millis => 30000\n      overwrite => [\"message\"]\n    }\n  }\n";
    }
    return s + "}\noutput {\n  stdout { codec => rubydebug }\n}\n";
}

std::string vector_config(std::size_t components) {
    std::string s = "data_dir = \"/var/lib/vector\"\n";
    for (std::size_t i = 0; i < components; ++i) {
        const std::string n = std::to_string(i);
        // Each round writes one source and one transform that reads from it, so the number of
        // components is twice the argument.
        s += "# Component " + n + ": " + std::string(260, '-') + "\n";
        s +=
            "[sources.in_" + n + "]\ntype = \"file\"\ninclude = [\"/var/log/app" + n +
            "/*.log\"]\nread_from = \"beginning\"\n"
            "exclude = [\"/var/log/app" +
            n + "/*.gz\", \"/var/log/app" + n +
            "/*.old\"]\nignore_older_secs = 86400\nmax_line_bytes = 102400\n"
            "fingerprint.strategy = \"device_and_inode\"\n\n[transforms.parse_" +
            n + "]\ntype = \"remap\"\ninputs = [\"in_" + n +
            "\"]\nsource = \"\"\"\n. = parse_json!(.message)\n.host = get_hostname!()\n.tags = [\"app\", \"" +
            n +
            "\"]\nif .status >= 500 { .level = \"error\" } else { .level = \"info\" }\ndel(.headers)\n"
            "\"\"\"\ndrop_on_error = true\nreroute_dropped = false\n\n[sources.in_" +
            n +
            ".multiline]\nstart_pattern = '^[^\\s]'\nmode = \"continue_through\"\ncondition_pattern = "
            "'^[\\s]+'\ntimeout_ms = 1000\n\n";
    }
    return s;
}

void report(const std::string& what, Timing t, const char* goal) {
    std::printf("%-58s %10.2f ms  cpu %10.2f ms   (%s)\n", what.c_str(), t.wall_ms, t.cpu_ms, goal);
}

std::string kb(std::size_t bytes) {
    // Rounds to the nearest thousand bytes: 499,600 + 500 = 500,100, which divides down to 500.
    return std::to_string((bytes + 500) / 1000) + " KB";
}

// Throughput of the Alloy reader over `text`: the first run, which also pays for the first touch of
// the tree's memory (page faults: costly on a virtual machine), and the best of three more.
void report_alloy(const std::string& what, const std::string& text) {
    const auto line = [&](const std::string& which, Timing t) {
        // Bytes / 1e3 / milliseconds equals megabytes per second: 10,000,000 bytes in 100 ms is
        // 10,000 / 100 = 100 MB/s.
        std::printf("%-58s %10.1f MB/s cpu %10.1f MB/s (goal: 50 MB/s or more)\n",
                    (what + ", " + std::to_string(text.size() / 1000000) + " MB" + which).c_str(),
                    static_cast<double>(text.size()) / 1e3 / t.wall_ms,
                    static_cast<double>(text.size()) / 1e3 / t.cpu_ms);
    };
    const auto parse = [&] { cv::alloy::parse_alloy(text); };
    // Has to come before the best of three, which would otherwise have touched the memory already.
    line(", first run", best_ms(1, parse));
    line("", best_ms(3, parse));
}

}  // namespace

int main() try {
    // Alloy: lexing plus parsing, of many components and of long comments and raw strings (the
    // texts found by byte search).
    report_alloy("Alloy lex + parse", alloy_config(20000));
    std::string long_texts;
    for (int i = 0; long_texts.size() < 10'000'000; ++i) {
        // Rounds alternate between spaces and letters. Each uses the filler five times, about 10
        // KB, so roughly 1,000 rounds reach 10 MB.
        const std::string filler(2000, i % 2 ? 'x' : ' ');
        long_texts += "// " + filler + "\n/* " + filler + "\n" + filler + " */\na" + std::to_string(i) +
                      " = `" + filler + "\n" + filler + "`\n";
    }
    report_alloy("Alloy lex + parse, long comments and raw strings", long_texts);

    // Logstash: a 10 MB pipeline parsed and checked.
    const std::size_t plugin_bytes = logstash_pipeline(2).size() - logstash_pipeline(1).size();
    const std::string big_ls = logstash_pipeline(10'000'000 / plugin_bytes);
    report("Logstash parse + check, " + std::to_string(big_ls.size() / 1000000) + " MB",
           best_ms(3, [&] { cv::lscl::parse_lscl(big_ls, false); }), "goal: under 500 ms");

    // Logstash adversarial texts: each must end (here with its error) quickly.
    const auto failing = [](const std::string& text) {
        // The returned callable owns a copy of the text, so it does not depend on the caller's
        // string. Only the parser's own error is swallowed; another exception would reach main and
        // end the program.
        return [text] {
            try {
                cv::lscl::parse_lscl(text, false);
            } catch (const cv::lscl::LsclParseError&) {
            }
        };
    };
    // Each head leads to a place where the bracket may open: an option's value for `{` and `[`, a
    // condition for `(`. The level is then repeated 100,000 times and never closed, which tests
    // how the parser deals with depth.
    const struct {
        const char* open;
        std::string head;
        std::string level;
    } nestings[] = {{"{", "filter { a { b => ", "{ cc => "},
                    {"[", "filter { a { b => ", "["},
                    {"(", "filter { if ", "("}};
    for (const auto& n : nestings) {
        std::string text = n.head;
        for (int i = 0; i < 100000; ++i) text += n.level;
        report("Logstash 100,000 nested \"" + std::string(n.open) + "\"", best_ms(3, failing(text)),
               "goal: under 50 ms");
    }
    std::string chain = "filter {\n  if [a] == 0 { x1 { } }\n";
    // Starts at 1 because the plain `if` above is branch 0, which makes 10,000 branches in all.
    // The braces balance, unlike in the nestings.
    for (int i = 1; i < 10000; ++i) chain += "  else if [a] == " + std::to_string(i) + " { x1 { } }\n";
    chain += "}\n";
    report("Logstash 10,000 chained else if", best_ms(3, failing(chain)), "goal: under 50 ms");
    std::string cond = "filter {\n  if [a] == 1";
    // Joins about 59,000 comparisons of some 17 bytes each into one flat condition. Field names
    // repeat after 97: i = 97 gives f0 again.
    for (int i = 0; cond.size() < 1'000'000; ++i) cond += " and [f" + std::to_string(i % 97) + "] != \"v\"";
    cond += " { x1 { } }\n}\n";
    report("Logstash 1 MB condition of joined comparisons", best_ms(3, failing(cond)), "goal: under 50 ms");
    // The tail added above is 14 bytes long, so cutting 12 leaves its leading space and `{`. The
    // condition is whole, but the text ends just inside the branch it opens.
    std::string unclosed = cond.substr(0, cond.size() - 12);
    report("Logstash 1 MB condition, unclosed", best_ms(3, failing(unclosed)), "goal: under 50 ms");

    // Each importer end to end on a 500 KB configuration of about 1,000 components.
    cv::testing::TempHome home;
    const cv::spec::ImportOptions options{"platform", "layers", std::nullopt, 10};
    const std::string alloy_text = alloy_config(1000);
    // Half the count of the Alloy text, because a Vector round makes two components. The Logstash
    // text below has two plugins per step as well: 500 * 2, plus the beats input and the stdout
    // output, is 1,002.
    const std::string vector_text = vector_config(500);
    const std::string ls_text = logstash_pipeline(500);
    // The importers take a path, not a text, so the files are written once here, outside the timed
    // calls.
    const auto alloy_file = home.write_file("big.alloy", alloy_text);
    const auto vector_file = home.write_file("vector.toml", vector_text);
    const auto ls_file = home.write_file("pipeline.conf", ls_text);
    report("Alloy import, 1,000 components, " + kb(alloy_text.size()),
           best_ms(3, [&] { cv::alloy::import_alloy_config(alloy_file, options); }), "goal: under 500 ms");
    report("Vector import, 1,000 components, " + kb(vector_text.size()),
           best_ms(3, [&] { cv::alloy::import_vector_config(vector_file, options); }), "goal: under 500 ms");
    report("Logstash import, 1,002 plugins, " + kb(ls_text.size()),
           best_ms(3, [&] { cv::lscl::import_logstash_path(ls_file, options, false); }),
           "goal: under 500 ms");
    return 0;
} catch (const std::exception& e) {
    // Belongs to the try around the whole body of main, so failures while building texts or
    // writing files end here too. The temporary home has already been destroyed by then.
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
}
