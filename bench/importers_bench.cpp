// The configuration-language readers and importers: Alloy lexing and parsing throughput, Logstash
// parsing and checking of a large pipeline and of adversarial texts, and each importer end to end
// on a 500 KB configuration of about 1,000 components.
#include <chrono>
#include <cstdio>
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

// The best of `runs` timings of `f`, in milliseconds.
double best_ms(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

std::string alloy_config(std::size_t components) {
    std::string s = "// generated\nlogging {\n\tlevel = \"info\"\n}\n\n";
    for (std::size_t i = 0; i < components; ++i) {
        const std::string n = std::to_string(i);
        s += "prometheus.scrape \"job_" + n + "\" {\n\ttargets = [{\"__address__\" = \"host-" + n +
             ":9100\", job = \"node\"}]\n\tforward_to = [prometheus.remote_write.default.receiver]\n"
             "\tscrape_interval = \"15s\"\n\tlabels = { env = \"prod\", idx = \"" +
             n +
             "\" }\n\tbasic = env(\"HOME\") + \"/x\"\n\t/* block comment */\n\tclustering {\n\t\tenabled = "
             "true\n\t}\n}\n\n";
    }
    s += "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = "
         "\"http://mimir/api/v1/push\"\n\t}\n}\n";
    return s;
}

std::string logstash_pipeline(std::size_t plugins) {
    std::string s = "input {\n  beats { port => 5044 }\n}\nfilter {\n";
    for (std::size_t i = 0; i < plugins; ++i) {
        const std::string n = std::to_string(i);
        s += "  if [type] == \"t" + n + "\" and [tags] not in [\"x\"] {\n    mutate { id => \"m" + n +
             "\" add_field => { \"f" + n +
             "\" => \"%{host}\" } rename => [\"a\", \"b\"] }\n  } else {\n"
             "    # a comment\n    grok { match => { \"message\" => \"%{COMBINEDAPACHELOG}\" } }\n  }\n";
    }
    return s + "}\noutput {\n  stdout { codec => rubydebug }\n}\n";
}

std::string vector_config(std::size_t components) {
    std::string s = "data_dir = \"/var/lib/vector\"\n";
    for (std::size_t i = 0; i < components; ++i) {
        const std::string n = std::to_string(i);
        s += "[sources.in_" + n + "]\ntype = \"file\"\ninclude = [\"/var/log/app" + n +
             "/*.log\"]\nread_from = \"beginning\"\n\n[transforms.parse_" + n +
             "]\ntype = \"remap\"\ninputs = [\"in_" + n + "\"]\nsource = \". = parse_json!(.message)\"\n\n";
    }
    return s;
}

void report(const char* what, double ms, const char* goal) {
    std::printf("%-58s %10.2f ms   (%s)\n", what, ms, goal);
}

}  // namespace

int main() try {
    // Alloy: lexing plus parsing.
    const std::string big_alloy = alloy_config(40000);
    const double alloy_ms = best_ms(3, [&] { cv::alloy::parse_alloy(big_alloy); });
    std::printf("%-58s %10.1f MB/s (goal: 50 MB/s or more)\n", "Alloy lex + parse",
                big_alloy.size() / 1e3 / alloy_ms);

    // Logstash: a 10 MB pipeline parsed and checked.
    std::string big_ls = logstash_pipeline(1);
    for (std::size_t n = 64; big_ls.size() < 10'000'000; n *= 2) big_ls = logstash_pipeline(n);
    report(("Logstash parse + check, " + std::to_string(big_ls.size() / 1000000) + " MB").c_str(),
           best_ms(3, [&] { cv::lscl::parse_lscl(big_ls, false); }), "goal: under 500 ms");

    // Logstash adversarial texts: each must end (here with its error) quickly.
    const auto failing = [](const std::string& text) {
        return [text] {
            try {
                cv::lscl::parse_lscl(text, false);
            } catch (const cv::lscl::LsclParseError&) {
            }
        };
    };
    for (const char* open : {"{", "[", "("}) {
        std::string text = "filter { a { b => ";
        if (*open == '(') text = "filter { if ";
        for (int i = 0; i < 100000; ++i) text += open;
        report(("Logstash 100,000 nested \"" + std::string(open) + "\"").c_str(), best_ms(3, failing(text)),
               "goal: under 50 ms");
    }
    std::string chain = "filter {\n  if [a] == 0 { x1 { } }\n";
    for (int i = 1; i < 10000; ++i) chain += "  else if [a] == " + std::to_string(i) + " { x1 { } }\n";
    chain += "}\n";
    report("Logstash 10,000 chained else if", best_ms(3, failing(chain)), "goal: under 50 ms");
    std::string cond = "filter {\n  if [a] == 1";
    for (int i = 0; cond.size() < 1'000'000; ++i) cond += " and [f" + std::to_string(i % 97) + "] != \"v\"";
    cond += " { x1 { } }\n}\n";
    report("Logstash 1 MB condition of joined comparisons", best_ms(3, failing(cond)), "goal: under 50 ms");
    std::string unclosed = cond.substr(0, cond.size() - 12);
    report("Logstash 1 MB condition, unclosed", best_ms(3, failing(unclosed)), "goal: under 50 ms");

    // Each importer end to end on a 500 KB configuration of about 1,000 components.
    cv::testing::TempHome home;
    const cv::spec::ImportOptions options{"platform", "layers", std::nullopt, 10};
    const auto alloy_file = home.write_file("big.alloy", alloy_config(1000));
    const auto vector_file = home.write_file("vector.toml", vector_config(500));
    const auto ls_file = home.write_file("pipeline.conf", logstash_pipeline(500));
    report("Alloy import, 1,000 components",
           best_ms(3, [&] { cv::alloy::import_alloy_config(alloy_file, options); }), "goal: under 500 ms");
    report("Vector import, 1,000 components",
           best_ms(3, [&] { cv::alloy::import_vector_config(vector_file, options); }), "goal: under 500 ms");
    report("Logstash import, 1,002 plugins",
           best_ms(3, [&] { cv::lscl::import_logstash_path(ls_file, options, false); }),
           "goal: under 500 ms");
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
}
