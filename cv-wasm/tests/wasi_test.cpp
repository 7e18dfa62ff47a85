// WASI preview 1 with real wasm32-wasi modules built from C at test time.
#include "cv-wasm/engine/wasi.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cv-wasm/tests/compile_checked.hpp"
#include "testing/wasm_build.hpp"

namespace cv::wasm {
namespace {

// Small programs are built from C or WAT at test time, run against the WASI layer, and judged by
// what they wrote and how they ended. Most tests go through run, which gives each program a new
// engine, context and store and gathers the result in an Outcome, so nothing carries over between
// runs. An exit through proc_exit arrives as an error too, even with status 0, so error being set
// does not by itself mean failure. The last tests call the linking steps directly to check what
// they refuse.
struct Outcome {
    std::shared_ptr<const EngineError> error;  // null when _start returned
    std::string out, err;
};

// With deadline_ticks at 0 there is neither a deadline nor a ticker thread. Otherwise the deadline
// is set before the thread starts, and the epoch then moves on about every 10 ms, so 3 ticks are
// roughly 30 ms.
Outcome run(const std::vector<uint8_t>& bytes, WasiConfig config = {}, StoreLimits limits = {},
            uint64_t deadline_ticks = 0) {
    auto engine = std::make_shared<Engine>();
    WasiContext wasi(std::move(config));
    Outcome o;
    {
        Store store(engine, limits);
        // Declared after the store, so it is destroyed first: its destructor asks the loop to stop
        // and joins it before the store goes away.
        std::jthread ticker;
        if (deadline_ticks) {
            store.set_epoch_deadline(deadline_ticks);
            // The lambda holds its own shared_ptr, so the engine stays alive for as long as the
            // thread uses it.
            ticker = std::jthread([engine](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    engine->increment_epoch();
                }
            });
        }
        try {
            Instance& inst = instantiate_wasi(store, prelink(test::compile_checked(bytes)), wasi);
            store.call(get_typed_func_void(inst, "_start"), {});
        } catch (const EngineError& e) {
            o.error = std::make_shared<EngineError>(e);
        }
    }
    // The streams are read after the block has ended, and also when the program failed, so output
    // written before a trap or an exit is kept.
    o.out = wasi.stdout_bytes();
    o.err = wasi.stderr_bytes();
    return o;
}

TEST(Wasi, StandardStreamsClockAndExitStatus) {
    auto bytes = testing::wasi_c("streams", R"(
#include <stdio.h>
#include <time.h>
int main(void) {
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, stdin);
    printf("read %zu: %.*s\n", n, (int)n, buf);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    printf("now %lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
    fprintf(stderr, "warning\n");
    return 3;
})");
    WasiConfig config;
    config.stdin_bytes = "request";
    config.realtime_ns = 1'700'000'000'123'456'789ull;
    Outcome o = run(bytes, config);
    ASSERT_TRUE(o.error);
    // A non-zero return from main reaches the host as an Exit error carrying the status, not as a
    // normal return.
    EXPECT_EQ(o.error->kind, EngineError::Kind::Exit);
    EXPECT_EQ(o.error->exit_code, 3);
    // "request" is 7 bytes, and the configured nanoseconds split into 1700000000 seconds and
    // 123456789 left over.
    EXPECT_EQ(o.out, "read 7: request\nnow 1700000000.123456789\n");
    EXPECT_EQ(o.err, "warning\n");
}

TEST(Wasi, RandomStreamIsDeterministicAndRestartsEveryRun) {
    auto bytes = testing::wasi_c("random", R"(
#include <stdio.h>
#include <unistd.h>
int main(void) {
    unsigned char a[16], b[16];
    getentropy(a, 16);
    getentropy(b, 16);
    for (int i = 0; i < 16; ++i) printf("%02x", a[i]);
    printf(" ");
    for (int i = 0; i < 16; ++i) printf("%02x", b[i]);
    return 0;
})");
    // The stream counts up from 00 and the second call carries on at 10. A second run must start
    // at 00 again, so the same text is expected twice.
    const std::string want = "000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(run(bytes).out, want);
    EXPECT_EQ(run(bytes).out, want);
}

// Go's wasip1 start-up: a preopen scan that must end on BADF, non-blocking stdio, proc_exit(0).
TEST(Wasi, GoStartupPatternEndsInSuccess) {
    auto bytes = testing::wasi_c("gostyle", R"(
#include <wasi/api.h>
#include <stdio.h>
int main(void) {
    __wasi_prestat_t p;
    __wasi_errno_t e = __wasi_fd_prestat_get(3, &p);
    for (int fd = 0; fd < 3; ++fd) __wasi_fd_fdstat_set_flags(fd, __WASI_FDFLAGS_NONBLOCK);
    __wasi_fdstat_t st;
    __wasi_fd_fdstat_get(1, &st);
    printf("prestat %d flags %d rights %d\n", e, st.fs_flags, (st.fs_rights_base & __WASI_RIGHTS_FD_WRITE) != 0);
    fflush(stdout);
    __wasi_proc_exit(0);
})");
    Outcome o = run(bytes);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->exit_code, 0);
    // 8 is the BADF error number for descriptor 3, and 4 is the non-blocking flag, which must read
    // back as the loop set it.
    EXPECT_EQ(o.out, "prestat 8 flags 4 rights 1\n");
}

TEST(Wasi, ExitStatusOf126OrMoreIsAnError) {
    auto bytes = testing::wasi_c("exit200", R"(
#include <wasi/api.h>
int main(void) { __wasi_proc_exit(200); })");
    Outcome o = run(bytes);
    ASSERT_TRUE(o.error);
    // Such a status is reported through the message alone: neither an exit code nor a trap code is
    // set.
    EXPECT_FALSE(o.error->exit_code);
    EXPECT_FALSE(o.error->trap);
    EXPECT_STREQ(o.error->what(), "exit with invalid exit status outside of [0..126)");
}

TEST(Wasi, PipesKeepNothingBeyondTheirCapacity) {
    auto bytes = testing::wasi_c("flood", R"(
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>
int main(void) {
    static char block[10000];
    memset(block, 'x', sizeof block);
    __wasi_ciovec_t iov = {(const uint8_t*)block, sizeof block};
    int pipe_errors = 0;
    for (int i = 0; i < 7; ++i) {
        __wasi_size_t n;
        if (__wasi_fd_write(2, &iov, 1, &n) == __WASI_ERRNO_PIPE) ++pipe_errors;
    }
    printf("%d", pipe_errors);
    return 0;
})");
    Outcome o = run(bytes);
    EXPECT_FALSE(o.error);
    // Seven writes offer 70000 bytes. Six fit whole, making 60000, and the seventh adds the last
    // 5536.
    EXPECT_EQ(o.err.size(), 65536u);
    EXPECT_EQ(o.out, "0");  // the seventh write is partial, not refused
    WasiConfig small;
    small.stderr_limit = 10000;
    Outcome full = run(bytes, small);
    EXPECT_EQ(full.err.size(), 10000u);
    // The first write fills the smaller pipe exactly, so each of the other six finds no room and
    // gets the pipe error.
    EXPECT_EQ(full.out, "6");
}

TEST(Wasi, SleepWakesAtTheDeadline) {
    auto bytes = testing::wasi_c("sleeper", R"(
#include <unistd.h>
int main(void) { sleep(3600); return 0; })");
    const auto start = std::chrono::steady_clock::now();
    // The program asks for an hour, and the deadline of 3 ticks has to cut that short. The
    // 60-second bound below is wide so that a slow machine still passes.
    Outcome o = run(bytes, {}, {}, 3);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->trap, TrapCode::Interrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Wasi, MemoryGrowthPastTheLimitReturnsMinusOne) {
    auto bytes = testing::wasi_c("grow", R"(
#include <stdio.h>
int main(void) {
    long before = __builtin_wasm_memory_size(0);
    long r = __builtin_wasm_memory_grow(0, 1000);
    long small = __builtin_wasm_memory_grow(0, 1);
    printf("%ld %ld", r, small == before);
    return 0;
})");
    // 8 MiB is 128 pages of 64 KiB, so growing by 1000 pages is refused. Growing by one page then
    // succeeds and returns the old size, which shows that the refused attempt changed nothing.
    Outcome o = run(bytes, {}, StoreLimits{.memory_bytes = 8u << 20});
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.out, "-1 1");
}

TEST(Wasi, ImportsOutsideWasiAreRefused) {
    auto unknown = testing::wat("env_import", R"((module (import "env" "f" (func))))");
    try {
        // The refusal comes from prelink, before there is any store or instance. FAIL is reached
        // only if nothing was thrown.
        prelink(compile_module(unknown));
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "unknown import: `env::f` has not been defined");
    }
    auto mistyped =
        testing::wat("bad_type", R"((module (import "wasi_snapshot_preview1" "fd_write" (func))))");
    // Here the name is known but the signature is not the right one, which must give a different
    // message from an unknown import.
    try {
        prelink(compile_module(mistyped));
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "incompatible import type for `wasi_snapshot_preview1::fd_write`");
    }
    // Pins the number of functions offered, so adding or dropping one has to be reflected here.
    EXPECT_EQ(wasi_functions().size(), 46u);
}

TEST(Wasi, MissingStartExportIsReported) {
    auto bytes = testing::wat("nostart", "(module (memory (export \"memory\") 1))");
    WasiContext wasi({});
    Store store(std::make_shared<Engine>());
    // Kept outside the try block: a module without _start must still instantiate, and only the
    // lookup of the export may fail.
    Instance& inst = instantiate_wasi(store, prelink(test::compile_checked(bytes)), wasi);
    try {
        get_typed_func_void(inst, "_start");
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "failed to find function export `_start`");
    }
}

}  // namespace
}  // namespace cv::wasm
