// One pass over each function body: the operand-stack type check of the validation algorithm, and
// the emission of lowered code with every stack height and branch target resolved. Each operand
// stack entry has a temporary slot of its own, but a local read or a constant stays where it is
// until an instruction uses it (that instruction names the local's slot or carries the constant)
// or until control flow, a call or an operation on the stack needs every entry in its temporary.
// A `local.set` after an instruction redirects that instruction's result into the local, and a
// comparison followed by `br_if` or `if` becomes one compare-and-branch.
#include "cv-wasm/engine/lower.hpp"

#include <array>
#include <bit>

#include "cv-wasm/engine/ir.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/reader.hpp"
#include "cv-wasm/engine/simd.hpp"

namespace cv::wasm {

namespace {

// Stands for an absent index or code position: a block without a type index, the end of a fixup
// chain, no recorded result, a branch without a condition, or a comparison that could not be
// fused.
constexpr uint32_t kNone = UINT32_MAX;

// The IR operation of each numeric wasm opcode (0xFC-prefixed ones at 0x100 + sub-opcode).
constexpr std::array<uint32_t, 0x108> numeric_table() {
    std::array<uint32_t, 0x108> t{};
    // Filled with OpCount first, so an opcode without a numeric operation cannot be mistaken for
    // the operation numbered 0.
    for (auto& v : t) v = ir::OpCount;
#define CV_WASM_MAP(name, code) t[code] = ir::name;
    CV_WASM_NUMERIC_OPS(CV_WASM_MAP)
#undef CV_WASM_MAP
    return t;
}
constexpr auto kNumeric = numeric_table();

// The stack types of one numeric operation. `b` is the upper operand and is popped before `a`; `r`
// is what is pushed in their place.
struct Sig {
    ValType a, b, r;  // b is Bottom for unary operations
};

// Opcodes with equal signatures mostly sit next to each other, so ranges settle them and the
// switch handles the conversions. For example 0x6A falls in 0x6A to 0x78 and gives {I32, I32,
// I32}, while 0x51 falls in 0x51 to 0x5A and gives {I64, I64, I32}, since a comparison of any type
// yields an i32.
constexpr Sig numeric_sig_of(uint32_t op) {
    using enum ValType;
    // Both ends are included.
    auto in = [&](uint32_t lo, uint32_t hi) { return op >= lo && op <= hi; };
    if (op == 0x45) return {I32, Bottom, I32};
    if (in(0x46, 0x4F)) return {I32, I32, I32};
    if (op == 0x50) return {I64, Bottom, I32};
    if (in(0x51, 0x5A)) return {I64, I64, I32};
    if (in(0x5B, 0x60)) return {F32, F32, I32};
    if (in(0x61, 0x66)) return {F64, F64, I32};
    if (in(0x67, 0x69)) return {I32, Bottom, I32};
    if (in(0x6A, 0x78)) return {I32, I32, I32};
    if (in(0x79, 0x7B)) return {I64, Bottom, I64};
    if (in(0x7C, 0x8A)) return {I64, I64, I64};
    if (in(0x8B, 0x91)) return {F32, Bottom, F32};
    if (in(0x92, 0x98)) return {F32, F32, F32};
    if (in(0x99, 0x9F)) return {F64, Bottom, F64};
    if (in(0xA0, 0xA6)) return {F64, F64, F64};
    switch (op) {
        case 0xA7:
            return {I64, Bottom, I32};
        case 0xA8:
        case 0xA9:
            return {F32, Bottom, I32};
        case 0xAA:
        case 0xAB:
            return {F64, Bottom, I32};
        case 0xAC:
        case 0xAD:
            return {I32, Bottom, I64};
        case 0xAE:
        case 0xAF:
            return {F32, Bottom, I64};
        case 0xB0:
        case 0xB1:
            return {F64, Bottom, I64};
        case 0xB2:
        case 0xB3:
            return {I32, Bottom, F32};
        case 0xB4:
        case 0xB5:
            return {I64, Bottom, F32};
        case 0xB6:
            return {F64, Bottom, F32};
        case 0xB7:
        case 0xB8:
            return {I32, Bottom, F64};
        case 0xB9:
        case 0xBA:
            return {I64, Bottom, F64};
        case 0xBB:
            return {F32, Bottom, F64};
        // The four reinterpretations change the type and not the bits, which is why `function`
        // emits no instruction for them.
        case 0xBC:
            return {F32, Bottom, I32};
        case 0xBD:
            return {F64, Bottom, I64};
        case 0xBE:
            return {I32, Bottom, F32};
        case 0xBF:
            return {I64, Bottom, F64};
        case 0xC0:
        case 0xC1:
            return {I32, Bottom, I32};
        case 0xC2:
        case 0xC3:
        case 0xC4:
            return {I64, Bottom, I64};
        // From here the codes are 0x100 plus the sub-opcode after a 0xFC prefix, for sub-opcodes 0
        // to 7.
        case 0x100:
        case 0x101:
            return {F32, Bottom, I32};
        case 0x102:
        case 0x103:
            return {F64, Bottom, I32};
        case 0x104:
        case 0x105:
            return {F32, Bottom, I64};
        case 0x106:
        case 0x107:
            return {F64, Bottom, I64};
    }
    // Reached for table positions that are not numeric opcodes. `function` rejects bytes outside
    // 0x45 to 0xC4 before it looks up a signature, so this row does not take part in checking.
    return {Bottom, Bottom, Bottom};
}

constexpr std::array<Sig, 0x108> numeric_sigs() {
    std::array<Sig, 0x108> t{};
    for (uint32_t op = 0; op < t.size(); ++op) t[op] = numeric_sig_of(op);
    return t;
}
constexpr auto kSigs = numeric_sigs();
// Indexes without a bounds check: `op` must be below 0x108. The callers pass a byte already
// checked to be a numeric opcode, or 0x100 plus a sub-opcode of at most 7.
inline Sig numeric_sig(uint32_t op) {
    return kSigs[op];
}

// How one load or store opcode is checked and lowered. `type` is the type seen by validation, and
// it can differ from the one in the name of the IR operation, because several opcodes share an
// operation when they move the same bits.
struct MemOp {
    uint32_t ir;
    uint8_t align;  // natural alignment exponent
    ValType type;
    bool store;
};

// Maps the opcodes 0x28 to 0x3E; the default branch answers for the last of them, so a caller must
// not pass anything else. Float accesses use the integer operation of the same width, and the
// narrow i64 stores use the i32 ones, as a store of 8, 16 or 32 bits takes just the low bits of
// its value.
MemOp mem_op(uint8_t op) {
    using enum ValType;
    switch (op) {
        case 0x28:
            return {ir::I32Load, 2, I32, false};
        case 0x29:
            return {ir::I64Load, 3, I64, false};
        case 0x2A:
            return {ir::I32Load, 2, F32, false};
        case 0x2B:
            return {ir::I64Load, 3, F64, false};
        case 0x2C:
            return {ir::I32Load8S, 0, I32, false};
        case 0x2D:
            return {ir::I32Load8U, 0, I32, false};
        case 0x2E:
            return {ir::I32Load16S, 1, I32, false};
        case 0x2F:
            return {ir::I32Load16U, 1, I32, false};
        case 0x30:
            return {ir::I64Load8S, 0, I64, false};
        case 0x31:
            return {ir::I64Load8U, 0, I64, false};
        case 0x32:
            return {ir::I64Load16S, 1, I64, false};
        case 0x33:
            return {ir::I64Load16U, 1, I64, false};
        case 0x34:
            return {ir::I64Load32S, 2, I64, false};
        case 0x35:
            return {ir::I64Load32U, 2, I64, false};
        case 0x36:
            return {ir::I32Store, 2, I32, true};
        case 0x37:
            return {ir::I64Store, 3, I64, true};
        case 0x38:
            return {ir::I32Store, 2, F32, true};
        case 0x39:
            return {ir::I64Store, 3, F64, true};
        case 0x3A:
            return {ir::I32Store8, 0, I32, true};
        case 0x3B:
            return {ir::I32Store16, 1, I32, true};
        case 0x3C:
            return {ir::I32Store8, 0, I64, true};
        case 0x3D:
            return {ir::I32Store16, 1, I64, true};
        default:
            return {ir::I32Store, 2, I64, true};  // 0x3E i64.store32
    }
}

// The opcodes that read their operands from wherever the entries are; all others see every
// entry of the block in its temporary first.
constexpr std::array<bool, 256> in_place_table() {
    // Indexed by the first opcode byte. An opcode may be marked here only if its case in
    // `function` copes with entries that are still locals or constants; an unmarked one may assume
    // that its operands lie in consecutive temporaries.
    std::array<bool, 256> t{};
    // Control flow, drop, select, and local and global access. Of these, `if` and `br_if` write
    // all entries but the condition into temporaries themselves, and `end` and `return` do so
    // unless a lone result can be returned from where it is.
    for (uint32_t op : {0x00, 0x01, 0x04, 0x0B, 0x0D, 0x0F, 0x1A, 0x1B, 0x1C, 0x20, 0x21, 0x22, 0x23, 0x24})
        t[op] = true;
    // Loads and stores.
    for (uint32_t op = 0x28; op <= 0x3E; ++op) t[op] = true;
    // Constants and the numeric operations.
    for (uint32_t op = 0x41; op <= 0xC4; ++op) t[op] = true;
    return t;
}
constexpr auto kInPlace = in_place_table();

}  // namespace

// Prepares for the functions of one module and has to run before `function`. The module, the
// declared references and the budget are held by pointer, so they must stay alive while functions
// are lowered. The operand stack and the code buffer are allocated only if absent, so a context
// used again keeps the ones it has grown.
void LowerContext::begin(Module& m, const std::vector<bool>& declared_refs,
                         std::optional<uint32_t> data_count, size_t code_bytes, CompileBudget& budget) {
    m_ = &m;
    refs_ = &declared_refs;
    data_count_ = data_count;
    code_ = &m.code;
    budget_ = &budget;
    // Compiled code takes about one word per byte of wasm; reserving that much spares the copies
    // of a growing vector (pages never written are never touched), within what the budget leaves.
    code_->reserve(code_->size() + std::min<uint64_t>(code_bytes, budget.room() / sizeof(uint32_t)));
    if (cap_ == 0) grow_stack();
    if (!buf_) grow_code();
}

// Doubles the capacity of the four parallel arrays that make up the operand stack, starting at 64
// entries and going on to 128, 256 and so forth.
void LowerContext::grow_stack() {
    const uint32_t cap = cap_ == 0 ? 64 : cap_ * 2;
    // Room is checked but not charged, since these arrays are working space and not part of the
    // compiled module. The estimate is 8 + 4 + 2 = 14 bytes an entry, so the first 64 entries ask
    // for 896 bytes.
    if (budget_) budget_->check_room(uint64_t{cap} * (sizeof(uint64_t) + sizeof(uint32_t) + 2));
    auto grow = [&](auto& a) {
        using T = std::remove_reference_t<decltype(a[0])>;
        auto b = std::make_unique<T[]>(cap);
        // Just the n_ entries in use are carried over.
        std::copy(a.get(), a.get() + n_, b.get());
        a = std::move(b);
    };
    grow(val_);
    grow(pos_);
    grow(type_);
    grow(src_);
    // Written last: if an allocation throws midway, the arrays replaced so far are larger than
    // cap_ says and the rest still match it, so the stack remains usable.
    cap_ = cap;
}

// Doubles the buffer that holds the code of the function being lowered, starting at 4096 words.
// The write pointers have to be set anew because the storage moves; positions kept as code
// indices, such as fixups and result starts, stay valid.
void LowerContext::grow_code() {
    const size_t used = buf_ ? static_cast<size_t>(out_ - buf_.get()) : 0;
    const size_t cap = buf_ ? static_cast<size_t>(out_end_ - buf_.get()) * 2 : 4096;
    if (budget_) budget_->check_room(cap * sizeof(uint32_t));
    auto b = std::make_unique_for_overwrite<uint32_t[]>(cap);
    // Copied before buf_ is replaced, because that assignment frees the storage out_ still points
    // into.
    if (used != 0) std::copy(buf_.get(), out_, b.get());
    buf_ = std::move(b);
    out_ = buf_.get() + used;
    out_end_ = buf_.get() + cap;
}

void LowerContext::mismatch() {
    compile_error("type mismatch");
}

// Empty for the function's own frame (kind 4) although it has a type index: a function's
// parameters are locals and do not start out on the operand stack. A block with the short form of
// block type has no parameters either.
std::span<const ValType> LowerContext::params_of(const Ctrl& c) const {
    if (c.type_index == kNone || c.kind == 4) return {};
    return m_->types[c.type_index].params;
}

// For a block with a single result type the span points into `c` itself, so it must not be used
// once that record has been popped or moved. The `end` case copies what it needs for this reason.
std::span<const ValType> LowerContext::results_of(const Ctrl& c) const {
    if (c.type_index == kNone)
        return c.single == ValType::Bottom ? std::span<const ValType>{} : std::span(&c.single, 1);
    return m_->types[c.type_index].results;
}

// Counts slots rather than values, as a v128 takes two: (i32, v128) gives 3. Branches and returns
// move slots, so they need this number and not the count of types.
uint32_t LowerContext::slots_of(std::span<const ValType> ts) const {
    uint32_t n = 0;
    for (auto t : ts) n += slot_count(t);
    return n;
}

// Goes from the last type to the first because the last one is on top: for (i32, i64) the i64 is
// popped first. An empty list does nothing.
void LowerContext::pop_vals(std::span<const ValType> ts) {
    for (size_t i = ts.size(); i-- > 0;) pop(ts[i]);
}

void LowerContext::push_vals(std::span<const ValType> ts) {
    for (auto t : ts) push(t);
}

// Opens a block. The kinds are 0 for block, 1 for loop, 2 for `if`, 3 for an `if` whose `else` has
// been seen, and 4 for the function itself. Parameters must be popped before the call, so that
// `height` and `slot_height` mark the stack below them, and pushed after it.
void LowerContext::push_ctrl(uint8_t kind, uint32_t type_index, ValType single) {
    if (ctrls_.size() >= limits::max_block_depth) compile_error("blocks nested too deeply");
    // A block opened in unreachable code is dead as a whole. This is kept apart from
    // `unreachable`, which `else` clears again: without it, the else arm of an `if` in dead code
    // would start to emit code.
    const bool dead = !ctrls_.empty() && (ctrls_.back().dead || ctrls_.back().unreachable);
    // Written in place field by field (a record assembled aside and copied in would be read back
    // whole right after its field stores). The parameters have been popped already; they are
    // pushed again inside the block.
    Ctrl& c = ctrls_.emplace_back();
    c.kind = kind;
    c.single = single;
    c.type_index = type_index;
    c.height = n_;
    c.slot_height = cur_;
    c.unreachable = false;
    c.dead = dead;
    c.loop_pc = kNone;
    c.else_fixup = kNone;
    c.fixups = kNone;
    // A copy of the innermost block's height for quick access; it has to change whenever the
    // innermost block does, here and at `end`.
    height_ = n_;
}

// Called after an instruction that does not continue to the next one. It discards the block's
// entries; what follows is still type checked but emits nothing until the block's `else` or `end`.
// Callers emit their own code first, since live() is false afterwards.
void LowerContext::set_unreachable() {
    Ctrl& c = ctrls_.back();
    n_ = c.height;
    cur_ = c.slot_height;
    c.unreachable = true;
}

// Depth 0 is the innermost block. With three records open, depth 0 is index 2 and depth 2 is index
// 0, the function itself; depth 3 is an error.
LowerContext::Ctrl& LowerContext::label(uint32_t depth) {
    if (depth >= ctrls_.size()) compile_error("unknown label " + std::to_string(depth));
    return ctrls_[ctrls_.size() - 1 - depth];
}

// Emits the one word that holds a branch target. A loop's start is known, so it is written at once
// with the backward flag. A block's end is not known yet, so the word holds the position of the
// previous pending branch and becomes the new head of the chain. After branches at 10 and 25, word
// 10 holds kNone, word 25 holds 10 and `fixups` is 25; `end` walks this chain.
void LowerContext::emit_target(uint32_t ctrl_index) {
    Ctrl& c = ctrls_[ctrl_index];
    if (c.kind == 1) {
        emit(c.loop_pc | ir::kBackward);
    } else {
        const uint32_t at = pc();
        emit(c.fixups);
        c.fixups = at;
    }
}

// Emits a branch whose carried values already lie on top in their temporaries. If other slots lie
// between them and the target's base, the moving form is needed and gets the destination and the
// slot count as well. With cur_ = 7, a target base of 2 and one slot to keep, `drop` is 4, so the
// value goes from slot 6 down to slot 2, counted from base_.
void LowerContext::emit_branch(uint32_t ctrl_index, uint32_t plain_op, uint32_t move_op, uint32_t cond) {
    const Ctrl& c = ctrls_[ctrl_index];
    const uint32_t keep = slots_of(label_types(c));
    // Cannot wrap in live code, because the caller has just checked that the label's values are on
    // the stack above the target block's base.
    const uint32_t drop = cur_ - c.slot_height - keep;
    emit_op(drop == 0 ? plain_op : move_op);
    emit_target(ctrl_index);
    emit(base_ + cur_);
    if (cond != kNone) emit(cond);
    if (drop != 0) {
        emit(base_ + c.slot_height);
        emit(keep);
    }
}

// Emits the code that puts an entry into its temporary; an entry already there needs none. It does
// not change what the operand stack records about the entry, so it also suits entries that have
// been popped.
void LowerContext::materialize(const Entry& e) {
    if (e.src == Src::Local) {
        emit_op(ir::Copy);
        emit(temp(e));
        emit(static_cast<uint32_t>(e.value));
    } else if (e.src == Src::Const) {
        // The value decides, not its type: an i64 of 5 takes the short form, and so does an i32 of
        // -1, which is held as 0xFFFFFFFF. An i64 of -1 has its upper half set and takes the long
        // form.
        if (e.value <= UINT32_MAX) {
            emit_op(ir::Const32);
            emit(temp(e));
            emit(static_cast<uint32_t>(e.value));
        } else {
            emit_op(ir::Const64);
            emit(temp(e));
            emit_imm(e.value);
        }
    }
}

// Covers the entries from `from` up to but not including `to`, bottom first. `if` and `br_if` pass
// n_ - 1 as the end to leave out the condition.
void LowerContext::materialize_range(size_t from, size_t to) {
    for (auto i = static_cast<uint32_t>(from); i < to; ++i) materialize_at(i);
}

// Gives the slot an instruction should read. A local is named directly, without a copy. A constant
// is first written to its temporary, which emits code, so operands must be resolved before the
// first word of the instruction that uses them.
uint32_t LowerContext::operand(const Entry& e) {
    if (e.src == Src::Local) return static_cast<uint32_t>(e.value);
    materialize(e);
    return temp(e);
}

// Starts an instruction laid out as operation, destination, operands, and notes where it begins
// and where its destination word is, so that a later `local.set` or branch can rewrite it. The
// result must have been pushed already, because the destination is the temporary of the top entry.
void LowerContext::begin_result(uint32_t op) {
    // Kept twice because the two are cleared at different times: redirecting the result into a
    // local clears result_start_, while last_result_start_ stays so that `emit_i32_load` can still
    // join an add to the load after it.
    result_start_ = last_result_start_ = pc();
    result_dst_ = pc() + 1;
    emit_op(op);
    emit(base_ + pos_[n_ - 1]);
}

// Tells whether the last instruction emitted is complete, has no branch target after it, and has
// written the entry now on top to its temporary. Only then may that instruction be changed or
// removed for the sake of the next one. Code positions count from the start of the module's code
// while buf_ holds one function, hence the subtraction of code_base_.
bool LowerContext::result_on_top() const {
    return result_start_ != kNone && result_end_ == pc() && result_start_ >= barrier_ && n_ > height_ &&
           src_[n_ - 1] == Src::Temp && buf_[result_dst_ - code_base_] == base_ + pos_[n_ - 1];
}

// Looking at the current block is enough: entries of the blocks around it were put into their
// temporaries when this block was opened.
bool LowerContext::reads_local(uint32_t slot) const {
    for (uint32_t i = height_; i < n_; ++i)
        if (src_[i] == Src::Local && val_[i] == slot) return true;
    return false;
}

// `e` is the popped value; for a tee, its replacement is already on top.
void LowerContext::set_local(uint32_t slot, bool fold, const Entry& e, bool tee) {
    // Entries that still refer to this local stand for its old value, so they are copied out
    // before it is overwritten. In `local.get 0`, `i32.const 1`, `local.set 0`, the first entry
    // must keep what local 0 held before the set.
    if (reads_local(slot)) {
        for (uint32_t i = height_; i < n_; ++i)
            if (src_[i] == Src::Local && val_[i] == slot) materialize_at(i);
        // The copies now come after the instruction that made the value. If that instruction wrote
        // straight into the local, the copies would read the new value instead of the old one.
        fold = false;
    }
    // Only the destination word changes: an add that wrote a temporary now writes the local. The
    // result is then forgotten, as it no longer is in a temporary.
    if (fold) {
        code_at(result_dst_) = slot;
        result_start_ = kNone;
    } else if (e.src == Src::Const) {
        Entry to = e;
        // The subtraction wraps, since locals lie below base_, and adding base_ wraps back: with
        // base_ 5 and slot 2 the sum is 2 again.
        to.pos = slot - base_;  // temp(to) == slot
        materialize(to);
    } else if (e.src == Src::Temp || e.value != slot) {
        emit_op(ir::Copy);
        emit(slot);
        emit(e.src == Src::Local ? static_cast<uint32_t>(e.value) : temp(e));
    }
    // The entry left by a tee refers to the constant or the local instead of a temporary. After a
    // redirected result this is required, because the temporary was not written.
    if (tee) {
        src_[n_ - 1] = e.src == Src::Const ? Src::Const : Src::Local;
        val_[n_ - 1] = e.src == Src::Const ? e.value : slot;
    }
}

void LowerContext::emit_i32_load(uint32_t address, uint32_t offset) {
    // A pointer stepped by a constant and then read through (the loops over arrays of compiled
    // C) runs as one instruction: the add, complete and last, no branch target between the two.
    const uint32_t at = last_result_start_;
    // An add with an immediate is four words long (operation, destination, operand, immediate), so
    // `at + 4 == pc()` means that nothing was emitted after it, not even a copy for the address.
    if (at != kNone && at >= barrier_ && at + 4 == pc() && code_at(at) == ir::I32AddImm) {
        code_at(at) = ir::AddLoad;
        // The fused instruction has two destinations: the add's, still at word 1, and the load's,
        // at word 4. result_dst_ names the second, so a following `local.set` redirects the loaded
        // value and leaves the add alone.
        result_start_ = at;
        result_dst_ = pc();
        // Cleared so that a further load does not take this instruction for a plain add.
        last_result_start_ = kNone;
        emit(base_ + pos_[n_ - 1]);
    } else {
        begin_result(ir::I32Load);
    }
    emit(address);
    emit(offset);
    end_result();
}

void LowerContext::emit_return(uint32_t keep, uint32_t src) {
    emit_op(ir::Return);
    emit(keep);
    emit(src);
}

// Replaces the comparison just emitted by a branch that compares, and returns the position of its
// target word. `result_on_top` must have held just before the condition was popped. If the
// instruction is not a comparison it returns kNone and emits nothing, so the caller can fall back
// to an ordinary branch. `unless` asks for a branch taken when the condition is false.
uint32_t LowerContext::fuse_branch(bool unless, uint32_t ctrl_index, uint32_t h) {
    const uint32_t start = result_start_;
    uint32_t op = code_at(start);
    const bool imm = op >= ir::kFirstImm && op < ir::kFirstImm + ir::kNumericCount;
    // Immediate forms are numbered in the same order as the plain ones, so shifting by the
    // distance of the two ranges gives the operation to compare with.
    if (imm) op = op - ir::kFirstImm + ir::kFirstNumeric;
    uint32_t fused;
    if (op == ir::I32Eqz && !imm) {
        // Testing for zero inverts the condition: to branch unless x is zero is to branch if x is
        // not zero.
        fused = unless ? ir::BrIf : ir::BrUnless;
    } else if (op >= ir::I32Eq && op <= ir::I32GeU) {
        // Each comparison has four branch forms in a row: plain, with an immediate, inverted, and
        // inverted with an immediate.
        fused = ir::kFirstBranch + 4 * (op - ir::I32Eq);
    } else if (op >= ir::I64Eq && op <= ir::I64GeU) {
        // The i64 comparisons follow the ten i32 ones. An inverted I64Eq with an immediate is
        // kFirstBranch + 4 * 10 + 2 + 1, that is kFirstBranch + 43.
        fused = ir::kFirstBranch + 4 * (10 + op - ir::I64Eq);
    } else {
        return kNone;
    }
    if (op != ir::I32Eqz) fused += (unless ? 2 : 0) + (imm ? 1 : 0);
    // One slot for a test for zero, a slot and the immediate's words for an immediate form, two
    // slots otherwise; a slot and a two-word immediate make up the three words `ops` can hold.
    const uint32_t words = op == ir::I32Eqz ? 1 : imm ? 1 + ir::imm_words(op) : 2;
    uint32_t ops[3];
    // Skips the operation and its destination. The words must be saved before the comparison is
    // cut off, because the branch is written over them.
    for (uint32_t i = 0; i < words; ++i) ops[i] = code_at(start + 2 + i);
    truncate_code(start);
    result_start_ = last_result_start_ = kNone;
    emit_op(fused);
    const uint32_t at = pc();
    if (ctrl_index != kNone)
        emit_target(ctrl_index);
    else
        emit(kNone);
    emit(h);
    for (uint32_t i = 0; i < words; ++i) emit(ops[i]);
    return at;
}

// Lowers one function body: it reads the local declarations, then handles one opcode at a time
// until the `end` that closes the function, where the finished code is appended to the module.
// `begin` must have been called. The operand stack is tracked by entries for type checking and by
// slots for code, and dead code goes through the same checks without emitting anything.
void LowerContext::function(uint32_t index, Reader& r) {
    Module& m = *m_;
    FuncDef& f = m.funcs[index];
    const FuncType& ft = m.types[f.type_index];
    local_types_.assign(ft.params.begin(), ft.params.end());
    uint32_t groups = r.u32();
    // Parameters count toward the limit. The sum is 64 bits wide, so a group size close to 2^32
    // cannot wrap it, and it is checked before the locals are added to the list, so a huge count
    // does not allocate first.
    uint64_t total = ft.params.size();
    // The function keeps its locals as runs of one type, never one entry per local.
    auto& runs = runs_;
    runs.clear();
    for (uint32_t i = 0; i < groups; ++i) {
        uint32_t n = r.u32();
        total += n;
        if (total > limits::max_locals) compile_error("too many locals");
        // Read before empty groups are skipped, so the type of a group of zero locals is still
        // validated.
        ValType t = valtype_from_byte(r.byte());
        local_types_.insert(local_types_.end(), n, t);
        if (n == 0) continue;
        // Neighbouring groups of the same type are merged into one run.
        if (!runs.empty() && runs.back().type == t)
            runs.back().count += n;
        else
            runs.push_back({n, t});
    }
    local_offsets_.clear();
    uint32_t slots = 0;
    for (auto t : local_types_) {
        // The first slot of each local: for (i32, v128, i64) the offsets are 0, 1 and 3, with 4
        // slots in all.
        local_offsets_.push_back(slots);
        slots += slot_count(t);
    }
    f.local_slots = slots;
    budget_->check_deadline();
    f.locals.assign(runs.begin(), runs.end());
    budget_->charge(footprint::heap(f.locals.size() * sizeof(LocalRun)));
    // The code is written to buf_, but positions count from where it will begin in the module's
    // code, so targets need no adjustment when it is appended.
    code_base_ = static_cast<uint32_t>(code_->size());
    out_ = buf_.get();
    f.entry = pc();
    n_ = 0;
    // Temporaries come right after the locals, so an entry at stack position p has slot base_ + p.
    base_ = slots;
    result_start_ = result_end_ = result_dst_ = last_result_start_ = kNone;
    ctrls_.clear();
    cur_ = max_ = 0;
    barrier_ = pc();
    // The function body is a block of its own, which makes a branch to the outermost label and the
    // final `end` work as they do for other blocks.
    push_ctrl(4, f.type_index, ValType::Bottom);

    // A block type is a signed 33-bit number. Negative values are the one-byte forms: 0x40 reads
    // as -64 and masks back to 0x40, the empty type, and 0x7F reads as -1 and masks back to 0x7F.
    // Other values are indices into the type section.
    auto block_type = [&](uint32_t& type_index, ValType& single) {
        int64_t v = r.sleb(33);
        type_index = kNone;
        single = ValType::Bottom;
        if (v < 0) {
            uint8_t b = static_cast<uint8_t>(v & 0x7F);
            if (b != 0x40) single = valtype_from_byte(b);
        } else {
            if (static_cast<uint64_t>(v) >= m.types.size())
                compile_error("unknown type " + std::to_string(v));
            type_index = static_cast<uint32_t>(v);
        }
    };
    auto local = [&](uint32_t i) -> ValType {
        if (i >= local_types_.size()) compile_error("unknown local " + std::to_string(i));
        return local_types_[i];
    };
    auto global = [&](uint32_t i) -> const GlobalType& {
        if (i >= m.globals.size()) compile_error("unknown global " + std::to_string(i));
        return m.globals[i].type;
    };
    auto table = [&](uint32_t i) -> const TableType& {
        if (i >= m.tables.size()) compile_error("unknown table " + std::to_string(i));
        return m.tables[i];
    };
    auto memory = [&] {
        if (m.memories.empty()) compile_error("unknown memory 0");
    };
    auto zero_byte = [&] {
        if (r.byte() != 0) compile_error("zero byte expected");
    };
    // The data section follows the code section in a module, so the number of segments is known
    // here only from the data count section.
    auto data_index = [&](uint32_t i) {
        if (!data_count_) compile_error("data count section required");
        if (i >= *data_count_) compile_error("unknown data segment " + std::to_string(i));
    };
    auto elem_index = [&](uint32_t i) -> const ElemSegment& {
        if (i >= m.elems.size()) compile_error("unknown elem segment " + std::to_string(i));
        return m.elems[i];
    };
    // Once the arguments are popped, the results take temporaries from the position of the first
    // argument on.
    auto call_types = [&](const FuncType& t) {
        pop_vals(t.params);
        push_vals(t.results);
    };

    while (true) {
        uint8_t op = r.byte();
        // The first free slot before the instruction changes the stack. Operands are still found
        // from it after they have been popped: an operand of one slot on top is at h0_ - 1.
        h0_ = base_ + cur_;
        // The operations that read their operands where they are; before any other, every
        // entry of the block is written into its temporary.
        if (!kInPlace[op] && live()) materialize_all();
        switch (op) {
            case 0x00:
                if (live()) emit_op(ir::Unreachable);
                set_unreachable();
                break;
            case 0x01:
                break;
            case 0x02:
            case 0x03: {
                uint32_t ti;
                ValType single;
                block_type(ti, single);
                // Parameters are taken off first and pushed inside the block, so that its recorded
                // height lies below them.
                if (ti != kNone) pop_vals(m.types[ti].params);
                push_ctrl(op == 0x02 ? 0 : 1, ti, single);
                if (ti != kNone) push_vals(m.types[ti].params);
                if (op == 0x03) {
                    Ctrl& c = ctrls_.back();
                    // Emitted before loop_pc is taken, so a branch back to the loop lands after
                    // this instruction and not on it.
                    if (!c.dead) emit_op(ir::LoopHead), emit(base_ + cur_);
                    c.loop_pc = pc();
                    bind_here();
                }
                break;
            }
            case 0x04: {
                uint32_t ti;
                ValType single;
                block_type(ti, single);
                // Both ways out of the `if` must find the entries below the condition in the same
                // places. This comes before the fusion test on purpose: a copy emitted here would
                // follow the comparison, and then the two can no longer be joined.
                if (live() && n_ > height_) materialize_range(height_, n_ - 1);
                const bool fusable = live() && result_on_top();
                pop(ValType::I32);
                const Entry cond = popped();
                if (ti != kNone) pop_vals(m.types[ti].params);
                const bool emit_it = live();
                uint32_t fix = kNone;
                // The branch is taken when the condition is false, and its target is not known
                // yet. Height h0_ - 1 is the stack without the condition.
                if (emit_it && (!fusable || (fix = fuse_branch(true, kNone, h0_ - 1)) == kNone)) {
                    const uint32_t c = operand(cond);
                    emit_op(ir::BrUnless);
                    fix = pc();
                    emit(kNone);
                    emit(h0_ - 1);
                    emit(c);
                }
                push_ctrl(2, ti, single);
                // `else` fills in this target, or `end` does if there is no `else`. In dead code
                // it is kNone and nothing is patched.
                ctrls_.back().else_fixup = fix;
                if (ti != kNone) push_vals(m.types[ti].params);
                break;
            }
            case 0x05: {
                Ctrl& c = ctrls_.back();
                if (c.kind != 2) compile_error("else without if");
                pop_vals(results_of(c));
                // The then arm must leave the declared results and nothing more.
                if (n_ != c.height) mismatch();
                if (live()) {
                    emit_op(ir::Br);
                    // The end of the then arm jumps over the else arm; the jump joins the chain
                    // that `end` resolves.
                    emit_target(static_cast<uint32_t>(ctrls_.size() - 1));
                    emit(h0_);
                }
                // A false condition continues here.
                if (c.else_fixup != kNone) code_at(c.else_fixup) = pc();
                c.else_fixup = kNone;
                bind_here();
                c.kind = 3;
                // The else arm is reachable even if the then arm ended in a branch; whether the
                // whole block is dead is recorded separately and stays.
                c.unreachable = false;
                cur_ = c.slot_height;
                push_vals(params_of(c));
                break;
            }
            case 0x0B: {
                Ctrl& c = ctrls_.back();
                // A function's only result is returned from wherever it is, unless branches
                // reach the end too and expect it in its temporary.
                uint32_t ret = kNone;
                if (live()) {
                    // If branches also lead to this point they have put their result in the
                    // temporary, and a return that names a local would miss it. Copying the result
                    // in place gives all paths the same slot.
                    const bool branched = c.fixups != kNone;
                    const auto res = results_of(c);
                    if (c.kind == 4 && !branched && res.size() == 1 && res[0] != ValType::V128 &&
                        n_ == c.height + 1) {
                        ret = operand(entry(n_ - 1));
                    } else {
                        materialize_all();
                    }
                }
                pop_vals(results_of(c));
                if (n_ != c.height) mismatch();
                // Without an `else`, a false condition passes the parameters on unchanged as the
                // results, so the two lists must be equal.
                if (c.kind == 2 && !std::ranges::equal(params_of(c), results_of(c))) mismatch();
                if (c.else_fixup != kNone) code_at(c.else_fixup) = pc();
                // Bind the forward branches to this block's end.
                for (uint32_t at = c.fixups; at != kNone;) {
                    const uint32_t next = code_at(at);
                    code_at(at) = pc();
                    at = next;
                }
                budget_->check_deadline();
                bind_here();
                // Copied out because the record is destroyed before the results are pushed.
                const uint8_t kind = c.kind;
                const ValType single = c.single;
                const uint32_t ti = c.type_index;
                // The results go where the block began, the place to which branches that drop
                // slots move their values as well.
                cur_ = c.slot_height;
                ctrls_.pop_back();
                height_ = ctrls_.empty() ? 0 : ctrls_.back().height;
                const std::span<const ValType> results =
                    ti != kNone                 ? std::span<const ValType>(m.types[ti].results)
                    : single == ValType::Bottom ? std::span<const ValType>{}
                                                : std::span(&single, 1);
                if (kind == 4) {
                    cur_ = 0;
                    push_vals(results);
                    emit_return(slots_of(results), ret != kNone ? ret : base_);
                    // The function's own `end` must be the last byte of its body.
                    if (!r.at_end()) compile_error("section size mismatch");
                    // The backward flag shares a word with the target, so a code position must
                    // stay below it for the two to be told apart.
                    if (pc() >= ir::kBackward) compile_error("module too large");
                    f.max_stack = max_ + 2;
                    // Charged before the append, so running out of budget leaves the module's code
                    // as it was.
                    budget_->charge(static_cast<uint64_t>(out_ - buf_.get()) * sizeof(uint32_t));
                    code_->insert(code_->end(), buf_.get(), out_);
                    return;
                }
                push_vals(results);
                break;
            }
            case 0x0C: {
                uint32_t d = r.u32();
                Ctrl& c = label(d);
                auto types = label_types(c);
                pop_vals(types);
                // Popping and pushing the label's types checks that the values are there and
                // leaves them in place for the branch.
                push_vals(types);
                if (live()) emit_branch(static_cast<uint32_t>(ctrls_.size() - 1 - d), ir::Br, ir::BrN, kNone);
                set_unreachable();
                break;
            }
            case 0x0D: {
                uint32_t d = r.u32();
                if (live() && n_ > height_) materialize_range(height_, n_ - 1);
                const bool fusable = live() && result_on_top();
                pop(ValType::I32);
                const Entry cond = popped();
                Ctrl& c = label(d);
                auto types = label_types(c);
                pop_vals(types);
                push_vals(types);
                if (live()) {
                    const auto ci = static_cast<uint32_t>(ctrls_.size() - 1 - d);
                    // The fused branches have no form that moves values, so they serve only when
                    // nothing lies between the carried values and the target's base. Otherwise, or
                    // if the last instruction is not a comparison, the condition is read from a
                    // slot.
                    const bool plain = cur_ - ctrls_[ci].slot_height == slots_of(types);
                    if (!fusable || !plain || fuse_branch(false, ci, base_ + cur_) == kNone)
                        emit_branch(ci, ir::BrIf, ir::BrIfN, operand(cond));
                }
                break;
            }
            case 0x0E: {
                uint32_t n = r.u32();
                if (n > limits::max_br_table) compile_error("br_table too large");
                auto& depths = depths_;
                // There are n targets and one default, which comes last.
                depths.resize(n + 1);
                for (uint32_t i = 0; i <= n; ++i) depths[i] = r.u32();
                pop(ValType::I32);
                const size_t arity = label_types(label(depths[n])).size();
                auto& popped = br_popped_;
                const bool emit_it = live();
                if (emit_it) {
                    emit_op(ir::BrTable);
                    emit(n);
                    // With the index on top, h0_ - 1 is both its slot and the height of the stack
                    // without it.
                    emit(h0_ - 1);
                    emit(h0_ - 1);
                }
                for (uint32_t i = 0; i <= n; ++i) {
                    Ctrl& c = label(depths[i]);
                    auto types = label_types(c);
                    // All targets must take as many values as the default.
                    if (types.size() != arity) mismatch();
                    popped.clear();
                    for (size_t k = types.size(); k-- > 0;) {
                        const ValType t = pop();
                        if (t != types[k] && t != ValType::Bottom) mismatch();
                        popped.push_back(t);
                    }
                    // What is pushed back is what was popped, not the label's types. In
                    // unreachable code the popped type can be Bottom, which fits any type, and it
                    // must still do so for the next label.
                    for (size_t k = popped.size(); k-- > 0;) push(popped[k]);
                    if (emit_it) {
                        const auto ci = static_cast<uint32_t>(ctrls_.size() - 1 - depths[i]);
                        const uint32_t keep = slots_of(types);
                        // Each target takes three words: the target itself, the slot its values go
                        // to and how many slots to keep.
                        emit_target(ci);
                        emit(base_ + ctrls_[ci].slot_height);
                        emit(keep);
                    }
                }
                set_unreachable();
                break;
            }
            case 0x0F: {
                auto types = results_of(ctrls_[0]);
                // A single result that is not a v128 can be returned straight from a local;
                // otherwise the results must lie next to each other in temporaries.
                const bool one = types.size() == 1 && types[0] != ValType::V128 && live() && n_ > height_;
                if (live() && !one) materialize_all();
                pop_vals(types);
                if (live()) {
                    const uint32_t keep = slots_of(types);
                    // Several results start `keep` slots below the top: with h0_ 12 and three
                    // slots to keep, at slot 9.
                    emit_return(keep, one ? operand(popped()) : h0_ - keep);
                }
                set_unreachable();
                break;
            }
            case 0x10: {
                uint32_t fi = r.u32();
                if (fi >= m.funcs.size()) compile_error("unknown function " + std::to_string(fi));
                call_types(m.func_type(fi));
                if (live()) {
                    emit_op(ir::Call);
                    emit(fi);
                    // The arguments are already in consecutive temporaries that end at h0_, so
                    // this one number is enough to find them.
                    emit(h0_);
                }
                break;
            }
            case 0x11: {
                uint32_t ti = r.u32();
                if (ti >= m.types.size()) compile_error("unknown type " + std::to_string(ti));
                uint32_t tab = r.u32();
                if (table(tab).elem != ValType::FuncRef) mismatch();
                pop(ValType::I32);
                call_types(m.types[ti]);
                if (live()) {
                    emit_op(ir::CallIndirect);
                    emit(ti);
                    emit(tab);
                    // The table index lies above the arguments, so h0_ - 1 is its slot and also
                    // the end of the arguments.
                    emit(h0_ - 1);
                    emit(h0_ - 1);
                }
                break;
            }
            case 0x1A:
                // Needs no code. A dropped local or constant was never copied anywhere.
                pop();
                break;
            case 0x1B:
            case 0x1C: {
                ValType want = ValType::Bottom;
                if (op == 0x1C) {
                    // The typed form carries a list of types, and a list of any length but one is
                    // rejected.
                    if (r.u32() != 1) compile_error("invalid result arity");
                    want = valtype_from_byte(r.byte());
                }
                pop(ValType::I32);
                Entry ec = popped();
                ValType t1 = pop(want);
                const Entry eb = popped();
                ValType t2 = pop(want);
                const Entry ea = popped();
                if (op == 0x1B) {
                    // The untyped form cannot tell reference types apart, so they need the typed
                    // one. Bottom, from unreachable code, agrees with either operand.
                    if (is_ref(t1) || is_ref(t2)) mismatch();
                    if (t1 != t2 && t1 != ValType::Bottom && t2 != ValType::Bottom) mismatch();
                }
                ValType t = t1 == ValType::Bottom ? t2 : t1;
                push(t);
                if (!live()) break;
                if (t == ValType::V128) {
                    // A v128 entry is in its temporaries as soon as it is pushed, so just the
                    // condition may still need to be written.
                    materialize(ec);
                    emit_gen(ir::Select128);
                } else {
                    // All three are resolved before the instruction starts, as a constant among
                    // them emits code of its own.
                    const uint32_t a = operand(ea), b = operand(eb), c = operand(ec);
                    begin_result(ir::Select);
                    emit(a);
                    emit(b);
                    emit(c);
                    end_result();
                }
                break;
            }
            case 0x20: {
                uint32_t i = r.u32();
                const ValType t = local(i);
                if (!live()) {
                    push(t);
                } else if (t == ValType::V128) {
                    push(t);
                    // A v128 is copied at once, one slot at a time, so an entry does not refer to
                    // a v128 local. That is why setting such a local needs no search for entries
                    // that read it.
                    emit_op(ir::Copy), emit(h0_), emit(local_offsets_[i]);
                    emit_op(ir::Copy), emit(h0_ + 1), emit(local_offsets_[i] + 1);
                } else {
                    // No code yet: the entry refers to the local until an instruction uses it.
                    push_entry(t, Src::Local, local_offsets_[i]);
                }
                break;
            }
            case 0x21:
            case 0x22: {
                uint32_t i = r.u32();
                ValType t = local(i);
                // Has to be asked before the pop, since it looks at the entry on top.
                const bool fold = live() && t != ValType::V128 && result_on_top();
                pop(t);
                const Entry e = popped();
                if (op == 0x22) push(t);
                if (live() && t == ValType::V128) {
                    emit_op(ir::Copy), emit(local_offsets_[i]), emit(h0_ - 2);
                    emit_op(ir::Copy), emit(local_offsets_[i] + 1), emit(h0_ - 1);
                } else if (live()) {
                    set_local(local_offsets_[i], fold, e, op == 0x22);
                }
                break;
            }
            case 0x23: {
                uint32_t i = r.u32();
                push(global(i).type);
                if (!live()) break;
                if (global(i).type == ValType::V128) {
                    emit_gen(ir::GlobalGet128);
                    emit(i);
                } else {
                    begin_result(ir::GlobalGet);
                    emit(i);
                    end_result();
                }
                break;
            }
            case 0x24: {
                uint32_t i = r.u32();
                const GlobalType& g = global(i);
                if (!g.mut) compile_error("global is immutable");
                pop(g.type);
                if (!live()) break;
                if (g.type == ValType::V128) {
                    emit_gen(ir::GlobalSet128);
                    emit(i);
                } else {
                    const uint32_t src = operand(popped());
                    emit_op(ir::GlobalSet);
                    emit(i);
                    emit(src);
                }
                break;
            }
            case 0x25:
            case 0x26: {
                uint32_t i = r.u32();
                ValType et = table(i).elem;
                if (op == 0x25) {
                    pop(ValType::I32);
                    push(et);
                } else {
                    pop(et);
                    pop(ValType::I32);
                }
                if (live()) {
                    emit_gen(op == 0x25 ? ir::TableGet : ir::TableSet);
                    emit(i);
                }
                break;
            }
            case 0x28:
            case 0x29:
            case 0x2A:
            case 0x2B:
            case 0x2C:
            case 0x2D:
            case 0x2E:
            case 0x2F:
            case 0x30:
            case 0x31:
            case 0x32:
            case 0x33:
            case 0x34:
            case 0x35:
            case 0x36:
            case 0x37:
            case 0x38:
            case 0x39:
            case 0x3A:
            case 0x3B:
            case 0x3C:
            case 0x3D:
            case 0x3E: {
                MemOp mo = mem_op(op);
                uint32_t align = r.u32();
                uint32_t offset = r.u32();
                memory();
                // Bit 6 of the alignment field announces a memory index. It is tested first, as
                // otherwise the value would be reported as too large an alignment.
                if (align >= 0x40 && align < 0x80) compile_error("multiple memories are not supported");
                // Alignments are exponents: an i32 load allows up to 2, for four bytes.
                if (align > mo.align) compile_error("alignment must not be larger than natural");
                if (mo.store) {
                    pop(mo.type);
                    const Entry ev = popped();
                    pop(ValType::I32);
                    if (!live()) break;
                    const uint32_t v = operand(ev), a = operand(popped());
                    emit_op(mo.ir);
                    emit(a);
                    emit(v);
                    emit(offset);
                } else {
                    pop(ValType::I32);
                    const Entry ea = popped();
                    // The result takes over the temporary of the address; `ea` was copied out
                    // before, so its slot and value are still known.
                    push(mo.type);
                    if (!live()) break;
                    const uint32_t a = operand(ea);
                    if (mo.ir == ir::I32Load) {
                        emit_i32_load(a, offset);
                        break;
                    }
                    begin_result(mo.ir);
                    emit(a);
                    emit(offset);
                    end_result();
                }
                break;
            }
            case 0x3F:
            case 0x40:
                zero_byte();
                memory();
                if (op == 0x40) pop(ValType::I32);
                push(ValType::I32);
                if (live()) emit_gen(op == 0x3F ? ir::MemorySize : ir::MemoryGrow);
                break;
            case 0x41:
            case 0x42:
            case 0x43:
            case 0x44: {
                static constexpr ValType kConstType[] = {ValType::I32, ValType::I64, ValType::F32,
                                                         ValType::F64};
                // An i32 is widened without its sign, so -1 is held as 0xFFFFFFFF and fits a
                // one-word immediate. Floats are held as their bits.
                const uint64_t v = op == 0x41   ? static_cast<uint32_t>(r.s32())
                                   : op == 0x42 ? static_cast<uint64_t>(r.s64())
                                   : op == 0x43 ? r.fixed32()
                                                : r.fixed64();
                push_entry(kConstType[op - 0x41], live() ? Src::Const : Src::Temp, v);
                break;
            }
            case 0xD0: {
                ValType t = valtype_from_byte(r.byte());
                if (!is_ref(t)) compile_error("malformed reference type");
                push(t);
                if (live()) {
                    emit_gen(ir::RefNull);
                    emit(static_cast<uint32_t>(t));
                }
                break;
            }
            case 0xD1: {
                ValType t = pop();
                // In unreachable code the operand's type may be unknown, which is accepted.
                if (t != ValType::Bottom && !is_ref(t)) mismatch();
                push(ValType::I32);
                if (live()) emit_gen(ir::RefIsNull);
                break;
            }
            case 0xD2: {
                uint32_t fi = r.u32();
                if (fi >= m.funcs.size()) compile_error("unknown function " + std::to_string(fi));
                // The list of declared references may be shorter than the list of functions; an
                // index past its end counts as undeclared.
                if (fi >= refs_->size() || !(*refs_)[fi]) compile_error("undeclared function reference");
                push(ValType::FuncRef);
                if (live()) {
                    emit_gen(ir::RefFunc);
                    emit(fi);
                }
                break;
            }
            case 0xFC: {
                uint32_t sub = r.u32();
                if (sub <= 7) {
                    Sig s = numeric_sig(0x100 + sub);
                    pop(s.a);
                    const Entry ea = popped();
                    push(s.r);
                    if (live()) {
                        const uint32_t a = operand(ea);
                        begin_result(kNumeric[0x100 + sub]);
                        emit(a);
                        end_result();
                    }
                    break;
                }
                auto three_i32 = [&] {
                    pop(ValType::I32);
                    pop(ValType::I32);
                    pop(ValType::I32);
                };
                switch (sub) {
                    case 8: {
                        uint32_t di = r.u32();
                        zero_byte();
                        memory();
                        data_index(di);
                        three_i32();
                        if (live()) emit_gen(ir::MemoryInit), emit(di);
                        break;
                    }
                    case 9: {
                        uint32_t di = r.u32();
                        data_index(di);
                        if (live()) emit_gen(ir::DataDrop), emit(di);
                        break;
                    }
                    case 10:
                        zero_byte();
                        zero_byte();
                        memory();
                        three_i32();
                        if (live()) emit_gen(ir::MemoryCopy);
                        break;
                    case 11:
                        zero_byte();
                        memory();
                        three_i32();
                        if (live()) emit_gen(ir::MemoryFill);
                        break;
                    case 12: {
                        uint32_t ei = r.u32();
                        uint32_t ti = r.u32();
                        const ElemSegment& e = elem_index(ei);
                        if (table(ti).elem != e.type) mismatch();
                        three_i32();
                        // The binary names the segment first and the table second; the lowered
                        // instruction has them the other way round.
                        if (live()) emit_gen(ir::TableInit), emit(ti), emit(ei);
                        break;
                    }
                    case 13: {
                        uint32_t ei = r.u32();
                        elem_index(ei);
                        if (live()) emit_gen(ir::ElemDrop), emit(ei);
                        break;
                    }
                    case 14: {
                        uint32_t dst = r.u32();
                        uint32_t src = r.u32();
                        if (table(dst).elem != table(src).elem) mismatch();
                        three_i32();
                        if (live()) emit_gen(ir::TableCopy), emit(dst), emit(src);
                        break;
                    }
                    case 15:
                    case 16:
                    case 17: {
                        uint32_t ti = r.u32();
                        ValType et = table(ti).elem;
                        if (sub == 15) {
                            pop(ValType::I32);
                            pop(et);
                            push(ValType::I32);
                        } else if (sub == 16) {
                            push(ValType::I32);
                        } else {
                            pop(ValType::I32);
                            pop(et);
                            pop(ValType::I32);
                        }
                        if (live())
                            emit_gen(sub == 15   ? ir::TableGrow
                                     : sub == 16 ? ir::TableSize
                                                 : ir::TableFill),
                                emit(ti);
                        break;
                    }
                    default:
                        compile_error("illegal opcode 0xfc " + std::to_string(sub));
                }
                break;
            }
            case 0x06:
            case 0x07:
            case 0x08:
            case 0x09:
            case 0x0A:
            case 0x18:
            case 0x19:
                compile_error("exception handling is not supported");
            case 0x12:
            case 0x13:
                compile_error("tail calls are not supported");
            case 0x14:
            case 0x15:
            case 0xD3:
            case 0xD4:
            case 0xD5:
            case 0xD6:
            case 0xFB:
                compile_error("GC and typed function references are not supported");
            case 0xFD:
                simd_op(r);
                break;
            case 0xFE:
                compile_error("threads (atomic operations) are not supported");
            default: {
                if (op < 0x45 || op > 0xC4) compile_error("illegal opcode");
                Sig s = numeric_sig(op);
                Entry eb{};
                if (s.b != ValType::Bottom) pop(s.b), eb = popped();
                pop(s.a);
                const Entry ea = popped();
                push(s.r);
                if (!live()) break;
                // The result takes over the operand's source, so a local or constant stays where
                // it is. A temporary needs no move, since the result is pushed at the operand's
                // own position.
                if (op >= 0xBC && op <= 0xBF) {  // reinterpretations keep the bits
                    src_[n_ - 1] = ea.src;
                    val_[n_ - 1] = ea.value;
                    break;
                }
                const uint32_t irop = kNumeric[op];
                if (s.b == ValType::Bottom) {
                    const uint32_t a = operand(ea);
                    begin_result(irop);
                    emit(a);
                } else if (eb.src == Src::Const) {
                    const uint32_t a = operand(ea);
                    begin_result(irop - ir::kFirstNumeric + ir::kFirstImm);
                    emit(a);
                    // Operations on 32-bit operands carry one word and those on 64-bit operands
                    // two; `fuse_branch` relies on the same count when it saves the words.
                    if (ir::imm_words(irop) == 1)
                        emit(static_cast<uint32_t>(eb.value));
                    else
                        emit_imm(eb.value);
                } else {
                    const uint32_t a = operand(ea), b = operand(eb);
                    begin_result(irop);
                    emit(a);
                    emit(b);
                }
                end_result();
            }
        }
    }
}

// Checks and emits one instruction with the 0xFD prefix. That prefix is not among the in-place
// opcodes, so in live code the operands have been written to their temporaries before this is
// called.
void LowerContext::simd_op(Reader& r) {
    const uint32_t sub = r.u32();
    if (sub == simd::kConst || sub == simd::kShuffle) {
        uint32_t w[4];
        // Both instructions carry 16 bytes, read as four words: the constant itself, or one lane
        // index for each byte of the result.
        for (uint32_t& x : w) x = r.fixed32();
        if (sub == simd::kShuffle) {
            // The indices select from the 32 bytes of the two operands together, so 31 is the
            // highest allowed.
            for (uint32_t x : w)
                for (int k = 0; k < 4; ++k)
                    if (((x >> (8 * k)) & 0xFF) >= 32) compile_error("invalid lane index");
            pop(ValType::V128);
            pop(ValType::V128);
        }
        push(ValType::V128);
        if (live()) {
            emit_gen(sub == simd::kConst ? ir::V128Const : ir::Shuffle);
            for (uint32_t x : w) emit(x);
        }
        return;
    }
    const simd::Info& in = simd::info(sub);
    if (sub >= 0x100 && sub <= 0x113) compile_error("relaxed SIMD is not supported");
    if (!in.valid) compile_error("illegal opcode 0xfd " + std::to_string(sub));
    uint32_t offset = 0;
    if (in.mem) {
        const uint32_t align = r.u32();
        offset = r.u32();
        if (m_->memories.empty()) compile_error("unknown memory 0");
        if (align >= 0x40 && align < 0x80) compile_error("multiple memories are not supported");
        // `mem` is the access size in bytes and a power of two, so its trailing zeros give the
        // largest exponent: 16 bytes allow up to 4.
        if (align > static_cast<uint32_t>(std::countr_zero(in.mem)))
            compile_error("alignment must not be larger than natural");
    }
    uint32_t lane = 0;
    if (in.lanes) {
        lane = r.byte();
        if (lane >= in.lanes) compile_error("invalid lane index");
    }
    // The last operand is on top and is popped first.
    for (int k = in.nin - 1; k >= 0; --k) pop(in.in[k]);
    if (in.out != ValType::Bottom) push(in.out);
    if (live()) {
        emit_gen(in.mem ? ir::SimdMem : ir::Simd);
        // The sub-opcode and the lane share a word, with the lane from bit 16 up: sub-opcode 0x15
        // with lane 3 gives 0x30015. An instruction without a lane has zero there.
        emit(sub | lane << 16);
        if (in.mem) emit(offset);
    }
}

}  // namespace cv::wasm
