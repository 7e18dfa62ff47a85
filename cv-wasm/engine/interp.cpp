// The interpreter loop over lowered code: instructions read and write slots of the current frame
// (8 bytes each, parameters and locals first, then the temporaries of the operand stack); call
// frames are kept in an array (no native recursion); threaded dispatch where the compiler
// supports it.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cv-wasm/engine/ir.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/numeric.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/simd.hpp"

namespace cv::wasm {

namespace {

// A 64-bit immediate: two code words, the low one first.
inline uint64_t imm64(const uint32_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Runs `entry` to its end, starting from arguments that lie in `args`, and leaves the results from
// `args[0]` on. It keeps the whole machine state in locals: `pc`, `fp`, `inst` and the cached
// memory bounds. Wasm calls push a Frame and jump to `do_call`, so the native stack grows only
// when a host function calls back in. `Fuel` is a template parameter so that runs without fuel
// carry no counting code.
template <bool Fuel>
void run(Store& store, FuncInst* entry, uint64_t* args) {
    using namespace ir;
    // The frame array and slot stack belong to the store and are shared by nested runs; `ex.depth`
    // and `ex.top` tell such a run where the free part begins.
    Store::Exec& ex = store.exec();
    const std::atomic<uint64_t>& epoch = store.engine().epoch_counter();
    // Read once, so a deadline changed while this run is active does not affect it.
    const uint64_t deadline = store.deadline();
    // A local copy keeps the count out of memory in the loop. It has to be written back before
    // control leaves: at host calls, at both returns to the host and at a trap.
    int64_t fuel = store.fuel_ref();
    Frame* const frames = ex.frames.get();
    // Frames below this index belong to runs further out, so the trap path must not take its
    // function from them.
    const uint32_t base_depth = ex.depth;
    uint32_t depth = base_depth;

    // A null `pc` stands for the host as caller. It is saved as `ret_pc` of the first frame, and
    // Return ends the run when it pops it.
    const uint32_t* pc = nullptr;
    // `do_call` expects `sp` just past the arguments, so the entry call is set up exactly as a
    // Call instruction would do it.
    uint64_t* sp = args + entry->type->param_slots;
    uint64_t* fp = nullptr;
    Instance* inst = nullptr;
    uint8_t* mem = nullptr;
    uint64_t mem_size = 0;
    const uint32_t* code = nullptr;
    FuncInst* callee = entry;
    TrapCode trap = TrapCode::Unreachable;

// Refreshes the values cached from `inst`. It must run after whatever can change them: a switch of
// instance, a memory.grow, or a host call. With no instance or no memory the size is 0, so the
// bounds check of a load or store fails before `mem` is used.
#define CV_RELOAD()                                                  \
    do {                                                             \
        mem = inst && inst->memory ? inst->memory->data() : nullptr; \
        mem_size = inst && inst->memory ? inst->memory->size() : 0;  \
        code = inst ? inst->module->code.data() : nullptr;           \
    } while (0)
// Records the reason and jumps instead of throwing in place, so that the fuel is written back at a
// single point.
#define CV_TRAP(code) \
    do {              \
        trap = code;  \
        goto do_trap; \
    } while (0)

#if defined(__GNUC__)
    // Indexed by opcode, so its order must match the enum Op entry for entry. Both expand the same
    // lists in the same order: control, numeric, numeric `Imm`, then four branch forms for each
    // comparison. A new operation goes into the lists, never into just one of the two.
    static const void* const labels[] = {
#define CV_WASM_LABEL(name, n) &&L_##name,
#define CV_WASM_LABEL_IMM(name, n) &&L_##name##Imm,
#define CV_WASM_LABEL_BR(name, e) \
    &&L_BrIf_##name, &&L_BrIf_##name##Imm, &&L_BrUnless_##name, &&L_BrUnless_##name##Imm,
        CV_WASM_CONTROL_OPS(CV_WASM_LABEL) CV_WASM_NUMERIC_OPS(CV_WASM_LABEL)
            CV_WASM_NUMERIC_OPS(CV_WASM_LABEL_IMM) CV_WASM_COMPARE_OPS(CV_WASM_LABEL_BR)
#undef CV_WASM_LABEL
#undef CV_WASM_LABEL_IMM
#undef CV_WASM_LABEL_BR
    };
#define CV_CASE(name) L_##name:
// Charges one unit for each lowered instruction, before it runs: with fuel 1 one instruction
// executes and the next one traps. A fused instruction such as AddLoad also costs one. The jump is
// repeated at the end of each handler, and `*pc` must be an opcode word.
#define CV_NEXT()                                         \
    do {                                                  \
        if constexpr (Fuel) {                             \
            if (--fuel < 0) CV_TRAP(TrapCode::OutOfFuel); \
        }                                                 \
        goto* labels[*pc];                                \
    } while (0)
#define CV_DISPATCH CV_NEXT();
#else
#define CV_CASE(name) case name:
// Without computed goto, each handler returns to one shared switch, which does the same charging.
#define CV_NEXT() goto dispatch
#define CV_DISPATCH                                   \
    dispatch:                                         \
    if constexpr (Fuel) {                             \
        if (--fuel < 0) CV_TRAP(TrapCode::OutOfFuel); \
    }                                                 \
    switch (static_cast<Op>(*pc))
#endif
// Jumps to a target word's instruction; a jump back to a loop observes the epoch deadline.
#define CV_JUMP(target)                                                            \
    do {                                                                           \
        const uint32_t t_ = (target);                                              \
        pc = code + (t_ & ~kBackward);                                             \
        if ((t_ & kBackward) && epoch.load(std::memory_order_relaxed) >= deadline) \
            CV_TRAP(TrapCode::Interrupt);                                          \
    } while (0)
// The operations that work on the operand stack: `sp` is the slot their first immediate names,
// and the others follow it.
#define CV_GCASE(name)   \
    CV_CASE(name) {      \
        sp = fp + pc[1]; \
        ++pc;            \
    }

    // Entering a function: `callee` with its arguments just below `sp`; `pc` points at the next
    // instruction of the caller (null for the host).
do_call : {
    // `pc` must already point past the call instruction here, because it is what gets saved as the
    // return address.
    const FuncType& ft = *callee->type;
    if (callee->host) {
        // Arguments and results share the same slots: the host function reads its parameters from
        // `a` on and writes its results over them.
        uint64_t* a = sp - ft.param_slots;
        if (store.engine().config().epoch && epoch.load(std::memory_order_relaxed) >= deadline)
            CV_TRAP(TrapCode::Interrupt);
        // The host function may look at the fuel or run more wasm on this store, so fuel, depth
        // and stack top are published first. A nested run then takes its frames and slots above
        // the ones in use here.
        store.fuel_ref() = fuel;
        ex.depth = depth;
        ex.top = sp;
        Caller caller{store, inst};
        callee->host(caller, a);
        // Picks up what the host function or a nested run has spent or added.
        fuel = store.fuel_ref();
        sp = a + ft.result_slots;
        // The entry function itself was a host function, so no frame was pushed and there is no
        // code to go on with.
        if (!pc) {
            store.fuel_ref() = fuel;
            return;
        }
        // The host function may have grown the memory, which can change its address and size even
        // though `inst` is the same.
        CV_RELOAD();
        CV_NEXT();
    }
    if (depth - base_depth >= limits::max_frames) CV_TRAP(TrapCode::StackOverflow);
    const FuncDef& d = *callee->def;
    // The callee's frame overlaps the caller's: its first slots are the argument slots, so nothing
    // is copied. With `sp` at caller slot 10 and 2 parameter slots, the callee's slot 0 is the
    // caller's slot 8, and the results will land there too.
    uint64_t* nfp = sp - ft.param_slots;
    // Checks locals and the deepest operand stack once for the whole body, so the handlers need no
    // check when they write to slots. `local_slots` includes the parameters.
    if (nfp + d.local_slots + d.max_stack > ex.stack_end) CV_TRAP(TrapCode::StackOverflow);
    // Together with the check on backward jumps this bounds code that runs on by recursion instead
    // of by loops.
    if (epoch.load(std::memory_order_relaxed) >= deadline) CV_TRAP(TrapCode::Interrupt);
    // Saves the caller's state next to the callee. `func` is the function now running, which the
    // trap path reports.
    frames[depth++] = Frame{pc, fp, inst, callee};
    // Declared locals start as zero in wasm, and these slots may still hold values from earlier
    // calls. The parameters are left alone.
    if (d.local_slots > ft.param_slots)
        std::memset(nfp + ft.param_slots, 0, (d.local_slots - ft.param_slots) * 8);
    fp = nfp;
    // Calls within one instance keep the cached values. On the first entry `inst` is null, so the
    // reload happens there for a wasm function.
    if (callee->instance != inst) {
        inst = callee->instance;
        CV_RELOAD();
    }
    pc = callee->code;
    CV_NEXT();
}

    CV_DISPATCH {
        CV_CASE(Unreachable) CV_TRAP(TrapCode::Unreachable);
        CV_CASE(Br) {
            CV_JUMP(pc[1]);
            CV_NEXT();
        }
        CV_CASE(BrN) {
            // Moves the kept values down over the ones being dropped. With h 9, keep 2 and dst 4,
            // slots 7 and 8 go to 4 and 5. Copying upwards is right for overlapping ranges as long
            // as dst is not above the source.
            const uint32_t keep = pc[4];
            uint64_t* dst = fp + pc[3];
            const uint64_t* src = fp + pc[2] - keep;
            for (uint32_t i = 0; i < keep; ++i) dst[i] = src[i];
            CV_JUMP(pc[1]);
            CV_NEXT();
        }
        CV_CASE(BrIf) {
            // An i32 condition is the low half of its slot, so the upper half is cut off before
            // the test.
            if (static_cast<uint32_t>(fp[pc[3]])) {
                CV_JUMP(pc[1]);
            } else {
                // Steps over the opcode and its three immediates when the branch is not taken.
                pc += 4;
            }
            CV_NEXT();
        }
        CV_CASE(BrIfN) {
            if (static_cast<uint32_t>(fp[pc[3]])) {
                // The values are moved only when the branch is taken; on the other path the
                // operand stack has to stay as it is.
                const uint32_t keep = pc[5];
                uint64_t* dst = fp + pc[4];
                const uint64_t* src = fp + pc[2] - keep;
                for (uint32_t i = 0; i < keep; ++i) dst[i] = src[i];
                CV_JUMP(pc[1]);
            } else {
                pc += 6;
            }
            CV_NEXT();
        }
        CV_CASE(BrUnless) {
            if (!static_cast<uint32_t>(fp[pc[3]])) {
                CV_JUMP(pc[1]);
            } else {
                pc += 4;
            }
            CV_NEXT();
        }
        CV_CASE(BrTable) {
            const uint32_t n = pc[1];
            uint32_t i = static_cast<uint32_t>(fp[pc[3]]);
            // The entry after the n listed ones is the default, and each index beyond the list
            // selects it. With n 2 and index 7, `i` becomes 2 and the entry starts at `pc + 10`.
            if (i > n) i = n;
            const uint32_t* e = pc + 4 + 3 * i;
            const uint32_t keep = e[2];
            uint64_t* dst = fp + e[1];
            const uint64_t* src = fp + pc[2] - keep;
            // Values already in place need no copying, which is the case when the branch drops
            // nothing below them.
            if (dst != src)
                for (uint32_t k = 0; k < keep; ++k) dst[k] = src[k];
            CV_JUMP(e[0]);
            CV_NEXT();
        }
        CV_CASE(Return) {
            const uint32_t keep = pc[1];
            const uint64_t* src = fp + pc[2];
            // Results go to the start of the frame, which is where the caller had put the
            // arguments and expects the results. The source never lies below `fp`, so an upward
            // copy is right.
            for (uint32_t i = 0; i < keep; ++i) fp[i] = src[i];
            const Frame& fr = frames[--depth];
            pc = fr.ret_pc;
            // The frame of the entry function was reached: the results are at `args`, and only the
            // fuel remains to be handed back.
            if (!pc) {
                store.fuel_ref() = fuel;
                return;
            }
            fp = fr.fp;
            // A callee in another instance may have grown a memory that both share, so the reload
            // on the way back is needed for the size as well as for the instance.
            if (fr.inst != inst) {
                inst = fr.inst;
                CV_RELOAD();
            }
            CV_NEXT();
        }
        CV_CASE(Call) {
            // The index covers the functions of the instance, and the callee may be a host
            // function; `do_call` tells them apart.
            callee = inst->funcs[pc[1]];
            sp = fp + pc[2];
            // Advances before the jump, so that the saved return address is the following
            // instruction.
            pc += 3;
            goto do_call;
        }
        CV_CASE(CallIndirect) {
            const TableInst& t = *inst->tables[pc[2]];
            const uint32_t i = static_cast<uint32_t>(fp[pc[4]]);
            // An index past the table and an empty entry are different traps, so the order of
            // these two checks matters.
            if (i >= t.elems.size()) CV_TRAP(TrapCode::UndefinedElement);
            // Table slots hold a function reference as the integer value of its FuncInst pointer,
            // as RefFunc writes it, with 0 for null.
            FuncInst* f = reinterpret_cast<FuncInst*>(static_cast<uintptr_t>(t.elems[i]));
            if (!f) CV_TRAP(TrapCode::UninitializedElement);
            const FuncType& want = inst->module->types[pc[1]];
            // Equal addresses settle the usual case quickly. A function from another module has
            // its own FuncType object, so differing addresses still need a comparison by content.
            if (f->type != &want && !(*f->type == want)) CV_TRAP(TrapCode::BadSignature);
            callee = f;
            sp = fp + pc[3];
            pc += 5;
            goto do_call;
        }
        CV_CASE(LoopHead) {
            // Passed only when the loop is entered from above; backward branches land after it, so
            // an iteration is not charged for it.
            pc += 2;
            CV_NEXT();
        }
        CV_CASE(Copy) {
            fp[pc[1]] = fp[pc[2]];
            pc += 3;
            CV_NEXT();
        }
        CV_CASE(Select) {
            // Both values and the condition are read before the result is written, since dst may
            // be the same slot as one of them.
            const uint64_t a = fp[pc[2]], b = fp[pc[3]];
            fp[pc[1]] = static_cast<uint32_t>(fp[pc[4]]) ? a : b;
            pc += 5;
            CV_NEXT();
        }
        CV_CASE(GlobalGet) {
            fp[pc[1]] = inst->globals[pc[2]]->value;
            pc += 3;
            CV_NEXT();
        }
        CV_CASE(GlobalSet) {
            inst->globals[pc[1]]->value = fp[pc[2]];
            pc += 3;
            CV_NEXT();
        }
        CV_CASE(Const32) {
            // Leaves the upper half of the slot zero, which is also how the i32 loads store their
            // results.
            fp[pc[1]] = pc[2];
            pc += 3;
            CV_NEXT();
        }
        CV_CASE(Const64) {
            fp[pc[1]] = imm64(pc + 2);
            pc += 4;
            CV_NEXT();
        }
        CV_GCASE(V128Const) {
            // CV_GCASE has already moved `pc` by one word, so `pc[1]` is the first immediate after
            // the slot index and the step at the end does not count that word again. This holds
            // for each CV_GCASE body.
            sp[0] = pc[1] | (static_cast<uint64_t>(pc[2]) << 32);
            sp[1] = pc[3] | (static_cast<uint64_t>(pc[4]) << 32);
            sp += 2;
            pc += 5;
            CV_NEXT();
        }
        CV_GCASE(Simd) {
            // One word carries both the sub-opcode and the lane: 0x00030015 means lane 3 of
            // sub-opcode 0x15. The call returns the new stack top.
            sp = simd::exec(pc[1] & 0xFFFF, pc[1] >> 16, sp);
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(SimdMem) {
            const uint32_t sub = pc[1] & 0xFFFF;
            const simd::Info& in = simd::info(sub);
            // Counts back over the operands to the lowest one, which is the address; for a store
            // the vector lies above it.
            uint64_t* args = sp - simd::in_slots(in);
            // The sum of two 32-bit values is formed in 64 bits, so it cannot wrap back into the
            // memory: 0xFFFFFFFF plus 1 gives 0x100000000 and fails the check.
            const uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(args[0])) + pc[2];
            if (ea + in.mem > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);
            sp = simd::exec_mem(sub, pc[1] >> 16, mem + ea, args);
            pc += 3;
            CV_NEXT();
        }
        CV_GCASE(Shuffle) {
            sp = simd::shuffle(pc + 1, sp);
            pc += 5;
            CV_NEXT();
        }
        CV_GCASE(GlobalGet128) {
            const GlobalInst* g = inst->globals[pc[1]];
            sp[0] = g->value;
            sp[1] = g->hi;
            sp += 2;
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(GlobalSet128) {
            GlobalInst* g = inst->globals[pc[1]];
            // A 128-bit value takes two slots, low half first, so the high half is on top.
            g->hi = sp[-1];
            g->value = sp[-2];
            sp -= 2;
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(Select128) {
            // From the bottom the stack holds two slots of the first value, two of the second and
            // the condition. After the step down by 3, `sp` is just past the first value, which is
            // already where the result belongs, so only a zero condition needs a copy.
            const uint32_t c = static_cast<uint32_t>(sp[-1]);
            sp -= 3;
            if (!c) sp[-2] = sp[0], sp[-1] = sp[1];
            pc += 1;
            CV_NEXT();
        }

#define CV_LOAD(name, T, conv)                                                               \
    CV_CASE(name) {                                                                          \
        const uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[2]])) + pc[3]; \
        if (ea + sizeof(T) > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);                 \
        T v;                                                                                 \
        std::memcpy(&v, mem + ea, sizeof(T));                                                \
        fp[pc[1]] = conv;                                                                    \
        pc += 4;                                                                             \
        CV_NEXT();                                                                           \
    }
        CV_LOAD(I32Load, uint32_t, v)
        CV_LOAD(I64Load, uint64_t, v)
        CV_LOAD(I32Load8S, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
        CV_LOAD(I32Load8U, uint8_t, v)
        CV_LOAD(I32Load16S, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
        CV_LOAD(I32Load16U, uint16_t, v)
        CV_LOAD(I64Load8S, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
        CV_LOAD(I64Load8U, uint8_t, v)
        CV_LOAD(I64Load16S, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
        CV_LOAD(I64Load16U, uint16_t, v)
        CV_LOAD(I64Load32S, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
        CV_LOAD(I64Load32U, uint32_t, v)
#undef CV_LOAD
#define CV_STORE(name, T)                                                                    \
    CV_CASE(name) {                                                                          \
        const uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[1]])) + pc[3]; \
        if (ea + sizeof(T) > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);                 \
        const T v = static_cast<T>(fp[pc[2]]);                                               \
        std::memcpy(mem + ea, &v, sizeof(T));                                                \
        pc += 4;                                                                             \
        CV_NEXT();                                                                           \
    }
        CV_STORE(I32Store, uint32_t)
        CV_STORE(I64Store, uint64_t)
        CV_STORE(I32Store8, uint8_t)
        CV_STORE(I32Store16, uint16_t)
        CV_STORE(I64Store32, uint32_t)
#undef CV_STORE
        // An address stepped by a constant, then a load: the add's result is written first, as
        // the load may read it.
        CV_CASE(AddLoad) {
            // The sum wraps at 32 bits like an i32.add. With a base of 100, a step of 4 and an
            // offset of 8, slot `pc[1]` becomes 104 and the load, if it uses that slot, reads at
            // 112.
            fp[pc[1]] = static_cast<uint32_t>(fp[pc[2]] + pc[3]);
            const uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[5]])) + pc[6];
            // The last address that passes is `mem_size - 4`.
            if (ea + 4 > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);
            uint32_t v;
            std::memcpy(&v, mem + ea, 4);
            fp[pc[4]] = v;
            pc += 7;
            CV_NEXT();
        }

        CV_GCASE(MemorySize) {
            *sp++ = mem_size >> 16;
            pc += 1;
            CV_NEXT();
        }
        CV_GCASE(MemoryGrow) {
            const uint32_t delta = static_cast<uint32_t>(sp[-1]);
            // `memory_room` passes on what the store still allows, so growth depends on more than
            // the memory's own limit.
            const int64_t r = inst->memory->grow(delta, store.memory_room());
            // The result is an i32, so -1 is stored as 0xFFFFFFFF with a zero upper half.
            sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(r));
            // Growing may move the memory, so the old `mem` and `mem_size` must not be used by the
            // next instruction.
            CV_RELOAD();
            pc += 1;
            CV_NEXT();
        }
        CV_GCASE(MemoryInit) {
            const uint32_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                           d = static_cast<uint32_t>(sp[-3]);
            sp -= 3;
            const DataSegment& seg = inst->module->datas[pc[1]];
            // A dropped segment acts as an empty one: a copy of 0 bytes from offset 0 still
            // succeeds and anything else traps.
            const uint64_t len = inst->data_dropped[pc[1]] ? 0 : seg.bytes.size();
            // Both ranges are checked before a byte is written, so a trap leaves the memory
            // unchanged. Widening to 64 bits keeps `s + n` from wrapping.
            if (uint64_t{s} + n > len || uint64_t{d} + n > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);
            // With n 0 the pointers may be null, which memcpy does not permit even for an empty
            // copy.
            if (n) std::memcpy(mem + d, seg.bytes.data() + s, n);
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(DataDrop) {
            // Only marks the segment for this instance; the bytes belong to the module.
            inst->data_dropped[pc[1]] = true;
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(MemoryCopy) {
            const uint32_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                           d = static_cast<uint32_t>(sp[-3]);
            sp -= 3;
            if (uint64_t{s} + n > mem_size || uint64_t{d} + n > mem_size)
                CV_TRAP(TrapCode::MemoryOutOfBounds);
            // Source and destination may overlap, which rules out memcpy.
            if (n) std::memmove(mem + d, mem + s, n);
            pc += 1;
            CV_NEXT();
        }
        CV_GCASE(MemoryFill) {
            const uint32_t n = static_cast<uint32_t>(sp[-1]), v = static_cast<uint32_t>(sp[-2]),
                           d = static_cast<uint32_t>(sp[-3]);
            sp -= 3;
            if (uint64_t{d} + n > mem_size) CV_TRAP(TrapCode::MemoryOutOfBounds);
            // Only the low byte of the i32 value is used: 0x1FF fills with 0xFF.
            if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
            pc += 1;
            CV_NEXT();
        }
        CV_GCASE(TableGet) {
            const TableInst& t = *inst->tables[pc[1]];
            const uint32_t i = static_cast<uint32_t>(sp[-1]);
            if (i >= t.elems.size()) CV_TRAP(TrapCode::TableOutOfBounds);
            sp[-1] = t.elems[i];
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(TableSet) {
            TableInst& t = *inst->tables[pc[1]];
            const uint32_t i = static_cast<uint32_t>(sp[-2]);
            if (i >= t.elems.size()) CV_TRAP(TrapCode::TableOutOfBounds);
            // The reference is on top and the index below it, and the whole 64-bit slot is stored.
            t.elems[i] = sp[-1];
            sp -= 2;
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(TableSize) {
            *sp++ = inst->tables[pc[1]]->elems.size();
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(TableGrow) {
            TableInst& t = *inst->tables[pc[1]];
            const uint32_t n = static_cast<uint32_t>(sp[-1]);
            // The count is on top and the initial value of the new entries below it. The two
            // operands are replaced by one result, in the slot that held the initial value.
            const int64_t r = store.grow_table(t, n, sp[-2]);
            --sp;
            sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(r));
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(TableFill) {
            TableInst& t = *inst->tables[pc[1]];
            const uint32_t n = static_cast<uint32_t>(sp[-1]), i = static_cast<uint32_t>(sp[-3]);
            const uint64_t v = sp[-2];
            sp -= 3;
            // Checked for n 0 too: a start index equal to the size passes, a greater one traps.
            if (uint64_t{i} + n > t.elems.size()) CV_TRAP(TrapCode::TableOutOfBounds);
            std::fill_n(t.elems.begin() + i, n, v);
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(TableCopy) {
            TableInst& dt = *inst->tables[pc[1]];
            const TableInst& st = *inst->tables[pc[2]];
            const uint32_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                           d = static_cast<uint32_t>(sp[-3]);
            sp -= 3;
            if (uint64_t{s} + n > st.elems.size() || uint64_t{d} + n > dt.elems.size())
                CV_TRAP(TrapCode::TableOutOfBounds);
            // Both indices may name the same table, so the ranges may overlap. The count is in
            // entries and has to be scaled to bytes.
            if (n) std::memmove(dt.elems.data() + d, st.elems.data() + s, n * sizeof(uint64_t));
            pc += 3;
            CV_NEXT();
        }
        CV_GCASE(TableInit) {
            TableInst& t = *inst->tables[pc[1]];
            // The values were stored per instance as ready 64-bit references, so they are copied
            // without conversion.
            const auto& seg = inst->elem_values[pc[2]];
            const uint32_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                           d = static_cast<uint32_t>(sp[-3]);
            sp -= 3;
            if (uint64_t{s} + n > seg.size() || uint64_t{d} + n > t.elems.size())
                CV_TRAP(TrapCode::TableOutOfBounds);
            if (n) std::memmove(t.elems.data() + d, seg.data() + s, n * sizeof(uint64_t));
            pc += 3;
            CV_NEXT();
        }
        CV_GCASE(ElemDrop) {
            // With its size now 0, a later TableInit from this segment passes only for an empty
            // range at offset 0.
            inst->elem_values[pc[1]].clear();
            inst->elem_values[pc[1]].shrink_to_fit();
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(RefIsNull) {
            sp[-1] = sp[-1] == 0;
            pc += 1;
            CV_NEXT();
        }
        CV_GCASE(RefNull) {
            *sp++ = 0;
            // Skips the reference type byte as well; null is 0 for every reference type.
            pc += 2;
            CV_NEXT();
        }
        CV_GCASE(RefFunc) {
            *sp++ = reinterpret_cast<uintptr_t>(inst->funcs[pc[1]]);
            pc += 2;
            CV_NEXT();
        }

#define CV_UN(name, expr)             \
    CV_CASE(name) {                   \
        const uint64_t a = fp[pc[2]]; \
        fp[pc[1]] = (expr);           \
        pc += 3;                      \
        CV_NEXT();                    \
    }                                 \
    CV_CASE(name##Imm) CV_TRAP(TrapCode::Unreachable);
#define CV_BIN(name, expr)                                                          \
    CV_CASE(name) {                                                                 \
        const uint64_t a = fp[pc[2]], b = fp[pc[3]];                                \
        fp[pc[1]] = (expr);                                                         \
        pc += 4;                                                                    \
        CV_NEXT();                                                                  \
    }                                                                               \
    CV_CASE(name##Imm) {                                                            \
        constexpr uint32_t w = imm_words(name);                                     \
        const uint64_t a = fp[pc[2]], b = w == 1 ? uint64_t{pc[3]} : imm64(pc + 3); \
        fp[pc[1]] = (expr);                                                         \
        pc += 3 + w;                                                                \
        CV_NEXT();                                                                  \
    }
#define CV_BIN_TRAP(name, check, expr)                                              \
    CV_CASE(name) {                                                                 \
        const uint64_t a = fp[pc[2]], b = fp[pc[3]];                                \
        check;                                                                      \
        fp[pc[1]] = (expr);                                                         \
        pc += 4;                                                                    \
        CV_NEXT();                                                                  \
    }                                                                               \
    CV_CASE(name##Imm) {                                                            \
        constexpr uint32_t w = imm_words(name);                                     \
        const uint64_t a = fp[pc[2]], b = w == 1 ? uint64_t{pc[3]} : imm64(pc + 3); \
        check;                                                                      \
        fp[pc[1]] = (expr);                                                         \
        pc += 3 + w;                                                                \
        CV_NEXT();                                                                  \
    }
#define CV_CONV(name, fn)                           \
    CV_CASE(name) {                                 \
        uint64_t r;                                 \
        if (auto t = fn(fp[pc[2]], r)) CV_TRAP(*t); \
        fp[pc[1]] = r;                              \
        pc += 3;                                    \
        CV_NEXT();                                  \
    }                                               \
    CV_CASE(name##Imm) CV_TRAP(TrapCode::Unreachable);
#define CV_BR_CMP(name, cond)                                                       \
    CV_CASE(BrIf_##name) {                                                          \
        const uint64_t a = fp[pc[3]], b = fp[pc[4]];                                \
        if (cond)                                                                   \
            CV_JUMP(pc[1]);                                                         \
        else                                                                        \
            pc += 5;                                                                \
        CV_NEXT();                                                                  \
    }                                                                               \
    CV_CASE(BrIf_##name##Imm) {                                                     \
        constexpr uint32_t w = imm_words(name);                                     \
        const uint64_t a = fp[pc[3]], b = w == 1 ? uint64_t{pc[4]} : imm64(pc + 4); \
        if (cond)                                                                   \
            CV_JUMP(pc[1]);                                                         \
        else                                                                        \
            pc += 4 + w;                                                            \
        CV_NEXT();                                                                  \
    }                                                                               \
    CV_CASE(BrUnless_##name) {                                                      \
        const uint64_t a = fp[pc[3]], b = fp[pc[4]];                                \
        if (cond)                                                                   \
            pc += 5;                                                                \
        else                                                                        \
            CV_JUMP(pc[1]);                                                         \
        CV_NEXT();                                                                  \
    }                                                                               \
    CV_CASE(BrUnless_##name##Imm) {                                                 \
        constexpr uint32_t w = imm_words(name);                                     \
        const uint64_t a = fp[pc[3]], b = w == 1 ? uint64_t{pc[4]} : imm64(pc + 4); \
        if (cond)                                                                   \
            pc += 4 + w;                                                            \
        else                                                                        \
            CV_JUMP(pc[1]);                                                         \
        CV_NEXT();                                                                  \
    }
        CV_NUMERIC_CASES
        CV_WASM_COMPARE_OPS(CV_BR_CMP)
#undef CV_BR_CMP
#undef CV_UN
#undef CV_BIN
#undef CV_BIN_TRAP
#undef CV_CONV
    }

do_trap:
    // The charge that runs out leaves `fuel` at -1, which is stored as 0 so that the store never
    // shows a negative amount.
    store.fuel_ref() = fuel < 0 ? 0 : fuel;
    // Names the function that was running. A trap during a call, before its frame is pushed, is
    // therefore put down to the caller, or to `entry` when this run has no frame yet.
    throw trap_error(trap, depth > base_depth ? frames[depth - 1].func : entry);
}

}  // namespace

// Calls `f` with its arguments in `slots` and leaves its results there from the first slot on. A
// trap leaves as an exception. `slots` must lie in the store's slot stack, since the overflow
// check compares frames with the end of that stack.
void interpret(Store& store, FuncInst* f, uint64_t* slots) {
    Store::Exec& ex = store.exec();
    (void)ex;
    // Chosen once per run, so the loop itself never tests whether fuel is on.
    if (store.engine().config().fuel) {
        run<true>(store, f, slots);
    } else {
        run<false>(store, f, slots);
    }
}

}  // namespace cv::wasm
