// Hostile plug-in modules served by the catalog, run end to end through `vector-vrl` under an
// address-space limit: what the engine keeps for a module (tables, the side tables of its
// functions, compiled code) stays inside the run's memory limit or the module is refused, and
// compiling stays linear in the module. Beside them, what always held: endless code ends at the
// timeout, out-of-bounds accesses trap and a module of a million functions loads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/wasm_build.hpp"
#include "testing/wasm_modules.hpp"

namespace cv::e2e::plugin_bounds_test {
namespace {

namespace mods = cv::testing::wasm_modules;

const fs::path kPrlimit = "/usr/bin/prlimit";
// Room for the program and a module's 512 MiB of memory, far less than what the attacks took.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 30;
constexpr std::string_view kVrlPath = "/api/v1/catalog/vector/0.40.0/wasm/vrl";

std::string wat_module(const std::string& name, const std::string& text) {
    const auto b = cv::testing::wat(name, text);
    return {b.begin(), b.end()};
}

class PluginBoundsTest : public ServerCliTest {
  protected:
    void SetUp() override {
        if (!fs::exists(kPrlimit)) GTEST_SKIP() << "needs prlimit";
        home.write_file("events.json", "[{\"a\":1}]");
        home.write_file("prog.vrl", ".");
    }

    // `vector-vrl` with the catalog serving `module`, under the address-space limit.
    CliResult run_module(std::string module) {
        Reply reply = Reply::text(200, std::move(module));
        reply.content_type = "application/wasm";
        server.route("GET", std::string(kVrlPath), reply);
        auto o = cv::testing::server_cli_options(
            home, server.base_url(),
            {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"}, "crv_test");
        o.args.insert(o.args.begin(), {fmt::format("--as={}", kAddressSpace), "--", CORVALCTL_BIN});
        return cv::testing::run_cli(kPrlimit, std::move(o));
    }

    struct Case {
        std::string name;
        std::string module;
        std::string error;  // the whole standard error, or its start when `prefix`
        bool prefix = false;
    };
    void expect_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({} bytes)", c.name, c.module.size()));
            const CliResult r = run_module(c.module);
            EXPECT_EQ(r.status, 1);
            if (c.prefix)
                EXPECT_TRUE(r.err.starts_with(c.error) && r.err.ends_with("\n") &&
                            r.err.find('\n') == r.err.size() - 1)
                    << r.err;
            else
                EXPECT_EQ(r.err, c.error);
            EXPECT_EQ(r.out, "");
        }
    }
};

const std::string kOverBudget =
    "error: compiling the module: the compiled module needs more than 536870912 bytes of memory\n";

TEST_F(PluginBoundsTest, TablesStayInsideTheMemoryLimit) {
    expect_cases({
        // Four tables grown by 100 million elements each: every growth fails (-1), as memory's does.
        {"4 tables grown by 100M", mods::tables_grown(4, 100'000'000),
         "error: the module exited with code 14: \n"},
        // Past the bound of 10 million elements; then within it, but past the memory limit beside
        // 212 MiB of memory.
        {"4 tables of 100M declared", mods::tables_declared({100'000'000, 1, 1, 100'000'000}),
         "error: compiling the module: table size must be at most 10000000 elements\n"},
        {"4 tables of 10M and 200 MiB of memory",
         mods::tables_declared({10'000'000, 10'000'000, 10'000'000, 10'000'000}, 3400), kOverBudget},
        // Growth within the limit still works: 3 x 4M elements (96 MB), no failure. (Kept well
        // short of the bound: filling larger tables can pass the run's 5 s on a loaded machine.)
        {"3 tables grown by 4M", mods::tables_grown(3, 4'000'000),
         "error: the module exited with code 10: \n"},
    });
}

TEST_F(PluginBoundsTest, LocalsTakeMemoryByTheirDeclarationsNotOneEntryEach) {
    // 20,000 functions of 50,000 i64 locals (a module of about 160 KB) load and run.
    expect_cases({
        {"20,000 x 50,000 locals", mods::many_locals(20'000, 50'000, 7),
         "error: the module exited with code 7: \n"},
        {"50,001 locals", mods::many_locals(1, 50'001, 7), "error: compiling the module: too many locals\n"},
    });
}

TEST_F(PluginBoundsTest, CompilingIsLinearInNestingAndBranchTables) {
    // 99,000 nested blocks around a br_table of 1,000,000 entries that all leave the outermost:
    // every branch is bound once, at the one block end it names, well inside the 5 s that compiling
    // may take (it took a minute when each block end went over every pending branch again).
    expect_cases({{"99,000 blocks and a 1M br_table", mods::nested_br_table(99'000, 1'000'000, 5),
                   "error: the module exited with code 5: \n"}});
}

TEST_F(PluginBoundsTest, EndlessCodeOutOfBoundsAccessAndManyFunctionsHold) {
    const std::string wasi_start =
        R"((import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32))))";
    expect_cases({
        {"endless recursion",
         wat_module("recursion", "(module " + wasi_start + R"((func $r (export "_start") (call $r))))"),
         "error: the module trapped: ", true},
        {"load past memory",
         wat_module("oob_memory",
                    "(module " + wasi_start +
                        R"((memory 1) (func (export "_start") (drop (i32.load (i32.const 65534))))))"),
         "error: the module trapped: ", true},
        {"table access past its end",
         wat_module("oob_table",
                    "(module " + wasi_start +
                        R"((table 1 funcref) (func (export "_start") (drop (table.get 0 (i32.const 1))))))"),
         "error: the module trapped: ", true},
        {"1,000,000 empty functions", mods::empty_functions(999'999, 6),
         "error: the module exited with code 6: \n"},
        {"endless loop",
         wat_module("loop", "(module " + wasi_start + R"((func (export "_start") (loop (br 0)))))"),
         "error: the module ran longer than 5s\n"},
    });
}

}  // namespace
}  // namespace cv::e2e::plugin_bounds_test
