// One count of a module's footprint: what a compile charges part by part is what a module loaded
// from its compiled file counts, on modules with every kind of part, so that a module at the edge
// of a memory limit compiles and runs, or is refused, the same way from the cache.
#include <gtest/gtest.h>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/tests/compile_checked.hpp"
#include "testing/wasm_build.hpp"
#include "testing/wasm_modules.hpp"

namespace cv::wasm {
namespace {

namespace mods = testing::wasm_modules;

std::vector<uint8_t> bytes_of(const mods::Bytes& b) {
    return {b.begin(), b.end()};
}

// One function, named twice by its name section: first with a name long enough to take a block
// of its own, then with a short one.
std::vector<uint8_t> named_twice() {
    mods::Bytes m("\0asm\x01\0\0\0", 8);
    m += mods::section(1, mods::Bytes("\x01\x60\0\0", 4));
    m += mods::section(3, mods::Bytes("\x01\0", 2));
    m += mods::section(10, mods::Bytes("\x01\x02\0\x0b", 4));
    mods::Bytes names = "\x02";
    for (const mods::Bytes name : {"a-first-name-for-function-zero", "second"}) {
        names += '\0';
        mods::leb(names, name.size());
        names += name;
    }
    m += mods::section(0, mods::Bytes("\x04name", 5) + mods::section(1, names));
    return bytes_of(m);
}

const char* const kImports = R"(
(module
  (import "spectest" "print_i32" (func (param i32)))
  (import "a-module-name-of-some-length" "a-table-with-a-long-name" (table 2 funcref))
  (import "m" "memory" (memory 1))
  (import "m" "global" (global i32))
  (import "m" "mutable" (global (mut i64)))
  (func (export "f") (call 0 (global.get 0))))
)";

const char* const kDefinitions = R"(
(module
  (type (func (param i32 i64 f32 f64) (result i32)))
  (memory 1 2)
  (table 3 funcref)
  (table 1 externref)
  (global (mut i32) (i32.const 7))
  (global f64 (f64.const 1.5))
  (global (mut funcref) (ref.func $add))
  (func $add (export "an-export-name-longer-than-sixteen") (param i32 i32) (result i32) (local i64 f32 f32 v128)
    (i32.add (local.get 0) (local.get 1)))
  (func $start (global.set 0 (call $add (i32.const 1) (i32.const 2))))
  (start $start)
  (export "memory" (memory 0))
  (export "g" (global 1)))
)";

const char* const kSegments = R"(
(module
  (memory 1)
  (table 4 funcref)
  (func $a) (func $b)
  (elem (i32.const 0) $a $b $a)
  (elem $p funcref (ref.func $a) (ref.null func) (item ref.func $b))
  (elem declare func $b)
  (elem $e func)
  (data (i32.const 16) "active bytes")
  (data $passive "passive bytes, more of them than sixteen")
  (data (i32.const 0) "")
  (func (export "init") (table.init $p (i32.const 1) (i32.const 0) (i32.const 3)) (data.drop $passive)))
)";

TEST(EngineFootprint, TheCompileAndTheCompiledFileCountTheSame) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", testing::wat("fp_empty", "(module)")},
        {"imports of each kind", testing::wat("fp_imports", kImports)},
        {"definitions", testing::wat("fp_definitions", kDefinitions)},
        {"segments", testing::wat("fp_segments", kSegments)},
        {"names", testing::build("fp_names", kDefinitions, ".wat", "wat2wasm --debug-names")},
        {"a function named twice", named_twice()},
        {"branch tables", bytes_of(mods::nested_br_table(10, 1000, 0))},
        {"locals", bytes_of(mods::many_locals(10, 1000, 0))},
        {"tables and memory", bytes_of(mods::tables_declared({10, 20}, 1))},
        {"a command with data", testing::module_with_locals("a reply", 5, 100)},
        {"a C program", testing::protocol_plugin()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::compile_checked(c.bytes);
    }
    EXPECT_EQ(*compile_module(named_twice())->func_name(0), "second");
}

// At the edge of the limit, the module compiled and the module loaded from its compiled file are
// both let in, and both kept out a byte below it.
TEST(EngineFootprint, ACompiledOrLoadedModuleMeetsTheSameLimit) {
    const auto bytes = testing::wat("fp_edge", R"(
(module (memory 1) (global (mut i32) (i32.const 0))
  (func (export "f") (result i32) (global.get 0)))
)");
    const auto compiled = test::compile_checked(bytes);
    const uint64_t edge = compiled->footprint + footprint::of_instance(*compiled);
    EXPECT_NO_THROW(compile_module(bytes, CompileLimits{.memory_bytes = edge}));
    EXPECT_THROW(compile_module(bytes, CompileLimits{.memory_bytes = edge - 1}), EngineError);
    for (const auto& module : {compiled, test::reloaded(*compiled)}) {
        Store fits(std::make_shared<Engine>(), StoreLimits{.memory_bytes = edge});
        EXPECT_NO_THROW(fits.instantiate(module, {}));
        Store short_by_one(std::make_shared<Engine>(), StoreLimits{.memory_bytes = edge - 1});
        EXPECT_THROW(short_by_one.instantiate(module, {}), EngineError);
    }
}

}  // namespace
}  // namespace cv::wasm
