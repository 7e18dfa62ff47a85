// What a hostile plug-in module can make the host spend outside its own sandbox: a reply within the
// output limit that is costly to read, and compiled code far larger than the module. End to end
// through the program against the fake catalog; the reply under an address-space limit, so that a
// reading that holds too much fails for want of memory instead of passing slowly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/wasm_build.hpp"

namespace cv::e2e::plugin_reply_cache_test {
namespace {

const fs::path kPrlimit = "/usr/bin/prlimit";
// Room for the program and a reply of the output limit read within its bounds, far less than a
// tree of a node per value.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 30;
constexpr std::uint64_t kOutputLimit = std::uint64_t{32} << 20;

// The text of `s` inside a WAT string.
std::string wat_bytes(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("\\{:02x}", c);
    return out;
}

// A module that writes `prefix`, then "0,0,...,0", then `suffix`: `total` bytes in all (the zeros
// and commas between them an odd count). The zeros are copied in doubling pieces, so the module
// spends almost nothing to write them.
std::string zeros_module(const std::string& name, const std::string& prefix, const std::string& suffix,
                         std::uint64_t total) {
    const std::uint64_t first = prefix.size();
    const std::uint64_t count = total - prefix.size() - suffix.size();  // odd
    const std::uint64_t iov = (total + 15) / 16 * 16;
    const std::uint64_t pages = (iov + 16 + 65535) / 65536;
    const std::string text = fmt::format(
        R"((module
  (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") {pages})
  (data (i32.const 0) "{prefix}")
  (data (i32.const {suffix_at}) "{suffix}")
  (func (export "_start") (local $n i32) (local $k i32)
    (i32.store16 (i32.const {first}) (i32.const 0x2c30))
    (local.set $n (i32.const 2))
    (block $done (loop $more
      (br_if $done (i32.ge_u (local.get $n) (i32.const {count})))
      (local.set $k (select (local.get $n) (i32.sub (i32.const {count}) (local.get $n))
                            (i32.le_u (local.get $n) (i32.sub (i32.const {count}) (local.get $n)))))
      (memory.copy (i32.add (i32.const {first}) (local.get $n)) (i32.const {first}) (local.get $k))
      (local.set $n (i32.add (local.get $n) (local.get $k)))
      (br $more)))
    (i32.store8 (i32.const {last}) (i32.const 0x30))
    (i32.store (i32.const {iov}) (i32.const 0))
    (i32.store (i32.const {iov4}) (i32.const {total}))
    (drop (call $w (i32.const 1) (i32.const {iov}) (i32.const 1) (i32.const {iov8})))))
)",
        fmt::arg("pages", pages), fmt::arg("prefix", wat_bytes(prefix)), fmt::arg("suffix_at", first + count),
        fmt::arg("suffix", wat_bytes(suffix)), fmt::arg("first", first), fmt::arg("count", count),
        fmt::arg("last", first + count - 1), fmt::arg("iov", iov), fmt::arg("iov4", iov + 4),
        fmt::arg("iov8", iov + 8), fmt::arg("total", total));
    const auto bytes = cv::testing::wat(name, text);
    return {bytes.begin(), bytes.end()};
}

class PluginReplyCacheTest : public ServerCliTest {
  protected:
    fs::path compiled = home.path() / ".cache/corvalctl/wasm/compiled";

    void SetUp() override {
        home.write_file("prog.vrl", ".");
        home.write_file("events.json", "[{}]");
        home.write_file("parser.toml", "");
        home.write_file("sample.json", "{}");
    }

    void serve(const std::string& module) {
        Reply reply = Reply::text(200, module);
        reply.content_type = "application/wasm";
        server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", reply);
        server.route("GET", "/api/v1/catalog/telegraf/1.30.0/wasm/parsers", reply);
    }

    static V vrl_args() {
        return {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"};
    }
    static V telegraf_args() {
        return {"telegraf-parse", "--version", "1.30.0",      "--parser",
                "json",           "--config",  "parser.toml", "sample.json"};
    }

    // The program under the address-space limit.
    CliResult run_limited(V args) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.args.insert(o.args.begin(), {fmt::format("--as={}", kAddressSpace), "--", CORVALCTL_BIN});
        return cv::testing::run_cli(kPrlimit, std::move(o));
    }
};

TEST_F(PluginReplyCacheTest, RepliesOfTheOutputLimitAreReadWithinBounds) {
    if (!fs::exists(kPrlimit)) GTEST_SKIP() << "needs prlimit";
    // 16,777,215 zeros: the whole reply an array, which neither plug-in reads as its record.
    serve(zeros_module("zeros", "[", "]", kOutputLimit - 1));
    const std::string at = " at line 1 column 33554431\n";
    const std::string vrl_error =
        "error: invalid module response: invalid length 16777215, expected struct Raw with 1 elements" + at;
    const std::string telegraf_error =
        "error: invalid module response: invalid length 16777215, expected struct RawResponse with 5 "
        "elements" +
        at;
    for (const auto& [args, err] : {std::pair{vrl_args(), vrl_error}, {telegraf_args(), telegraf_error}}) {
        SCOPED_TRACE(args[0]);
        const CliResult r = run_limited(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }

    // The same zeros as a value the plug-in's record holds: more than the reading may take.
    const std::string vrl_prefix =
        R"({"abi":1,"vector_version":"v","vrl_version":"v","compiled":true,"results":[{"dropped":false,"event":[)";
    const std::string telegraf_prefix =
        R"({"abi":1,"results":[{"sample":"s","metrics":[{"name":"m","time":"t","fields":{"f":[)";
    const struct {
        V args;
        std::string prefix, suffix;
    } values[] = {{vrl_args(), vrl_prefix, "]}]}"}, {telegraf_args(), telegraf_prefix, "]}}]}]}"}};
    for (const auto& c : values) {
        SCOPED_TRACE(c.args[0] + " value");
        const std::uint64_t total = kOutputLimit - (c.prefix.size() + c.suffix.size() + 1) % 2;
        serve(zeros_module("zeros-" + c.args[0], c.prefix, c.suffix, total));
        const CliResult r = run_limited(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("error: invalid module response: reply too large to read: more than "
                                     "268435456 bytes at line 1 column {}\n",
                                     c.prefix.size()));
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace cv::e2e::plugin_reply_cache_test
