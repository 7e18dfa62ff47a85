// The sandbox: runtime and errors, the compiled-module cache with real files, sandboxed runs of a
// C plug-in module that speaks the JSON protocol, and the two plug-ins' requests and replies.
#include "cv-wasm/sandbox.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/plugins.hpp"
#include "cv-wasm/run.hpp"
#include "testing/wasm_build.hpp"
#include "testing/wasm_modules.hpp"

namespace fs = std::filesystem;

namespace cv::wasm {
namespace {

// The request text steers this module: words such as mode-exit3, mode-trap or mode-loop pick how a
// run ends, and a request without one, such as {}, still gets a protocol reply. Tests that need a
// particular ending change the request and not the module.
const std::vector<uint8_t>& plugin() {
    return cv::testing::protocol_plugin();
}

// A valid module that exports main but no _start. It compiles and loads, so its error shows up
// when it is run. The static keeps the bytes built on the first call.
const std::vector<uint8_t>& no_start() {
    static const auto bytes =
        testing::wat("nostart", R"((module (memory (export "memory") 1) (func (export "main"))))");
    return bytes;
}

// Options a test does not name keep their SandboxOptions defaults. Each call makes a separate
// runtime, so modules loaded into one are not in the table of the next.
std::unique_ptr<WasmRuntime> runtime(SandboxOptions o = {}) {
    return WasmRuntime::create(std::move(o));
}

// The span borrows the string's storage. Passing a temporary works because it lives until the end
// of the full expression that holds the call; a span kept beyond that would dangle.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The WasmError a call throws.
template <class F>
WasmError error_of(F f) {
    try {
        f();
    } catch (const WasmError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. The out-of-fuel error only fills the return type; the test has failed already,
    // even where a caller expects that kind.
    ADD_FAILURE() << "no WasmError";
    return WasmError::out_of_fuel();
}

// A scratch directory for one test, removed with its contents when the object goes out of scope.
// The member initializer of path runs before the constructor body, so the name is fixed by the
// time the directory is created.
struct TempDir {
    fs::path path = testing::scratch_dir() / ("cache-" + std::to_string(counter++));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing, which would
        // end the program from a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Looks at the directory's own entries and does not descend into subdirectories.
    size_t count(const std::string& ext) const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(path))
            if (e.path().extension() == ext) ++n;
        return n;
    }
    // Gives each TempDir in the process its own number, so two alive at once do not share a
    // directory.
    static inline int counter = 0;
};

// The first number is whole seconds, the second nanoseconds. The unit is the largest that leaves a
// value of at least one, and trailing zeros of the fraction are dropped: 2,500,000 ns prints as
// 2.5ms, while 2 s and 1 ns needs all nine decimals.
TEST(Sandbox, CompactDurations) {
    const std::pair<Duration, const char*> cases[] = {
        {{5, 0}, "5s"},
        {{1, 500'000'000}, "1.5s"},
        {{0, 250'000'000}, "250ms"},
        {{0, 2'500'000}, "2.5ms"},
        {{0, 10'000}, "10\u00b5s"},
        {{0, 7}, "7ns"},
        {{2, 1}, "2.000000001s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(compact_duration(d), text);
}

TEST(Sandbox, ErrorDisplays) {
    ModuleId id{};
    // The other 31 bytes stay zero, so the id prints as ab followed by 62 zeros. A leading byte
    // that is not zero also fixes the order in which bytes are printed.
    id.bytes[0] = 0xab;
    const std::pair<WasmError, std::string> cases[] = {
        {WasmError::compile("bad"), "compiling the module: bad"},
        {WasmError::not_loaded(id), "module ab" + std::string(62, '0') + " is not loaded"},
        {WasmError::instantiate("x"), "instantiating the module: x"},
        {WasmError::timeout({5, 0}), "the module ran longer than 5s"},
        {WasmError::out_of_fuel(), "the module ran out of fuel"},
        {WasmError::exit(3, "oops"), "the module exited with code 3: oops"},
        {WasmError::trap("t", ""), "the module trapped: t; stderr: "},
        {WasmError::invalid_request("r"), "invalid request: r"},
        {WasmError::rejected("as is"), "as is"},
        {WasmError::response("m"), "invalid module response: m"},
        {WasmError::cache("/c", ENOENT), "module cache /c: " + cv::errno_text(ENOENT)},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.full_text(), text);
    // The cause holds the bare system error text, without the path that full_text puts before it.
    EXPECT_EQ(WasmError::cache("/c", ENOENT).cause()->message(), cv::errno_text(ENOENT));
    EXPECT_EQ(WasmError::exit(3, "oops").debug(), "Exit { code: 3, stderr: \"oops\" }");
}

TEST(Sandbox, RuntimeCreatesItsCacheDirectoryOrFailsWithCache) {
    TempDir dir;
    auto rt = runtime({.cache_dir = dir.path / "a" / "b"});
    EXPECT_TRUE(fs::is_directory(dir.path / "a" / "b"));
    // Waits until the engine's epoch moves, which shows that something advances it while no module
    // runs. The loop has no time limit of its own, so an epoch that stands still hangs the test.
    const uint64_t start = rt->engine()->epoch();
    while (rt->engine()->epoch() == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rt.reset();

    // A regular file where a parent directory is needed makes creation fail with ENOTDIR. Unlike a
    // permission error, this also happens to root.
    std::ofstream(dir.path / "file") << "x";
    const WasmError e = error_of([&] { runtime({.cache_dir = dir.path / "file" / "sub"}); });
    EXPECT_EQ(e.kind, WasmError::Kind::Cache);
    EXPECT_EQ(e.full_text(),
              "module cache " + (dir.path / "file" / "sub").string() + ": " + cv::errno_text(ENOTDIR));
}

// Fuel metering is part of the engine's configuration, not just a number given to a run. That is
// why a runtime with fuel gets a cache file of its own in FilesAreWrittenReusedAndReplaced.
TEST(Sandbox, FuelOnlyWhenAsked) {
    EXPECT_FALSE(runtime()->engine()->config().fuel);
    EXPECT_TRUE(runtime({.fuel = 10})->engine()->config().fuel);
}

// A tick is 10 ms and fractions are cut off, with a minimum of one tick: 25 ms is 2.5 ticks and
// gives 2, 5 s gives 500, and both 5 ms and 0 would come to no tick and give 1.
TEST(Sandbox, DeadlineTicks) {
    EXPECT_EQ(deadline_ticks({0, 5'000'000}), 1u);
    EXPECT_EQ(deadline_ticks({0, 25'000'000}), 2u);
    EXPECT_EQ(deadline_ticks({5, 0}), 500u);
    EXPECT_EQ(deadline_ticks({0, 0}), 1u);
}

TEST(Sandbox, TimeFunctions) {
    // The offset is subtracted to reach UTC: midnight at +02:00 is 22:00 on the day before, as the
    // next line prints it.
    EXPECT_EQ(parse_default_time("2024-01-01T00:00:00+02:00"), (Instant{1704060000, 0}));
    EXPECT_EQ(format_rfc3339(1704060000, 0), "2023-12-31T22:00:00Z");
    EXPECT_EQ(parse_default_time("1970-01-01T00:00:00.5Z"), (Instant{0, 500'000'000}));
    // Before 1970 the seconds are cut toward zero and the nanoseconds carry the sign. Half a
    // second before the epoch is {0, -500000000}, and 1.75 seconds before it is {-1, -750000000}.
    // Formatting must undo the same split.
    EXPECT_EQ(parse_default_time("1969-12-31T23:59:59.5Z"), (Instant{0, -500'000'000}));
    EXPECT_EQ(parse_default_time("1969-12-31T23:59:58.25z"), (Instant{-1, -750'000'000}));
    EXPECT_EQ(format_rfc3339(0, 500'000'000), "1970-01-01T00:00:00.5Z");
    EXPECT_EQ(format_rfc3339(0, 0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(-1, -750'000'000), "1969-12-31T23:59:58.25Z");
    // The year 2000 is divisible by 400 and so has a 29 February. The fraction keeps its leading
    // zeros, since 123 ns is .000000123.
    EXPECT_EQ(format_rfc3339(951782400, 123), "2000-02-29T00:00:00.000000123Z");
    // The result is an unsigned nanosecond count, so times before the epoch become 0 instead of
    // wrapping round. Nanoseconds beyond one second carry over: 1 s plus 1,500,000,000 ns is
    // 2,500,000,000.
    EXPECT_EQ(timestamp_from_parts(-1, 0), 0u);
    EXPECT_EQ(timestamp_from_parts(0, -5), 0u);
    EXPECT_EQ(timestamp_from_parts(1, 1'500'000'000), 2'500'000'000u);
    // In turn: a day the month lacks, a space for the T, no offset, a plain word, hour 24, text
    // after the zone, and a decimal point without digits.
    for (const char* bad :
         {"2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "yesterday",
          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00Zx", "2024-01-01T00:00:00.Z"}) {
        const WasmError e = error_of([&] { parse_default_time(bad); });
        EXPECT_EQ(e.kind, WasmError::Kind::InvalidRequest) << bad;
        // The message repeats the rejected input before the reason, so the check pins the prefix
        // and leaves the wording of the reason open.
        EXPECT_TRUE(e.text.starts_with(std::string("default_time ") + bad + ": ")) << e.text;
    }
}

TEST(SandboxCache, TableIsFirstInFirstOut) {
    // The three modules differ by unused empty functions, which is enough to give them different
    // bytes and so different ids.
    const auto a = testing::wat("ma", "(module (func (export \"_start\")))");
    const auto b = testing::wat("mb", "(module (func (export \"_start\")) (func))");
    const auto c = testing::wat("mc", "(module (func (export \"_start\")) (func) (func))");
    auto rt = runtime({.max_modules = 2});
    const ModuleId ia = rt->load_wasm_module(a), ib = rt->load_wasm_module(b);
    // Loading a again returns the same id but does not renew its place. Under least-recently-used
    // eviction b would be the one to leave when c arrives; here a still goes first.
    EXPECT_EQ(rt->load_wasm_module(a), ia);
    const ModuleId ic = rt->load_wasm_module(c);
    // The oldest module made room for the newest.
    EXPECT_FALSE(rt->is_module_loaded(ia));
    EXPECT_TRUE(rt->is_module_loaded(ib));
    EXPECT_TRUE(rt->is_module_loaded(ic));
    // An id alone brings no bytes to compile, so an evicted module cannot be restored this way and
    // the lookup has to fail.
    const WasmError e = error_of([&] { rt->resolve_wasm_module(ModuleSource::of_id(ia)); });
    EXPECT_EQ(e.full_text(), "module " + ia.hex() + " is not loaded");

    // A limit of 0 still leaves room for one module, the latest. Otherwise a module would be gone
    // as soon as it was loaded.
    auto one = runtime({.max_modules = 0});
    one->load_wasm_module(a);
    one->load_wasm_module(b);
    EXPECT_FALSE(one->is_module_loaded(ia));
    EXPECT_TRUE(one->is_module_loaded(ib));
    EXPECT_EQ(ia, module_id_of(a));
    EXPECT_EQ(ia.hex().size(), 64u);

    // Bytes the caller has hashed already are loaded under that id, and found by it afterwards.
    auto hashed = runtime({.max_modules = 2});
    EXPECT_TRUE(hashed->resolve_wasm_module(ModuleSource::of_hashed_bytes(b, ib)));
    EXPECT_TRUE(hashed->is_module_loaded(ib));
    EXPECT_TRUE(hashed->resolve_wasm_module(ModuleSource::of_id(ib)));
}

TEST(SandboxCache, FilesAreWrittenReusedAndReplaced) {
    TempDir dir;
    const auto& bytes = plugin();
    const ModuleId id = module_id_of(bytes);
    fs::path file;
    {
        // The inner scope destroys this runtime and its table of loaded modules. Each later
        // runtime starts empty and must deal with what it finds on disk.
        auto rt = runtime({.cache_dir = dir.path});
        rt->load_wasm_module(bytes);
        file = rt->compiled_path(id);
        EXPECT_EQ(file.filename().string().size(), 87u);
        EXPECT_TRUE(fs::is_regular_file(file));
    }
    // Kept as the reference for the loop below, which compares whole files. That works because
    // compiling the same bytes under the same configuration yields an identical file.
    const auto good = testing::read_file(file);
    // A good file is used as it is; damaged or foreign ones are replaced silently.
    const std::vector<std::vector<uint8_t>> damaged = {
        {good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2)},
        {'n', 'o', 'p', 'e'},
        serialize_module(Engine(EngineConfig{true, true}), *compile_module(bytes), id.bytes),
    };
    // The three contents are a file cut in half, four bytes of unrelated text, and a well-formed
    // file for this very module from an engine with another configuration. The last shows that a
    // matching module id is not enough for reuse.
    for (const auto& content : damaged) {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        // A fresh runtime per content, because one that had the module in its table could run it
        // without reading the file.
        auto rt = runtime({.cache_dir = dir.path});
        const std::string out = run_wasm_module(*rt, ModuleSource::of_bytes(bytes), as_bytes("{}"), 0, 0);
        EXPECT_NE(out.find("\"compiled\":true"), std::string::npos);
        // The run succeeds and the file equals the first one again, so the bad content was
        // replaced and not merely ignored.
        EXPECT_EQ(testing::read_file(file), good);
    }
    // Another engine configuration writes a second file beside the first.
    auto fuel = runtime({.fuel = 1u << 30, .cache_dir = dir.path});
    fuel->load_wasm_module(bytes);
    EXPECT_EQ(dir.count(".cwasm"), 2u);
}

TEST(SandboxCache, UnwritableTemporaryFileFailsWithCache) {
    TempDir dir;
    // Directories in the way of the next temporary names make the write fail, also for root.
    for (int i = 0; i < 1000; ++i)
        fs::create_directories(dir.path / ("tmp" + std::to_string(::getpid()) + "-" + std::to_string(i)));
    auto rt = runtime({.cache_dir = dir.path});
    // A directory cannot be opened for writing as a file. The load then fails as a whole: the
    // error names the temporary path, and the module compiled in memory is not entered in the
    // table either.
    const WasmError e = error_of([&] { rt->load_wasm_module(plugin()); });
    EXPECT_EQ(e.kind, WasmError::Kind::Cache);
    EXPECT_TRUE(e.path.filename().string().starts_with("tmp" + std::to_string(::getpid()) + "-")) << e.path;
    EXPECT_FALSE(rt->is_module_loaded(module_id_of(plugin())));
}

TEST(SandboxCache, ThePrivateFolderGetsNoWriteThroughAPlantedLink) {
    TempDir dir;
    const fs::path cache = dir.path / "compiled";
    fs::create_directories(cache);
    // Opens the existing folder to everyone first, so that the check after the runtime is created
    // proves the permissions were narrowed to the owner.
    fs::permissions(cache, fs::perms::all);
    std::ofstream(dir.path / "victim") << "mine";
    // Links at the next temporary names: each is passed over, none is written through.
    for (int i = 0; i < 5; ++i) {
        fs::create_symlink(dir.path / "victim",
                           cache / ("tmp" + std::to_string(::getpid()) + "-" + std::to_string(i)));
    }
    auto rt = runtime({.cache_dir = cache});
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    rt->load_wasm_module(plugin());
    // Had a write followed one of the links, the compiled code would have replaced these four
    // bytes.
    EXPECT_EQ(testing::read_file(dir.path / "victim"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_TRUE(fs::is_regular_file(rt->compiled_path(module_id_of(plugin()))));
    EXPECT_EQ(fs::status(rt->compiled_path(module_id_of(plugin()))).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A new folder is private from the start.
    runtime({.cache_dir = dir.path / "fresh"});
    EXPECT_EQ(fs::status(dir.path / "fresh").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SandboxCache, ImportsOutsideWasiFailToInstantiate) {
    TempDir dir;
    const auto m = testing::wat("env", R"((module (import "env" "f" (func)) (func (export "_start"))))");
    auto rt = runtime({.cache_dir = dir.path});
    // The module is valid, so compiling it succeeds; the failure comes when its import is looked
    // up.
    const WasmError e = error_of([&] { rt->load_wasm_module(m); });
    EXPECT_EQ(e.full_text(), "instantiating the module: unknown import: `env::f` has not been defined");
    EXPECT_FALSE(rt->is_module_loaded(module_id_of(m)));
    // The compiled file is written before the imports are checked, so it stays on disk although
    // the module is not loaded.
    EXPECT_EQ(dir.count(".cwasm"), 1u);
    // A WebAssembly binary starts with a zero byte and the letters asm. The fourth byte is wrong
    // here, so this fails in compiling, before imports matter.
    const WasmError c = error_of([&] { rt->load_wasm_module(std::vector<uint8_t>{0, 'a', 's', 'x'}); });
    EXPECT_EQ(c.full_text(), "compiling the module: magic header not detected");
}

TEST(SandboxRun, OutcomesAreClassified) {
    auto rt = runtime();
    auto run = [&](const std::string& request) {
        return run_wasm_module(*rt, ModuleSource::of_bytes(plugin()), as_bytes(request), 0, 0);
    };
    // Exit code 0 counts as a normal end: the module's output is returned and nothing is thrown.
    EXPECT_NE(run("mode-exit0").find("\"compiled\":true"), std::string::npos);
    EXPECT_EQ(error_of([&] { run("mode-exit3"); }).full_text(), "the module exited with code 3: oops");
    // 200 is not accepted as an exit status, so the call that tries to exit traps and the error
    // has kind Trap, not Exit with code 200.
    const WasmError e200 = error_of([&] { run("mode-exit200"); });
    EXPECT_EQ(e200.kind, WasmError::Kind::Trap);
    EXPECT_NE(e200.text.find("exit with invalid exit status"), std::string::npos) << e200.text;
    const WasmError trap = error_of([&] { run("mode-trap"); });
    EXPECT_EQ(trap.kind, WasmError::Kind::Trap);
    EXPECT_TRUE(trap.full_text().starts_with("the module trapped: error while executing at wasm function "));
    EXPECT_TRUE(trap.full_text().ends_with("wasm trap: wasm `unreachable` instruction executed; stderr: "));
    // The short timeout has a runtime of its own, so the other modes here keep the default and
    // cannot fail on a slow machine for lack of 50 ms.
    auto short_rt = runtime({.timeout = {0, 50'000'000}});
    EXPECT_EQ(error_of([&] {
                  run_wasm_module(*short_rt, ModuleSource::of_bytes(plugin()), as_bytes("mode-loop"), 0, 0);
              }).full_text(),
              "the module ran longer than 50ms");
    const WasmError err = error_of([&] { run("mode-stderr"); });
    EXPECT_EQ(err.kind, WasmError::Kind::Exit);
    // U+FFFD takes three bytes in UTF-8, so the expected text is 65538 bytes long although it has
    // 65536 characters.
    EXPECT_EQ(err.stderr_text, "\uFFFD" + std::string(65535, 'e'));
    // Loading does not ask for _start. Its absence is found when the run looks for the entry
    // point, and is reported as a trap with empty stderr.
    const WasmError ns =
        error_of([&] { run_wasm_module(*rt, ModuleSource::of_bytes(no_start()), {}, 0, 0); });
    EXPECT_EQ(ns.full_text(), "the module trapped: failed to find function export `_start`; stderr: ");

    // The same endless loop as above, now ended by fuel: 100,000 units are used up before the
    // default timeout is reached.
    auto fuel = runtime({.fuel = 100'000});
    EXPECT_EQ(error_of([&] {
                  run_wasm_module(*fuel, ModuleSource::of_bytes(plugin()), as_bytes("mode-loop"), 0, 0);
              }).kind,
              WasmError::Kind::OutOfFuel);
}

// Compiling a module runs under the run's limits: the deadline (a compile that has not finished
// by the timeout ends with Timeout) and the memory limit (Compile).
TEST(SandboxRun, CompilingRunsUnderTheTimeoutAndTheMemoryLimit) {
    // A module that takes well over a millisecond to compile. The last argument, 5, is the exit
    // code expected from the run that is allowed to finish.
    const std::string text = testing::wasm_modules::nested_br_table(99'000, 1'000'000, 5);
    const std::vector<uint8_t> slow(text.begin(), text.end());
    auto short_rt = runtime({.timeout = {0, 1'000'000}});
    const WasmError late =
        error_of([&] { run_wasm_module(*short_rt, ModuleSource::of_bytes(slow), {}, 0, 0); });
    EXPECT_EQ(late.full_text(), "the module ran longer than 1ms");
    EXPECT_FALSE(short_rt->is_module_loaded(module_id_of(slow)));
    // The same bytes compile and run under the default limits. This shows that the timeout above
    // came from the short limit and not from a broken module.
    auto rt = runtime();
    EXPECT_EQ(error_of([&] { run_wasm_module(*rt, ModuleSource::of_bytes(slow), {}, 0, 0); }).full_text(),
              "the module exited with code 5: ");

    // 1 << 20 is the 1048576 bytes named in the message. The limit stops the compile itself, so
    // the empty request never reaches the module.
    auto small = runtime({.memory_limit = 1 << 20});
    EXPECT_EQ(
        error_of([&] { run_wasm_module(*small, ModuleSource::of_bytes(plugin()), {}, 0, 0); }).full_text(),
        "compiling the module: the compiled module needs more than 1048576 bytes of memory");
}

// The module is three bytes that cannot compile, so the error tells which check came first. Eleven
// bytes of request exceed the limit of 10 and are refused before the module is looked at; exactly
// ten pass, and then compiling fails.
TEST(SandboxRun, RequestLimitIsCheckedBeforeLoading) {
    auto rt = runtime({.request_limit = 10});
    const std::vector<uint8_t> garbage{1, 2, 3};
    EXPECT_EQ(error_of([&] {
                  run_wasm_module(*rt, ModuleSource::of_bytes(garbage), as_bytes("12345678901"), 0, 0);
              }).full_text(),
              "invalid request: request larger than 10 bytes");
    EXPECT_EQ(error_of([&] {
                  run_wasm_module(*rt, ModuleSource::of_bytes(garbage), as_bytes("1234567890"), 0, 0);
              }).kind,
              WasmError::Kind::Compile);
}

TEST(SandboxVrl, RunSeesTheFrozenClockSeedAndMemoryLimit) {
    auto rt = runtime();
    VrlRequest q;
    q.program = ".x = 1";
    // The keys are given as b, a and sent as a, b, because nlohmann::json keeps object keys
    // sorted. The text also covers escaping: the newline is escaped, the slash and the accented
    // letter are not.
    q.events = {nlohmann::json{{"b", 1}, {"a", "\u00e9/\n"}}};
    q.default_time = "2024-01-01T00:00:00.25+02:00";
    const VrlResponse r = run_vrl_plugin(*rt, plugin(), q);
    // The plug-in returns the request it received in diagnostics_text, so this compares the exact
    // bytes sent.
    EXPECT_EQ(r.diagnostics_text,
              "{\"abi\":1,\"program\":\".x = 1\",\"events\":[{\"a\":\"\u00e9/\\n\",\"b\":1}],"
              "\"default_time\":\"2024-01-01T00:00:00.25+02:00\"}");
    ASSERT_EQ(r.results.size(), 1u);
    const nlohmann::json& ev = r.results[0].event;
    // 22:00 UTC on 31 December 2023 is 1704060000 seconds; the quarter second adds 250,000,000 ns.
    EXPECT_EQ(ev["clock"].get<uint64_t>(), 1704060000'250'000'000ull);
    EXPECT_EQ(ev["grown"].get<int64_t>(), -1);  // past 512 MiB
    // The random bytes come from a fixed sequence: r2 starts at 16, right after the 15 that ends
    // r1. Each run therefore sees the same values.
    EXPECT_EQ(ev["r1"], nlohmann::json({0, 15}));
    EXPECT_EQ(ev["r2"], nlohmann::json({16, 31}));

    // Before 1970 the clock stands at the epoch; without a time the current time is sent.
    q.default_time = "1960-01-01T00:00:00Z";
    EXPECT_EQ(run_vrl_plugin(*rt, plugin(), q).results[0].event["clock"].get<uint64_t>(), 0u);
    q.default_time.reset();
    q.timezone = "Europe/Paris";
    q.enrichment_tables["t"] = {nlohmann::json{{"k", "v"}}};
    const VrlResponse now = run_vrl_plugin(*rt, plugin(), q);
    const auto pos = now.diagnostics_text.find("\"default_time\":\"");
    ASSERT_NE(pos, std::string::npos);
    // 16 is the length of the searched key with its quotes, the colon and the opening quote, so
    // the text runs from there to the closing quote.
    const std::string sent =
        now.diagnostics_text.substr(pos + 16, now.diagnostics_text.find('"', pos + 16) - pos - 16);
    const Instant t = parse_default_time(sent);
    // The current time is not known in advance, so the test compares the module's clock with the
    // time that was sent. Both must come from the same instant, down to the nanosecond.
    EXPECT_EQ(now.results[0].event["clock"].get<uint64_t>(), timestamp_from_parts(t.secs, t.nanos));
    EXPECT_TRUE(now.diagnostics_text.ends_with(
        ",\"timezone\":\"Europe/Paris\",\"enrichment_tables\":{\"t\":[{\"k\":\"v\"}]}}"));
    EXPECT_FALSE(q.default_time.has_value());  // the caller's request is not changed
}

// The module is one junk byte and the time is not a time, so either could fail the call as well.
// Getting the abi message shows that the version is checked before both.
TEST(SandboxVrl, AbiIsCheckedFirst) {
    auto rt = runtime();
    VrlRequest q;
    q.abi = 2;
    q.default_time = "not a time";
    EXPECT_EQ(error_of([&] { run_vrl_plugin(*rt, std::vector<uint8_t>{1}, q); }).full_text(),
              "invalid request: abi 2 is not supported, this host speaks 1");
    // Optional fields that are not set are left out of the request, not sent as null.
    EXPECT_EQ(serialize_vrl_request(VrlRequest{}), "{\"abi\":1,\"program\":\"\",\"events\":[]}");
}

TEST(SandboxVrl, RepliesAreReadStrictly) {
    // The abi of 7 is deliberate in effect: a VRL reply's number is read but not compared with the
    // host's version, as the accepted replies below show. The Telegraf reader does compare it.
    const std::string ok = R"("abi":7,"vector_version":"v","vrl_version":"r","compiled":false)";
    struct Case {
        std::string reply;
        WasmError::Kind kind;
        std::string text;  // start of the carried text
    };
    // An error field wins over an otherwise complete reply, and even an empty error string counts
    // as a rejection. Structs may also come as arrays, with their fields by position: a single
    // element is read as the error, and other lengths are refused.
    const Case cases[] = {
        {"{\"error\":\"\"}", WasmError::Kind::Rejected, ""},
        {"{\"error\":\"no\"," + ok + "}", WasmError::Kind::Rejected, "no"},
        {"[\"bare\"]", WasmError::Kind::Rejected, "bare"},
        {"[1,2]", WasmError::Kind::Response, "invalid length 2, expected struct Raw with 1 elements"},
        {"[]", WasmError::Kind::Response, "invalid length 0, expected struct VrlResponse with 7 elements"},
        {"", WasmError::Kind::Response, "EOF while parsing a value at line 1 column 0"},
        {"{" + ok + "} {}", WasmError::Kind::Response, "trailing characters"},
        {"{" + ok + "}x", WasmError::Kind::Response, "trailing characters"},
        {R"({"abi":1,"vector_version":"v","vrl_version":"r"})", WasmError::Kind::Response,
         "missing field `compiled`"},
        {"{" + ok + ",\"compiled\":true}", WasmError::Kind::Response, "duplicate field `compiled`"},
        {"{" + ok + ",\"diagnostics_text\":null}", WasmError::Kind::Response, "invalid type: null"},
        {R"({"abi":1.0,"vector_version":"v","vrl_version":"r","compiled":true})", WasmError::Kind::Response,
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"abi":-1,"vector_version":"v","vrl_version":"r","compiled":true})", WasmError::Kind::Response,
         "invalid value: integer `-1`, expected u32"},
        {R"({"abi":4294967296,"vector_version":"v","vrl_version":"r","compiled":true})",
         WasmError::Kind::Response, "invalid value: integer `4294967296`, expected u32"},
        {"{" + ok + ",\"results\":[[1,null,false]]}", WasmError::Kind::Response,
         "invalid length 3, expected struct VrlResult with 4 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const WasmError e = error_of([&] { read_vrl_reply(c.reply); });
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_TRUE(e.text.starts_with(c.text)) << e.text;
    }
    // Depth: the reply object is level 1; an event may reach level 127 and no further.
    auto nested = [&](int levels) {
        return "{" + ok + ",\"results\":[{\"event\":" + std::string(levels, '[') + std::string(levels, ']') +
               ",\"dropped\":false}]}";
    };
    // The reply object, the results array and the result object take levels 1 to 3, so 124 arrays
    // end at level 127. One more reaches 128 and is refused.
    EXPECT_NO_THROW(read_vrl_reply(nested(124)));
    EXPECT_TRUE(error_of([&] { read_vrl_reply(nested(125)); }).text.starts_with("recursion limit exceeded"));
    // Unknown keys at any depth are skipped.
    EXPECT_NO_THROW(
        read_vrl_reply("{" + ok + ",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}"));
}

// Runs `f` on a thread whose stack is 256 KiB, a quarter of the smallest stack a reader runs on.
void on_small_stack(const std::function<void()>& f) {
    // pthreads are used directly because std::thread offers no way to set the stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto* task = new std::function<void()>(f);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      // The thread takes ownership of the heap copy and frees it when the task
                      // returns. Nothing here catches exceptions, so the task must handle those it
                      // expects, as error_of does.
                      std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
                      (*own)();
                      return nullptr;
                  },
                  task),
              0);
    // Waiting here keeps the caller's variables, which the task holds by reference, alive until it
    // is done, and lets the caller read the results afterwards.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Skipped values may nest up to the parser's limit: reading and freeing them takes no stack per
// level. The fuzzer's 3355 open brackets end in the reader's EOF error.
TEST(SandboxVrl, DeepRepliesNeedNoStack) {
    const std::string ok = R"("abi":1,"vector_version":"v","vrl_version":"r","compiled":true)";
    const std::string deep = std::string(4000, '[') + std::string(4000, ']');
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/fuzz/findings/strict_json/deep-array-3355.json");
    const std::string finding{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened reads as an empty string, so this also stops the test when the
    // input is absent.
    ASSERT_EQ(finding, std::string(3355, '['));
    std::string skipped, too_deep, unclosed;
    on_small_stack([&] {
        skipped = read_vrl_reply("{" + ok + ",\"x\":" + deep + "}").vector_version;
        // Parsing stops at the 4096th bracket, before the input runs out. The 3355 brackets below
        // stay under that limit, so there the end of the input is the error instead.
        too_deep = error_of([&] { read_vrl_reply(std::string(5000, '[')); }).text;
        unclosed = error_of([&] { read_vrl_reply(finding); }).text;
    });
    EXPECT_EQ(skipped, "v");
    EXPECT_EQ(too_deep, "recursion limit exceeded at line 1 column 4096");
    EXPECT_EQ(unclosed, "EOF while parsing a value at line 1 column 3355");
}

TEST(SandboxVrl, PrintedFormHasEveryFieldInKeyOrder) {
    // The diagnostic and its label come as arrays, read by position: severity, code, message,
    // labels, and for a label message, primary, start, end. The notes are left out and print as an
    // empty list; the second result's missing output and error print as null.
    const VrlResponse r = read_vrl_reply(
        R"({"abi":1,"vector_version":"v","vrl_version":"r","compiled":true,
            "diagnostics":[["error",100,"m",[["l",true,1,2]]]],
            "results":[{"event":null,"output":null,"dropped":true,"error":null},{"event":{"z":1,"a":2},"dropped":false}]})");
    EXPECT_EQ(
        vrl_response_to_value(r).dump(),
        R"({"abi":1,"compiled":true,"diagnostics":[{"code":100,"labels":[{"end":2,"message":"l","primary":true,"start":1}],"message":"m","notes":[],"severity":"error"}],"diagnostics_text":"","results":[{"dropped":true,"error":null,"event":null,"output":null},{"dropped":false,"error":null,"event":{"a":2,"z":1},"output":null}],"vector_version":"v","vrl_version":"r"})");
}

TEST(SandboxTelegraf, RequestAndRun) {
    TelegrafRequest q;
    // Covers a control character, a quote and a backslash, which must be escaped, and a slash,
    // which is sent as it is.
    q.parser = "json_v2\x01\"\\/";
    q.config_toml = "a = 1\n";
    // A sample is sent under the last part of its path: a trailing slash is ignored, and a path
    // ending in .. has no name and gives an empty string. The data of four, zero and one bytes
    // covers base64 with padding and without any output.
    q.samples = {telegraf_sample("dir/sample.json", as_bytes("hi!?")), telegraf_sample("dir/..", {}),
                 telegraf_sample("dir/x/", as_bytes("a"))};
    q.default_time = "2024-01-01T00:00:00+02:00";
    EXPECT_EQ(
        serialize_telegraf_request(q),
        "{\"abi\":1,\"parser\":\"json_v2\\u0001\\\"\\\\/\",\"config_toml\":\"a = 1\\n\","
        "\"default_time\":\"2024-01-01T00:00:00+02:00\",\"samples\":[{\"name\":\"sample.json\",\"data_b64\":"
        "\"aGkhPw==\"},{\"name\":\"\",\"data_b64\":\"\"},{\"name\":\"x\",\"data_b64\":\"YQ==\"}]}");

    auto rt = runtime();
    q.parser = "mode-telegraf";
    const TelegrafReply r = run_telegraf_plugin(*rt, plugin(), q);
    ASSERT_EQ(r.results.size(), 1u);
    const Metric& m = r.results[0].metrics.at(0);
    EXPECT_EQ(m.time, "1704060000000000000");  // the module's clock reads 2023-12-31T22:00:00Z
    EXPECT_EQ(m.tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
    EXPECT_TRUE(m.fields.at("u").is_number_unsigned());
    // In nlohmann::json is_number_integer is also true for unsigned values, so the signed case has
    // to rule those out explicitly.
    EXPECT_TRUE(m.fields.at("i").is_number_integer() && !m.fields.at("i").is_number_unsigned());
    EXPECT_TRUE(m.fields.at("f").is_number_float());
    EXPECT_EQ(telegraf_reply_to_value(r).dump().substr(0, 30), R"({"abi":1,"results":[{"error":n)");

    TelegrafRequest bad;
    bad.abi = 2;
    EXPECT_EQ(error_of([&] { run_telegraf_plugin(*rt, plugin(), bad); }).text,
              "abi 2 is not supported, this host speaks 1");
}

// The order is error, then abi, then results. A reply with abi 2 and an error gives the error;
// without one it gives the abi message, although its results are missing too.
TEST(SandboxTelegraf, RepliesAreCheckedInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"abi":1})", "invalid module response: no results"},
        {R"({"abi":1,"results":null})", "invalid module response: no results"},
        {R"({"abi":1,"error":"","results":[]})", ""},
        {R"({"abi":2,"error":"stop"})", "stop"},
        {R"({"abi":2})", "invalid module response: module answered with abi 2"},
        {R"({"abi":1,"results":[{"sample":"s","metrics":[{"name":"m","tags":{"t":1},"time":"0"}]}]})",
         "invalid module response: invalid type: integer `1`, expected a string at line 1 column 70"},
        {R"({"abi":1,"results":[{"sample":"s","metrics":[{"name":"m"}]}]})",
         "invalid module response: missing field `time` at line 1 column 57"},
    };
    for (const auto& [reply, text] : cases) {
        SCOPED_TRACE(reply);
        // The init-capture gives the lambda an ordinary reference, since before C++20 a structured
        // binding cannot be captured directly.
        EXPECT_EQ(error_of([&, &reply = reply] { read_telegraf_reply(reply); }).full_text(), text);
    }
    // Whitespace around the reply is accepted, the unknown key is skipped with its nested value,
    // an empty results list is valid unlike a missing one, and an absent version reads as an empty
    // string.
    const TelegrafReply ok = read_telegraf_reply(" {\"abi\":1,\"results\":[],\"other\":{\"x\":[1]}}\r\n\t");
    EXPECT_TRUE(ok.results.empty());
    EXPECT_EQ(ok.telegraf_version, "");
}

}  // namespace
}  // namespace cv::wasm
