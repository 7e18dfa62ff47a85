// Store objects, linking and instantiation.
#include "cv-wasm/engine/runtime.hpp"

#include <algorithm>
#include <cstring>

#include "cv-wasm/engine/limits.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace cv::wasm {

namespace {

// Builds the live objects of a Wasm store and runs code on them. Instantiation checks the imports,
// fills the index spaces of a new instance with imports followed by the module's own objects,
// applies active segments and then calls the start function. Functions, tables, globals and
// instances sit in deques and point at one another with raw pointers, so their addresses must stay
// fixed. Tables and bookkeeping are added to charged_, while linear memory is measured from its
// current sizes, and both come out of one byte limit. Calls pass arguments and results through a
// value stack that belongs to the store.
constexpr uint64_t kPage = 65536;

// Takes address space without usable storage: touching the range before commit_pages has opened it
// faults. A request for zero bytes gives null, which the MemoryInst constructor tells apart from
// failure by also looking at the requested size.
uint8_t* reserve_pages(uint64_t bytes) {
    if (bytes == 0) return nullptr;
#ifdef _WIN32
    return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
#else
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Modules start with megabytes of data segments and stacks: huge pages make their first touch
    // cheap.
    advise_huge_pages(p, bytes);
    return static_cast<uint8_t*>(p);
#endif
}

// Opens the bytes from `from` up to `to` for reading and writing. Both offsets are multiples of
// 65536 here, which satisfies the page alignment mprotect demands. Newly opened bytes read as zero
// on both platforms, as Wasm requires of fresh memory. An empty range succeeds without a system
// call, so a null base with size zero is fine.
bool commit_pages(uint8_t* base, uint64_t from, uint64_t to) {
    if (to <= from) return true;
#ifdef _WIN32
    return VirtualAlloc(base + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
    return mprotect(base + from, to - from, PROT_READ | PROT_WRITE) == 0;
#endif
}

void release_pages(uint8_t* base, uint64_t bytes) {
    if (!base) return;
#ifdef _WIN32
    (void)bytes;
    // MEM_RELEASE frees the whole reservation and requires a size of 0 together with the address
    // VirtualAlloc returned.
    VirtualFree(base, 0, MEM_RELEASE);
#else
    // The length has to be the reserved size, not the committed one, or the tail of the range
    // would stay mapped.
    munmap(base, bytes);
#endif
}

[[noreturn]] void link_error(std::string message) {
    throw EngineError(EngineError::Kind::Link, std::move(message));
}
// Segments that do not fit pass a trap code, so the caller can tell them from plain resource
// failures, which leave e.trap empty.
[[noreturn]] void instantiate_error(std::string message, std::optional<TrapCode> code = {}) {
    EngineError e(EngineError::Kind::Instantiate, std::move(message));
    e.trap = code;
    throw e;
}

// `have` carries the current size as its minimum. A wanted maximum needs a declared one that is no
// larger: an object of size 3 with maximum 10 fails a request for minimum 2 and maximum 8, because
// it could later grow past 8.
bool limits_match(const Limits& have, const Limits& want) {
    if (have.min < want.min) return false;
    if (want.max) {
        if (!have.max || *have.max > *want.max) return false;
    }
    return true;
}

}  // namespace

// There is no default label, so compilers can warn when a new TrapCode has no text. A value
// outside the enumeration falls through to the question mark.
const char* trap_text(TrapCode c) noexcept {
    switch (c) {
        case TrapCode::Unreachable:
            return "wasm `unreachable` instruction executed";
        case TrapCode::MemoryOutOfBounds:
            return "out of bounds memory access";
        case TrapCode::TableOutOfBounds:
            return "out of bounds table access";
        case TrapCode::UndefinedElement:
            return "undefined element";
        case TrapCode::UninitializedElement:
            return "uninitialized element";
        case TrapCode::BadSignature:
            return "indirect call type mismatch";
        case TrapCode::IntegerDivisionByZero:
            return "integer divide by zero";
        case TrapCode::IntegerOverflow:
            return "integer overflow";
        case TrapCode::BadConversionToInteger:
            return "invalid conversion to integer";
        case TrapCode::StackOverflow:
            return "call stack exhausted";
        case TrapCode::Interrupt:
            return "interrupt";
        case TrapCode::OutOfFuel:
            return "all fuel consumed";
    }
    return "?";
}

// Splits the report in two: the outer message says where execution stopped and the nested cause
// says why. Host functions have no instance and so no module to look a name up in, which is why
// they get the host wording.
EngineError trap_error(TrapCode code, const FuncInst* func) {
    cv::Error cause(std::string("wasm trap: ") + trap_text(code));
    std::string where = "error while executing at wasm function ";
    if (func && func->instance) {
        const std::string* name = func->instance->module->func_name(func->index);
        where += std::to_string(func->index) + " (" + (name ? *name : std::string("?")) + ")";
    } else {
        where += "? (host)";
    }
    EngineError e(EngineError::Kind::Trap, std::move(where), cause);
    e.trap = code;
    return e;
}

// Reserves the full range first and then commits just the declared minimum. With a minimum of 2
// pages and 160 reserved, 10485760 bytes of addresses are taken and 131072 become usable.
MemoryInst::MemoryInst(MemoryType type, uint64_t reserve_pages_count) : type_(type) {
    reserved_ = reserve_pages_count * kPage;
    base_ = reserve_pages(reserved_);
    if (reserved_ && !base_) instantiate_error("cannot reserve linear memory");
    size_ = type.limits.min * kPage;
    // The size test comes first, so nothing outside the reservation is ever passed to
    // commit_pages.
    if (size_ > reserved_ || !commit_pages(base_, 0, size_))
        instantiate_error("cannot allocate linear memory");
}

MemoryInst::~MemoryInst() {
    release_pages(base_, reserved_);
}

int64_t MemoryInst::grow(uint64_t delta, uint64_t limit_bytes) {
    const uint64_t old_pages = pages();
    // Growing by nothing reports the current size even when the memory already stands at one of
    // its limits.
    if (delta == 0) return static_cast<int64_t>(old_pages);
    const uint64_t max_pages = type_.limits.max.value_or(65536);
    // Testing delta alone first keeps the sum from wrapping: with 1 page, a delta of 2^64-1 would
    // otherwise add up to 0 and pass. Without a declared maximum the bound is 65536 pages, or 4
    // GiB.
    if (delta > max_pages || old_pages + delta > max_pages) return -1;
    const uint64_t new_size = (old_pages + delta) * kPage;
    if (new_size > limit_bytes || new_size > reserved_) return -1;
    // Commits just the new part. Going from 2 to 5 pages opens bytes 131072 to 327680. size_ moves
    // after this succeeds, so a failed growth leaves the memory as it was.
    if (!commit_pages(base_, size_, new_size)) return -1;
    size_ = new_size;
    return static_cast<int64_t>(old_pages);
}

int64_t TableInst::grow(uint64_t delta, uint64_t init, uint64_t room) {
    const uint64_t old = elems.size();
    const uint64_t max =
        std::min(type.limits.max.value_or(limits::max_table_elements), limits::max_table_elements);
    // As with memories, delta is compared on its own before the sum is formed, so the addition
    // cannot wrap.
    if (delta > max || old + delta > max || delta > room) return -1;
    // New elements all receive `init`. The vector may reallocate here, so pointers into elems do
    // not survive a growth.
    elems.resize(old + delta, init);
    return static_cast<int64_t>(old);
}

// Estimates the bytes an instance of `m` takes. With `sizes` false, tables and memories are left
// out, because create_table charges its own storage and linear memory is counted from its live
// size; including them would count them twice during instantiation.
uint64_t footprint::of_instance(const Module& m, bool sizes) {
    const uint64_t defined_funcs = m.funcs.size() - m.imported_funcs;
    const uint64_t defined_globals = m.globals.size() - m.imported_globals;
    // Pointer arrays cover whole index spaces, imports included, while the FuncInst and GlobalInst
    // records are counted just for objects the module defines. Imported ones already belong to
    // someone else.
    uint64_t n = sizeof(Instance) + heap(m.funcs.size() * sizeof(FuncInst*)) +
                 defined_funcs * (sizeof(FuncInst) + kBlock) + heap(m.globals.size() * sizeof(GlobalInst*)) +
                 defined_globals * (sizeof(GlobalInst) + kBlock) +
                 heap(m.tables.size() * sizeof(TableInst*)) +
                 heap(m.elems.size() * sizeof(std::vector<uint64_t>)) + heap(m.datas.size() / 8);
    for (const ElemSegment& e : m.elems) n += heap(e.items.size() * sizeof(uint64_t));
    if (!sizes) return n;
    for (size_t i = m.imported_tables; i < m.tables.size(); ++i)
        n += sizeof(TableInst) + kBlock + heap(m.tables[i].limits.min * limits::table_element_bytes);
    for (size_t i = m.imported_memories; i < m.memories.size(); ++i) n += m.memories[i].limits.min * kPage;
    return n;
}

std::optional<Extern> Instance::find_export(std::string_view name) const {
    const Export* e = module->find_export(name);
    if (!e) return std::nullopt;
    switch (e->kind) {
        case ExternKind::Func:
            return Extern{e->kind, funcs[e->index]};
        case ExternKind::Table:
            return Extern{e->kind, tables[e->index]};
        case ExternKind::Memory:
            // The index is not needed, since an instance holds a single memory pointer.
            return Extern{e->kind, memory};
        case ExternKind::Global:
            return Extern{e->kind, globals[e->index]};
    }
    return std::nullopt;
}

Store::Store(std::shared_ptr<Engine> engine, StoreLimits limits)
    : engine_(std::move(engine)), limits_(limits) {}
Store::~Store() = default;

void Store::set_epoch_deadline(uint64_t ticks) {
    const uint64_t now = engine_->epoch();
    // Saturates instead of wrapping. At epoch 10, 5 ticks give deadline 15, while UINT64_MAX ticks
    // give UINT64_MAX rather than 9, which would already have passed.
    deadline_ = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

void Store::set_fuel(uint64_t fuel) {
    if (!engine_->config().fuel) throw EngineError(EngineError::Kind::Instantiate, "fuel is not enabled");
    // The counter is signed so that it can drop below zero, which fuel_remaining reports as 0.
    // Larger requests are therefore cut to INT64_MAX.
    fuel_ = fuel > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(fuel);
}

// Allocates the value stack and frames on first use, so a store that never runs code does not pay
// for them. Later uses get the same buffers, and slot pointers stay valid between calls. The slots
// are not cleared.
Store::Exec& Store::exec() {
    if (!exec_.stack) {
        exec_.stack.reset(new uint64_t[limits::value_stack_slots]);
        exec_.stack_end = exec_.stack.get() + limits::value_stack_slots;
        exec_.frames.reset(new Frame[limits::max_frames + 1]);
        exec_.top = exec_.stack.get();
    }
    return exec_;
}

FuncInst* Store::create_host_func(FuncType type, HostFunc fn) {
    // The slot counts are rebuilt from the type lists, whatever the caller had put there.
    // Store::call relies on them to check arguments and to size the result.
    type.param_slots = type.result_slots = 0;
    for (auto t : type.params) type.param_slots += slot_count(t);
    for (auto t : type.results) type.result_slots += slot_count(t);
    FuncInst& f = funcs_.emplace_back();
    f.host_type = std::move(type);
    // Points into the record itself, so this FuncInst must not be moved or copied elsewhere.
    // Appending to a deque leaves existing elements in place.
    f.type = &f.host_type;
    f.host = std::move(fn);
    return &f;
}

// Sums the live memory sizes on each request, so a memory that has grown is seen without any extra
// bookkeeping. With a limit of 1000000, 200000 charged and one 65536-byte memory, 734464 bytes are
// free. The result stops at 0 instead of wrapping.
uint64_t Store::free_bytes() const noexcept {
    uint64_t memory = 0;
    for (const auto& m : memories_) memory += m->size();
    return memory >= memory_room() ? 0 : memory_room() - memory;
}

bool Store::try_charge(uint64_t bytes) noexcept {
    if (bytes > free_bytes()) return false;
    charged_ += bytes;
    return true;
}

int64_t Store::grow_table(TableInst& table, uint64_t delta, uint64_t init) {
    // The free bytes are turned into whole elements, rounded down. Since a successful growth is no
    // larger than that, the multiplication in the charge below cannot overflow.
    const int64_t old = table.grow(delta, init, free_bytes() / limits::table_element_bytes);
    if (old >= 0) charged_ += delta * limits::table_element_bytes;
    return old;
}

TableInst* Store::create_table(TableType type, uint64_t init) {
    if (table_count_ >= limits_.tables) instantiate_error("table count limit exceeded");
    // The element bound is tested before the product is formed, and || skips the charge when it
    // fails. Storage is charged before it is allocated, so an oversized table is refused without
    // touching the heap.
    if (type.limits.min > limits::max_table_elements ||
        !try_charge(sizeof(TableInst) + footprint::heap(type.limits.min * limits::table_element_bytes)))
        instantiate_error("table minimum size of " + std::to_string(type.limits.min) +
                          " elements exceeds table limits");
    ++table_count_;
    TableInst& t = tables_.emplace_back();
    t.type = type;
    t.elems.assign(type.limits.min, init);
    return &t;
}

MemoryInst* Store::create_memory(MemoryType type) {
    if (memory_count_ >= limits_.memories) instantiate_error("memory count limit exceeded");
    if (type.limits.min * kPage > memory_room())
        instantiate_error("memory minimum size of " + std::to_string(type.limits.min) +
                          " pages exceeds memory limits");
    // The reservation is the declared maximum, cut to what the store's room could ever hold, but
    // no less than the minimum. With no maximum and 10 MiB of room that gives 160 pages instead of
    // 65536. It caps later growth, because the base cannot move.
    uint64_t reserve = type.limits.max.value_or(65536);
    reserve = std::min<uint64_t>(reserve, memory_room() / kPage);
    reserve = std::max<uint64_t>(reserve, type.limits.min);
    ++memory_count_;
    return memories_.emplace_back(std::make_unique<MemoryInst>(type, reserve)).get();
}

// Sets the low 64 bits; a v128 needs its upper half stored in `hi` by the caller afterwards, as
// instantiate does.
GlobalInst* Store::create_global(GlobalType type, uint64_t value) {
    GlobalInst& g = globals_.emplace_back();
    g.type = type;
    g.value = value;
    return &g;
}

namespace {

// The value of a constant expression; `hi` receives the high half of a v128.
uint64_t eval_const(const ConstExpr& e, const Instance& inst, uint64_t* hi = nullptr) {
    uint64_t stack[64], high[64] = {};
    size_t n = 0;
    for (const ConstOp& op : e.ops) {
        // Checked before each operation, so a stack already holding 64 values throws even if the
        // next operation would shrink it.
        if (n >= std::size(stack)) instantiate_error("constant expression too deep");
        switch (op.kind) {
            case ConstOp::I32:
            case ConstOp::F32:
                // Clearing the upper half keeps 32-bit values in one canonical slot form; an f32
                // is carried as its bits.
                stack[n++] = static_cast<uint32_t>(op.lo);
                break;
            case ConstOp::I64:
            case ConstOp::F64:
                stack[n++] = op.lo;
                break;
            case ConstOp::V128:
                high[n] = op.hi;
                stack[n++] = op.lo;
                break;
            case ConstOp::RefNull:
                stack[n++] = 0;
                break;
            case ConstOp::RefFunc:
                // A function reference is the address of its FuncInst, so inst.funcs must be
                // filled before any expression is evaluated.
                stack[n++] = reinterpret_cast<uintptr_t>(inst.funcs[op.index]);
                break;
            case ConstOp::GlobalGet:
                high[n] = inst.globals[op.index]->hi;
                stack[n++] = inst.globals[op.index]->value;
                break;
            default: {
                // The right operand was pushed last and comes off first. For 5, 7, i32.sub this
                // gives b = 7 and a = 5, and the result wraps to 4294967294.
                uint64_t b = stack[--n], a = stack[--n];
                uint64_t r = 0;
                switch (op.kind) {
                    case ConstOp::I32Add:
                        r = static_cast<uint32_t>(a + b);
                        break;
                    case ConstOp::I32Sub:
                        r = static_cast<uint32_t>(a - b);
                        break;
                    case ConstOp::I32Mul:
                        r = static_cast<uint32_t>(a * b);
                        break;
                    case ConstOp::I64Add:
                        r = a + b;
                        break;
                    case ConstOp::I64Sub:
                        r = a - b;
                        break;
                    default:
                        r = a * b;
                        break;
                }
                stack[n++] = r;
            }
        }
    }
    if (hi) *hi = high[0];
    return stack[0];
}

}  // namespace

Instance& Store::instantiate(std::shared_ptr<const Module> module, std::span<const Extern> imports) {
    const Module& m = *module;
    // Link checks come before anything is created, so a mismatch leaves the store unchanged.
    if (imports.size() != m.imports.size()) link_error("wrong number of imports");
    for (size_t i = 0; i < imports.size(); ++i) {
        const Import& im = m.imports[i];
        const Extern& ex = imports[i];
        auto incompatible = [&] {
            link_error("incompatible import type for `" + im.module + "::" + im.name + "`");
        };
        if (ex.kind != im.kind || !ex.ptr) incompatible();
        switch (im.kind) {
            case ExternKind::Func:
                // Compares the types themselves, because a type index has meaning just inside its
                // own module.
                if (!(*ex.func()->type == m.types[im.type_index])) incompatible();
                break;
            case ExternKind::Table: {
                const TableInst& t = *ex.table();
                // Uses the current size, not the declared minimum: a table declared with 1 element
                // and since grown to 5 satisfies an import that wants 4.
                Limits have{t.elems.size(), t.type.limits.max};
                if (t.type.elem != im.table.elem || !limits_match(have, im.table.limits)) incompatible();
                break;
            }
            case ExternKind::Memory: {
                const MemoryInst& mem = *ex.memory();
                Limits have{mem.pages(), mem.type().limits.max};
                if (!limits_match(have, im.memory.limits)) incompatible();
                break;
            }
            case ExternKind::Global:
                if (!(ex.global()->type == im.global)) incompatible();
                break;
        }
    }
    if (instances_.size() >= limits_.instances) instantiate_error("instance count limit exceeded");
    // The compiled module and the records of its instance; tables and memory are charged as they
    // are made.
    if (!try_charge(m.footprint + footprint::of_instance(m, false)))
        instantiate_error("the module and its instance take more than the memory limit of " +
                          std::to_string(limits_.memory_bytes) + " bytes");
    // The record stays in the store if a later step throws. By then its functions may have been
    // written into an imported table, and they point back at this instance.
    Instance& inst = instances_.emplace_back();
    inst.module = module;
    // Imports go in first because module indices number them ahead of the module's own
    // definitions.
    for (size_t i = 0; i < imports.size(); ++i) {
        switch (imports[i].kind) {
            case ExternKind::Func:
                inst.funcs.push_back(imports[i].func());
                break;
            case ExternKind::Table:
                inst.tables.push_back(imports[i].table());
                break;
            case ExternKind::Memory:
                inst.memory = imports[i].memory();
                break;
            case ExternKind::Global:
                inst.globals.push_back(imports[i].global());
                break;
        }
    }
    for (uint32_t i = m.imported_funcs; i < m.funcs.size(); ++i) {
        FuncInst& f = funcs_.emplace_back();
        // These pointers lead into the module, which inst.module keeps alive for as long as the
        // instance exists.
        f.type = &m.types[m.funcs[i].type_index];
        f.instance = &inst;
        f.index = i;
        f.def = &m.funcs[i];
        f.code = m.code.data() + m.funcs[i].entry;
        inst.funcs.push_back(&f);
    }
    for (uint32_t i = m.imported_tables; i < m.tables.size(); ++i)
        inst.tables.push_back(create_table(m.tables[i]));
    for (uint32_t i = m.imported_memories; i < m.memories.size(); ++i)
        inst.memory = create_memory(m.memories[i]);
    for (uint32_t i = m.imported_globals; i < m.globals.size(); ++i) {
        uint64_t hi = 0;
        // Globals are appended one at a time, so an initialiser can read imported globals and
        // those defined before it. Functions are already in place for function references.
        inst.globals.push_back(create_global(m.globals[i].type, eval_const(m.globals[i].init, inst, &hi)));
        inst.globals.back()->hi = hi;
    }
    inst.elem_values.resize(m.elems.size());
    for (size_t i = 0; i < m.elems.size(); ++i) {
        auto& vals = inst.elem_values[i];
        vals.reserve(m.elems[i].items.size());
        // Items are evaluated after all globals exist and before any segment is written.
        for (const ConstExpr& e : m.elems[i].items) vals.push_back(eval_const(e, inst));
    }
    inst.data_dropped.assign(m.datas.size(), false);

    for (size_t i = 0; i < m.elems.size(); ++i) {
        const ElemSegment& s = m.elems[i];
        if (s.mode == SegmentMode::Active) {
            // The offset is a 32-bit value held in 64 bits, so the sum below cannot wrap. Three
            // elements at offset 8 need 11 places and fail on a table of 10.
            const uint64_t offset = static_cast<uint32_t>(eval_const(s.offset, inst));
            TableInst& t = *inst.tables[s.table];
            const auto& vals = inst.elem_values[i];
            if (offset + vals.size() > t.elems.size())
                instantiate_error("element segment does not fit", TrapCode::TableOutOfBounds);
            // Segments are applied in order, and a failure in a later one does not undo this copy,
            // which other instances sharing an imported table can see.
            std::copy(vals.begin(), vals.end(), t.elems.begin() + static_cast<ptrdiff_t>(offset));
        }
        // Active and declarative segments count as dropped from here on; passive ones keep their
        // values for later use by the code.
        if (s.mode != SegmentMode::Passive) inst.elem_values[i].clear();
    }
    for (size_t i = 0; i < m.datas.size(); ++i) {
        const DataSegment& d = m.datas[i];
        if (d.mode != SegmentMode::Active) continue;
        const uint64_t offset = static_cast<uint32_t>(eval_const(d.offset, inst));
        MemoryInst& mem = *inst.memory;
        if (offset + d.bytes.size() > mem.size())
            instantiate_error("data segment does not fit", TrapCode::MemoryOutOfBounds);
        // An empty segment skips the copy, since a memory of zero pages may have a null base,
        // which memcpy must not be given.
        if (!d.bytes.empty()) std::memcpy(mem.data() + offset, d.bytes.data(), d.bytes.size());
        inst.data_dropped[i] = true;
    }
    // Runs last, when tables and memory hold their initial contents. A trap here passes on to the
    // caller.
    if (m.start) call(inst.funcs[*m.start], {});
    return inst;
}

std::vector<uint64_t> Store::call(FuncInst* f, std::span<const uint64_t> args) {
    Exec& ex = exec();
    const FuncType& t = *f->type;
    // Counts slots, not parameters; the two differ when a type takes more than one slot.
    if (args.size() != t.param_slots) throw EngineError(EngineError::Kind::Trap, "wrong number of arguments");
    // Results overwrite the arguments in the same slots, so room is needed for the larger of the
    // two. Two argument slots and three result slots need three.
    const uint32_t need = std::max(t.param_slots, t.result_slots);
    if (ex.top + need > ex.stack_end) throw trap_error(TrapCode::StackOverflow, f);
    uint64_t* slots = ex.top;
    std::copy(args.begin(), args.end(), slots);
    uint64_t* saved_top = ex.top;
    const uint32_t saved_depth = ex.depth;
    try {
        interpret(*this, f, slots);
    } catch (...) {
        // A trap can leave both values wherever execution stopped. Restoring them lets an outer
        // call, or the next one, continue from its own position.
        ex.top = saved_top;
        ex.depth = saved_depth;
        throw;
    }
    ex.top = saved_top;
    ex.depth = saved_depth;
    return std::vector<uint64_t>(slots, slots + t.result_slots);
}

}  // namespace cv::wasm
