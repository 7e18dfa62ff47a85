// Vector code as a C compiler emits it: loops auto-vectorised by clang with -msimd128 give the
// same results as the same loops computed here, both compiled fresh and loaded from the
// compiled-module file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/tests/compile_checked.hpp"
#include "testing/wasm_build.hpp"

namespace cv::wasm {
namespace {

// The C program below is built with vector instructions enabled, and its four exported loops are
// checked against native twins written here. The test builds the module, makes sure vector
// operations are really in it, then calls each export with several seeds on both the fresh and the
// reloaded module. A twin has to mirror its C loop step by step, so a change to one side needs the
// same change to the other.
const char* const kVectorLoops = R"(
#define N 1024
static int a[N];
static unsigned char s[4 * N];
static float f[N];
static short h[N];

__attribute__((export_name("ints"))) int ints(int seed) {
  for (int i = 0; i < N; ++i) a[i] = (i * seed) ^ (i >> 3);
  int sum = 0;
  for (int i = 0; i < N; ++i) sum += a[i] * a[i] - (a[i] >> 2);
  return sum;
}
__attribute__((export_name("bytes"))) int bytes(int seed) {
  for (int i = 0; i < 4 * N; ++i) s[i] = (unsigned char)(i * seed);
  for (int i = 0; i < 4 * N; ++i) s[i] = s[i] > 100 ? s[i] - 100 : s[i] + 7;
  unsigned m = 0;
  for (int i = 0; i < 4 * N; ++i) m += s[i];
  return (int)m;
}
__attribute__((export_name("floats"))) int floats(int seed) {
  for (int i = 0; i < N; ++i) f[i] = (float)i * 0.5f + (float)(seed & 0xFFFF);
  for (int i = 0; i < N; ++i) f[i] = __builtin_sqrtf(f[i]) * 3.0f - 1.0f;
  int sum = 0;
  for (int i = 0; i < N; ++i) sum += (int)f[i];
  return sum;
}
__attribute__((export_name("shorts"))) int shorts(int seed) {
  for (int i = 0; i < N; ++i) h[i] = (short)(i * seed - 5000);
  int sum = 0;
  for (int i = 0; i < N; ++i) sum += h[i] < 0 ? -h[i] : h[i];
  return sum;
}
)";

int32_t ints(int32_t seed) {
    std::vector<int32_t> a(1024);
    // The product is formed in unsigned arithmetic, where wrapping is defined: with seed -3 and i
    // 1 it is 0xFFFFFFFD, which the cast turns back into -3 before the xor.
    for (int i = 0; i < 1024; ++i) a[i] = static_cast<int32_t>(static_cast<uint32_t>(i) * seed) ^ (i >> 3);
    uint32_t sum = 0;
    for (int32_t v : a)
        sum += static_cast<uint32_t>(v) * static_cast<uint32_t>(v) - static_cast<uint32_t>(v >> 2);
    return static_cast<int32_t>(sum);
}
int32_t bytes(int32_t seed) {
    uint32_t m = 0;
    for (int i = 0; i < 4096; ++i) {
        const auto b = static_cast<uint8_t>(static_cast<uint32_t>(i) * seed);
        // A byte of 100 takes the second arm and gives 107, while 101 takes the first and gives 1,
        // so neither arm wraps.
        m += b > 100 ? b - 100 : static_cast<uint8_t>(b + 7);
    }
    return static_cast<int32_t>(m);
}
int32_t floats(int32_t seed) {
    int32_t sum = 0;
    for (int i = 0; i < 1024; ++i) {
        // The mask keeps x at zero or above, so the square root is never NaN; seed -3 contributes
        // 65533.
        const float x = static_cast<float>(i) * 0.5f + static_cast<float>(seed & 0xFFFF);
        sum += static_cast<int32_t>(std::sqrt(x) * 3.0f - 1.0f);
    }
    return sum;
}
int32_t shorts(int32_t seed) {
    int32_t sum = 0;
    for (int i = 0; i < 1024; ++i) {
        const auto v = static_cast<int16_t>(i * seed - 5000);
        // v is promoted to int before the negation, so -32768 gives 32768 instead of overflowing.
        sum += v < 0 ? -v : v;
    }
    return sum;
}

TEST(EngineSimd, AutoVectorisedLoopsMatchTheirScalarResults) {
    const auto wasm = testing::build("vector_loops", kVectorLoops, ".c",
                                     "clang --target=wasm32 -O3 -msimd128 -nostdlib -Wl,--no-entry");
    const auto path = testing::scratch_dir() / "vector_loops.wasm";
    // grep exits with 0 only when it finds a lane-typed instruction; without this check a purely
    // scalar build would pass and prove nothing about vectors.
    const std::string count =
        "wasm-objdump -d '" + path.string() + "' | grep -c 'i32x4\\|i8x16\\|i16x8\\|f32x4' >/dev/null";
    ASSERT_EQ(std::system(count.c_str()), 0) << "clang emitted no vector operations";

    auto engine = std::make_shared<Engine>();
    const auto compiled = test::compile_checked(wasm);
    const auto loaded = test::reloaded(*compiled);
    struct Case {
        const char* name;
        int32_t (*native)(int32_t);
    };
    const Case cases[] = {{"ints", ints}, {"bytes", bytes}, {"floats", floats}, {"shorts", shorts}};
    for (const auto& module : {compiled, loaded}) {
        Store store(engine);
        Instance& inst = store.instantiate(module, {});
        for (const Case& c : cases) {
            for (int32_t seed : {1, 7, -3, 12345}) {
                // Going through uint32_t zero-extends the seed: -3 fills the slot as
                // 0x00000000FFFFFFFD, not as a sign-extended 64-bit value.
                const uint64_t arg = static_cast<uint32_t>(seed);
                const auto r = store.call(inst.find_export(c.name)->func(), std::span(&arg, 1));
                ASSERT_EQ(r.size(), 1u);
                EXPECT_EQ(static_cast<int32_t>(r[0]), c.native(seed)) << c.name << " " << seed;
            }
        }
    }
}

}  // namespace
}  // namespace cv::wasm
