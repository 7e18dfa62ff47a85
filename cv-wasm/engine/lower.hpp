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

    void push(ValType t);
    ValType pop();
    ValType pop(ValType expect);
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
    void emit(uint32_t w) { code_->push_back(w); }
    void emit_op(uint32_t op);
    uint32_t pc() const { return static_cast<uint32_t>(code_->size()); }
    Ctrl& label(uint32_t depth);
    // Emits the target, keep and drop words of a branch to `c` (with `op`/`op_n`).
    void emit_branch(uint32_t ctrl_index, uint32_t plain_op, uint32_t move_op);
    void emit_target(uint32_t ctrl_index);
    void bind_here() { barrier_ = pc(); }
    void simd_op(Reader& r);

    Module* m_ = nullptr;
    const std::vector<bool>* refs_ = nullptr;
    std::optional<uint32_t> data_count_;
    std::vector<uint32_t>* code_ = nullptr;
    std::vector<ValType> vals_;
    std::vector<Ctrl> ctrls_;
    std::vector<Fixup> fixups_;
    std::vector<ValType> local_types_;
    std::vector<uint32_t> local_offsets_;
    uint32_t cur_ = 0, max_ = 0;
    uint32_t barrier_ = 0;       // no fusion across a branch target at or after this position
    uint32_t last_[2] = {0, 0};  // starts of the last two emitted instructions
};

}  // namespace cv::wasm
