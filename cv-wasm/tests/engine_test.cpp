// Engine behaviour beyond the conformance suite: trap codes and texts, the epoch deadline, fuel,
// the store limits, call depth and the refusal of unsupported proposals.
#include <gtest/gtest.h>

#include <thread>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/tests/compile_checked.hpp"
#include "testing/wasm_build.hpp"
#include "testing/wasm_modules.hpp"

namespace cv::wasm {
namespace {

using testing::wat;

// Keeps what one test needs alive together. The instance is a plain pointer to what the store's
// instantiate returned by reference, so it may be used only while the store lives. Members are
// destroyed in reverse order, which lets go of the store before this struct's share of the engine.
struct Loaded {
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Store> store;
    Instance* instance;
    // The name must be one that the module exports as a function: the result of find_export is
    // dereferenced without a check, so a misspelt name in a test does not end in a tidy failure.
    FuncInst* func(const std::string& name) { return instance->find_export(name)->func(); }
};

// Compiles and instantiates in a fresh engine and store. The import list is empty, so this suits
// only modules that import nothing. The store and instance start as null because each is made from
// the member before it.
Loaded load(const std::vector<uint8_t>& bytes, EngineConfig config = {}, StoreLimits limits = {}) {
    Loaded l{std::make_shared<Engine>(config), nullptr, nullptr};
    l.store = std::make_unique<Store>(l.engine, limits);
    l.instance = &l.store->instantiate(test::compile_checked(bytes), {});
    return l;
}

// The table has two slots: slot 0 stays null and slot 1 holds $f, whose type takes an i32 and so
// differs from $v. Calling through index 5, 0 and 1 therefore gives three different traps. A
// four-byte load at 65535 starts on the last byte of the page and runs over its end, while 65532 +
// 4 = 65536 starts just past it. Dividing -2147483648 by -1 would give 2147483648, one more than
// an i32 can hold.
const char* const kTraps = R"(
(module
  (memory 1)
  (table 2 funcref)
  (type $v (func))
  (func $f (param i32))
  (elem (i32.const 1) $f)
  (func $named_unreachable (export "unreachable") unreachable)
  (func (export "mem") (i32.load (i32.const 65535)) drop)
  (func (export "stepped_mem") (i32.load (i32.add (i32.const 65532) (i32.const 4))) drop)
  (func (export "table") (drop (table.get 0 (i32.const 2))))
  (func (export "undefined") (call_indirect (type $v) (i32.const 5)))
  (func (export "uninitialized") (call_indirect (type $v) (i32.const 0)))
  (func (export "signature") (call_indirect (type $v) (i32.const 1)))
  (func (export "div") (drop (i32.div_u (i32.const 1) (i32.const 0))))
  (func (export "overflow") (drop (i32.div_s (i32.const 0x80000000) (i32.const -1))))
  (func (export "conversion") (drop (i32.trunc_f32_s (f32.const nan))))
  (func $rec (export "recurse") (call $rec))
)
)";

TEST(EngineTrap, EachTrapHasItsCodeAndText) {
    struct Case {
        const char* func;
        TrapCode code;
        const char* text;
    };
    const Case cases[] = {
        {"unreachable", TrapCode::Unreachable, "wasm `unreachable` instruction executed"},
        {"mem", TrapCode::MemoryOutOfBounds, "out of bounds memory access"},
        {"stepped_mem", TrapCode::MemoryOutOfBounds, "out of bounds memory access"},
        {"table", TrapCode::TableOutOfBounds, "out of bounds table access"},
        {"undefined", TrapCode::UndefinedElement, "undefined element"},
        {"uninitialized", TrapCode::UninitializedElement, "uninitialized element"},
        {"signature", TrapCode::BadSignature, "indirect call type mismatch"},
        {"div", TrapCode::IntegerDivisionByZero, "integer divide by zero"},
        {"overflow", TrapCode::IntegerOverflow, "integer overflow"},
        {"conversion", TrapCode::BadConversionToInteger, "invalid conversion to integer"},
        {"recurse", TrapCode::StackOverflow, "call stack exhausted"},
    };
    // One store serves all the cases, so the test also requires that a trap leaves the store and
    // instance fit for the next call.
    auto l = load(wat("traps", kTraps));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.func);
        try {
            l.store->call(l.func(c.func), {});
            // ADD_FAILURE records the failure and goes on, so one function that does not trap does
            // not hide the results of the cases after it; FAIL would leave the test here.
            ADD_FAILURE() << "no trap";
        } catch (const EngineError& e) {
            // The error has two layers: the outer one carries the kind and the trap code, and its
            // cause carries the text with the prefix "wasm trap: ". trap_text gives the same text
            // without that prefix.
            EXPECT_EQ(e.kind, EngineError::Kind::Trap);
            EXPECT_EQ(e.trap, c.code);
            EXPECT_EQ(e.cause()->message(), std::string("wasm trap: ") + c.text);
            EXPECT_EQ(std::string(trap_text(c.code)), c.text);
        }
    }
}

TEST(EngineTrap, TrapNamesTheFunctionFromTheNameSection) {
    auto l = load(wat("named", kTraps));
    // wat2wasm writes no name section by default: the function is shown by index with "?".
    try {
        // The module imports nothing, so $f is function 0 and this one is function 1, the index
        // expected in the message.
        l.store->call(l.func("unreachable"), {});
        FAIL();
    } catch (const EngineError& e) {
        // what() joins the outer message and the cause with ": ", whereas message(), used further
        // down, gives the outer layer alone.
        EXPECT_STREQ(e.what(),
                     "error while executing at wasm function 1 (?): wasm trap: wasm `unreachable` "
                     "instruction executed");
    }
    // The same source is built with --debug-names, so only the name section differs. The function
    // is exported as "unreachable" but named $named_unreachable, which shows that the message
    // takes the name from that section and not from the export.
    auto named = load(testing::build("named2", kTraps, ".wat", "wat2wasm --debug-names"));
    try {
        named.store->call(named.func("unreachable"), {});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.message(), "error while executing at wasm function 1 (named_unreachable)");
    }
}

// "spin" never returns by itself. "count" subtracts before it tests, so an argument n above zero
// takes n rounds and returns 0, but an argument of 0 wraps to 0xFFFFFFFF and would take 2^32
// rounds.
const char* const kSpin = R"(
(module
  (func (export "spin") (loop (br 0)))
  (func (export "count") (param i32) (result i32)
    (loop (local.set 0 (i32.sub (local.get 0) (i32.const 1))) (br_if 0 (local.get 0)))
    (local.get 0))
)
)";

TEST(EngineDeadline, LoopBackEdgeObservesTheEpochDeadline) {
    auto l = load(wat("spin", kSpin));
    // The deadline must be set before the call: "spin" has no exit of its own, and only the
    // ticker's increments bring the epoch up to the deadline.
    l.store->set_epoch_deadline(2);
    // The ticker advances the epoch while the test's own thread is inside the call. A jthread asks
    // its thread to stop and joins it on destruction, so it ends however the test is left. It is
    // declared after l, and so is destroyed first, because the lambda uses l by reference.
    std::jthread ticker([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            l.engine->increment_epoch();
        }
    });
    try {
        l.store->call(l.func("spin"), {});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.trap, TrapCode::Interrupt);
        EXPECT_EQ(e.cause()->message(), "wasm trap: interrupt");
    }
}

// Expiry is already reached when the call starts: the deadline is 1 and the epoch is moved on once
// before any wasm code runs.
TEST(EngineDeadline, AnExpiredDeadlineStopsAtFunctionEntry) {
    auto l = load(wat("spin2", kSpin));
    l.store->set_epoch_deadline(1);
    l.engine->increment_epoch();
    try {
        // With an argument of 1 the only round computes 1 - 1 = 0 and the branch back is not
        // taken. The loop's back edge therefore cannot raise the interrupt, which leaves the check
        // at function entry to do so.
        l.store->call(l.func("count"), std::vector<uint64_t>{1});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.trap, TrapCode::Interrupt);
    }
}

TEST(EngineFuel, FuelRunsOutOrSuffices) {
    // Metering is chosen in the engine's config, before the module is compiled and the store is
    // made; set_fuel on a store whose engine does not meter throws, as the next test shows.
    auto l = load(wat("fuel", kSpin), EngineConfig{.fuel = true});
    l.store->set_fuel(1'000'000);
    EXPECT_EQ(l.store->call(l.func("count"), std::vector<uint64_t>{1000})[0], 0u);
    const uint64_t left = l.store->fuel_remaining();
    // At about two units a round, 1000 rounds use near 2000. The two bounds accept a use of more
    // than 1500 and less than 3000, which leaves room for the cost of entry and return without
    // fixing an exact count.
    EXPECT_LT(left, 1'000'000u - 1500u);  // two lowered instructions a round
    EXPECT_GT(left, 1'000'000u - 3000u);
    // This must replace the fuel left over, not add to it: about 998,000 units remain from the
    // first call, and with those the second call would finish and reach FAIL.
    l.store->set_fuel(100);
    try {
        l.store->call(l.func("count"), std::vector<uint64_t>{1000});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.trap, TrapCode::OutOfFuel);
        EXPECT_EQ(e.cause()->message(), "wasm trap: all fuel consumed");
    }
}

TEST(EngineFuel, SettingFuelFailsWhenTheEngineDoesNotMeterIt) {
    // A default engine config has metering off, so the store must refuse the fuel instead of
    // accepting a number that would have no effect.
    Store store(std::make_shared<Engine>());
    EXPECT_THROW(store.set_fuel(10), EngineError);
}

TEST(EngineLimits, MemoryGrowthPastTheLimitReturnsMinusOne) {
    // The limit holds the module too: 4 pages and less than half a page for the rest.
    auto l = load(wat("grow", R"(
(module (memory 1)
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "size") (result i32) (memory.size)))
)"),
                  {}, StoreLimits{.memory_bytes = 4 * 65536 + 30000});
    // memory.grow returns the old size in pages, here 1, and the memory then has 1 + 3 = 4 pages,
    // or 262,144 bytes of the 292,144 allowed.
    EXPECT_EQ(l.store->call(l.func("grow"), std::vector<uint64_t>{3})[0], 1u);
    // A fifth page would bring the memory to 327,680 bytes, past the limit. The i32 result -1
    // arrives in a 64-bit slot with its upper half zero, hence 0xFFFFFFFF and not a 64-bit -1.
    EXPECT_EQ(l.store->call(l.func("grow"), std::vector<uint64_t>{1})[0], 0xFFFFFFFFu);
    // A refused growth must leave the memory as it was, at 4 pages.
    EXPECT_EQ(l.store->call(l.func("size"), {})[0], 4u);
}

// One budget for a store: the compiled module, its instance, table elements (8 bytes each) and
// linear memory; growth past it fails with -1, a module that does not fit fails to instantiate.
TEST(EngineLimits, TablesMemoryAndTheModuleShareTheMemoryLimit) {
    // The table starts with no elements, so each element in the sums below comes from a call to
    // "grow_table".
    const auto bytes = wat("budget", R"(
(module (memory 1) (table $t 0 externref)
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "grow_table") (param i32) (result i32) (table.grow $t (ref.null extern) (local.get 0)))
  (func (export "size") (result i32) (table.size $t)))
)");
    const auto module = test::compile_checked(bytes);
    // The module, its instance and its first page of memory.
    const uint64_t base = module->footprint + footprint::of_instance(*module);
    // The last part of this test sets a limit of half this footprint, which says something only if
    // the footprint is not zero.
    ASSERT_GT(module->footprint, 0u);
    // The base holds one page of memory, so this keeps the module and the rest of the instance
    // under one more page.
    ASSERT_LT(base, 2 * 65536u);
    // The 8000 bytes above the base are exactly 1000 elements at 8 bytes each, so the first growth
    // uses up the budget and nothing further fits.
    auto l = load(bytes, {}, StoreLimits{.memory_bytes = base + 8000});
    // 1000 elements fit beside the first page; 1000 more do not.
    EXPECT_EQ(l.store->call(l.func("grow_table"), std::vector<uint64_t>{1000})[0], 0u);
    EXPECT_EQ(l.store->call(l.func("grow_table"), std::vector<uint64_t>{1000})[0], 0xFFFFFFFFu);
    // The size shows that the failed growth added no part of its 1000 elements.
    EXPECT_EQ(l.store->call(l.func("size"), {})[0], 1000u);
    // Nor does a page of memory beside the table.
    EXPECT_EQ(l.store->call(l.func("grow"), std::vector<uint64_t>{1})[0], 0xFFFFFFFFu);
    // Growth stops at the bound of 10 million elements whatever the limit.
    auto big = load(bytes, {}, StoreLimits{});
    // The table is empty in this new store, so the request is for exactly one element more than
    // the bound.
    EXPECT_EQ(big.store->call(big.func("grow_table"), std::vector<uint64_t>{10'000'001})[0], 0xFFFFFFFFu);

    // Half the footprint is too little for the module alone, before its instance or memory is
    // counted. The module was compiled earlier without this limit, so it is the store that has to
    // refuse it.
    const uint64_t half = module->footprint / 2;
    Store small(std::make_shared<Engine>(), StoreLimits{.memory_bytes = half});
    try {
        small.instantiate(module, {});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind, EngineError::Kind::Instantiate);
        EXPECT_EQ(e.message(), "the module and its instance take more than the memory limit of " +
                                   std::to_string(half) + " bytes");
    }
}

// A compile counts what the module will keep and stops at the limit and at the deadline.
TEST(EngineCompile, CompilingStaysWithinItsMemoryAndDeadline) {
    // A branch table of 100,000 entries lowers to 300,000 words of code.
    const auto table = testing::wasm_modules::nested_br_table(10, 100'000, 0);
    const std::vector<uint8_t> bytes(table.begin(), table.end());
    const auto m = compile_module(bytes);
    // 300,000 words of 4 bytes are 1,200,000 bytes, and the footprint must be above that because
    // it counts the module's other parts too.
    EXPECT_GT(m->footprint, 1'200'000u);
    try {
        // The limit lies below the 1,200,000 bytes of the branch table's code, so the compile
        // cannot finish within it.
        compile_module(bytes, CompileLimits{.memory_bytes = 1'000'000});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind, EngineError::Kind::Compile);
        EXPECT_STREQ(e.what(), "the compiled module needs more than 1000000 bytes of memory");
    }
    // Locals are kept by their declarations: 100 functions of 50,000 locals take little.
    const auto locals = testing::wasm_modules::many_locals(100, 50'000, 0);
    // That is 5,000,000 locals in under 100,000 bytes, which would be impossible if even one byte
    // were kept for each local.
    EXPECT_LT(compile_module(std::vector<uint8_t>(locals.begin(), locals.end()))->footprint, 100'000u);
    // The instance's declared tables and memory count too.
    const auto tables = testing::wasm_modules::tables_declared({1'000'000}, 10);
    // A million elements at 8 bytes are 8,000,000 bytes already, so the rest of the module takes
    // it over this limit; the 10,000,000 below leaves room for that rest.
    EXPECT_THROW(compile_module(std::vector<uint8_t>(tables.begin(), tables.end()),
                                CompileLimits{.memory_bytes = 8'000'000}),
                 EngineError);
    EXPECT_NO_THROW(compile_module(std::vector<uint8_t>(tables.begin(), tables.end()),
                                   CompileLimits{.memory_bytes = 10'000'000}));

    // The compile is given a pointer to this counter, so the counter has to outlive the call.
    // Nothing advances it here, which makes the outcome depend on the deadline alone.
    const std::atomic<uint64_t> epoch{7};
    try {
        // An epoch equal to the deadline counts as expired: 7 against 7 stops the compile, while
        // the deadline of 8 at the end of the test still has one tick to go.
        compile_module(bytes, CompileLimits{.epoch = &epoch, .deadline = 7});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind, EngineError::Kind::Compile);
        // The kind stays Compile for a missed deadline as for a malformed module; the trap code is
        // what lets a caller tell the two apart.
        EXPECT_EQ(e.trap, TrapCode::Interrupt);
    }
    EXPECT_NO_THROW(compile_module(bytes, CompileLimits{.epoch = &epoch, .deadline = 8}));
}

TEST(EngineCompile, OuterBoundsAreRefusedAtDecode) {
    namespace mods = testing::wasm_modules;
    // The length is given because the header contains zero bytes, the first of them at its start;
    // without it the string would end there and be empty.
    const std::string header("\0asm\1\0\0\0", 8);
    std::string count_100001;
    // Appends the count in LEB128, seven bits a byte with the lowest first: 100,001 becomes A1 8D
    // 06. The sections built from it hold this count and no entries, so the count has to be
    // refused before any entry is read.
    mods::leb(count_100001, 100'001);
    // The text is part of each case because any malformed module would also give a Compile error;
    // only the text shows that the intended bound was the one that refused it.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {mods::tables_declared({10'000'001}), "table size must be at most 10000000 elements"},
        {mods::command({.start = std::string(7'654'320, '\x01')}),
         "function body must be at most 7654321 bytes"},
        {header + mods::section(7, count_100001), "too many exports"},
        {header + mods::section(11, count_100001), "too many data segments"},
        {mods::many_locals(1, 50'001, 0), "too many locals"},
    };
    for (const auto& c : cases) {
        try {
            compile_module(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
            ADD_FAILURE() << c.text;
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind, EngineError::Kind::Compile);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Just inside them: accepted.
    const auto at_bounds =
        mods::command({.table_mins = {10'000'000}, .start = std::string(7'654'319, '\x01')});
    // A function body also needs a byte for its count of locals and one for its end, so 7,654,319
    // instructions of one byte make exactly the 7,654,321 bytes allowed. One more instruction is
    // the refused case above.
    EXPECT_NO_THROW(compile_module(std::vector<uint8_t>(at_bounds.begin(), at_bounds.end())));
}

TEST(EngineLimits, InitialMemoryAboveTheLimitFailsToInstantiate) {
    Store store(std::make_shared<Engine>(), StoreLimits{.memory_bytes = 65536});
    try {
        // Two pages are 131,072 bytes against a limit of 65,536. Compiling has no limit here, so
        // it succeeds, and the refusal comes from the store with a text that names the memory's
        // minimum size.
        store.instantiate(compile_module(wat("big", "(module (memory 2))")), {});
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind, EngineError::Kind::Instantiate);
        EXPECT_STREQ(e.what(), "memory minimum size of 2 pages exceeds memory limits");
    }
}

TEST(EngineLimits, InstanceAndTableCountsAreLimited) {
    // The module declares two tables, one more than the first store allows, while the second store
    // limits only the number of instances.
    const auto module = compile_module(wat("tables", "(module (table 1 funcref) (table 1 funcref))"));
    Store one_table(std::make_shared<Engine>(), StoreLimits{.tables = 1});
    EXPECT_THROW(one_table.instantiate(module, {}), EngineError);
    Store one_instance(std::make_shared<Engine>(), StoreLimits{.instances = 1});
    // This first instantiation has to succeed: an exception here would leave the test and fail it.
    // The second uses the same module, which shows that instances are counted and not distinct
    // modules.
    one_instance.instantiate(module, {});
    EXPECT_THROW(one_instance.instantiate(module, {}), EngineError);
}

TEST(EngineCompile, UnsupportedProposalsAreRefusedWithAClearText) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const std::vector<uint8_t> header = {0, 'a', 's', 'm', 1, 0, 0, 0};
    // Appends raw sections to a copy of the header, so the cases do not affect one another.
    // Section lengths are written by hand and must be kept in step with any edit: in {5, 4, 1, 3,
    // 1, 2} the 4 counts the four bytes after it.
    auto with = [&](std::vector<uint8_t> section) {
        auto b = header;
        b.insert(b.end(), section.begin(), section.end());
        return b;
    };
    const Case cases[] = {
        {with({5, 4, 1, 3, 1, 2}), "threads (shared memory) are not supported"},
        {with({5, 3, 1, 4, 1}), "memory64 is not supported"},
        {with({2, 8, 1, 1, 'm', 1, 't', 4, 0, 0}), "exception handling (tags) is not supported"},
        {with({1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0, 10, 6, 1, 4, 0, 0x12, 0, 0x0B}),
         "tail calls are not supported"},
        {with({1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0, 10, 7, 1, 5, 0, 0xFD, 0x80, 0x02, 0x0B}),
         "relaxed SIMD is not supported"},
    };
    for (const Case& c : cases) {
        try {
            compile_module(c.bytes);
            ADD_FAILURE() << c.text;
        } catch (const EngineError& e) {
            // Refusal has to come from compile_module itself, with no store or instance made.
            EXPECT_EQ(e.kind, EngineError::Kind::Compile);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(EngineCompile, PaddedLebIndicesAreAccepted) {
    // call_indirect with a five-byte table index, as linkers leave it.
    std::vector<uint8_t> b = {
        0,    'a', 's',  'm',  1,    0,    0,    0,    1,    5,    1,    0x60, 0, 1, 0x7F,  // type () -> i32
        3,    2,   1,    0,                                                                 // one function
        4,    4,   1,    0x70, 0,    1,                                   // table of 1 funcref
        7,    5,   1,    1,    'f',  0,    0,                             // export "f"
        10,   17,  1,    15,   0,    0x41, 0x80, 0x80, 0x80, 0x80, 0x00,  // i32.const 0 (padded)
        0x11, 0,   0x80, 0x80, 0x80, 0x80, 0x00};
    // The end opcode is the last of the 15 bytes the body declares: 7 for the count of locals and
    // the padded constant, 7 for the padded call, and this one.
    b.push_back(0x0B);
    auto module = compile_module(b);
    Store store(std::make_shared<Engine>());
    Instance& inst = store.instantiate(module, {});
    try {
        store.call(inst.find_export("f")->func(), {});
        FAIL();
    } catch (const EngineError& e) {
        // Reaching this trap shows that both padded numbers were read as 0: the call found the
        // table and its slot 0, which exists but was never filled.
        EXPECT_EQ(e.trap, TrapCode::UninitializedElement);
    }
}

// Local reads and constants that the lowering leaves in place until an instruction uses them,
// results written straight into locals, comparisons fused with branches, and loads merged into
// the add before them: each function must see the values wasm says it sees, whether run as
// compiled or loaded from a .cwasm file.
const char* const kOperands = R"(
(module
  (memory 1)
  (data (i32.const 0) "\0a\00\00\00\14\00\00\00\1e\00\00\00")
  (func (export "step_and_load") (param i32) (result i32)
    (i32.load (local.tee 0 (i32.add (local.get 0) (i32.const 4))))
    (i32.mul (local.get 0) (i32.const 1000)) (i32.add))
  (func (export "step_other_then_load") (param i32) (result i32) (local i32)
    (local.set 1 (i32.add (local.get 0) (i32.const 4)))
    (i32.load offset=4 (local.get 0)) (local.get 1) (i32.sub))
  (func (export "load_after_join") (param i32) (result i32)
    (if (local.get 0) (then (local.set 0 (i32.add (local.get 0) (i32.const 4)))))
    (i32.load (local.get 0)))
  (func (export "read_then_set") (param i32) (result i32)
    (local.get 0) (local.set 0 (i32.const 5)) (local.get 0) (i32.sub))
  (func (export "read_then_tee") (param i32) (result i32)
    (local.get 0) (local.tee 0 (i32.add (local.get 0) (i32.const 1))) (i32.add))
  (func (export "result_into_operand") (param i32) (result i32)
    (local.set 0 (i32.mul (local.get 0) (i32.const 3))) (local.get 0))
  (func (export "read_across_block") (param i32) (result i32)
    (local.get 0) (block (local.set 0 (i32.const 1)) (br 0)) (local.get 0) (i32.add))
  (func (export "fused_if") (param i32) (result i32)
    (if (result i32) (i32.lt_s (local.get 0) (i32.const 10)) (then (i32.const 1)) (else (i32.const 2))))
  (func (export "branch_keeps_value") (param i32) (result i32)
    (block (result i32)
      (local.get 0) (i32.const 100) (br_if 0 (i32.gt_u (local.get 0) (i32.const 5))) (drop)))
  (func (export "select_max") (param i32) (result i32)
    (select (local.get 0) (i32.const 4) (i32.gt_s (local.get 0) (i32.const 4))))
  (func (export "return_read_or_branch") (param i32) (result i32)
    (local.get 0) (br_if 0 (i32.eqz (local.get 0))) (drop) (i32.const 9))
  (func (export "loop_sum") (param i32) (result i32) (local i32)
    (loop (local.set 1 (i32.add (local.get 1) (local.get 0)))
          (br_if 0 (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
    (local.get 1))
  (func (export "wide_constant") (param i32) (result i32)
    (if (result i32) (i64.lt_u (i64.extend_i32_u (local.get 0)) (i64.const 0x100000000))
      (then (i32.const 1)) (else (i32.const 0))))
  (func (export "swap") (param i32) (result i32) (local i32 i32)
    (local.set 1 (i32.const 10)) (local.set 2 (local.get 0))
    (local.get 1) (local.get 2) (local.set 1) (local.set 2)
    (i32.sub (local.get 1) (local.get 2)))
)
)";

TEST(EngineOperands, ReadsSeeTheValueOfTheirMoment) {
    struct Case {
        const char* func;
        uint32_t arg;
        // Results are compared as unsigned, so a negative one is written as its 32-bit pattern:
        // "swap" with 3 ends with the locals 3 and 10, and 3 - 10 = -7 is 4294967289.
        uint32_t want;
    };
    // A read that was delayed too long would give another number. "read_then_set" with 7 must be 7
    // - 5 = 2, where a late read gives 5 - 5 = 0, and "read_across_block" must be 7 + 1 = 8, not 1
    // + 1 = 2. "step_and_load" with 4 steps to 8, loads 30 there and adds 8 * 1000, giving 8030.
    // "wide_constant" would give 0 if its constant were cut to 32 bits, since 7 is not below 0.
    const Case cases[] = {
        {"read_then_set", 7, 2},
        {"read_then_tee", 7, 15},
        {"result_into_operand", 7, 21},
        {"read_across_block", 7, 8},
        {"fused_if", 7, 1},
        {"fused_if", 12, 2},
        {"branch_keeps_value", 7, 100},
        {"branch_keeps_value", 3, 3},
        {"select_max", 7, 7},
        {"select_max", 1, 4},
        {"return_read_or_branch", 0, 0},
        {"return_read_or_branch", 7, 9},
        {"loop_sum", 7, 28},
        {"wide_constant", 7, 1},
        {"swap", 3, 4294967289u},
        {"step_and_load", 4, 8030},
        {"step_other_then_load", 0, 16},
        {"load_after_join", 0, 10},
        {"load_after_join", 4, 30},
    };
    const auto bytes = wat("operands", kOperands);
    auto engine = std::make_shared<Engine>();
    const auto compiled = test::compile_checked(bytes);
    // The same compiled module after a trip through its file form, so a difference between the two
    // runs points to writing or reading that form and not to the lowering.
    const auto loaded = test::reloaded(*compiled);
    for (const auto& module : {compiled, loaded}) {
        // Each module gets a store of its own, while both stores share one engine.
        Store store(engine);
        Instance& inst = store.instantiate(module, {});
        for (const Case& c : cases) {
            // The comparison is of pointers, not contents: both modules hold the same code, and
            // only identity tells which run a failure belongs to.
            SCOPED_TRACE(std::string(c.func) + "(" + std::to_string(c.arg) + ")" +
                         (module == compiled ? "" : " from .cwasm"));
            // Arguments and results travel in 64-bit slots, so the 32-bit argument is widened with
            // zeros and the result must have a zero upper half to equal the expected value.
            EXPECT_EQ(store.call(inst.find_export(c.func)->func(), std::vector<uint64_t>{c.arg})[0], c.want);
        }
    }
}

}  // namespace
}  // namespace cv::wasm
