// The compiled form of a WebAssembly module: its declarations, checked and resolved, and the
// lowered code of every function. A Module is immutable once built and can be shared by threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/large_memory.hpp"
#include "cv-wasm/engine/limits.hpp"

namespace cv::wasm {

enum class ValType : uint8_t {
    Bottom = 0,  // the unknown type of a polymorphic stack, only inside the validator
    I32 = 0x7F,
    I64 = 0x7E,
    F32 = 0x7D,
    F64 = 0x7C,
    V128 = 0x7B,
    FuncRef = 0x70,
    ExternRef = 0x6F,
};

const char* valtype_name(ValType t) noexcept;
inline bool is_ref(ValType t) noexcept {
    return t == ValType::FuncRef || t == ValType::ExternRef;
}
// Value slots of 8 bytes a value occupies on the operand stack.
inline uint32_t slot_count(ValType t) noexcept {
    return t == ValType::V128 ? 2 : 1;
}

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
    uint32_t param_slots = 0;
    uint32_t result_slots = 0;
    bool operator==(const FuncType& o) const noexcept { return params == o.params && results == o.results; }
};
std::string functype_text(const FuncType& t);

struct Limits {
    uint64_t min = 0;
    std::optional<uint64_t> max;
};
struct TableType {
    ValType elem = ValType::FuncRef;
    Limits limits;
};
struct MemoryType {
    Limits limits;  // in pages of 64 KiB
};
struct GlobalType {
    ValType type = ValType::I32;
    bool mut = false;
    bool operator==(const GlobalType&) const = default;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

// One instruction of a constant expression.
struct ConstOp {
    enum Kind : uint8_t {
        I32,
        I64,
        F32,
        F64,
        V128,
        RefNull,
        RefFunc,
        GlobalGet,
        I32Add,
        I32Sub,
        I32Mul,
        I64Add,
        I64Sub,
        I64Mul
    };
    Kind kind;
    uint32_t index = 0;  // function or global index
    uint64_t lo = 0, hi = 0;
};
struct ConstExpr {
    std::vector<ConstOp> ops;
};

struct Import {
    std::string module;
    std::string name;
    ExternKind kind = ExternKind::Func;
    uint32_t type_index = 0;  // for functions
    TableType table;
    MemoryType memory;
    GlobalType global;
};

struct Export {
    std::string name;
    ExternKind kind = ExternKind::Func;
    uint32_t index = 0;
};

struct GlobalDef {
    GlobalType type;
    ConstExpr init;
};

enum class SegmentMode : uint8_t { Active, Passive, Declarative };

struct ElemSegment {
    SegmentMode mode = SegmentMode::Active;
    ValType type = ValType::FuncRef;
    uint32_t table = 0;
    ConstExpr offset;
    std::vector<ConstExpr> items;
};

struct DataSegment {
    SegmentMode mode = SegmentMode::Active;
    uint32_t memory = 0;
    ConstExpr offset;
    LargeVector<uint8_t> bytes;  // data segments can be megabytes
};

// `count` locals of one type in a row.
struct LocalRun {
    uint32_t count = 0;
    ValType type = ValType::I32;
    bool operator==(const LocalRun&) const = default;
};

// A function of the module: imported (no code) or defined (lowered code at `entry`).
struct FuncDef {
    uint32_t type_index = 0;
    bool imported = false;
    uint32_t local_slots = 0;      // parameters and locals
    uint32_t max_stack = 0;        // operand stack slots needed above the locals
    uint32_t entry = 0;            // offset into Module::code
    std::vector<LocalRun> locals;  // declared locals after the parameters, as runs of one type
};

struct Module {
    std::vector<FuncType> types;
    std::vector<Import> imports;
    std::vector<FuncDef> funcs;  // imports first
    std::vector<TableType> tables;
    std::vector<MemoryType> memories;
    std::vector<GlobalDef> globals;  // imports first (init unused for those)
    std::vector<Export> exports;
    std::optional<uint32_t> start;
    std::vector<ElemSegment> elems;
    std::vector<DataSegment> datas;
    uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0, imported_globals = 0;
    LargeVector<uint32_t> code;           // the lowered code of every defined function
    std::vector<std::string> func_names;  // from the "name" section; may be shorter than funcs
    uint64_t footprint = 0;               // bytes the compiled module holds (see footprint)
    const FuncType& func_type(uint32_t f) const { return types[funcs[f].type_index]; }
    const std::string* func_name(uint32_t f) const {
        return f < func_names.size() && !func_names[f].empty() ? &func_names[f] : nullptr;
    }
    const Export* find_export(std::string_view name) const;
};

// Things the engine refuses or cannot do, and why a run ended. The engine's failures all carry
// this type so that callers classify them by fields, never by reading text.
enum class TrapCode : uint8_t {
    Unreachable,
    MemoryOutOfBounds,
    TableOutOfBounds,
    UndefinedElement,
    UninitializedElement,
    BadSignature,
    IntegerDivisionByZero,
    IntegerOverflow,
    BadConversionToInteger,
    StackOverflow,
    Interrupt,
    OutOfFuel,
};
const char* trap_text(TrapCode c) noexcept;

class EngineError : public cv::Error {
  public:
    enum class Kind { Compile, Link, Instantiate, Trap, Exit };
    EngineError(Kind kind, std::string message) : cv::Error(std::move(message)), kind(kind) {}
    EngineError(Kind kind, std::string message, const cv::Error& cause)
        : cv::Error(std::move(message), cause), kind(kind) {}
    std::shared_ptr<const cv::Error> clone() const override { return std::make_shared<EngineError>(*this); }
    Kind kind;
    std::optional<TrapCode> trap;
    std::optional<int32_t> exit_code;  // set when the module called proc_exit with a valid status
};

[[noreturn]] void compile_error(std::string message);

// What the parts of a compiled module and of its instance take in memory, as the memory budget of
// a compile and of a store counts them: the records themselves, what they own on the heap and the
// allocator's words for each block. There is one count of a module: a compile charges each part
// with these functions as it adds it, and `of(Module)` sums them over the parts of a module loaded
// from its compiled file, so both give a module the same footprint.
namespace footprint {
inline constexpr uint64_t kBlock = 16;
inline uint64_t heap(uint64_t bytes) {
    return bytes == 0 ? 0 : bytes + kBlock;
}
inline uint64_t of(const std::string& s) {
    return s.size() < 16 ? 0 : heap(s.size() + 1);
}
inline uint64_t of(const FuncType& t) {
    return sizeof(FuncType) + heap(t.params.size()) + heap(t.results.size());
}
inline uint64_t of(const ConstExpr& e) {
    return sizeof(ConstExpr) + heap(e.ops.size() * sizeof(ConstOp));
}
inline uint64_t of(const FuncDef& f) {
    return sizeof(FuncDef) + heap(f.locals.size() * sizeof(LocalRun));
}
// An import with the record of what it declares (a function, table, memory or global), counted
// as a function's, the largest of the four, whatever its kind.
inline uint64_t of(const Import& im) {
    return sizeof(Import) + of(im.module) + of(im.name) + sizeof(FuncDef);
}
inline uint64_t of(const GlobalDef& g) {
    return sizeof(GlobalDef) + of(g.init) - sizeof(ConstExpr);
}
inline uint64_t of(const Export& e) {
    return sizeof(Export) + of(e.name);
}
inline uint64_t of(const ElemSegment& s) {
    uint64_t n = sizeof(ElemSegment) + of(s.offset) - sizeof(ConstExpr);
    for (const ConstExpr& item : s.items) n += of(item);
    return n;
}
inline uint64_t of(const DataSegment& d) {
    return sizeof(DataSegment) + of(d.offset) - sizeof(ConstExpr) + d.bytes.size();
}
// All of a module: its record, its code and each part above. A memory's record is not counted
// (a module has one at most) and a part an import declares is counted with the import.
uint64_t of(const Module& m);
// What instantiating `m` takes besides the module: the store's record of each function, global
// and element, and (with `sizes`) the declared minimum of each table and of the memory.
uint64_t of_instance(const Module& m, bool sizes = true);
}  // namespace footprint

// Decodes and fully validates a binary module, then lowers its code, within `limits`: a module
// whose compiled form or instance would take more than `limits.memory_bytes` is refused (Compile),
// and a compile still going at the deadline ends with a trap of kind Interrupt. Throws EngineError.
std::shared_ptr<const Module> compile_module(std::span<const uint8_t> bytes,
                                             const CompileLimits& limits = {});

}  // namespace cv::wasm
