// Run-time objects of the engine: the engine (epoch counter and settings), the store that owns
// instances, memories, tables, globals and functions, and instantiation and calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

struct EngineConfig {
    bool fuel = false;
    bool epoch = true;
};

class Engine {
  public:
    explicit Engine(EngineConfig config = {}) : config_(config) {}
    const EngineConfig& config() const noexcept { return config_; }
    // Thread-safe: advances the epoch that store deadlines are measured in.
    void increment_epoch() noexcept { epoch_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_relaxed); }
    const std::atomic<uint64_t>& epoch_counter() const noexcept { return epoch_; }
    // What serialised code depends on: engine and code format versions, target, features and
    // settings. Two engines load each other's serialised modules only when these texts are equal.
    std::string compatibility_description() const;
    // SipHash-1-3 (zero keys) of the description.
    uint64_t compatibility_hash() const;

  private:
    EngineConfig config_;
    std::atomic<uint64_t> epoch_{0};
};

// `memory_bytes` bounds everything a store keeps for its modules: the compiled modules it
// instantiates, the records of their instances, table elements and linear memory.
struct StoreLimits {
    uint64_t memory_bytes = UINT64_MAX;
    uint32_t instances = UINT32_MAX;
    uint32_t tables = UINT32_MAX;
    uint32_t memories = UINT32_MAX;
};

class Store;
class Instance;

// A linear memory. Its address range is reserved once and committed as it grows, so the base
// never moves; every access is checked against `size`.
class MemoryInst {
  public:
    MemoryInst(MemoryType type, uint64_t reserve_pages);
    ~MemoryInst();
    MemoryInst(const MemoryInst&) = delete;
    MemoryInst& operator=(const MemoryInst&) = delete;
    uint8_t* data() const noexcept { return base_; }
    uint64_t size() const noexcept { return size_; }
    uint64_t pages() const noexcept { return size_ >> 16; }
    const MemoryType& type() const noexcept { return type_; }
    // Grows by `delta` pages within the declared maximum and `limit_bytes`; the old page count or -1.
    int64_t grow(uint64_t delta, uint64_t limit_bytes);

  private:
    MemoryType type_;
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    uint64_t reserved_ = 0;
};

struct TableInst {
    TableType type;
    std::vector<uint64_t> elems;  // references: 0 is null; a funcref is a FuncInst*
    // Grows by `delta` elements within the declared maximum, the engine's bound and `room` more
    // elements; the old size or -1.
    int64_t grow(uint64_t delta, uint64_t init, uint64_t room);
};

struct GlobalInst {
    GlobalType type;
    uint64_t value = 0;
    uint64_t hi = 0;  // the high half of a v128
};

struct Caller {
    Store& store;
    Instance* instance;  // the calling instance, null when called from the host
};
using HostFunc = std::function<void(Caller&, uint64_t* slots)>;

struct FuncInst {
    const FuncType* type = nullptr;
    Instance* instance = nullptr;  // the defining instance (null for host functions)
    uint32_t index = 0;            // index in the defining module
    const FuncDef* def = nullptr;
    const uint32_t* code = nullptr;  // entry of the lowered code
    HostFunc host;
    FuncType host_type;
};

struct Extern {
    ExternKind kind = ExternKind::Func;
    void* ptr = nullptr;
    FuncInst* func() const { return static_cast<FuncInst*>(ptr); }
    TableInst* table() const { return static_cast<TableInst*>(ptr); }
    MemoryInst* memory() const { return static_cast<MemoryInst*>(ptr); }
    GlobalInst* global() const { return static_cast<GlobalInst*>(ptr); }
};

class Instance {
  public:
    std::shared_ptr<const Module> module;
    std::vector<FuncInst*> funcs;
    std::vector<TableInst*> tables;
    MemoryInst* memory = nullptr;
    std::vector<GlobalInst*> globals;
    std::vector<std::vector<uint64_t>> elem_values;  // emptied by elem.drop
    std::vector<bool> data_dropped;
    std::optional<Extern> find_export(std::string_view name) const;
};

// Where a run is: the value stack and call frames of the store's executions.
struct Frame {
    const uint32_t* ret_pc;
    uint64_t* fp;
    Instance* inst;
    FuncInst* func;  // the function this frame runs
};

class Store {
  public:
    Store(std::shared_ptr<Engine> engine, StoreLimits limits = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Engine& engine() const noexcept { return *engine_; }
    const StoreLimits& limits() const noexcept { return limits_; }

    // Deadline in epoch ticks from now; checked at function entries and loop back-edges.
    void set_epoch_deadline(uint64_t ticks);
    uint64_t deadline() const noexcept { return deadline_; }
    // Fails when the engine does not meter fuel.
    void set_fuel(uint64_t fuel);
    uint64_t fuel_remaining() const noexcept { return fuel_ < 0 ? 0 : static_cast<uint64_t>(fuel_); }

    // Bytes of the memory limit taken by everything but linear memory.
    uint64_t charged() const noexcept { return charged_; }
    // What linear memory may take: the limit less everything else the store keeps.
    uint64_t memory_room() const noexcept {
        return charged_ >= limits_.memory_bytes ? 0 : limits_.memory_bytes - charged_;
    }
    // Charges `bytes` that are not linear memory when they fit beside it under the limit.
    bool try_charge(uint64_t bytes) noexcept;
    // table.grow: within the memory limit, charged to the store; the old size or -1.
    int64_t grow_table(TableInst& table, uint64_t delta, uint64_t init);

    FuncInst* create_host_func(FuncType type, HostFunc fn);
    TableInst* create_table(TableType type, uint64_t init = 0);
    MemoryInst* create_memory(MemoryType type);
    GlobalInst* create_global(GlobalType type, uint64_t value);

    // Links `imports` (one per module import, in order) and runs segment initialisation and the
    // start function. Throws EngineError (Link, Instantiate or Trap).
    Instance& instantiate(std::shared_ptr<const Module> module, std::span<const Extern> imports);

    // Calls a function with arguments in slots; returns the result slots. Throws EngineError.
    std::vector<uint64_t> call(FuncInst* f, std::span<const uint64_t> args);

    // Per-execution state, used by the interpreter.
    struct Exec {
        std::unique_ptr<uint64_t[]> stack;
        uint64_t* stack_end = nullptr;
        std::unique_ptr<Frame[]> frames;
        uint32_t depth = 0;
        uint64_t* top = nullptr;  // first free slot between calls
    };
    Exec& exec();
    int64_t& fuel_ref() noexcept { return fuel_; }

  private:
    std::shared_ptr<Engine> engine_;
    StoreLimits limits_;
    uint64_t deadline_ = UINT64_MAX;
    int64_t fuel_ = 0;
    std::deque<FuncInst> funcs_;
    std::deque<TableInst> tables_;
    std::deque<std::unique_ptr<MemoryInst>> memories_;
    std::deque<GlobalInst> globals_;
    std::deque<Instance> instances_;
    uint32_t table_count_ = 0, memory_count_ = 0;
    uint64_t charged_ = 0;
    uint64_t free_bytes() const noexcept;  // the limit less everything charged and linear memory
    Exec exec_;
};

// Runs `f` with arguments (and then results) in `slots`; part of Store::call.
void interpret(Store& store, FuncInst* f, uint64_t* slots);

// The error for a trap raised at wasm function `func`.
EngineError trap_error(TrapCode code, const FuncInst* func);

}  // namespace cv::wasm
