// WebAssembly engine figures, printed as a table:
//  - decode + validate + lower throughput of a large generated module, and the load of its
//    compiled-module file (checksum, decoding and verification);
//  - execution time of CPU-bound C programs (tight arithmetic loop, call-heavy recursion,
//    memory-heavy sort) built at run time as WASI-free modules, beside wabt's `wasm-interp` and
//    V8 (`node`) on the same module when those tools are installed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"

namespace fs = std::filesystem;
using namespace cv::wasm;

namespace {

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of(int n, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < n; ++i) best = std::min(best, seconds(f));
    return best;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A module of `n` functions, each with a loop, branches, locals, memory traffic and calls.
std::string big_module_text(int n) {
    std::string s = "(module (memory 1) (table " + std::to_string(n) + " funcref)\n";
    for (int i = 0; i < n; ++i) {
        const std::string callee = std::to_string(i > 0 ? i - 1 : 0);
        s += "(func $f" + std::to_string(i) +
             " (param i32 i32) (result i32) (local i32 i64 f64)\n"
             "  (block $out (loop $top\n"
             "    (br_if $out (i32.ge_u (local.get 2) (local.get 1)))\n"
             "    (i32.store (i32.and (i32.mul (local.get 2) (i32.const 4)) (i32.const 1020))\n"
             "      (i32.add (i32.load (local.get 0)) (i32.xor (local.get 2) (i32.const " +
             std::to_string(i * 7 + 1) +
             "))))\n"
             "    (local.set 3 (i64.add (local.get 3) (i64.extend_i32_u (local.get 2))))\n"
             "    (local.set 4 (f64.add (local.get 4) (f64.convert_i32_s (local.get 2))))\n"
             "    (if (i32.eqz (i32.rem_u (local.get 2) (i32.const 3)))\n"
             "      (then (local.set 2 (i32.add (local.get 2) (i32.const 2))))\n"
             "      (else (local.set 2 (i32.add (local.get 2) (i32.const 1)))))\n"
             "    (br $top)))\n"
             "  (if (result i32) (i32.gt_u (local.get 1) (i32.const 1000))\n"
             "    (then (call $f" +
             callee +
             " (local.get 0) (i32.sub (local.get 1) (i32.const 1))))\n"
             "    (else (i32.add (i32.wrap_i64 (local.get 3)) (i32.trunc_sat_f64_s (local.get 4))))))\n";
    }
    s += "(elem (i32.const 0)";
    for (int i = 0; i < n; ++i) s += " $f" + std::to_string(i);
    return s + "))\n";
}

const char* const kPrograms = R"(
typedef unsigned int u32;
#ifdef SINGLE
#define EXPORT(name)
#else
#define EXPORT(name) __attribute__((export_name(name)))
#endif
static u32 state = 12345;
static u32 next(void) { state = state * 1103515245u + 12345u; return state >> 8; }

EXPORT("loop") int loop(void) {
  u32 a = 1, b = 2;
  for (u32 i = 0; i < 100000000u; ++i) { a = a * 31 + (b ^ i); b += a >> 3; }
  return (int)(a ^ b);
}

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
EXPORT("calls") int calls(void) { return fib(30); }

static u32 data[1 << 20];
static void quicksort(u32* v, int lo, int hi) {
  while (lo < hi) {
    u32 p = v[(lo + hi) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < p) ++i;
      while (v[j] > p) --j;
      if (i <= j) { u32 t = v[i]; v[i] = v[j]; v[j] = t; ++i; --j; }
    }
    if (j - lo < hi - i) { quicksort(v, lo, j); lo = i; } else { quicksort(v, i, hi); hi = j; }
  }
}
EXPORT("sort") int sort(void) {
  for (int i = 0; i < (1 << 20); ++i) data[i] = next();
  quicksort(data, 0, (1 << 20) - 1);
  return (int)data[12345];
}
)";

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("cv-wasm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};

    // 1. Compilation throughput.
    {
        std::ofstream(dir / "big.wat") << big_module_text(20000);
        if (!run("wat2wasm --enable-all '" + (dir / "big.wat").string() + "' -o '" +
                 (dir / "big.wasm").string() + "'")) {
            std::puts("wat2wasm failed");
            return 1;
        }
        const auto bytes = read_file(dir / "big.wasm");
        const double mb = static_cast<double>(bytes.size()) / 1e6;
        std::shared_ptr<const Module> m;
        const double t = best_of(5, [&] { m = compile_module(bytes); });
        Engine engine;
        const Digest id = sha256(bytes);
        const auto file = serialize_module(engine, *m, id);
        const double tl = best_of(5, [&] { (void)deserialize_module(engine, file, id); });
        const double th = best_of(5, [&] { (void)sha256(bytes); });
        std::printf("module: %.1f MB, %zu functions, %zu code words; .cwasm %.1f MB\n", mb, m->funcs.size(),
                    m->code.size(), static_cast<double>(file.size()) / 1e6);
        std::printf("  decode + validate + lower: %8.1f ms  %8.1f MB/s (goal >= 50 MB/s)\n", t * 1e3, mb / t);
        std::printf("  load .cwasm (verified):    %8.1f ms  %8.1f MB/s of module\n", tl * 1e3, mb / tl);
        std::printf("  SHA-256 of the module:     %8.1f ms\n", th * 1e3);
    }

    // 2. Execution.
    std::ofstream(dir / "progs.c") << kPrograms;
    const fs::path wasm = dir / "progs.wasm";
    if (!run("clang --target=wasm32 -O2 -nostdlib -Wl,--no-entry -Wl,--export-dynamic -msign-ext "
             "-mnontrapping-fptoint -mbulk-memory -o '" +
             wasm.string() + "' '" + (dir / "progs.c").string() + "'")) {
        std::puts("clang --target=wasm32 failed; execution figures skipped");
        return 0;
    }
    const auto bytes = read_file(wasm);
    auto engine = std::make_shared<Engine>();
    auto module = compile_module(bytes);
    const bool have_interp = run("command -v wasm-interp");
    const bool have_node = run("command -v node");
    std::printf("\n%-8s %12s %14s %12s\n", "program", "cv-wasm ms", "wasm-interp ms", "node ms");
    for (const char* name : {"loop", "calls", "sort"}) {
        double ours = 0;
        uint64_t result = 0;
        ours = best_of(3, [&] {
            Store store(engine);
            Instance& inst = store.instantiate(module, {});
            result = store.call(inst.find_export(name)->func(), {})[0];
        });
        double interp = -1, node = -1;
        // One export per module for the other engines: wasm-interp runs them all.
        const fs::path one = dir / (std::string(name) + ".wasm");
        if (run("clang --target=wasm32 -O2 -nostdlib -Wl,--no-entry -Wl,--export=" + std::string(name) +
                " -DSINGLE -msign-ext -mnontrapping-fptoint -mbulk-memory -o '" + one.string() + "' '" +
                (dir / "progs.c").string() + "'")) {
            if (have_interp)
                interp = seconds([&] { run("wasm-interp --run-all-exports '" + one.string() + "'"); });
            if (have_node) {
                const std::string js = "const fs=require('fs');WebAssembly.instantiate(fs.readFileSync('" +
                                       one.string() + "')).then(r=>r.instance.exports." + name + "());";
                std::ofstream(dir / "run.js") << js;
                node = seconds([&] { run("node '" + (dir / "run.js").string() + "'"); });
            }
        }
        std::printf("%-8s %12.1f %14.1f %12.1f   (result %llu)\n", name, ours * 1e3, interp * 1e3, node * 1e3,
                    static_cast<unsigned long long>(result));
    }
    std::puts("(-1: tool not available; the others' times include process start-up)");
    return 0;
}
