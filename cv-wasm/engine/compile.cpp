// The compiler: a module decoded and validated (decode.cpp), its function bodies lowered
// (lower.cpp), within a budget of memory and time; and the one count of what a compiled module
// holds, which the budget charges part by part and a module loaded from its file sums.
#include "cv-wasm/engine/decode.hpp"
#include "cv-wasm/engine/limits.hpp"

namespace cv::wasm {

void compile_error(std::string message) {
    throw EngineError(EngineError::Kind::Compile, std::move(message));
}

void CompileBudget::charge(uint64_t bytes) {
    check_room(bytes);
    used_ += bytes;
}

void CompileBudget::check_room(uint64_t bytes) const {
    if (bytes > room())
        compile_error("the compiled module needs more than " + std::to_string(limits_.memory_bytes) +
                      " bytes of memory");
}

void CompileBudget::check_deadline() const {
    if (limits_.epoch && limits_.epoch->load(std::memory_order_relaxed) >= limits_.deadline) {
        EngineError e(EngineError::Kind::Compile, "compiling took longer than the deadline");
        e.trap = TrapCode::Interrupt;
        throw e;
    }
}

uint64_t footprint::of(const Module& m) {
    uint64_t n = sizeof(Module) + m.code.size() * sizeof(uint32_t);
    for (const FuncType& t : m.types) n += of(t);
    for (const Import& im : m.imports) n += of(im);
    for (size_t f = m.imported_funcs; f < m.funcs.size(); ++f) n += of(m.funcs[f]);
    n += (m.tables.size() - m.imported_tables) * sizeof(TableType);
    for (size_t g = m.imported_globals; g < m.globals.size(); ++g) n += of(m.globals[g]);
    for (const Export& e : m.exports) n += of(e);
    for (const ElemSegment& e : m.elems) n += of(e);
    for (const DataSegment& d : m.datas) n += of(d);
    n += m.func_names.size() * sizeof(std::string);
    for (const std::string& name : m.func_names) n += of(name);
    return n;
}

std::shared_ptr<const Module> compile_module(std::span<const uint8_t> bytes, const CompileLimits& limits) {
    if (bytes.size() > limits::max_module_bytes) compile_error("module is larger than 256 MiB");
    CompileBudget budget(limits);
    budget.charge(sizeof(Module));
    auto module = std::make_shared<Module>();
    decode_module(bytes, *module, budget);
    module->footprint = budget.used();
    // An instance of the module would take this much more; a module past the limit with it is
    // refused here rather than at every run.
    budget.charge(footprint::of_instance(*module));
    return module;
}

}  // namespace cv::wasm
