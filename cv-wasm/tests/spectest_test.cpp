// The WebAssembly specification test suite, run against the engine: each .wast file is converted
// with wast2json into a temporary directory and all of its commands are executed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/tests/compile_checked.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace cv::wasm {
namespace {

// Files that do not pass yet, with the reason. A listed file that starts passing fails the test,
// so this table cannot go stale.
const std::map<std::string, std::string> kNotYetPassing = {};

// Looks a bare file name up in the table, in key order, and stops at the first match. reason is
// written only when the result is true.
bool not_yet_passing(const std::string& name, std::string& reason) {
    for (const auto& [pattern, why] : kNotYetPassing) {
        // A trailing star makes the pattern a prefix: "simd_*" would match "simd_load.wast".
        // Without one the whole name must be equal.
        const bool match = pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1))
                                                  : name == pattern;
        if (match) {
            reason = why;
            return true;
        }
    }
    return false;
}

// The environment variable wins whenever it is set, even to an empty string; otherwise the path is
// worked out from the source directory fixed at build time.
fs::path suite_dir() {
    if (const char* env = std::getenv("CV_WASM_TESTSUITE")) return env;
    return fs::path(CV_SOURCE_DIR) / ".." / "shared" / "wasm-testsuite";
}

// Supplies the test parameters, so it runs before any test body. A directory that cannot be opened
// sets ec and yields an empty iterator, which lets a missing suite give an empty list instead of
// an exception.
std::vector<std::string> suite_files() {
    std::vector<std::string> files;
    std::error_code ec;
    const fs::path dir = suite_dir();
    // The empty path stands for the suite's top directory. Iteration is not recursive, so of the
    // proposals only extended-const is picked up. Names stay relative with forward slashes, which
    // the flag choice in the test body depends on.
    for (const auto& sub : {fs::path(), fs::path("proposals") / "extended-const"}) {
        for (const auto& e : fs::directory_iterator(dir / sub, ec)) {
            if (e.path().extension() == ".wast")
                files.push_back((sub / e.path().filename()).generic_string());
        }
    }
    // Directory order is unspecified; sorting keeps the order of the tests stable between
    // machines.
    std::sort(files.begin(), files.end());
    return files;
}

// A file that cannot be opened reads as an empty vector; no error is raised here.
std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One argument or expected result as raw bits. For a scalar, a non-empty pattern replaces the
// comparison of bits with a NaN check. For a v128, pattern stays empty and lane_patterns holds one
// entry per lane, empty where that lane is compared bit for bit.
struct Value {
    ValType type;
    uint64_t bits = 0;
    std::string pattern;  // "nan:canonical" / "nan:arithmetic"
    // v128: the high half, the lane width in bytes and the NaN pattern of each float lane
    uint64_t hi = 0;
    unsigned lane_bytes = 0;
    bool float_lanes = false;
    std::vector<std::string> lane_patterns;
};

// An unknown name throws, which run_file records as a failure of the command that used it.
ValType type_of(const std::string& t) {
    if (t == "i32") return ValType::I32;
    if (t == "i64") return ValType::I64;
    if (t == "f32") return ValType::F32;
    if (t == "f64") return ValType::F64;
    if (t == "funcref") return ValType::FuncRef;
    if (t == "externref") return ValType::ExternRef;
    if (t == "v128") return ValType::V128;
    throw std::runtime_error("unknown value type " + t);
}

// Turns a JSON value into slot bits. Numbers arrive as unsigned decimal strings, floats included,
// so a float is given by its bit pattern and no rounding can creep in.
Value parse_value(const json& j) {
    Value v{type_of(j.at("type").get<std::string>())};
    if (v.type == ValType::V128) {
        const std::string lane = j.at("lane_type").get<std::string>();
        // The digits after the first letter are the lane width in bits: "i8" gives 1 byte and
        // "f64" gives 8.
        v.lane_bytes = static_cast<unsigned>(std::stoi(lane.substr(1))) / 8;
        v.float_lanes = lane[0] == 'f';
        uint8_t bytes[16] = {};
        const json& lanes = j.at("value");
        // Lanes have to fill the vector exactly, such as 4 lanes of 4 bytes; this also keeps the
        // copies below inside the 16-byte buffer.
        if (lanes.size() * v.lane_bytes != 16) throw std::runtime_error("bad v128 value");
        for (size_t i = 0; i < lanes.size(); ++i) {
            const std::string s = lanes[i].get<std::string>();
            v.lane_patterns.push_back(s.starts_with("nan:") ? s : "");
            const uint64_t x = s.starts_with("nan:") ? 0 : std::stoull(s);
            // Copies the low lane_bytes bytes of x, which come first in memory on a little-endian
            // host. Lane 0 therefore lands in the lowest bytes of bits.
            std::memcpy(bytes + i * v.lane_bytes, &x, v.lane_bytes);
        }
        std::memcpy(&v.bits, bytes, 8);
        std::memcpy(&v.hi, bytes + 8, 8);
        return v;
    }
    const std::string s = j.at("value").get<std::string>();
    if (s.starts_with("nan:")) {
        v.pattern = s;
    } else if (s == "null") {
        v.bits = 0;
    } else if (is_ref(v.type)) {
        // Arguments and expected results both pass through here, so the shift by one cancels out:
        // reference 0 goes in as 1 and is compared with 1, while 0 is left to mean null.
        v.bits = std::stoull(s) + 1;  // a host reference: never null
    } else {
        v.bits = std::stoull(s);
    }
    return v;
}

// Executes one converted script. All of its commands share one store, because later commands call,
// import and change what earlier modules set up. The maps and current_ hold plain pointers to
// instances, so they are usable only while the store keeps those instances.
class Runner {
  public:
    Runner() : engine_(std::make_shared<Engine>()), store_(engine_) { make_spectest(); }

    // A command that throws is recorded and the next one still runs, so one failure may bring on
    // others further down. A file that does not parse throws before the loop and ends the test
    // instead. dir_ must be set first, since the commands name module files relative to the JSON.
    void run_file(const fs::path& json_path, std::vector<std::string>& failures) {
        const json doc = json::parse(std::ifstream(json_path));
        dir_ = json_path.parent_path();
        for (const json& cmd : doc.at("commands")) {
            try {
                run_command(cmd);
            } catch (const std::exception& e) {
                failures.push_back("line " + std::to_string(cmd.value("line", 0)) + " (" +
                                   cmd.at("type").get<std::string>() + "): " + e.what());
            }
        }
    }

  private:
    // Throws a plain runtime_error, not an EngineError, so expect_error cannot mistake a failed
    // check of the runner for the engine error it waits for.
    [[noreturn]] static void fail(const std::string& why) { throw std::runtime_error(why); }

    // Builds the host module that suite scripts import as "spectest". Its print functions take
    // their arguments, ignore them and return nothing.
    void make_spectest() {
        auto fn = [&](std::vector<ValType> params) {
            return Extern{ExternKind::Func,
                          store_.create_host_func(FuncType{params, {}}, [](Caller&, uint64_t*) {})};
        };
        using enum ValType;
        auto& s = spectest_;
        s["print"] = fn({});
        s["print_i32"] = fn({I32});
        s["print_i64"] = fn({I64});
        s["print_f32"] = fn({F32});
        s["print_f64"] = fn({F64});
        s["print_i32_f32"] = fn({I32, F32});
        s["print_f64_f64"] = fn({F64, F64});
        s["global_i32"] = Extern{ExternKind::Global, store_.create_global({I32, false}, 666)};
        s["global_i64"] = Extern{ExternKind::Global, store_.create_global({I64, false}, 666)};
        // Globals hold raw bits, so float values go through bit_cast; a plain conversion to an
        // integer would store 666 and lose the fraction.
        s["global_f32"] =
            Extern{ExternKind::Global, store_.create_global({F32, false}, std::bit_cast<uint32_t>(666.6f))};
        s["global_f64"] =
            Extern{ExternKind::Global, store_.create_global({F64, false}, std::bit_cast<uint64_t>(666.6))};
        // The table limits of 10 to 20 and the memory limits of 1 to 2 pages are part of what
        // scripts test when they link against them, so they cannot be changed freely.
        s["table"] = Extern{ExternKind::Table, store_.create_table({FuncRef, {10, 20}})};
        s["memory"] = Extern{ExternKind::Memory, store_.create_memory({{1, 2}})};
    }

    // "spectest" is answered before the registered modules, so a script cannot replace it. An
    // unknown module and an unknown name both give nullopt, which instantiate turns into a link
    // error.
    std::optional<Extern> lookup(const std::string& module, const std::string& name) {
        if (module == "spectest") {
            auto it = spectest_.find(name);
            if (it == spectest_.end()) return std::nullopt;
            return it->second;
        }
        auto it = registered_.find(module);
        if (it == registered_.end()) return std::nullopt;
        return it->second->find_export(name);
    }

    Instance& instantiate(const std::string& filename) {
        // Every module runs from its serialised form, so the whole suite also checks that the
        // compiled-module file keeps everything, that its verifier accepts all the compiler makes and
        // that the module loaded counts the footprint its compile counted.
        const auto compiled = compile_module(read_bytes(dir_ / filename));
        auto module = test::reloaded(*compiled);
        // The mismatch is thrown as a runtime_error, so it counts as a failure even inside a
        // command that expects the module to be refused.
        if (module->footprint != compiled->footprint)
            fail(filename + ": footprint " + std::to_string(compiled->footprint) + " when compiled, " +
                 std::to_string(module->footprint) + " when loaded");
        std::vector<Extern> imports;
        // Imports are passed by position, so the vector has to follow the module's own import
        // order. The first one that cannot be found stops the loop with the link error that
        // assert_unlinkable accepts.
        for (const Import& im : module->imports) {
            auto ex = lookup(im.module, im.name);
            if (!ex)
                throw EngineError(EngineError::Kind::Link, "unknown import: `" + im.module + "::" + im.name +
                                                               "` has not been defined");
            imports.push_back(*ex);
        }
        return store_.instantiate(module, imports);
    }

    // An action that names a module gets that instance; one without a name gets the module most
    // recently instantiated by a module command.
    Instance* instance_for(const json& j) {
        if (j.contains("module")) {
            auto it = named_.find(j["module"].get<std::string>());
            if (it == named_.end()) fail("unknown module " + j["module"].get<std::string>());
            return it->second;
        }
        if (!current_) fail("no current module");
        return current_;
    }

    // Carries out an action and returns its results as 64-bit slots. A v128 takes two slots, low
    // half first, both in the arguments and in the results.
    std::vector<uint64_t> perform(const json& action) {
        Instance* inst = instance_for(action);
        const std::string field = action.at("field").get<std::string>();
        auto ex = inst->find_export(field);
        if (!ex) fail("no export " + field);
        // Reading a global runs no wasm code; any other action type is treated as a function call.
        if (action.at("type") == "get") {
            if (ex->kind != ExternKind::Global) fail("export is not a global");
            if (ex->global()->type.type == ValType::V128) return {ex->global()->value, ex->global()->hi};
            return {ex->global()->value};
        }
        if (ex->kind != ExternKind::Func) fail("export is not a function");
        std::vector<uint64_t> args;
        for (const json& a : action.at("args")) {
            const Value v = parse_value(a);
            args.push_back(v.bits);
            if (v.type == ValType::V128) args.push_back(v.hi);
        }
        return store_.call(ex->func(), args);
    }

    // Both kinds need all exponent bits set. Canonical allows only the sign to vary, so 0xFFC00000
    // passes and 0x7FC00001 does not; arithmetic needs just the top fraction bit, so both pass.
    // Infinity, 0x7F800000, fails either way because its fraction is zero.
    static bool nan_matches(bool canonical, bool f32, uint64_t got) {
        if (f32) {
            const uint32_t b = static_cast<uint32_t>(got);
            if ((b & 0x7F800000u) != 0x7F800000u) return false;
            return canonical ? (b & 0x7FFFFFFFu) == 0x7FC00000u : (b & 0x00400000u) != 0;
        }
        if ((got & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) return false;
        return canonical ? (got & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull
                         : (got & 0x0008000000000000ull) != 0;
    }

    // Compares lane by lane, since one vector may mix exact lanes with NaN lanes that have many
    // acceptable bit patterns.
    static bool matches_v128(const Value& want, uint64_t lo, uint64_t hi) {
        uint8_t w[16], g[16];
        std::memcpy(w, &want.bits, 8), std::memcpy(w + 8, &want.hi, 8);
        std::memcpy(g, &lo, 8), std::memcpy(g + 8, &hi, 8);
        for (size_t i = 0; i < want.lane_patterns.size(); ++i) {
            const size_t at = i * want.lane_bytes;
            if (want.lane_patterns[i].empty()) {
                if (std::memcmp(w + at, g + at, want.lane_bytes) != 0) return false;
                continue;
            }
            // Zeroed first because a 4-byte lane fills only half of it.
            uint64_t lane = 0;
            std::memcpy(&lane, g + at, want.lane_bytes);
            if (!nan_matches(want.lane_patterns[i] == "nan:canonical", want.lane_bytes == 4, lane))
                return false;
        }
        return true;
    }

    static bool matches(const Value& want, uint64_t got) {
        if (want.pattern.empty()) {
            // A script cannot know the engine's value for a function reference, so only null
            // against non-null is compared.
            if (want.type == ValType::FuncRef) return (want.bits == 0) == (got == 0);
            // Only the low half of the slot belongs to a 32-bit value, so whatever the upper half
            // holds is masked off.
            if (want.type == ValType::I32 || want.type == ValType::F32)
                return (got & 0xFFFFFFFFu) == want.bits;
            return got == want.bits;
        }
        return nan_matches(want.pattern == "nan:canonical", want.type == ValType::F32, got);
    }

    // Maps the suite's wording to a trap code by prefix, so text with a detail after it, such as
    // "uninitialized element 2", still matches. Unknown wording gives nullopt, which the caller
    // reports as a failure.
    static std::optional<TrapCode> trap_for(const std::string& text) {
        static const std::pair<const char*, TrapCode> table[] = {
            {"unreachable", TrapCode::Unreachable},
            {"out of bounds memory access", TrapCode::MemoryOutOfBounds},
            {"out of bounds table access", TrapCode::TableOutOfBounds},
            {"undefined element", TrapCode::UndefinedElement},
            {"uninitialized element", TrapCode::UninitializedElement},
            {"indirect call type mismatch", TrapCode::BadSignature},
            {"integer divide by zero", TrapCode::IntegerDivisionByZero},
            {"integer overflow", TrapCode::IntegerOverflow},
            {"invalid conversion to integer", TrapCode::BadConversionToInteger},
            {"call stack exhausted", TrapCode::StackOverflow},
        };
        for (const auto& [t, c] : table)
            if (text.starts_with(t)) return c;
        return std::nullopt;
    }

    // Passes only if f throws an EngineError of one of the given kinds. Other exceptions go
    // straight through to run_file. With check_trap the trap code must also be the one the
    // command's text names.
    template <class F>
    void expect_error(F&& f, const json& cmd, std::initializer_list<EngineError::Kind> kinds,
                      bool check_trap) {
        try {
            f();
        } catch (const EngineError& e) {
            if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end())
                fail(std::string("failed differently: ") + e.what());
            if (check_trap) {
                auto want = trap_for(cmd.at("text").get<std::string>());
                if (!want) fail("unknown trap text " + cmd.at("text").get<std::string>());
                // An error without a trap code also fails here, because an empty optional never
                // equals one that holds a value.
                if (e.trap != want)
                    fail(std::string("trapped with: ") + e.what() + "; expected " +
                         cmd.at("text").get<std::string>());
                // The message is checked only for real traps; an instantiation error has to carry
                // the right code but may be worded differently.
                if (e.kind == EngineError::Kind::Trap &&
                    std::string(e.what()).find(trap_text(*want)) == std::string::npos)
                    fail(std::string("trap text: ") + e.what());
            }
            return;
        }
        // Reached only when f returned normally.
        fail("expected a failure: " + cmd.value("text", std::string()));
    }

    // Executes one command. Returning means it passed; every mismatch leaves as an exception for
    // run_file to record.
    void run_command(const json& cmd) {
        const std::string type = cmd.at("type").get<std::string>();
        if (type == "module") {
            Instance& inst = instantiate(cmd.at("filename").get<std::string>());
            // Set only after instantiation succeeded, so a module that fails to load leaves the
            // previous one current for the commands after it.
            current_ = &inst;
            if (cmd.contains("name")) named_[cmd["name"].get<std::string>()] = &inst;
        } else if (type == "register") {
            registered_[cmd.at("as").get<std::string>()] = instance_for(cmd);
        } else if (type == "action") {
            // The results are dropped; the action is run for its effects, and a trap still counts
            // as a failure.
            perform(cmd.at("action"));
        } else if (type == "assert_return") {
            std::vector<Value> want;
            for (const json& e : cmd.at("expected")) want.push_back(parse_value(e));
            auto got = perform(cmd.at("action"));
            // Results are counted in slots, not values: an i32 followed by a v128 needs 3. The
            // check comes before the loop so that got[at + 1] stays within the vector.
            size_t slots = 0;
            for (const Value& w : want) slots += slot_count(w.type);
            if (got.size() != slots) fail("wrong number of results");
            size_t at = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                if (want[i].type == ValType::V128) {
                    if (!matches_v128(want[i], got[at], got[at + 1]))
                        fail("result " + std::to_string(i) + ": got v128 " + std::to_string(got[at]) + " " +
                             std::to_string(got[at + 1]) + ", want " + std::to_string(want[i].bits) + " " +
                             std::to_string(want[i].hi));
                    at += 2;
                    continue;
                }
                if (!matches(want[i], got[at]))
                    fail("result " + std::to_string(i) + ": got " + std::to_string(got[at]) + ", want " +
                         (want[i].pattern.empty() ? std::to_string(want[i].bits) : want[i].pattern));
                ++at;
            }
        } else if (type == "assert_trap" || type == "assert_exhaustion") {
            // Stack exhaustion is reported as a trap like the others, so both commands share one
            // path and differ only in the expected text.
            expect_error([&] { perform(cmd.at("action")); }, cmd, {EngineError::Kind::Trap}, true);
        } else if (type == "assert_invalid" || type == "assert_malformed") {
            if (cmd.at("module_type") != "binary") return;  // text modules are wast2json's concern
            // Compiling alone must refuse the module, so nothing is instantiated. The suite's
            // message is not compared, only the kind of error.
            expect_error([&] { compile_module(read_bytes(dir_ / cmd.at("filename").get<std::string>())); },
                         cmd, {EngineError::Kind::Compile}, false);
        } else if (type == "assert_unlinkable") {
            expect_error([&] { instantiate(cmd.at("filename").get<std::string>()); }, cmd,
                         {EngineError::Kind::Link, EngineError::Kind::Instantiate}, false);
        } else if (type == "assert_uninstantiable") {
            // Unlike an unlinkable module, this one must fail with a particular trap code, even
            // when the error is of the Instantiate kind.
            expect_error([&] { instantiate(cmd.at("filename").get<std::string>()); }, cmd,
                         {EngineError::Kind::Trap, EngineError::Kind::Instantiate}, true);
        } else {
            fail("unknown command " + type);
        }
    }

    // Declared before store_ because members are initialised in this order and the store is built
    // from the engine.
    std::shared_ptr<Engine> engine_;
    Store store_;
    fs::path dir_;
    std::map<std::string, Extern> spectest_;
    // Names that later modules import from, unlike named_, whose names are used by actions.
    std::map<std::string, Instance*> registered_;
    std::map<std::string, Instance*> named_;
    Instance* current_ = nullptr;
};

// The suite lies beside the clone (or where CV_WASM_TESTSUITE says); a clone alone skips it, saying
// so. A suite that is there but short of its files fails loudly rather than pass on a few.
TEST(SpecSuite, IsPresent) {
    std::error_code ec;
    // The overload with ec answers false for a missing path instead of throwing, which leads to
    // the skip.
    if (!fs::is_directory(suite_dir(), ec))
        GTEST_SKIP() << "no conformance suite at " << suite_dir().lexically_normal().string();
    EXPECT_GE(suite_files().size(), 140u) << "no conformance suite under " << suite_dir();
}

class SpecTest : public ::testing::TestWithParam<std::string> {};
// Without the suite there is nothing to instantiate it with: SpecSuite.IsPresent says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SpecTest);

// Converts one script with wast2json, which writes the module files beside the JSON, then runs
// every command and reports the failures together.
TEST_P(SpecTest, Passes) {
    const std::string rel = GetParam();
    const fs::path wast = suite_dir() / rel;
    // The process id keeps test programs running at the same time out of each other's files.
    const fs::path parent = fs::temp_directory_path() / ("cv-wasm-spec-" + std::to_string(::getpid()));
    const fs::path tmp = parent / fs::path(rel).replace_extension("").filename();
    fs::create_directories(tmp);
    // Removes the files on every way out, including the early returns made by a failed assertion
    // or a skip. Other scripts may still use the parent, so it is removed without its contents and
    // simply stays if not empty.
    struct Cleanup {
        fs::path dir, parent;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
            fs::remove(parent, ec);  // only once it is empty
        }
    } cleanup{tmp, parent};
    const fs::path out = tmp / "test.json";
    // wast2json rejects the proposal's syntax unless the feature is switched on.
    const std::string flags = rel.starts_with("proposals/extended-const") ? "--enable-extended-const " : "";
    const std::string command =
        "wast2json " + flags + "'" + wast.string() + "' -o '" + out.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::vector<std::string> failures;
    Runner runner;
    runner.run_file(out, failures);

    std::string reason;
    const std::string name = fs::path(rel).filename().string();
    // For a listed file the outcome is turned round: failures lead to a skip, and a run without
    // failures fails the test.
    if (not_yet_passing(name, reason)) {
        if (failures.empty())
            FAIL() << name << " passes now: remove it from the table of files not yet passing";
        GTEST_SKIP() << reason << " (" << failures.size() << " failing commands)";
    }
    std::ostringstream msg;
    // Shows at most 30 failures; the message still gives the full count.
    for (size_t i = 0; i < failures.size() && i < 30; ++i) msg << failures[i] << "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failing commands in " << rel << ":\n" << msg.str();
}

// Test names may hold only letters, digits and underscores, so
// "proposals/extended-const/data.wast" becomes "proposals_extended_const_data_wast".
std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string s = info.param;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Wast, SpecTest, ::testing::ValuesIn(suite_files()), test_name);

}  // namespace
}  // namespace cv::wasm
