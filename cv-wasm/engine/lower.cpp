// One pass over each function body: the operand-stack type check of the validation algorithm, and
// the emission of lowered code with every stack height and branch target resolved.
#include "cv-wasm/engine/lower.hpp"

#include <array>
#include <bit>

#include "cv-wasm/engine/ir.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/reader.hpp"
#include "cv-wasm/engine/simd.hpp"

namespace cv::wasm {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The IR operation of each numeric wasm opcode (0xFC-prefixed ones at 0x100 + sub-opcode).
constexpr std::array<uint32_t, 0x108> numeric_table() {
    std::array<uint32_t, 0x108> t{};
    for (auto& v : t) v = ir::OpCount;
#define CV_WASM_MAP(name, code) t[code] = ir::name;
    CV_WASM_NUMERIC_OPS(CV_WASM_MAP)
#undef CV_WASM_MAP
    return t;
}
constexpr auto kNumeric = numeric_table();

struct Sig {
    ValType a, b, r;  // b is Bottom for unary operations
};

Sig numeric_sig(uint32_t op) {
    using enum ValType;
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
    return {Bottom, Bottom, Bottom};
}

struct MemOp {
    uint32_t ir;
    uint8_t align;  // natural alignment exponent
    ValType type;
    bool store;
};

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

[[noreturn]] void mismatch() {
    compile_error("type mismatch");
}

}  // namespace

void LowerContext::begin(Module& m, const std::vector<bool>& declared_refs,
                         std::optional<uint32_t> data_count) {
    m_ = &m;
    refs_ = &declared_refs;
    data_count_ = data_count;
    code_ = &m.code;
}

void LowerContext::push(ValType t) {
    vals_.push_back(t);
    cur_ += t == ValType::V128 ? 2 : 1;
    if (cur_ > max_) max_ = cur_;
}

ValType LowerContext::pop() {
    const Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
        if (c.unreachable) return ValType::Bottom;
        mismatch();
    }
    ValType t = vals_.back();
    vals_.pop_back();
    cur_ -= t == ValType::V128 ? 2 : 1;
    return t;
}

ValType LowerContext::pop(ValType expect) {
    ValType t = pop();
    if (t != expect && t != ValType::Bottom && expect != ValType::Bottom) mismatch();
    return t == ValType::Bottom ? expect : t;
}

std::span<const ValType> LowerContext::params_of(const Ctrl& c) const {
    if (c.type_index == kNone || c.kind == 4) return {};
    return m_->types[c.type_index].params;
}

std::span<const ValType> LowerContext::results_of(const Ctrl& c) const {
    if (c.type_index == kNone)
        return c.single == ValType::Bottom ? std::span<const ValType>{} : std::span(&c.single, 1);
    return m_->types[c.type_index].results;
}

uint32_t LowerContext::slots_of(std::span<const ValType> ts) const {
    uint32_t n = 0;
    for (auto t : ts) n += slot_count(t);
    return n;
}

void LowerContext::pop_vals(std::span<const ValType> ts) {
    for (size_t i = ts.size(); i-- > 0;) pop(ts[i]);
}

void LowerContext::push_vals(std::span<const ValType> ts) {
    for (auto t : ts) push(t);
}

void LowerContext::push_ctrl(uint8_t kind, uint32_t type_index, ValType single) {
    if (ctrls_.size() >= limits::max_block_depth) compile_error("blocks nested too deeply");
    const bool dead = !ctrls_.empty() && (ctrls_.back().dead || ctrls_.back().unreachable);
    Ctrl c{kind, single, type_index, 0, 0, false, dead, kNone, kNone, static_cast<uint32_t>(fixups_.size())};
    // The parameters have been popped already; they are pushed again inside the block.
    c.height = static_cast<uint32_t>(vals_.size());
    c.slot_height = cur_;
    ctrls_.push_back(c);
}

void LowerContext::set_unreachable() {
    Ctrl& c = ctrls_.back();
    vals_.resize(c.height);
    cur_ = c.slot_height;
    c.unreachable = true;
}

LowerContext::Ctrl& LowerContext::label(uint32_t depth) {
    if (depth >= ctrls_.size()) compile_error("unknown label " + std::to_string(depth));
    return ctrls_[ctrls_.size() - 1 - depth];
}

void LowerContext::emit_op(uint32_t op) {
    last_[0] = last_[1];
    last_[1] = pc();
    emit(op);
}

void LowerContext::emit_target(uint32_t ctrl_index) {
    const Ctrl& c = ctrls_[ctrl_index];
    if (c.kind == 1) {
        emit(c.loop_pc);
    } else {
        fixups_.push_back({ctrl_index, pc()});
        emit(kNone);
    }
}

void LowerContext::emit_branch(uint32_t ctrl_index, uint32_t plain_op, uint32_t move_op) {
    const Ctrl& c = ctrls_[ctrl_index];
    const uint32_t keep = slots_of(label_types(c));
    const uint32_t drop = cur_ - c.slot_height - keep;
    if (drop == 0) {
        emit_op(plain_op);
        emit_target(ctrl_index);
    } else {
        emit_op(move_op);
        emit_target(ctrl_index);
        emit(keep);
        emit(drop);
    }
}

void LowerContext::function(uint32_t index, Reader& r) {
    Module& m = *m_;
    FuncDef& f = m.funcs[index];
    const FuncType& ft = m.types[f.type_index];
    local_types_.assign(ft.params.begin(), ft.params.end());
    uint32_t groups = r.u32();
    uint64_t total = ft.params.size();
    for (uint32_t i = 0; i < groups; ++i) {
        uint32_t n = r.u32();
        total += n;
        if (total > limits::max_locals) compile_error("too many locals");
        ValType t = valtype_from_byte(r.byte());
        local_types_.insert(local_types_.end(), n, t);
    }
    local_offsets_.clear();
    uint32_t slots = 0;
    for (auto t : local_types_) {
        local_offsets_.push_back(slots);
        slots += slot_count(t);
    }
    f.local_slots = slots;
    f.locals.assign(local_types_.begin() + static_cast<ptrdiff_t>(ft.params.size()), local_types_.end());
    f.entry = pc();
    vals_.clear();
    ctrls_.clear();
    fixups_.clear();
    cur_ = max_ = 0;
    barrier_ = pc();
    last_[0] = last_[1] = 0;
    push_ctrl(4, f.type_index, ValType::Bottom);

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
    auto data_index = [&](uint32_t i) {
        if (!data_count_) compile_error("data count section required");
        if (i >= *data_count_) compile_error("unknown data segment " + std::to_string(i));
    };
    auto elem_index = [&](uint32_t i) -> const ElemSegment& {
        if (i >= m.elems.size()) compile_error("unknown elem segment " + std::to_string(i));
        return m.elems[i];
    };
    auto call_types = [&](const FuncType& t) {
        pop_vals(t.params);
        push_vals(t.results);
    };

    while (true) {
        uint8_t op = r.byte();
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
                if (ti != kNone) pop_vals(m.types[ti].params);
                push_ctrl(op == 0x02 ? 0 : 1, ti, single);
                if (ti != kNone) push_vals(m.types[ti].params);
                if (op == 0x03) {
                    Ctrl& c = ctrls_.back();
                    c.loop_pc = pc();
                    bind_here();
                    if (!c.dead) emit_op(ir::LoopCheck);
                }
                break;
            }
            case 0x04: {
                uint32_t ti;
                ValType single;
                block_type(ti, single);
                pop(ValType::I32);
                if (ti != kNone) pop_vals(m.types[ti].params);
                const bool emit_it = live();
                uint32_t fix = kNone;
                if (emit_it) {
                    emit_op(ir::BrUnless);
                    fix = pc();
                    emit(kNone);
                }
                push_ctrl(2, ti, single);
                ctrls_.back().else_fixup = fix;
                if (ti != kNone) push_vals(m.types[ti].params);
                break;
            }
            case 0x05: {
                Ctrl& c = ctrls_.back();
                if (c.kind != 2) compile_error("else without if");
                pop_vals(results_of(c));
                if (vals_.size() != c.height) mismatch();
                if (live()) {
                    emit_op(ir::Br);
                    emit_target(static_cast<uint32_t>(ctrls_.size() - 1));
                }
                if (c.else_fixup != kNone) (*code_)[c.else_fixup] = pc();
                c.else_fixup = kNone;
                bind_here();
                c.kind = 3;
                c.unreachable = false;
                cur_ = c.slot_height;
                push_vals(params_of(c));
                break;
            }
            case 0x0B: {
                Ctrl& c = ctrls_.back();
                pop_vals(results_of(c));
                if (vals_.size() != c.height) mismatch();
                if (c.kind == 2 && !std::ranges::equal(params_of(c), results_of(c))) mismatch();
                const auto index = static_cast<uint32_t>(ctrls_.size() - 1);
                if (c.else_fixup != kNone) (*code_)[c.else_fixup] = pc();
                // Bind the forward branches to this block's end; keep those of enclosing blocks.
                size_t out = c.fixup_base;
                for (size_t i = c.fixup_base; i < fixups_.size(); ++i) {
                    if (fixups_[i].ctrl == index)
                        (*code_)[fixups_[i].pos] = pc();
                    else
                        fixups_[out++] = fixups_[i];
                }
                fixups_.resize(out);
                bind_here();
                Ctrl done = c;
                ctrls_.pop_back();
                cur_ = done.slot_height;
                if (done.kind == 4) {
                    cur_ = 0;
                    push_vals(results_of(done));
                    emit_op(ir::Return);
                    emit(slots_of(results_of(done)));
                    if (!r.at_end()) compile_error("section size mismatch");
                    f.max_stack = max_ + 2;
                    return;
                }
                push_vals(results_of(done));
                break;
            }
            case 0x0C: {
                uint32_t d = r.u32();
                Ctrl& c = label(d);
                auto types = label_types(c);
                pop_vals(types);
                push_vals(types);
                if (live()) emit_branch(static_cast<uint32_t>(ctrls_.size() - 1 - d), ir::Br, ir::BrN);
                set_unreachable();
                break;
            }
            case 0x0D: {
                uint32_t d = r.u32();
                pop(ValType::I32);
                Ctrl& c = label(d);
                auto types = label_types(c);
                pop_vals(types);
                push_vals(types);
                if (live()) emit_branch(static_cast<uint32_t>(ctrls_.size() - 1 - d), ir::BrIf, ir::BrIfN);
                break;
            }
            case 0x0E: {
                uint32_t n = r.u32();
                if (n > limits::max_br_table) compile_error("br_table too large");
                std::vector<uint32_t> depths(n + 1);
                for (uint32_t i = 0; i <= n; ++i) depths[i] = r.u32();
                pop(ValType::I32);
                const size_t arity = label_types(label(depths[n])).size();
                std::vector<ValType> popped;
                const bool emit_it = live();
                if (emit_it) {
                    emit_op(ir::BrTable);
                    emit(n);
                }
                for (uint32_t i = 0; i <= n; ++i) {
                    Ctrl& c = label(depths[i]);
                    auto types = label_types(c);
                    if (types.size() != arity) mismatch();
                    popped.clear();
                    for (size_t k = types.size(); k-- > 0;) {
                        const ValType t = pop();
                        if (t != types[k] && t != ValType::Bottom) mismatch();
                        popped.push_back(t);
                    }
                    for (size_t k = popped.size(); k-- > 0;) push(popped[k]);
                    if (emit_it) {
                        const auto ci = static_cast<uint32_t>(ctrls_.size() - 1 - depths[i]);
                        const uint32_t keep = slots_of(types);
                        emit_target(ci);
                        emit(keep);
                        emit(cur_ - ctrls_[ci].slot_height - keep);
                    }
                }
                set_unreachable();
                break;
            }
            case 0x0F: {
                auto types = results_of(ctrls_[0]);
                pop_vals(types);
                if (live()) {
                    emit_op(ir::Return);
                    emit(slots_of(types));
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
                }
                break;
            }
            case 0x1A: {
                ValType t = pop();
                if (live()) {
                    emit_op(ir::Drop);
                    if (t == ValType::V128) emit_op(ir::Drop);
                }
                break;
            }
            case 0x1B:
            case 0x1C: {
                ValType want = ValType::Bottom;
                if (op == 0x1C) {
                    if (r.u32() != 1) compile_error("invalid result arity");
                    want = valtype_from_byte(r.byte());
                }
                pop(ValType::I32);
                ValType t1 = pop(want);
                ValType t2 = pop(want);
                if (op == 0x1B) {
                    if (is_ref(t1) || is_ref(t2)) mismatch();
                    if (t1 != t2 && t1 != ValType::Bottom && t2 != ValType::Bottom) mismatch();
                }
                ValType t = t1 == ValType::Bottom ? t2 : t1;
                push(t);
                if (live()) emit_op(t == ValType::V128 ? ir::Select128 : ir::Select);
                break;
            }
            case 0x20: {
                uint32_t i = r.u32();
                push(local(i));
                if (live()) {
                    emit_op(ir::LocalGet);
                    emit(local_offsets_[i]);
                    if (local(i) == ValType::V128) emit_op(ir::LocalGet), emit(local_offsets_[i] + 1);
                }
                break;
            }
            case 0x21:
            case 0x22: {
                uint32_t i = r.u32();
                ValType t = local(i);
                pop(t);
                if (op == 0x22) push(t);
                if (live() && t == ValType::V128) {
                    // the high half is on top
                    emit_op(ir::LocalSet), emit(local_offsets_[i] + 1);
                    emit_op(op == 0x21 ? ir::LocalSet : ir::LocalTee), emit(local_offsets_[i]);
                    if (op == 0x22) emit_op(ir::LocalGet), emit(local_offsets_[i] + 1);
                } else if (live()) {
                    emit_op(op == 0x21 ? ir::LocalSet : ir::LocalTee);
                    emit(local_offsets_[i]);
                }
                break;
            }
            case 0x23: {
                uint32_t i = r.u32();
                push(global(i).type);
                if (live()) {
                    emit_op(global(i).type == ValType::V128 ? ir::GlobalGet128 : ir::GlobalGet);
                    emit(i);
                }
                break;
            }
            case 0x24: {
                uint32_t i = r.u32();
                const GlobalType& g = global(i);
                if (!g.mut) compile_error("global is immutable");
                pop(g.type);
                if (live()) {
                    emit_op(g.type == ValType::V128 ? ir::GlobalSet128 : ir::GlobalSet);
                    emit(i);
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
                    emit_op(op == 0x25 ? ir::TableGet : ir::TableSet);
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
                if (align >= 0x40 && align < 0x80) compile_error("multiple memories are not supported");
                if (align > mo.align) compile_error("alignment must not be larger than natural");
                if (mo.store) {
                    pop(mo.type);
                    pop(ValType::I32);
                } else {
                    pop(ValType::I32);
                    push(mo.type);
                }
                if (live()) {
                    emit_op(mo.ir);
                    emit(offset);
                }
                break;
            }
            case 0x3F:
            case 0x40:
                zero_byte();
                memory();
                if (op == 0x40) pop(ValType::I32);
                push(ValType::I32);
                if (live()) emit_op(op == 0x3F ? ir::MemorySize : ir::MemoryGrow);
                break;
            case 0x41: {
                auto v = static_cast<uint32_t>(r.s32());
                push(ValType::I32);
                if (live()) {
                    if (pc() > barrier_ && last_[1] >= barrier_ && pc() == last_[1] + 2 &&
                        (*code_)[last_[1]] == ir::LocalGet && r.remaining() > 0 && *r.pos() == 0x6A) {
                        // local.get a; i32.const c; i32.add
                        r.byte();
                        pop(ValType::I32);
                        pop(ValType::I32);
                        push(ValType::I32);
                        uint32_t a = (*code_)[last_[1] + 1];
                        code_->resize(last_[1]);
                        const uint32_t start = pc();
                        emit(ir::LocalGetConstAdd32);
                        emit(a);
                        emit(v);
                        last_[1] = start;
                        break;
                    }
                    emit_op(ir::Const32);
                    emit(v);
                }
                break;
            }
            case 0x42:
            case 0x44: {
                uint64_t v = op == 0x42 ? static_cast<uint64_t>(r.s64()) : r.fixed64();
                push(op == 0x42 ? ValType::I64 : ValType::F64);
                if (live()) {
                    emit_op(ir::Const64);
                    emit(static_cast<uint32_t>(v));
                    emit(static_cast<uint32_t>(v >> 32));
                }
                break;
            }
            case 0x43: {
                uint32_t v = r.fixed32();
                push(ValType::F32);
                if (live()) {
                    emit_op(ir::Const32);
                    emit(v);
                }
                break;
            }
            case 0xD0: {
                ValType t = valtype_from_byte(r.byte());
                if (!is_ref(t)) compile_error("malformed reference type");
                push(t);
                if (live()) {
                    emit_op(ir::RefNull);
                    emit(static_cast<uint32_t>(t));
                }
                break;
            }
            case 0xD1: {
                ValType t = pop();
                if (t != ValType::Bottom && !is_ref(t)) mismatch();
                push(ValType::I32);
                if (live()) emit_op(ir::RefIsNull);
                break;
            }
            case 0xD2: {
                uint32_t fi = r.u32();
                if (fi >= m.funcs.size()) compile_error("unknown function " + std::to_string(fi));
                if (fi >= refs_->size() || !(*refs_)[fi]) compile_error("undeclared function reference");
                push(ValType::FuncRef);
                if (live()) {
                    emit_op(ir::RefFunc);
                    emit(fi);
                }
                break;
            }
            case 0xFC: {
                uint32_t sub = r.u32();
                if (sub <= 7) {
                    Sig s = numeric_sig(0x100 + sub);
                    pop(s.a);
                    push(s.r);
                    if (live()) emit_op(kNumeric[0x100 + sub]);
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
                        if (live()) emit_op(ir::MemoryInit), emit(di);
                        break;
                    }
                    case 9: {
                        uint32_t di = r.u32();
                        data_index(di);
                        if (live()) emit_op(ir::DataDrop), emit(di);
                        break;
                    }
                    case 10:
                        zero_byte();
                        zero_byte();
                        memory();
                        three_i32();
                        if (live()) emit_op(ir::MemoryCopy);
                        break;
                    case 11:
                        zero_byte();
                        memory();
                        three_i32();
                        if (live()) emit_op(ir::MemoryFill);
                        break;
                    case 12: {
                        uint32_t ei = r.u32();
                        uint32_t ti = r.u32();
                        const ElemSegment& e = elem_index(ei);
                        if (table(ti).elem != e.type) mismatch();
                        three_i32();
                        if (live()) emit_op(ir::TableInit), emit(ti), emit(ei);
                        break;
                    }
                    case 13: {
                        uint32_t ei = r.u32();
                        elem_index(ei);
                        if (live()) emit_op(ir::ElemDrop), emit(ei);
                        break;
                    }
                    case 14: {
                        uint32_t dst = r.u32();
                        uint32_t src = r.u32();
                        if (table(dst).elem != table(src).elem) mismatch();
                        three_i32();
                        if (live()) emit_op(ir::TableCopy), emit(dst), emit(src);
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
                            emit_op(sub == 15   ? ir::TableGrow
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
                if (s.b != ValType::Bottom) pop(s.b);
                pop(s.a);
                push(s.r);
                if (!live() || (op >= 0xBC && op <= 0xBF)) break;  // reinterpretations keep the bits
                const uint32_t irop = kNumeric[op];
                if (irop == ir::I32Add && last_[0] >= barrier_ && pc() > barrier_ && last_[1] > last_[0] &&
                    (*code_)[last_[0]] == ir::LocalGet && (*code_)[last_[1]] == ir::LocalGet &&
                    last_[1] == last_[0] + 2 && pc() == last_[1] + 2) {
                    uint32_t a = (*code_)[last_[0] + 1], b = (*code_)[last_[1] + 1];
                    code_->resize(last_[0]);
                    const uint32_t start = pc();
                    emit(ir::LocalGetGetAdd32);
                    emit(a);
                    emit(b);
                    last_[1] = start;
                    last_[0] = start;
                    break;
                }
                emit_op(irop);
            }
        }
    }
}

void LowerContext::simd_op(Reader& r) {
    const uint32_t sub = r.u32();
    if (sub == simd::kConst || sub == simd::kShuffle) {
        uint32_t w[4];
        for (uint32_t& x : w) x = r.fixed32();
        if (sub == simd::kShuffle) {
            for (uint32_t x : w)
                for (int k = 0; k < 4; ++k)
                    if (((x >> (8 * k)) & 0xFF) >= 32) compile_error("invalid lane index");
            pop(ValType::V128);
            pop(ValType::V128);
        }
        push(ValType::V128);
        if (live()) {
            emit_op(sub == simd::kConst ? ir::V128Const : ir::Shuffle);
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
        if (align > static_cast<uint32_t>(std::countr_zero(in.mem)))
            compile_error("alignment must not be larger than natural");
    }
    uint32_t lane = 0;
    if (in.lanes) {
        lane = r.byte();
        if (lane >= in.lanes) compile_error("invalid lane index");
    }
    for (int k = in.nin - 1; k >= 0; --k) pop(in.in[k]);
    if (in.out != ValType::Bottom) push(in.out);
    if (live()) {
        emit_op(in.mem ? ir::SimdMem : ir::Simd);
        emit(sub | lane << 16);
        if (in.mem) emit(offset);
    }
}

}  // namespace cv::wasm
