// WebAssembly engine figures, printed as a table:
//  - decode + validate + lower throughput of a large generated module and of a module of about
//    10 MB, and the write and load of their compiled-module files (checksum, decoding and
//    verification); the compile time of the test plug-in module and of a 1,000,000-entry br_table;
//  - execution time of CPU-bound C programs (tight arithmetic loop, call-heavy recursion,
//    memory-heavy sort, a sort of four million integers with a checksum, recursive-descent parse
//    of a 1 MB JSON document) built at run time as
//    WASI-free modules, beside wabt's `wasm-interp` and V8 (`node`) on the same module when those
//    tools are installed.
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
#include "testing/wasm_build.hpp"
#include "testing/wasm_modules.hpp"

namespace fs = std::filesystem;
using namespace cv::wasm;

namespace {

// Times one call of `f` in wall-clock seconds on a monotonic clock, so a change of the system time
// cannot distort a figure. When `f` starts a tool through `run`, the wait for that process is
// included.
double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the shortest of `n` runs, since other load on the machine can only add time to a run.
// The start value 1e30 gives way to the first real measurement; with `n` at 0 or below it would be
// returned as it is. Whatever `f` assigns through its captures holds the value of the last run
// afterwards, not of the fastest one, and callers go on to use those values.
double best_of(int n, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < n; ++i) best = std::min(best, seconds(f));
    return best;
}

// Reads the whole file as raw bytes; binary mode keeps them unchanged on platforms that translate
// line ends. A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `cmd` through the shell and is true only when its status is 0. The redirections are
// appended to the text, so `cmd` has to be a single command: with several, they would silence only
// the last. Callers put paths in single quotes because the shell splits the string.
bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A module of `n` functions, each with a loop, branches, locals, memory traffic and calls.
std::string big_module_text(int n) {
    // The table gets exactly `n` slots, one for each function that the element segment below puts
    // into it.
    std::string s = "(module (memory 1) (table " + std::to_string(n) + " funcref)\n";
    for (int i = 0; i < n; ++i) {
        // Each function calls the one before it, and function 0 calls itself, so the name always
        // exists: `$f5` calls `$f4`, `$f0` calls `$f0`.
        const std::string callee = std::to_string(i > 0 ? i - 1 : 0);
        // Parameters are locals 0 and 1, so the declared ones start at 2: an i32 counter, an i64
        // sum and an f64 sum. The counter goes up by 2 when it is divisible by 3 and by 1
        // otherwise (0, 2, 3, 5, 6, 8). The store address is masked with 1020, which keeps it
        // 4-byte aligned and in the first 1024 bytes: counter 256 gives 1024, which wraps to 0.
        // The xor constant `i * 7 + 1` makes the bodies differ: 1, 8, 15 and so on.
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
    // The segment starts at slot 0 and lists the functions in order, so `$f` number i sits in slot
    // i. It has to stay the last field of the module, because `large_module_text` cuts the text at
    // this point.
    s += "(elem (i32.const 0)";
    for (int i = 0; i < n; ++i) s += " $f" + std::to_string(i);
    return s + "))\n";
}

// About 10 MB of wasm: the loop above beside two more shapes of compiled C, a function with a
// shadow-stack frame, a switch (`br_table`), an indirect call, a byte loop and a `select`, and a
// floating-point loop; every function is in the table.
std::string large_module_text(int n) {
    // `$t2` is the signature that all three function shapes share, and `call_indirect` below names
    // it. The four memory pages hold 262,144 bytes, so the initial `$sp` of 200000 lies inside
    // them with room for frames to grow down. The table has three slots for each `i`.
    std::string s =
        "(module (type $t2 (func (param i32 i32) (result i32)))\n"
        "(memory 4) (global $sp (mut i32) (i32.const 200000)) (table " +
        std::to_string(3 * n) + " funcref)\n";
    // The whole smaller module is generated first and then trimmed, so both modules use the same
    // text for the loop functions.
    const std::string loops = big_module_text(n);
    // The loop functions of the module above, without its header, table and element segment.
    const size_t from = loops.find("(func "), to = loops.rfind("(elem ");
    // The search for "(func " does not stop at the header, where "funcref" has neither the bracket
    // before it nor the space after "func". The functions call each other by name, not by index,
    // so their calls still resolve among the new neighbours.
    s += loops.substr(from, to - from);
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        // Local 2 holds the address of a 32-byte frame, 3 the result, 4 the byte count and 5 a
        // 64-bit product. The low two bits of the second parameter pick the case: 0 leaves `$a`
        // and makes the indirect call, 1 runs the byte loop, 2 the multiplication and `select`,
        // and 3 takes the default `$d` past all of them. Every case ends at `$d`, so the lines
        // after it always give the frame back. The indirect call uses slot `3 * i + 2`, which is
        // the `$c` function of the same `i`: slot 2 for `$b0`, slot 5 for `$b1`.
        s += "(func $b" + k +
             " (param i32 i32) (result i32) (local i32 i32 i32 i64)\n"
             "  (local.set 2 (i32.sub (global.get $sp) (i32.const 32)))\n"
             "  (global.set $sp (local.get 2))\n"
             "  (i32.store offset=12 (local.get 2) (local.get 0))\n"
             "  (i64.store offset=16 (local.get 2) (i64.const " +
             std::to_string(i * 131 + 7) +
             "))\n"
             "  (block $d (block $c (block $b (block $a\n"
             "    (br_table $a $b $c $d (i32.and (local.get 1) (i32.const 3))))\n"
             "    (local.set 3 (call_indirect (type $t2) (local.get 0) (local.get 1) (i32.const " +
             std::to_string((3 * i + 2) % (3 * n)) +
             ")))\n"
             "    (br $d))\n"
             "    (local.set 3 (i32.load8_u offset=3 (local.get 0)))\n"
             "    (local.set 4 (i32.const 0))\n"
             "    (loop $l\n"
             "      (local.set 3 (i32.or (i32.shl (local.get 3) (i32.const 5))\n"
             "                           (i32.load8_u offset=1 (i32.add (local.get 0) (local.get 4)))))\n"
             "      (br_if $l (i32.lt_u (local.tee 4 (i32.add (local.get 4) (i32.const 1))) (i32.const "
             "16))))\n"
             "    (br $d))\n"
             "    (local.set 5 (i64.mul (i64.load offset=16 (local.get 2)) (i64.extend_i32_s (local.get "
             "1))))\n"
             "    (local.set 3 (select (i32.wrap_i64 (local.get 5)) (local.get 1)\n"
             "                         (i64.gt_s (local.get 5) (i64.const 0))))\n"
             "    (br $d))\n"
             "  (local.set 3 (i32.add (local.get 3) (i32.load offset=12 (local.get 2))))\n"
             "  (global.set $sp (i32.add (local.get 2) (i32.const 32)))\n"
             "  (local.get 3))\n"
             "(func $c" +
             k +
             " (param i32 i32) (result i32) (local f64 f64 i32)\n"
             "  (local.set 2 (f64.load offset=8 (local.get 0)))\n"
             "  (local.set 3 (f64.const " +
             std::to_string(i % 1000) +
             ".25))\n"
             "  (block $x (loop $y\n"
             "    (br_if $x (i32.ge_s (local.get 4) (local.get 1)))\n"
             "    (local.set 3 (f64.add (f64.mul (local.get 3) (local.get 2)) (f64.sqrt (f64.abs (local.get "
             "2)))))\n"
             "    (if (f64.gt (local.get 3) (f64.const 1e9))\n"
             "      (then (local.set 3 (f64.div (local.get 3) (f64.const 3.5)))))\n"
             "    (f64.store offset=16 (local.get 0) (local.get 3))\n"
             "    (local.set 4 (i32.add (local.get 4) (i32.const 1)))\n"
             "    (br $y)))\n"
             "  (i32.trunc_sat_f64_s (f64.floor (local.get 3))))\n";
    }
    // The order within each group of three matters: `$f`, `$b` and `$c` of number i take slots 3i,
    // 3i + 1 and 3i + 2, and the constant in the indirect call of `$b` counts on it.
    s += "(elem (i32.const 0)";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        s += " $f" + k + " $b" + k + " $c" + k;
    }
    return s + "))\n";
}

// Compiles `wat` with wat2wasm, then prints the compile, .cwasm write and .cwasm load figures.
bool compile_figures(const fs::path& dir, const std::string& name, const std::string& wat) {
    // Both files are named after the module, so each call needs its own `name` to keep them apart
    // in the shared directory.
    const fs::path text = dir / (name + ".wat"), binary = dir / (name + ".wasm");
    std::ofstream(text) << wat;
    // The temporary stream above is destroyed at the end of its statement, so the text is flushed
    // and closed before wat2wasm opens it.
    if (!run("wat2wasm --enable-all '" + text.string() + "' -o '" + binary.string() + "'")) {
        std::puts("wat2wasm failed");
        return false;
    }
    // Megabytes here are units of 1,000,000 bytes, in the sizes and in the rates.
    const auto bytes = read_file(binary);
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    // Declared outside the timed lambda so that the module of the last run stays alive for the
    // serialization below.
    std::shared_ptr<const Module> m;
    const double t = best_of(5, [&] { m = compile_module(bytes); });
    Engine engine;
    // The digest of the source bytes goes to both the write and the load, so the two calls agree
    // on which module the file belongs to. It is computed before the timings and therefore is not
    // part of them.
    const Digest id = sha256(bytes);
    std::vector<uint8_t> file;
    // `file` keeps the bytes of the last write, which the load on the next line needs; swapping
    // the two would load an empty buffer.
    const double tw = best_of(5, [&] { file = serialize_module(engine, *m, id); });
    const double tl = best_of(5, [&] { (void)deserialize_module(engine, file, id); });
    // Measured separately because a caller has to hash the module to get `id`, a cost the two
    // figures above leave out.
    const double th = best_of(5, [&] { (void)sha256(bytes); });
    std::printf("%s module: %.1f MB, %zu functions, %zu code words; .cwasm %.1f MB\n", name.c_str(), mb,
                m->funcs.size(), m->code.size(), static_cast<double>(file.size()) / 1e6);
    // The rate divides the size of the wasm binary by the time: 10 MB in 0.2 s prints 200.0 ms and
    // 50.0 MB/s. The goal is only printed; missing it does not change the return value.
    std::printf("  decode + validate + lower: %8.1f ms  %8.1f MB/s (goal >= 50 MB/s)\n", t * 1e3, mb / t);
    // Write and load are also rated by the size of the wasm binary, not of the .cwasm file, so the
    // three rates can be compared directly.
    std::printf("  write .cwasm:              %8.1f ms  %8.1f MB/s of module\n", tw * 1e3, mb / tw);
    std::printf("  load .cwasm (verified):    %8.1f ms  %8.1f MB/s of module\n", tl * 1e3, mb / tl);
    std::printf("  SHA-256 of the module:     %8.1f ms\n", th * 1e3);
    return true;
}

// C source kept in a raw string, so backslashes reach clang as typed; a closing bracket directly
// followed by a double quote would end the literal early. With `SINGLE` defined, `EXPORT` is empty
// and the linker flags alone decide what is exported. The generators keep their seeds and
// `doc_len` in static variables, so a repeatable result needs a fresh instance. `json` stops
// adding objects once 1,048,576 bytes are reached; the 262,144 spare bytes take the end of the
// last object, and an overflow or a parse error returns -1.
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

/* Four million integers sorted, then a checksum over all of them in order. */
static u32 many[1 << 22];
EXPORT("sortsum") int sortsum(void) {
  for (int i = 0; i < (1 << 22); ++i) many[i] = next();
  quicksort(many, 0, (1 << 22) - 1);
  u32 sum = 0;
  for (int i = 0; i < (1 << 22); ++i) sum = sum * 31u + many[i];
  return (int)(sum & 0x7fffffff);
}

/* JSON: a document of about 1 MB (objects, arrays, strings with every escape form and raw UTF-8,
   numbers with signs, fractions and exponents, literals) is written into memory from a fixed seed,
   then parsed by recursive descent; the checksum covers every decoded value. */
#define JSON_SIZE (1 << 20)
#define JSON_CAP (JSON_SIZE + (1 << 18))
static char doc[JSON_CAP];
static int doc_len, doc_full;
static u32 jseed = 777;
static u32 jnext(void) { jseed = jseed * 1664525u + 1013904223u; return jseed >> 8; }
static void put(char c) { if (doc_len < JSON_CAP) doc[doc_len++] = c; else doc_full = 1; }
static void put_str(const char* s) { while (*s) put(*s++); }
static void put_uint(u32 v) {
  char t[10]; int n = 0;
  do { t[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) put(t[--n]);
}
static void gen_string(void) {
  static const char* const esc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                    "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\xc3\xa9"};
  u32 n = jnext() % 24;
  put('"');
  for (u32 i = 0; i < n; ++i) {
    u32 r = jnext() % 48;
    if (r < 12) put_str(esc[r]); else put((char)('a' + r % 26));
  }
  put('"');
}
static void gen_number(void) {
  u32 r = jnext();
  if (r & 1) put('-');
  put_uint((r >> 1) % ((r & 2) ? 1000000000u : 1000u));
  if (r & 4) { put('.'); put_uint(jnext() % 100000u); }
  if (r & 8) { put((r & 16) ? 'e' : 'E'); if (r & 32) put((r & 64) ? '-' : '+'); put_uint(jnext() % 300u); }
}
static void gen_value(int depth);
static void gen_space(void) { u32 r = jnext() % 8; if (r == 0) put(' '); else if (r == 1) put_str("\n  "); }
static void gen_container(int depth, int object) {
  u32 n = jnext() % 6;
  put(object ? '{' : '[');
  for (u32 i = 0; i < n; ++i) {
    if (i) put(',');
    gen_space();
    if (object) { gen_string(); put(':'); gen_space(); }
    gen_value(depth + 1);
  }
  put(object ? '}' : ']');
}
static void gen_value(int depth) {
  u32 kind = jnext() % (depth < 4 ? 9 : 6);
  switch (kind) {
    case 0: case 1: gen_string(); break;
    case 2: case 3: gen_number(); break;
    case 4: put_str((jnext() & 1) ? "true" : "false"); break;
    case 5: put_str("null"); break;
    case 6: case 7: gen_container(depth, 1); break;
    default: gen_container(depth, 0); break;
  }
}

static const char* jp;
static const char* jend;
static int jbad;
static u32 jsum;
static void mix(u32 v) { jsum = (jsum ^ v) * 16777619u; }
static void skip_ws(void) { while (jp < jend && (*jp == ' ' || *jp == '\n' || *jp == '\t' || *jp == '\r')) ++jp; }
static int eat(char c) { skip_ws(); if (jp < jend && *jp == c) { ++jp; return 1; } return 0; }
static u32 hex4(void) {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = jp < jend ? *jp++ : 0;
    if (c >= '0' && c <= '9') v = v * 16 + (u32)(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + (u32)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = v * 16 + (u32)(c - 'A' + 10);
    else { jbad = 1; return 0; }
  }
  return v;
}
static void parse_string(void) {
  u32 len = 0;
  ++jp;
  for (;;) {
    if (jp >= jend) { jbad = 1; return; }
    u32 c = (unsigned char)*jp++;
    if (c == '"') break;
    if (c < 0x20) { jbad = 1; return; }
    if (c == '\\') {
      char e = jp < jend ? *jp++ : 0;
      switch (e) {
        case '"': case '\\': case '/': c = (u32)e; break;
        case 'b': c = 8; break;
        case 'f': c = 12; break;
        case 'n': c = 10; break;
        case 'r': c = 13; break;
        case 't': c = 9; break;
        case 'u':
          c = hex4();
          if (c >= 0xd800 && c < 0xdc00) {
            if (jend - jp < 6 || jp[0] != '\\' || jp[1] != 'u') { jbad = 1; return; }
            jp += 2;
            u32 lo = hex4();
            if (lo < 0xdc00 || lo >= 0xe000) { jbad = 1; return; }
            c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
          } else if (c >= 0xdc00 && c < 0xe000) { jbad = 1; return; }
          break;
        default: jbad = 1; return;
      }
    }
    mix(c);
    ++len;
  }
  mix(len);
}
static int digits(u32* acc) {
  int n = 0;
  while (jp < jend && *jp >= '0' && *jp <= '9') { *acc = *acc * 10 + (u32)(*jp++ - '0'); ++n; }
  return n;
}
static void parse_number(void) {
  u32 mant = 0, frac = 0, ex = 0;
  int neg = 0, eneg = 0, nfrac = 0;
  if (*jp == '-') { neg = 1; ++jp; }
  const char* start = jp;
  if (digits(&mant) == 0 || (*start == '0' && jp - start > 1)) { jbad = 1; return; }
  if (jp < jend && *jp == '.') { ++jp; if ((nfrac = digits(&frac)) == 0) { jbad = 1; return; } }
  if (jp < jend && (*jp == 'e' || *jp == 'E')) {
    ++jp;
    if (jp < jend && (*jp == '+' || *jp == '-')) eneg = *jp++ == '-';
    if (digits(&ex) == 0) { jbad = 1; return; }
  }
  mix(neg ? ~mant : mant);
  mix(frac * 31 + (u32)nfrac);
  mix(eneg ? ~ex : ex);
}
static int literal(const char* w) {
  while (*w) { if (jp >= jend || *jp != *w) return 0; ++jp; ++w; }
  return 1;
}
static void parse_value(int depth) {
  skip_ws();
  if (jp >= jend || depth > 64) { jbad = 1; return; }
  char c = *jp;
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    u32 n = 0;
    ++jp;
    if (!eat(close)) {
      do {
        if (c == '{') {
          skip_ws();
          if (jp >= jend || *jp != '"') { jbad = 1; return; }
          parse_string();
          if (!eat(':')) { jbad = 1; return; }
        }
        parse_value(depth + 1);
        if (jbad) return;
        ++n;
      } while (eat(','));
      if (!eat(close)) { jbad = 1; return; }
    }
    mix((u32)c);
    mix(n);
  } else if (c == '"') parse_string();
  else if (c == '-' || (c >= '0' && c <= '9')) parse_number();
  else if (literal("true")) mix(1);
  else if (literal("false")) mix(2);
  else if (literal("null")) mix(3);
  else jbad = 1;
}
EXPORT("json") int json(void) {
  put('[');
  while (doc_len < JSON_SIZE) {
    if (doc_len > 1) put(',');
    gen_container(1, 1);
  }
  put(']');
  if (doc_full) return -1;
  jp = doc; jend = doc + doc_len; jbad = 0; jsum = 2166136261u;
  parse_value(0);
  skip_ws();
  if (jbad || jp != jend) return -1;
  mix((u32)doc_len);
  return (int)(jsum & 0x7fffffff);
}
)";

}  // namespace

// Failure to build the generated modules ends the program with status 1, while missing clang
// targets only shorten the output and still give 0.
int main() {
    // The process id in the name keeps two benchmarks running at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("cv-wasm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Removes the directory on every return from `main`, the early ones included. The `error_code`
    // overload is used so that a failed removal does not throw out of a destructor.
    struct Cleanup {
        fs::path d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};

    // 1. Compilation throughput: the generated loop module, then a module of about 10 MB (what a
    //    large plug-in takes to start the first time, and from its .cwasm file after that).
    if (!compile_figures(dir, "large", big_module_text(20000))) return 1;
    // Three functions for each step make 78,000 functions here.
    if (!compile_figures(dir, "mixed", large_module_text(26000))) return 1;
    // The largest real plug-in module of the tests (the C plug-in that speaks the JSON protocol),
    // and a branch table of a million entries inside 99,000 nested blocks.
    const std::string table = cv::testing::wasm_modules::nested_br_table(99'000, 1'000'000, 0);
    // `name` is a bare pointer, so it has to refer to text that outlives the list; the entries
    // below use string literals.
    struct Timed {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The iterator pair copies the characters of `table` into bytes, the form `compile_module` is
    // given.
    std::vector<Timed> timed = {{"99,000 blocks + 1,000,000-entry br_table", {table.begin(), table.end()}}};
    try {
        // Inserted at the front so that the plug-in is reported first. The module is built before
        // the vector is touched, so when the build throws, the branch table entry is still there
        // and gets measured.
        timed.insert(timed.begin(), {"protocol plug-in", cv::testing::protocol_plugin()});
    } catch (const std::runtime_error&) {
        std::puts("clang --target=wasm32-wasi failed; the plug-in module's figure skipped");
    }
    for (const auto& t : timed) {
        // Three runs, not five, and the compiled module is dropped each time because only the time
        // is wanted.
        const double c = best_of(3, [&] { (void)compile_module(t.bytes); });
        std::printf("%s module: %.2f MB, decode + validate + lower %.1f ms\n", t.name,
                    static_cast<double>(t.bytes.size()) / 1e6, c * 1e3);
    }

    // 2. Execution.
    std::ofstream(dir / "progs.c") << kPrograms;
    const fs::path wasm = dir / "progs.wasm";
    // The programs have no `main` and use no C library, hence `--no-entry` and `-nostdlib`. This
    // build leaves `SINGLE` undefined, so one module carries all five exports and the loop below
    // looks them up by name.
    if (!run("clang --target=wasm32 -O2 -nostdlib -Wl,--no-entry -Wl,--export-dynamic -msign-ext "
             "-mnontrapping-fptoint -mbulk-memory -o '" +
             wasm.string() + "' '" + (dir / "progs.c").string() + "'")) {
        // The compile figures are already printed by now, so a missing compiler target is not
        // treated as a failure.
        std::puts("clang --target=wasm32 failed; execution figures skipped");
        return 0;
    }
    const auto bytes = read_file(wasm);
    // The engine is shared by all the stores created below, and the module is compiled once here,
    // outside the timings.
    auto engine = std::make_shared<Engine>();
    auto module = compile_module(bytes);
    // `command -v` is answered by the shell itself and succeeds only when the tool is found on the
    // path, so nothing is started just to look for it.
    const bool have_interp = run("command -v wasm-interp");
    const bool have_node = run("command -v node");
    std::printf("\n%-8s %12s %14s %12s\n", "program", "cv-wasm ms", "wasm-interp ms", "node ms");
    // Each name serves as the export name, the file name of the single-program module and the
    // property called from JavaScript, so it has to match an `EXPORT` in `kPrograms`.
    for (const char* name : {"loop", "calls", "sort", "sortsum", "json"}) {
        double ours = 0;
        uint64_t result = 0;
        // Each run gets its own store and instance, so the figure includes instantiation but not
        // compilation. The new instance also resets the static data of the C code. A second `json`
        // call in the same instance would start with `doc_len` already past the limit, add another
        // pair of brackets behind the finished document, and return -1 because the parser stops
        // before the end.
        ours = best_of(3, [&] {
            Store store(engine);
            Instance& inst = store.instantiate(module, {});
            // Every program takes no arguments and returns one int, so the first result is the
            // only one.
            result = store.call(inst.find_export(name)->func(), {})[0];
        });
        double interp = -1, node = -1;
        // One export per module for the other engines: wasm-interp runs them all.
        const fs::path one = dir / (std::string(name) + ".wasm");
        // Defining `SINGLE` removes the export attributes, and `--export` then names the one
        // program to keep. Without it, `--run-all-exports` would run all five and charge their
        // total to each row. If this build fails, both other engines are skipped for the program.
        if (run("clang --target=wasm32 -O2 -nostdlib -Wl,--no-entry -Wl,--export=" + std::string(name) +
                " -DSINGLE -msign-ext -mnontrapping-fptoint -mbulk-memory -o '" + one.string() + "' '" +
                (dir / "progs.c").string() + "'")) {
            // Timed once, without a best-of, unlike the figure for this engine.
            if (have_interp)
                interp = seconds([&] { run("wasm-interp --run-all-exports '" + one.string() + "'"); });
            if (have_node) {
                // The module is instantiated without an import object, which works because the
                // programs import nothing. Reading and compiling the file happen inside the timed
                // process, so they count towards the node figure.
                const std::string js = "const fs=require('fs');WebAssembly.instantiate(fs.readFileSync('" +
                                       one.string() + "')).then(r=>r.instance.exports." + name + "());";
                // The script is overwritten for each program, and the temporary stream closes it
                // before node starts.
                std::ofstream(dir / "run.js") << js;
                node = seconds([&] { run("node '" + (dir / "run.js").string() + "'"); });
            }
        }
        // Times are kept in seconds and converted to milliseconds only here. `result` comes from
        // the last of the three runs; they agree because each starts from the same seeds. The cast
        // matches `%llu`, since the type behind `uint64_t` differs between platforms.
        std::printf("%-8s %12.1f %14.1f %12.1f   (result %llu)\n", name, ours * 1e3, interp * 1e3, node * 1e3,
                    static_cast<unsigned long long>(result));
    }
    std::puts("(-1: tool not available; the others' times include process start-up)");
    return 0;
}
