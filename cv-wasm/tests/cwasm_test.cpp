// The serialised compiled form: a round trip runs like the original, and any damage to the file
// (short, foreign, another engine or module, a flipped byte, a crafted payload with a correct
// checksum) is refused with a Compile error or yields a module that still runs inside its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "testing/wasm_build.hpp"

namespace cv::wasm {
namespace {

const char* const kModule = R"(
(module
  (type $ii (func (param i32) (result i32)))
  (memory 1)
  (table 4 funcref)
  (global $g (mut i32) (i32.const 7))
  (global $r (mut funcref) (ref.null func))
  (data (i32.const 16) "hello")
  (elem (i32.const 0) $double $fact)
  (func $double (type $ii) (i32.add (local.get 0) (local.get 0)))
  (func $fact (export "fact") (type $ii)
    (if (result i32) (i32.le_s (local.get 0) (i32.const 1))
      (then (i32.const 1))
      (else (i32.mul (local.get 0) (call $fact (i32.sub (local.get 0) (i32.const 1)))))))
  (func (export "sum") (param $n i32) (result i32) (local $acc i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (i32.load8_u (i32.add (i32.const 15) (local.get $n)))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $acc))
  (func (export "indirect") (param i32 i32) (result i32)
    (global.set $r (table.get 0 (local.get 1)))
    (call_indirect (type $ii) (local.get 0) (local.get 1)))
  (func (export "pick") (param i32) (result i32)
    (block $a (block $b (block $c (br_table $a $b $c (local.get 0))) (return (i32.const 30)))
      (return (i32.const 20)))
    (i32.add (global.get $g) (i32.const 3)))
  (global $v (mut v128) (v128.const i32x4 1 2 3 4))
  (func (export "vec") (param i32) (result i32) (local v128)
    (local.set 1 (i32x4.add (v128.load offset=16 (i32.const 0)) (i32x4.splat (local.get 0))))
    (v128.store64_lane 1 (local.get 0) (local.get 1))
    (global.set $v (i8x16.shuffle 0 17 2 19 4 21 6 23 8 25 10 27 12 29 14 31 (local.get 1) (global.get $v)))
    (i32x4.extract_lane 2 (select (global.get $v) (local.get 1) (local.get 0))))
)
)";

struct Fixture {
    // Fuel bounds the runs of crafted modules whose loops no longer end.
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(EngineConfig{true, true});
    std::vector<uint8_t> wasm = testing::wat("cwasm", kModule);
    Digest id = sha256(wasm);
    std::vector<uint8_t> file = serialize_module(*engine, *compile_module(wasm), id);
};

// Runs every export with a few arguments; traps are fine, crashes are not.
std::vector<std::string> run_all(const std::shared_ptr<Engine>& engine, std::shared_ptr<const Module> m) {
    std::vector<std::string> out;
    Store store(engine, StoreLimits{64u << 20, 1, 4, 1});
    store.set_fuel(1'000'000);
    Instance& inst = store.instantiate(std::move(m), {});
    for (const Export& e : inst.module->exports) {
        if (e.kind != ExternKind::Func) continue;
        FuncInst* f = inst.funcs[e.index];
        for (uint64_t arg : {0ull, 1ull, 5ull}) {
            std::vector<uint64_t> args(f->type->param_slots, arg);
            try {
                auto r = store.call(f, args);
                out.push_back(e.name + "=" + (r.empty() ? "" : std::to_string(r[0])));
            } catch (const EngineError& err) {
                out.push_back(e.name + "!" + err.what());
            }
        }
    }
    return out;
}

void fix_checksum(std::vector<uint8_t>& file) {
    const Digest sum = sha256(std::span(file).subspan(kCwasmHeaderSize));
    const uint64_t len = file.size() - kCwasmHeaderSize;
    std::memcpy(file.data() + 56, &len, 8);
    std::memcpy(file.data() + 64, sum.data(), 32);
}

TEST(Cwasm, RoundTripRunsLikeTheOriginal) {
    Fixture fx;
    EXPECT_EQ(0, std::memcmp(fx.file.data(), "CVWASM\0\1", 8));
    auto loaded = deserialize_module(*fx.engine, fx.file, fx.id);
    const auto expected = run_all(fx.engine, compile_module(fx.wasm));
    EXPECT_EQ(run_all(fx.engine, loaded), expected);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "fact=120"), expected.end());
    EXPECT_NE(std::find(expected.begin(), expected.end(), "sum=532"), expected.end());  // "hello"
    // Serialising the loaded module gives the same file.
    EXPECT_EQ(serialize_module(*fx.engine, *loaded, fx.id), fx.file);
}

TEST(Cwasm, HeaderMismatchesAreRefused) {
    Fixture fx;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, Digest&)> damage;
        const char* text;
    };
    const Case cases[] = {
        {"empty", [](auto& f, auto&) { f.clear(); }, "shorter than its header"},
        {"magic", [](auto& f, auto&) { f[0] = 'X'; }, "not a compiled module"},
        {"version", [](auto& f, auto&) { f[8] = 9; }, "unknown format version"},
        {"engine", [](auto& f, auto&) { f[16] ^= 1; }, "made by another engine configuration"},
        {"module", [](auto&, auto& id) { id[0] ^= 1; }, "made from another module"},
        {"length", [](auto& f, auto&) { f.push_back(0); }, "payload length does not match"},
        {"checksum", [](auto& f, auto&) { f[kCwasmHeaderSize + 20] ^= 0x40; }, "checksum does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        c.damage(fx.file, fx.id);
        try {
            deserialize_module(*fx.engine, fx.file, fx.id);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind, EngineError::Kind::Compile);
            EXPECT_EQ(std::string(e.what()), std::string("compiled module file rejected: ") + c.text);
        }
    }
}

TEST(Cwasm, AnotherEngineConfigurationHasAnotherHash) {
    Engine plain, fuel(EngineConfig{true, true});
    EXPECT_NE(plain.compatibility_hash(), fuel.compatibility_hash());
    EXPECT_NE(plain.compatibility_description().find("fuel 0"), std::string::npos);
    EXPECT_EQ(plain.compatibility_hash(), siphash13_zero_keys(plain.compatibility_description()));
    Fixture fx;  // made with fuel
    EXPECT_THROW(deserialize_module(plain, fx.file, fx.id), EngineError);
}

// A file from the cache folder whose start function names a type beyond the table: refused by the
// verifier before the type is read (it was read first, past the end of the types).
TEST(Cwasm, StartFunctionOfAnUnknownTypeIsRefused) {
    const std::string dir = std::string(CV_SOURCE_DIR) + "/fuzz/findings/";
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    const std::vector<uint8_t> file = read(dir + "start-type-out-of-range.cwasm");
    const std::vector<uint8_t> id_bytes = read(dir + "start-type-out-of-range.cwasm.id");
    ASSERT_EQ(id_bytes.size(), 32u);
    Digest id;
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
    std::vector<std::string> messages;
    for (const EngineConfig config : {EngineConfig{false, true}, EngineConfig{true, true}}) {
        try {
            deserialize_module(Engine(config), file, id);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            messages.push_back(e.what());
        }
    }
    // One engine configuration (with or without fuel) made it; the other refuses the header.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "compiled module file rejected: function of an unknown type"),
              1)
        << ::testing::PrintToString(messages);
}

TEST(Cwasm, SipHashMatchesTheReferenceVector) {
    // SipHash-1-3 of the empty input under zero keys.
    EXPECT_EQ(siphash13_zero_keys(""), 0xd1fba762150c532cull);
    EXPECT_EQ(siphash13_zero_keys("hello world"), 0xb1b1f2e707e4ac8aull);
}

TEST(Cwasm, EveryTruncationIsRefused) {
    Fixture fx;
    for (size_t n = 0; n < fx.file.size(); ++n) {
        std::vector<uint8_t> cut(fx.file.begin(), fx.file.begin() + static_cast<ptrdiff_t>(n));
        if (n >= kCwasmHeaderSize) fix_checksum(cut);  // reach the payload reader, not only the checksum
        EXPECT_THROW(deserialize_module(*fx.engine, cut, fx.id), EngineError) << n;
    }
}

// Crafted payloads with a correct checksum: every byte changed in turn, then random damage.
// Whatever the verifier lets through must still run without touching memory outside the store.
TEST(Cwasm, CraftedPayloadsAreRefusedOrStayInBounds) {
    Fixture fx;
    size_t refused = 0, accepted = 0;
    auto attempt = [&](std::vector<uint8_t> f) {
        fix_checksum(f);
        std::shared_ptr<const Module> m;
        try {
            m = deserialize_module(*fx.engine, f, fx.id);
        } catch (const EngineError& e) {
            ++refused;
            EXPECT_EQ(e.kind, EngineError::Kind::Compile);
            return;
        }
        ++accepted;
        try {
            run_all(fx.engine, m);
        } catch (const EngineError&) {
            // an instantiation failure (a segment that no longer fits) is a clean outcome
        }
    };
    for (size_t i = kCwasmHeaderSize; i < fx.file.size(); ++i) {
        for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}}) {
            if (fx.file[i] == v) continue;
            auto f = fx.file;
            f[i] = v;
            attempt(std::move(f));
        }
    }
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        auto f = fx.file;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            const size_t pos = kCwasmHeaderSize + rng() % (f.size() - kCwasmHeaderSize);
            f[pos] = static_cast<uint8_t>(rng());
        }
        attempt(std::move(f));
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted, 0u);  // harmless changes (constants, names) are accepted
}

}  // namespace
}  // namespace cv::wasm
