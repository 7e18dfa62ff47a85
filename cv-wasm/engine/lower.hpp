// Validation of function bodies fused with their lowering to the interpreter's code.
#pragma once

#include <memory>
#include <vector>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

class Reader;

class LowerContext {
  public:
    // `code_bytes`: the size of the code section, from which the module's code space is reserved.
    // The code and the side tables of each function are charged to `budget`, and the lowering
    // stops at its deadline.
    void begin(Module& m, const std::vector<bool>& declared_refs, std::optional<uint32_t> data_count,
               size_t code_bytes, CompileBudget& budget);
    // Validates the body of function `index` and appends its code to the module.
    void function(uint32_t index, Reader& body);

  private:
    struct Ctrl {
        uint8_t kind;  // 0 block, 1 loop, 2 if, 3 else, 4 function
        ValType single;
        uint32_t type_index;  // UINT32_MAX: no parameters, `single` result (or none)
        uint32_t height;
        uint32_t slot_height;
        bool unreachable;
        bool dead;  // no code is emitted: the block sits in unreachable code
        uint32_t loop_pc;
        uint32_t else_fixup;
        // The last forward branch to the block's end still to be resolved: each such target word
        // holds the position of the one before it until the end binds them all (UINT32_MAX ends
        // the chain). So resolving takes one step per branch, whatever the nesting.
        uint32_t fixups;
    };
    // Where the value of an operand stack entry is: in its own temporary (the slot `base_ + pos`),
    // still in a local that was read but not copied, or a constant not yet written anywhere.
    enum class Src : uint8_t { Temp, Local, Const };
    // A copy of one entry, held in registers by the code that uses it.
    struct Entry {
        uint64_t value;  // the constant (Src::Const) or the slot of the local (Src::Local)
        uint32_t pos;    // slot height below the entry
        ValType type;
        Src src;
    };

    // The operand stack is kept as one array per field and every field is read and written on
    // its own: a whole-record copy of a record just written field by field stalls the processor
    // (the load cannot be forwarded from the smaller stores), and that was the lowering's
    // largest cost.
    [[gnu::always_inline]] void push(ValType t) { push_entry(t, Src::Temp, 0); }
    [[gnu::always_inline]] void push_entry(ValType t, Src src, uint64_t value) {
        if (n_ + 1 >= cap_) grow_stack();
        val_[n_] = value;
        pos_[n_] = cur_;
        type_[n_] = t;
        src_[n_] = src;
        ++n_;
        cur_ += t == ValType::V128 ? 2 : 1;
        if (cur_ > max_) max_ = cur_;
    }
    [[gnu::always_inline]] ValType pop() {
        if (n_ == height_) {
            if (ctrls_.back().unreachable) return ValType::Bottom;
            mismatch();
        }
        --n_;
        const ValType t = type_[n_];
        cur_ -= t == ValType::V128 ? 2 : 1;
        return t;
    }
    ValType pop(ValType expect) {
        const ValType t = pop();
        if (t != expect && t != ValType::Bottom && expect != ValType::Bottom) mismatch();
        return t == ValType::Bottom ? expect : t;
    }
    // The entry at index `i`; `popped()` is the one the last pop() removed (until the next push).
    [[gnu::always_inline]] Entry entry(uint32_t i) const { return {val_[i], pos_[i], type_[i], src_[i]}; }
    [[gnu::always_inline]] Entry popped() const { return entry(n_); }
    void grow_stack();
    [[noreturn]] static void mismatch();
    void push_ctrl(uint8_t kind, uint32_t type_index, ValType single);
    std::span<const ValType> params_of(const Ctrl& c) const;
    std::span<const ValType> results_of(const Ctrl& c) const;
    std::span<const ValType> label_types(const Ctrl& c) const {
        return c.kind == 1 ? params_of(c) : results_of(c);
    }
    uint32_t slots_of(std::span<const ValType> ts) const;
    void pop_vals(std::span<const ValType> ts);
    void push_vals(std::span<const ValType> ts);
    void set_unreachable();
    bool live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
    // A function's code is written into a scratch buffer kept across functions and appended to
    // the module's code at its end; positions are those the code will have in the module.
    [[gnu::always_inline]] void emit(uint32_t w) {
        if (out_ == out_end_) grow_code();
        *out_++ = w;
    }
    void grow_code();
    void emit_op(uint32_t op) { emit(op); }
    uint32_t pc() const { return code_base_ + static_cast<uint32_t>(out_ - buf_.get()); }
    uint32_t& code_at(uint32_t pos) { return buf_[pos - code_base_]; }
    void truncate_code(uint32_t pos) { out_ = buf_.get() + (pos - code_base_); }
    Ctrl& label(uint32_t depth);
    // Emits the target, keep and drop words of a branch to `c` (with `op`/`op_n`).
    void emit_branch(uint32_t ctrl_index, uint32_t plain_op, uint32_t move_op, uint32_t cond);
    void emit_target(uint32_t ctrl_index);
    void bind_here() { barrier_ = pc(); }
    void simd_op(Reader& r);
    // Writes an entry's value into its own temporary (the caller records that it is there).
    void materialize(const Entry& e);
    void materialize_at(uint32_t i) {
        if (src_[i] != Src::Temp) {
            materialize(entry(i));
            src_[i] = Src::Temp;
        }
    }
    // Materializes every entry of the current block from index `from` up to (not counting) `to`.
    void materialize_range(size_t from, size_t to);
    void materialize_all() { materialize_range(height_, n_); }
    // The slot that holds the value of a popped entry (a constant is written into its temporary).
    uint32_t operand(const Entry& e);
    uint32_t temp(const Entry& e) const { return base_ + e.pos; }
    // Starts an instruction whose first immediate is its result slot (the entry on top).
    void begin_result(uint32_t op);
    void end_result() { result_end_ = pc(); }
    // Emits an i32.load of `address`, merged into the add of a constant just before it.
    void emit_i32_load(uint32_t address, uint32_t offset);
    // True when the last instruction wrote the top entry's temporary and nothing follows it.
    bool result_on_top() const;
    // Whether an entry of the current block still reads local slot `slot` (or any local).
    bool reads_local(uint32_t slot) const;
    void set_local(uint32_t slot, bool fold, const Entry& e, bool tee);
    void emit_imm(uint64_t v) {
        emit(static_cast<uint32_t>(v));
        emit(static_cast<uint32_t>(v >> 32));
    }
    void emit_gen(uint32_t op) {
        emit_op(op);
        emit(h0_);
    }
    void emit_return(uint32_t keep, uint32_t src);
    // Turns the last instruction, a comparison whose result a branch consumes, into a
    // compare-and-branch; the position of its target word, or UINT32_MAX when it was not one.
    uint32_t fuse_branch(bool unless, uint32_t ctrl_index, uint32_t h);

    Module* m_ = nullptr;
    const std::vector<bool>* refs_ = nullptr;
    std::optional<uint32_t> data_count_;
    LargeVector<uint32_t>* code_ = nullptr;
    std::unique_ptr<uint32_t[]> buf_;
    uint32_t* out_ = nullptr;
    uint32_t* out_end_ = nullptr;
    uint32_t code_base_ = 0;  // the module position of buf_[0]
    CompileBudget* budget_ = nullptr;
    std::vector<Ctrl> ctrls_;
    std::vector<ValType> local_types_;
    std::vector<LocalRun> runs_;  // the locals of the function being lowered, as runs
    std::vector<uint32_t> local_offsets_;
    uint32_t cur_ = 0, max_ = 0;
    uint32_t barrier_ = 0;  // no fusion across a branch target at or after this position
    // The operand stack, one array per field; n_ entries, room for cap_.
    std::unique_ptr<uint64_t[]> val_;
    std::unique_ptr<uint32_t[]> pos_;
    std::unique_ptr<ValType[]> type_;
    std::unique_ptr<Src[]> src_;
    uint32_t n_ = 0, cap_ = 0;
    uint32_t height_ = 0;           // the entry count at the start of the innermost block
    std::vector<uint32_t> depths_;  // br_table scratch
    std::vector<ValType> br_popped_;
    uint32_t base_ = 0;  // first temporary slot (the local slot count)
    uint32_t h0_ = 0;    // slot height at the start of the current instruction
    // The last instruction begun with begin_result: where it starts, where it ends, and the
    // position of its result slot word.
    uint32_t result_start_ = UINT32_MAX, result_end_ = UINT32_MAX, result_dst_ = UINT32_MAX;
    uint32_t last_result_start_ = UINT32_MAX;  // the same start, kept when a fold consumes the result
};

}  // namespace cv::wasm
