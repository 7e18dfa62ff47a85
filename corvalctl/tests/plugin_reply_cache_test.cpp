// What a hostile plug-in module can make the host spend outside its own sandbox: a reply within the
// output limit that is costly to read, and compiled code far larger than the module. End to end
// through the program against the fake catalog; the reply under an address-space limit, so that a
// reading that holds too much fails for want of memory instead of passing slowly.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-wasm/module_cache.hpp"
#include "cv-wasm/sandbox.hpp"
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

// A VRL reply of one result, and what `vector-vrl` prints for it.
const std::string kReply =
    R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"results":[{"event":{},"output":{"ok":true},"dropped":false}]})";
const std::string kPrinted = "{\"ok\":true}\n# vector 0.40.0 (vrl 0.19.0): 1 event(s), 0 error(s)\n";

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The ".cwasm" files of `dir` and their sizes.
std::map<std::string, std::uint64_t> compiled_files(const fs::path& dir) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".cwasm") out[e.path().filename().string()] = e.file_size();
    return out;
}

// Sets a file's modification time `age` seconds back from now.
void used_ago(const fs::path& p, int age) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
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

    CliResult run_plain(V args) { return run(std::move(args)); }

    // The program under the address-space limit.
    CliResult run_limited(V args) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.args.insert(o.args.begin(), {fmt::format("--as={}", kAddressSpace), "--", CORVALCTL_BIN});
        return cv::testing::run_cli(kPrlimit, std::move(o));
    }
};

TEST_F(PluginReplyCacheTest, RepliesOfTheOutputLimitAreReadWithinBounds) {
    if (!fs::exists(kPrlimit)) GTEST_SKIP() << "needs prlimit";
#ifdef CV_E2E_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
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

TEST_F(PluginReplyCacheTest, ManyLocalsLeaveACompiledFileWithinItsBound) {
    // Twenty functions of 50,000 locals: a few hundred bytes whose compiled form was once a megabyte.
    const auto module = cv::testing::module_with_locals(kReply, 20, 50'000);
    serve(text_of(module));
    for (int run = 0; run < 2; ++run) {
        const CliResult r = run_plain(vrl_args());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kPrinted);
        const auto files = compiled_files(compiled);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_LE(files.begin()->second, wasm::largest_compiled_size(module.size()));
    }
}

TEST_F(PluginReplyCacheTest, TheCompiledCacheStaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
    // 256 MiB less 100 bytes of compiled modules (sparse files), used three, two and one hour ago.
    fs::create_directories(compiled);
    fs::permissions(compiled, fs::perms::owner_all);
    const std::string old1 = std::string(64, '1') + "-0000000000000000.cwasm";
    const std::string old2 = std::string(64, '2') + "-0000000000000000.cwasm";
    const std::string recent = std::string(64, '3') + "-0000000000000000.cwasm";
    const std::uint64_t mib = 1 << 20;
    for (const auto& [name, size, age] : {std::tuple{old1, 100 * mib, 3 * 3600},
                                          {old2, 100 * mib, 2 * 3600},
                                          {recent, 56 * mib - 100, 3600}}) {
        std::ofstream(compiled / name).put('x');
        fs::resize_file(compiled / name, size);
        used_ago(compiled / name, age);
    }

    // A new compiled module passes the bound: the least recently used file makes room for it.
    const auto module = cv::testing::module_with_locals(kReply, 1, 10);
    serve(text_of(module));
    CliResult r = run_plain(vrl_args());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kPrinted);
    auto files = compiled_files(compiled);
    const std::string fresh = wasm::module_id_of(module).hex();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_FALSE(files.contains(old1));
    EXPECT_TRUE(files.contains(old2) && files.contains(recent));
    std::uint64_t total = 0;
    for (const auto& [name, size] : files) total += size;
    EXPECT_LE(total, wasm::compiled_cache_bound);
    const auto it =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first.starts_with(fresh); });
    ASSERT_NE(it, files.end());
    const std::string written_name = it->first;
    const fs::path written = compiled / written_name;

    // Run from the cache, the file counts as used now: the next to go is the one used two hours ago.
    used_ago(written, 4 * 3600);
    r = run_plain(vrl_args());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::last_write_time(written), fs::last_write_time(compiled / recent));
    EXPECT_TRUE(wasm::make_room_for_compiled(compiled, 100 * mib, wasm::compiled_cache_bound));
    files = compiled_files(compiled);
    EXPECT_FALSE(files.contains(old2));
    EXPECT_TRUE(files.contains(recent) && files.contains(written_name));
}

}  // namespace
}  // namespace cv::e2e::plugin_reply_cache_test
