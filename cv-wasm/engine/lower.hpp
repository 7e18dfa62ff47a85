// Validation of function bodies fused with their lowering to the interpreter's code.
#pragma once

#include <vector>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

class Reader;

class LowerContext {
  public:
    void begin(Module& m, const std::vector<bool>& declared_refs, std::optional<uint32_t> data_count);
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
        uint32_t fixup_base;
    };
    struct Fixup {
        uint32_t ctrl;
        uint32_t pos;
    };
    // Where the value of an operand stack entry is: in its own temporary (the slot `base_ + pos`),
    // still in a local that was read but not copied, or a constant not yet written anywhere.
    enum class Src : uint8_t { Temp, Local, Const };
    struct Entry {
        uint64_t value;  // the constant (Src::Const) or the slot of the local (Src::Local)
        uint32_t pos;    // slot height below the entry
        ValType type;
        Src src;
    };

    [[gnu::always_inline]] void push(ValType t) {
        ents_.push_back({0, cur_, t, Src::Temp});
        cur_ += t == ValType::V128 ? 2 : 1;
        if (cur_ > max_) max_ = cur_;
    }
    [[gnu::always_inline]] ValType pop() {
        const Ctrl& c = ctrls_.back();
        if (ents_.size() == c.height) {
            if (c.unreachable) return ValType::Bottom;
            mismatch();
        }
        popped_ = ents_.back();
        ents_.pop_back();
        cur_ -= popped_.type == ValType::V128 ? 2 : 1;
        return popped_.type;
    }
    ValType pop(ValType expect) {
        const ValType t = pop();
        if (t != expect && t != ValType::Bottom && expect != ValType::Bottom) mismatch();
        return t == ValType::Bottom ? expect : t;
    }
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
    [[gnu::always_inline]] void emit(uint32_t w) { code_->push_back(w); }
    void emit_op(uint32_t op);
    uint32_t pc() const { return static_cast<uint32_t>(code_->size()); }
    Ctrl& label(uint32_t depth);
    // Emits the target, keep and drop words of a branch to `c` (with `op`/`op_n`).
    void emit_branch(uint32_t ctrl_index, uint32_t plain_op, uint32_t move_op, uint32_t cond);
    void emit_target(uint32_t ctrl_index);
    void bind_here() { barrier_ = pc(); }
    void simd_op(Reader& r);
    // Writes an entry's value into its own temporary.
    void materialize(Entry& e);
    // Materializes every entry of the current block from index `from` up to (not counting) `to`.
    void materialize_range(size_t from, size_t to);
    void materialize_all() { materialize_range(ctrls_.back().height, ents_.size()); }
    // The slot that holds the value of a popped entry (a constant is written into its temporary).
    uint32_t operand(Entry e);
    uint32_t temp(const Entry& e) const { return base_ + e.pos; }
    // Starts an instruction whose first immediate is its result slot (the entry on top).
    void begin_result(uint32_t op);
    void end_result() { result_end_ = pc(); }
    // True when the last instruction wrote the top entry's temporary and nothing follows it.
    bool result_on_top() const;
    // Whether an entry of the current block still reads local slot `slot` (or any local).
    bool reads_local(uint32_t slot) const;
    void set_local(uint32_t slot, bool fold, Entry e, bool tee);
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
    std::vector<uint32_t>* code_ = nullptr;
    std::vector<Ctrl> ctrls_;
    std::vector<Fixup> fixups_;
    std::vector<ValType> local_types_;
    std::vector<uint32_t> local_offsets_;
    uint32_t cur_ = 0, max_ = 0;
    uint32_t barrier_ = 0;     // no fusion across a branch target at or after this position
    std::vector<Entry> ents_;  // the operand stack
    Entry popped_{};           // the entry the last pop() removed
    uint32_t base_ = 0;        // first temporary slot (the local slot count)
    uint32_t h0_ = 0;          // slot height at the start of the current instruction
    uint32_t result_start_ = UINT32_MAX, result_end_ = UINT32_MAX;
};

}  // namespace cv::wasm
