// The tool commands end to end, the program run as a child against the fake server:
// `vector-vrl` with a 10 MB plug-in module already cached (the server answers 304, the compiled
// module is on disk), `import telegraf` of a 500-file configuration directory, `import logstash` of a
// 500-file pipeline directory, `mib` over Debian's libsnmp-base modules (when installed); and the
// SHA-256 that checks every module before it runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cv-wasm/sandbox.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/wasm_build.hpp"

namespace {

using cv::testing::Reply;

// Times single commands in throwaway home directories, plus one hash computed in this process. The
// vector-vrl case needs a fixed order: build the large module, serve it under its own hash, run
// once untimed to fill the cache, then time the runs that find it there. The import and mib cases
// share run_local, which starts the program without any server options. No iteration count is set,
// so the benchmark library chooses one and may call a function several times, repeating its set-up
// each time.
constexpr int kPipelineFiles = 500;

// The protocol plug-in with 10 MB of data in its module.
const std::string& big_module() {
    // Compiled once and kept for the whole process, since the benchmark function may be entered
    // more than once.
    static const std::string bytes = [] {
        // `10 << 20` is 10,485,760 bytes. The `used` attribute keeps the array from being dropped,
        // as nothing in the plug-in refers to it.
        const std::string source = std::string(cv::testing::kProtocolPlugin) +
                                   "__attribute__((used)) const unsigned char kPad[10 << 20] = {1, 2, 3};\n";
        const auto b = cv::testing::wasi_c("big_plugin", source);
        return std::string(b.begin(), b.end());
    }();
    return bytes;
}

void BM_VectorVrlCachedModule(benchmark::State& state) {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    const std::string& module = big_module();
    // The server's tag for the module is the program's own module id, so the comparison below
    // holds only if the child sends back that same hash in quotes.
    const std::string hash =
        cv::wasm::module_id_of({reinterpret_cast<const std::uint8_t*>(module.data()), module.size()}).hex();
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", [&](const cv::testing::RecordedRequest& r) {
        // A client without the matching tag gets the full module with 200; one that already has it
        // gets an empty 304. The first run takes the former path and the timed runs are meant to
        // take the latter.
        if (r.header("if-none-match") == "\"" + hash + "\"") return Reply::text(304, "");
        return Reply::text(200, module);
    });
    home.write_file("prog.vrl", "plain");
    home.write_file("events.json", "[{\"a\":1}]");
    // Makes fresh options for every run. The version given here has to agree with the one in the
    // route's path.
    auto options = [&] {
        return cv::testing::server_cli_options(
            home, server.base_url(),
            {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"}, "crv_bench");
    };
    // Untimed first run, which downloads the module and fills the cache in `home`. The timed runs
    // must use this same home, or they would download and compile again. If it fails, the
    // benchmark is marked as skipped and the loop does not run.
    if (cv::testing::run_cli(CORVALCTL_BIN, options()).status != 0) state.SkipWithError("first run failed");
    state.counters["module_MB"] = static_cast<double>(module.size()) / 1e6;
    for (auto _ : state) {
        const auto r = cv::testing::run_cli(CORVALCTL_BIN, options());
        if (r.status != 0) state.SkipWithError(r.err.c_str());
    }
}
BENCHMARK(BM_VectorVrlCachedModule)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the program in `home` once per iteration with `args`.
void run_local(benchmark::State& state, const cv::testing::TempHome& home, std::vector<std::string> args) {
    for (auto _ : state) {
        cv::testing::CliOptions o;
        o.args = args;
        o.env = home.env();
        // Relative arguments such as `telegraf` or `pipeline` resolve here, inside the temporary
        // home.
        o.cwd = home.path();
        const auto r = cv::testing::run_cli(CORVALCTL_BIN, o);
        if (r.status != 0) state.SkipWithError(r.err.c_str());
    }
}

void BM_ImportTelegrafDirectory(benchmark::State& state) {
    cv::testing::TempHome home;
    home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
    // Each file gets its own rack value, so no two of the 500 are identical.
    for (int i = 0; i < kPipelineFiles; ++i) {
        home.write_file("telegraf/t" + std::to_string(i) + ".conf",
                        "[global_tags]\nrack = \"r" + std::to_string(i) +
                            "\"\n[[inputs.cpu]]\npercpu = true\n[[inputs.disk]]\nignore_fs = [\"tmpfs\"]\n"
                            "[[outputs.file]]\nfiles = [\"stdout\"]\n");
    }
    // The first `telegraf` names the format, the second the directory written above.
    run_local(state, home, {"import", "telegraf", "telegraf"});
}
BENCHMARK(BM_ImportTelegrafDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportLogstashDirectory(benchmark::State& state) {
    cv::testing::TempHome home;
    home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
    for (int i = 0; i < kPipelineFiles; ++i) {
        // Ports run from 5000 to 5499, one per file, so the inputs do not clash.
        home.write_file("pipeline/p" + std::to_string(i) + ".conf",
                        "input { beats { port => " + std::to_string(5000 + i) +
                            " } }\nfilter { mutate { add_field => { \"n\" => \"" + std::to_string(i) +
                            "\" } } }\noutput { stdout { } }\n");
    }
    run_local(state, home, {"import", "logstash", "pipeline"});
}
BENCHMARK(BM_ImportLogstashDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MibLibsnmpBase(benchmark::State& state) {
    const std::filesystem::path mibs = "/usr/share/snmp/mibs";
    if (!std::filesystem::is_directory(mibs)) {
        state.SkipWithError("/usr/share/snmp/mibs not found (Debian package libsnmp-base)");
        return;
    }
    cv::testing::TempHome home;
    std::vector<std::string> args = {"mib"};
    // Looks at the top directory alone, without descending, and passes over entries that are not
    // regular files. Every file becomes one more argument of a single `mib` call.
    for (const auto& entry : std::filesystem::directory_iterator(mibs)) {
        if (entry.is_regular_file()) args.push_back(entry.path().string());
    }
    // Less one for the word "mib" itself.
    state.counters["modules"] = static_cast<double>(args.size() - 1);
    run_local(state, home, args);
}
BENCHMARK(BM_MibLibsnmpBase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleSha256(benchmark::State& state) {
    const std::string bytes(64u << 20, '\x42');
    for (auto _ : state) {
        // Keeps the compiler from dropping a hash whose result nobody reads.
        benchmark::DoNotOptimize(
            cv::wasm::module_id_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    // Lets the library report bytes per second; each iteration hashes 64 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
// No UseRealTime here: the hashing happens in this process, so its CPU time is the right figure.
BENCHMARK(BM_ModuleSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
