// Verification of a module that did not come from the compiler in this process. The interpreter
// trusts its code: slot and global indices, branch targets, the moves of branches and the frame
// size. So each function's code is checked by one forward pass that tracks, for every slot of the
// frame, whether it holds a number, a function reference, an external reference or nothing known
// (a temporary not written yet). Locals keep the kind of their declared type; temporaries take the
// kind of what is written into them. A function reference is a host pointer, so no number may
// ever reach a place where one is read, and no reference may be read as a number; everything else
// only has to stay inside the bounds the interpreter relies on.
#include <algorithm>
#include <array>

#include "cv-wasm/engine/ir.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/engine/simd.hpp"

namespace cv::wasm {

namespace {

// One kind per frame slot. I32, I64, F32 and F64 share Num, and a v128 is two Num slots in a row,
// so widths are not told apart here, only numbers from the two sorts of reference. Unset marks a
// temporary below the current height that no instruction has written; no operand check accepts it.
enum Cls : uint8_t { Num = 0, Func = 1, Ext = 2, Unset = 3 };

// Does not return: every failed check ends the verification here, so the code after a check may
// rely on what it tested.
[[noreturn]] void bad(const std::string& what) {
    compile_error("compiled module file rejected: " + what);
}

// A stack of at most 64 slot kinds that lives on the host stack.
struct Small {
    // The caller tests the size against this before each constant operation. At 61 entries another
    // operation may still push two, giving 63, which fits the 64 bytes of `v`; push_back itself
    // checks nothing.
    static constexpr size_t capacity = 62;  // a global.get of a v128 pushes two
    uint8_t v[capacity + 2];
    size_t n = 0;
    size_t size() const { return n; }
    void push_back(uint8_t c) { v[n++] = c; }
    void pop_back() { --n; }
    uint8_t operator[](size_t i) const { return v[i]; }
};

// Appends the slot kinds of one value: one entry, or two for a v128. `Out` is a vector or a Small.
// A byte that names no known type is rejected here, so this also serves as the validity check of a
// type read from a module file.
template <class Out>
void push_classes(Out& out, ValType t) {
    switch (t) {
        case ValType::FuncRef:
            out.push_back(Func);
            break;
        case ValType::ExternRef:
            out.push_back(Ext);
            break;
        case ValType::V128:
            out.push_back(Num);
            out.push_back(Num);
            break;
        case ValType::I32:
        case ValType::I64:
        case ValType::F32:
        case ValType::F64:
            out.push_back(Num);
            break;
        default:
            bad("unknown value type");
    }
}

// The two types whose slots must not mix with numbers.
bool is_reftype(ValType t) {
    return t == ValType::FuncRef || t == ValType::ExternRef;
}

// Checks and converts in one step: a type that is not a reference is rejected, so callers also use
// it just for the check and drop the result.
Cls ref_class(ValType t) {
    if (!is_reftype(t)) bad("reference type expected");
    return t == ValType::FuncRef ? Func : Ext;
}

// Number of operands of a numeric operation by its wasm opcode; all take and give numbers.
constexpr uint8_t numeric_arity(uint32_t code) {
    // The ranges are the binary operators and comparisons of the wasm opcode table; what falls
    // between them is unary. For instance 0x6A (i32.add) gives 2, while 0x45 (i32.eqz) and 0x67
    // (i32.clz) give 1.
    auto in = [&](uint32_t lo, uint32_t hi) { return code >= lo && code <= hi; };
    if (in(0x46, 0x4F) || in(0x51, 0x66) || in(0x6A, 0x78) || in(0x7C, 0x8A) || in(0x92, 0x98) ||
        in(0xA0, 0xA6))
        return 2;
    return 1;
}

// The operand count of each numeric IR operation (its `Imm` form too); 0 for the others.
constexpr std::array<uint8_t, ir::OpCount> numeric_arities() {
    std::array<uint8_t, ir::OpCount> t{};
// The Imm form gets the same arity as the plain one although its second operand is not a slot;
// step() therefore also tests kFirstImm before it reads that operand as a slot.
#define CV_WASM_ARITY(name, code) t[ir::name] = t[ir::name##Imm] = numeric_arity(code);
    CV_WASM_NUMERIC_OPS(CV_WASM_ARITY)
#undef CV_WASM_ARITY
    return t;
}
constexpr auto kNumericArity = numeric_arities();

// Stands in the table of word counts for an operation that does not exist: the Imm form of a unary
// operation, which has no second operand to replace.
constexpr uint8_t kInvalid = 0xFF;
// Words following each operation word, which is what moves the pass from one instruction to the
// next. A plain binary operation has 3 (destination and two operands). In the compare-and-branch
// group even offsets compare two slots and odd ones a slot with a constant; offset 39 is an i32
// comparison (39 / 4 = 9) with 4 words, offset 41 an i64 one (41 / 4 = 10) with 5, as its constant
// takes two words.
constexpr std::array<uint8_t, ir::OpCount> immediates() {
    std::array<uint8_t, ir::OpCount> t{};
#define CV_WASM_COUNT(name, n) t[ir::name] = n;
    CV_WASM_CONTROL_OPS(CV_WASM_COUNT)
#undef CV_WASM_COUNT
#define CV_WASM_NCOUNT(name, code)         \
    t[ir::name] = 1 + numeric_arity(code), \
    t[ir::name##Imm] = numeric_arity(code) == 2 ? 2 + ir::imm_words(ir::name) : kInvalid;
    CV_WASM_NUMERIC_OPS(CV_WASM_NCOUNT)
#undef CV_WASM_NCOUNT
    // compare-and-branch: the i32 comparisons first, then the i64 ones
    for (uint32_t op = ir::kFirstBranch; op < ir::OpCount; ++op)
        t[op] = (op - ir::kFirstBranch) % 2 == 0 ? 4 : (op - ir::kFirstBranch) / 4 < 10 ? 4 : 5;
    return t;
}
constexpr auto kImmediates = immediates();

// Evaluates a constant expression on kinds alone: each operation pushes the kind of its result,
// and what remains at the end must be exactly the slots of the wanted type.
class ConstChecker {
  public:
    explicit ConstChecker(const Module& m) : m_(m) {}
    // `globals_visible`: how many globals a global.get may name.
    void check(const ConstExpr& e, ValType want, uint32_t globals_visible) const {
        Small st;
        for (const ConstOp& op : e.ops) {
            // Tested before each operation rather than inside the pushes, as Small has no check of
            // its own.
            if (st.size() >= Small::capacity) bad("constant expression too deep");
            switch (op.kind) {
                case ConstOp::I32:
                case ConstOp::I64:
                case ConstOp::F32:
                case ConstOp::F64:
                    st.push_back(Num);
                    break;
                case ConstOp::V128:
                    st.push_back(Num);
                    st.push_back(Num);
                    break;
                case ConstOp::RefNull:
                    st.push_back(ref_class(static_cast<ValType>(op.index)));
                    break;
                case ConstOp::RefFunc:
                    if (op.index >= m_.funcs.size()) bad("unknown function in constant");
                    st.push_back(Func);
                    break;
                case ConstOp::GlobalGet: {
                    // For the initializer of a global the visible count is that global's own
                    // index, so it can name neither itself nor a later one.
                    if (op.index >= globals_visible || op.index >= m_.globals.size())
                        bad("unknown global in constant");
                    push_classes(st, m_.globals[op.index].type.type);
                    break;
                }
                default:
                    // The remaining operations are binary arithmetic: two numbers in, one out.
                    // Popping one entry is enough, because the Num below it then stands for the
                    // result.
                    if (st.size() < 2 || st[st.size() - 1] != Num || st[st.size() - 2] != Num)
                        bad("constant arithmetic on non-numbers");
                    st.pop_back();
                    break;
            }
        }
        Small w;
        push_classes(w, want);
        // The sizes are compared first, so leftover values are rejected as well as missing ones,
        // and std::equal does not read entries of `st` that were never pushed.
        if (st.size() != w.size() || !std::equal(w.v, w.v + w.n, st.v)) bad("constant of the wrong kind");
    }

  private:
    const Module& m_;
};

// The kinds of the slots of every function type's parameters and results, worked out once.
struct TypeClasses {
    // The kinds of all signatures end to end. The spans hold offsets instead of pointers because
    // the vector may move while it grows. For a first type taking (i32, v128) and returning a
    // funcref the arena is Num Num Num Func and its span is {0, 3, 3, 1}.
    std::vector<uint8_t> arena;
    std::vector<std::array<uint32_t, 4>> spans;  // params offset, length, results offset, length

    explicit TypeClasses(const Module& m) {
        spans.reserve(m.types.size());
        for (const FuncType& t : m.types) {
            std::array<uint32_t, 4> s{};
            s[0] = static_cast<uint32_t>(arena.size());
            for (auto v : t.params) push_classes(arena, v);
            s[1] = static_cast<uint32_t>(arena.size()) - s[0];
            s[2] = static_cast<uint32_t>(arena.size());
            for (auto v : t.results) push_classes(arena, v);
            s[3] = static_cast<uint32_t>(arena.size()) - s[2];
            spans.push_back(s);
        }
    }
    // `type` is not checked here; the caller must have compared it with the number of types.
    std::span<const uint8_t> params(uint32_t type) const {
        return {arena.data() + spans[type][0], spans[type][1]};
    }
    std::span<const uint8_t> results(uint32_t type) const {
        return {arena.data() + spans[type][2], spans[type][3]};
    }
};

// One pass over each function's code. The temporaries' kinds expected at branch targets live in
// one arena per function: forward targets in a list kept sorted with the nearest target last
// (block ends nest, so inserting is almost always at the back), loop headers in the order they
// appear. A branch names the height of the operand stack it leaves; the temporaries above it are
// forgotten there.
class CodeVerifier {
  public:
    // Builds the kinds of all signatures at once, so one verifier should serve all functions of
    // the module; its vectors are reused from one function to the next.
    explicit CodeVerifier(const Module& m) : m_(m), types_(m) {}

    // Checks the code words from the function's entry up to `end`. The caller has already checked
    // the type index, that `end` lies above the entry and within the code, and the frame size.
    void function(uint32_t index, uint32_t end) {
        const FuncDef& d = m_.funcs[index];
        // Parameters come first in the frame, then the declared locals, in the order of their
        // slots; locals_ is indexed directly by slot number.
        locals_.assign(types_.params(d.type_index).begin(), types_.params(d.type_index).end());
        uint64_t declared = 0;
        for (const LocalRun& run : d.locals) {
            declared += run.count;
            // Tested before the run is expanded, so a run with a huge count is turned away without
            // filling memory. The 64-bit sum cannot wrap, since the loop stops as soon as the
            // limit is passed.
            if (declared > limits::max_locals) bad("too many locals");
            for (uint32_t i = 0; i < run.count; ++i) push_classes(locals_, run.type);
        }
        // From here on locals_ has exactly base_ entries, which is why cls() and write() can index
        // it after testing only `s < base_`.
        if (locals_.size() != d.local_slots) bad("local slots do not match the locals");
        base_ = d.local_slots;
        const auto res = types_.results(d.type_index);
        results_.assign(res.begin(), res.end());
        max_ = d.max_stack;
        end_ = end;
        // The buffer grows but never shrinks. Kinds left over from an earlier function do no harm,
        // since h_ starts at 0 and entries at or above h_ are not read.
        if (st_.size() < max_ + 1) st_.resize(max_ + 1);
        h_ = 0;
        arena_.clear();
        pending_.clear();
        loops_.clear();
        bool reachable = true;
        uint32_t pc = d.entry;
        const uint32_t* code = m_.code.data();
        while (pc < end_) {
            // Targets are distinct, as edge() merges branches to the same place, so at most one
            // entry belongs to this pc. It must be applied before the instruction is checked,
            // because that instruction runs with the merged state.
            if (!pending_.empty() && pending_.back().target <= pc) {
                const Saved s = pending_.back();
                // The pass stops at each instruction start; a target it has stepped over therefore
                // lies in the middle of an instruction.
                if (s.target < pc) bad("branch into an instruction");
                // Where paths meet, what holds on all of them: the common part of the states.
                auto state = saved(s);
                // Falling through with 5 temporaries into a target saved with 3 leaves 3, provided
                // those 3 agree in kind. If control does not fall through, the saved state is
                // taken whole.
                if (reachable) state = state.first(std::min(state.size(), h_));
                if (reachable && !same(state, {st_.data(), state.size()}))
                    bad("stack mismatch at a branch target");
                if (state.size() > max_) bad("stack exceeds its declared height");
                // `state` points into arena_, which nothing has appended to since the span was
                // made. After the copy the entry can be dropped, and code that was unreachable is
                // checked again from here.
                std::copy(state.begin(), state.end(), st_.begin());
                h_ = state.size();
                pending_.pop_back();
                reachable = true;
            }
            const uint32_t op = code[pc];
            // The range is tested first because the operation word indexes the table.
            if (op >= ir::OpCount || kImmediates[op] == kInvalid) bad("unknown operation");
            uint64_t len = 1 + kImmediates[op];
            // The one operation of variable length: four fixed words, then three for each of the n
            // targets and the default. With n = 2 that is 4 + 3 * 3 = 13 words. The count itself
            // must lie inside the function before it is read.
            if (op == ir::BrTable) {
                if (pc + 1 >= end_) bad("operation runs past the function");
                const uint32_t n = code[pc + 1];
                if (n > limits::max_br_table) bad("branch table too large");
                len = 4 + 3 * (uint64_t{n} + 1);
            }
            // After this check step() may read each word of the instruction without testing
            // bounds. `len` is 64-bit, so the sum cannot wrap.
            if (pc + len > end_) bad("operation runs past the function");
            // Unreachable code is only measured, not checked: there is no known state to check it
            // against, and control gets into it only through a branch target, which makes it
            // reachable again.
            if (reachable) reachable = step(pc, static_cast<ir::Op>(op));
            pc += static_cast<uint32_t>(len);
        }
        // The last instruction must not let control run on, or the interpreter would continue into
        // the words of the next function.
        if (reachable) bad("function falls off its end");
        // edge() keeps targets below end_, so an entry still waiting here points into the middle
        // of the last instruction.
        if (!pending_.empty()) bad("branch past the function");
    }

  private:
    // A branch target with the kinds of its temporaries, held as a range of arena_ so that many
    // targets need no allocation each. Locals are left out because their kinds never change.
    struct Saved {
        uint32_t target;
        uint32_t offset;
        uint32_t size;
    };

    const uint32_t* at(uint32_t pc) const { return m_.code.data() + pc; }

    static bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    std::span<const uint8_t> saved(const Saved& s) const { return {arena_.data() + s.offset, s.size}; }
    // `state` must not point into arena_, since the insert may move it. The callers pass st_ or
    // scratch_.
    Saved save(uint32_t target, std::span<const uint8_t> state) {
        const Saved s{target, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(state.size())};
        arena_.insert(arena_.end(), state.begin(), state.end());
        return s;
    }

    // The kind of what slot `s` holds; a temporary must have been written.
    uint8_t cls(uint32_t s) const {
        // A local always has a known kind, that of its declaration, whether or not the code has
        // written it.
        if (s < base_) return locals_[s];
        const uint64_t t = uint64_t{s} - base_;
        if (t >= h_ || st_[t] == Unset) bad("read of a slot that holds nothing");
        return st_[t];
    }
    void read(uint32_t s, uint8_t want) const {
        if (cls(s) != want) bad("operand of the wrong kind");
    }
    void write(uint32_t s, uint8_t c) {
        // A local keeps its declared kind for the whole function, which is what lets states at
        // branch targets record temporaries only.
        if (s < base_) {
            if (locals_[s] != c) bad("write of the wrong kind to a local");
            return;
        }
        // Writing above the current height raises it and marks the gap. With h_ = 1, a write to
        // temporary 3 makes 1 and 2 Unset and h_ 4. Writing below the height replaces the kind and
        // leaves h_ alone.
        const uint64_t t = uint64_t{s} - base_;
        if (t >= max_) bad("stack exceeds its declared height");
        while (h_ < t) st_[h_++] = Unset;
        st_[t] = c;
        if (t == h_) ++h_;
    }
    // Sets the operand stack height to slot `h`: forgets the temporaries above it, and those
    // below it not written yet hold nothing.
    void cut(uint32_t h) {
        if (h < base_ || uint64_t{h} - base_ > max_) bad("operand stack height out of range");
        while (h_ < h - base_) st_[h_++] = Unset;
        // Works in both directions: from h_ = 5, a cut to 3 forgets two temporaries, while a cut
        // to 7 has just added two Unset ones.
        h_ = h - base_;
    }

    void push(uint8_t c) {
        if (h_ >= max_) bad("stack exceeds its declared height");
        st_[h_++] = c;
    }
    // May return Unset, which the caller must not take for a value; the overload below never asks
    // for it and so rejects it.
    uint8_t pop() {
        if (h_ == 0) bad("stack underflow");
        return st_[--h_];
    }
    void pop(uint8_t want) {
        if (pop() != want) bad("operand of the wrong kind");
    }
    // From last to first, as the last value of a signature lies on top of the stack.
    void pop_all(std::span<const uint8_t> cs) {
        for (size_t i = cs.size(); i-- > 0;) pop(cs[i]);
    }
    void push_all(std::span<const uint8_t> cs) {
        for (auto c : cs) push(c);
    }
    void need_memory() const {
        if (m_.memories.empty()) bad("memory access without a memory");
    }
    const TableType& table(uint32_t i) const {
        if (i >= m_.tables.size()) bad("unknown table");
        return m_.tables[i];
    }

    // The temporaries after a branch that leaves the stack at `h` and moves the `keep` slots
    // below it to `dst` (a plain branch: dst == h - keep).
    std::span<const uint8_t> after_branch(uint32_t h, uint32_t dst, uint32_t keep) {
        // The comparisons with base_ come first so that the subtractions after them cannot wrap.
        // The last one keeps the destination from lying above the values it receives.
        if (h < base_ || dst < base_ || uint64_t{h} - base_ > h_ || keep > h - base_ ||
            uint64_t{dst} + keep > h)
            bad("branch moves more than the stack holds");
        // With base_ = 4, h = 10, dst = 6 and keep = 1, the result is temporaries 0 and 1 followed
        // by temporary 5, three in all. It is built in scratch_ because st_ must stay as it is for
        // the path that does not branch; the next call overwrites it.
        const auto top = st_.begin() + (h - base_);
        scratch_.assign(st_.begin(), st_.begin() + (dst - base_));
        scratch_.insert(scratch_.end(), top - keep, top);
        return scratch_;
    }
    // Nothing moves, so the state is simply the lower part of st_. The current height is not
    // changed.
    std::span<const uint8_t> after_branch(uint32_t h) {
        if (h < base_ || uint64_t{h} - base_ > h_) bad("branch moves more than the stack holds");
        return {st_.data(), h - base_};
    }
    // A branch forward, or back to a loop with the flag that makes it observe the deadline.
    void edge(uint32_t pc, uint32_t target, std::span<const uint8_t> state) {
        const bool back = (target & ir::kBackward) != 0;
        target &= ~ir::kBackward;
        // The flag must be set exactly when the target is not ahead. A backward branch without it
        // would skip the deadline check, and a loop could then run on unobserved.
        if (back == (target > pc)) bad("bad backward branch");
        if (target > pc) {
            if (target >= end_) bad("branch past the function");
            // Walks from the nearest target towards farther ones. With 90, 50, 20 waiting, a
            // branch to 60 passes 20 and 50 and goes in between 90 and 50.
            auto it = pending_.end();
            while (it != pending_.begin() && std::prev(it)->target < target) --it;
            if (it != pending_.begin() && std::prev(it)->target == target) {
                Saved& s = *std::prev(it);
                // Two branches to one place agree on their common part and keep only that. The
                // saved range is shortened where it lies; its data in arena_ stays.
                const size_t n = std::min<size_t>(s.size, state.size());
                if (!same(saved(s).first(n), state.first(n))) bad("stack mismatch at a branch target");
                s.size = static_cast<uint32_t>(n);
                return;
            }
            pending_.insert(it, save(target, state));
        } else {
            // Only the place just after a LoopHead already passed can be a backward target. The
            // state must match in full, size included, because the loop body was checked once with
            // the state saved there and is not visited again.
            auto it = std::lower_bound(loops_.begin(), loops_.end(), target,
                                       [](const Saved& s, uint32_t t) { return s.target < t; });
            if (it == loops_.end() || it->target != target || !same(saved(*it), state))
                bad("bad backward branch");
        }
    }
    // For operations that move a single slot. A v128 global is rejected and has to go through
    // GlobalGet128 and GlobalSet128. The callers check `index` first.
    uint8_t global_class(uint32_t index) const {
        switch (m_.globals[index].type.type) {
            case ValType::FuncRef:
                return Func;
            case ValType::ExternRef:
                return Ext;
            case ValType::I32:
            case ValType::I64:
            case ValType::F32:
            case ValType::F64:
                return Num;
            default:
                bad("unsupported global type");
        }
    }

    // Applies one reachable instruction; false when control does not continue past it.
    bool step(uint32_t pc, ir::Op op) {
        using namespace ir;
        // p[0] is the operation word and its immediates start at p[1].
        const uint32_t* p = at(pc);
        if (op >= kFirstBranch) {  // compare-and-branch: target h a b
            read(p[3], Num);
            if ((op - kFirstBranch) % 2 == 0) read(p[4], Num);
            edge(pc, p[1], after_branch(p[2]));
            return true;
        }
        if (op >= kFirstNumeric) {
            const uint8_t arity = kNumericArity[op];
            // Operands are read before the destination is written, so an instruction may overwrite
            // its own operand but cannot use a temporary that only its own write would make known.
            read(p[2], Num);
            if (arity == 2 && op < kFirstImm) read(p[3], Num);
            write(p[1], Num);
            return true;
        }
        switch (op) {
            case Unreachable:
                return false;
            case Br:
                edge(pc, p[1], after_branch(p[2]));
                return false;
            case BrN:
                edge(pc, p[1], after_branch(p[2], p[3], p[4]));
                return false;
            case BrIf:
            case BrUnless:
                read(p[3], Num);
                edge(pc, p[1], after_branch(p[2]));
                return true;
            case BrIfN:
                read(p[3], Num);
                edge(pc, p[1], after_branch(p[2], p[4], p[5]));
                return true;
            case BrTable: {
                read(p[3], Num);
                // `<=` because the default target follows the n listed ones. Each state is
                // consumed by edge() before the next call reuses scratch_.
                for (uint32_t i = 0; i <= p[1]; ++i) {
                    const uint32_t* e = p + 4 + 3 * i;
                    edge(pc, e[0], after_branch(p[2], e[1], e[2]));
                }
                return false;
            }
            case Return: {
                // Both counts are in slots, so a v128 result counts as two. The results may lie in
                // any run of slots, locals included, as long as each has the right kind.
                if (p[1] != results_.size()) bad("return of the wrong values");
                for (uint32_t i = 0; i < p[1]; ++i)
                    if (uint64_t{p[2]} + i > UINT32_MAX || cls(p[2] + i) != results_[i])
                        bad("return of the wrong values");
                return false;
            }
            case Call: {
                if (p[1] >= m_.funcs.size()) bad("call of an unknown function");
                const uint32_t t = m_.funcs[p[1]].type_index;
                // The arguments end at the height the instruction names. Popping them and pushing
                // the results leaves the results starting where the arguments started.
                cut(p[2]);
                pop_all(types_.params(t));
                push_all(types_.results(t));
                return true;
            }
            case CallIndirect: {
                if (p[1] >= m_.types.size()) bad("unknown type");
                // The signature comes from the named type, not from the table, whose elements only
                // need to be functions.
                if (table(p[2]).elem != ValType::FuncRef) bad("indirect call through a non-function table");
                // Read before the cut, since the index may lie in a temporary above the arguments
                // that the cut forgets.
                read(p[4], Num);
                cut(p[3]);
                pop_all(types_.params(p[1]));
                push_all(types_.results(p[1]));
                return true;
            }
            case LoopHead:
                cut(p[1]);
                // Keeps loops_ in strictly ascending order, which the binary search in edge()
                // needs.
                if (!loops_.empty() && loops_.back().target >= pc + 2) bad("loop header reached twice");
                loops_.push_back(save(pc + 2, {st_.data(), h_}));
                return true;
            case Copy:
                // The destination takes the kind of the source, so a reference can be copied to a
                // temporary and stays tracked as one.
                write(p[1], cls(p[2]));
                return true;
            case Select: {
                const uint8_t a = cls(p[2]);
                if (cls(p[3]) != a) bad("select of values of different kinds");
                read(p[4], Num);
                write(p[1], a);
                return true;
            }
            case GlobalGet:
                if (p[2] >= m_.globals.size()) bad("unknown global");
                write(p[1], global_class(p[2]));
                return true;
            case GlobalSet:
                if (p[1] >= m_.globals.size() || !m_.globals[p[1]].type.mut)
                    bad("unknown or immutable global");
                read(p[2], global_class(p[1]));
                return true;
            case Const32:
            case Const64:
                write(p[1], Num);
                return true;
            case I32Load:
            case I64Load:
            case I32Load8S:
            case I32Load8U:
            case I32Load16S:
            case I32Load16U:
            case I64Load8S:
            case I64Load8U:
            case I64Load16S:
            case I64Load16U:
            case I64Load32S:
            case I64Load32U:
                need_memory();
                read(p[2], Num);
                write(p[1], Num);
                return true;
            case AddLoad:
                // The first result is written before p[5] is read, so the second half may use the
                // slot the first half has just filled.
                read(p[2], Num);
                write(p[1], Num);
                need_memory();
                read(p[5], Num);
                write(p[4], Num);
                return true;
            case I32Store:
            case I64Store:
            case I32Store8:
            case I32Store16:
            case I64Store32:
                need_memory();
                read(p[1], Num);
                read(p[2], Num);
                return true;
            default:
                // The operations on the operand stack: its height first, then their immediates.
                cut(p[1]);
                return stack_step(op, p + 1);
        }
    }

    // `p` has been moved up by one word: p[0] is the height already applied, and the operation's
    // own immediates start at p[1]. The pops take operands from the top, so they appear in reverse
    // order of pushing.
    bool stack_step(ir::Op op, const uint32_t* p) {
        using namespace ir;
        switch (op) {
            case MemoryGrow:
                need_memory();
                pop(Num);
                push(Num);
                return true;
            case MemorySize:
                need_memory();
                push(Num);
                return true;
            case MemoryInit:
                need_memory();
                if (p[1] >= m_.datas.size()) bad("unknown data segment");
                pop(Num), pop(Num), pop(Num);
                return true;
            case DataDrop:
                if (p[1] >= m_.datas.size()) bad("unknown data segment");
                return true;
            case MemoryCopy:
            case MemoryFill:
                need_memory();
                pop(Num), pop(Num), pop(Num);
                return true;
            case TableGet:
                pop(Num);
                push(ref_class(table(p[1]).elem));
                return true;
            case TableSet:
                // The value lies above the index, and its kind must match the table's elements, or
                // a number could later be called as a function.
                pop(ref_class(table(p[1]).elem));
                pop(Num);
                return true;
            case TableSize:
                table(p[1]);
                push(Num);
                return true;
            case TableGrow:
                pop(Num);
                pop(ref_class(table(p[1]).elem));
                push(Num);
                return true;
            case TableFill:
                pop(Num);
                pop(ref_class(table(p[1]).elem));
                pop(Num);
                return true;
            case TableCopy:
                // Both tables must hold the same type; table() rejects an unknown index on either
                // side.
                if (table(p[1]).elem != table(p[2]).elem) bad("table copy between kinds");
                pop(Num), pop(Num), pop(Num);
                return true;
            case TableInit:
                if (p[2] >= m_.elems.size() || m_.elems[p[2]].type != table(p[1]).elem)
                    bad("bad element segment");
                pop(Num), pop(Num), pop(Num);
                return true;
            case ElemDrop:
                if (p[1] >= m_.elems.size()) bad("unknown element segment");
                return true;
            case RefIsNull: {
                const uint8_t c = pop();
                // Either sort of reference will do, but a number or a slot not written yet is
                // refused.
                if (c != Func && c != Ext) bad("reference expected");
                push(Num);
                return true;
            }
            case RefFunc:
                if (p[1] >= m_.funcs.size()) bad("unknown function");
                push(Func);
                return true;
            case RefNull:
                // The word must fit in a byte before it is cast; ref_class then admits only the
                // two reference types.
                if (p[1] > 0xFF) bad("bad reference type");
                push(ref_class(static_cast<ValType>(p[1])));
                return true;
            case V128Const:
                push(Num);
                push(Num);
                return true;
            case Simd:
            case SimdMem: {
                // The low half holds the operation and the high half the lane: 0x0003001B means
                // operation 0x1B on lane 3.
                const uint32_t sub = p[1] & 0xFFFF, lane = p[1] >> 16;
                const simd::Info& in = simd::info(sub);
                // Memory operations must come as SimdMem and the others as Simd, because the two
                // are run by different functions with different arguments.
                if (!in.valid || (in.mem != 0) != (op == SimdMem)) bad("unknown vector operation");
                // An operation without a lane immediate must have zero in its place.
                if (in.lanes ? lane >= in.lanes : lane != 0) bad("lane index out of range");
                if (in.mem) need_memory();
                // Counted in slots: a v128 and an i32 take three pops. The operand types need no
                // closer look, as vectors are numbers here.
                for (uint32_t n = simd::in_slots(in); n > 0; --n) pop(Num);
                for (uint32_t n = simd::slots(in.out); n > 0; --n) push(Num);
                return true;
            }
            case Shuffle:
                // The mask tests the top three bits of each of the 16 packed bytes at once, so
                // each index must be below 32, the number of bytes in the two operands: 0x1F
                // passes and 0x20 does not.
                for (int i = 1; i <= 4; ++i)
                    if ((p[i] & 0xE0E0E0E0u) != 0) bad("lane index out of range");
                pop(Num), pop(Num), pop(Num), pop(Num);
                push(Num), push(Num);
                return true;
            case GlobalGet128:
            case GlobalSet128:
                if (p[1] >= m_.globals.size() || m_.globals[p[1]].type.type != ValType::V128 ||
                    (op == GlobalSet128 && !m_.globals[p[1]].type.mut))
                    bad("unknown or mistyped global");
                if (op == GlobalSet128)
                    pop(Num), pop(Num);
                else
                    push(Num), push(Num);
                return true;
            case Select128:
                // The condition and two vectors of two slots each.
                pop(Num), pop(Num), pop(Num), pop(Num), pop(Num);
                push(Num), push(Num);
                return true;
            default:
                bad("unknown operation");
        }
    }

    const Module& m_;
    const TypeClasses types_;
    // locals_ is indexed by frame slot, st_ by slot minus base_. scratch_ holds the state of the
    // branch at hand, arena_ the saved states of the current function.
    std::vector<uint8_t> locals_, results_, st_, scratch_, arena_;
    uint32_t base_ = 0;  // the first temporary slot
    size_t h_ = 0;       // how many temporaries are known, in st_
    uint64_t max_ = 0;
    uint32_t end_ = 0;
    std::vector<Saved> pending_;  // sorted by target, the nearest last
    std::vector<Saved> loops_;    // sorted by position
};

const TableType& table(const Module& m, uint32_t i) {
    if (i >= m.tables.size()) bad("unknown table");
    return m.tables[i];
}

// A maximum is optional; when given, it must respect the bound and not lie below the minimum.
void check_limits(const Limits& l, uint64_t bound) {
    if (l.min > bound || (l.max && (*l.max > bound || *l.max < l.min))) bad("limits out of range");
}

}  // namespace

// The order matters: types and function type indices come first, and the code last, since its
// checks look up declarations without testing them again.
void verify_module(const Module& m) {
    // Declarations.
    for (const FuncType& t : m.types) {
        Small cs;
        // Only the rejection of unknown types matters here. The buffer is emptied after each
        // value, so a signature of any length fits.
        for (auto v : t.params) push_classes(cs, v), cs.n = 0;
        for (auto v : t.results) push_classes(cs, v), cs.n = 0;
    }
    // Every index is checked before anything is read through it: the types of the functions
    // first, since the start function, calls and the code all look them up.
    for (uint32_t i = 0; i < m.funcs.size(); ++i) {
        const FuncDef& f = m.funcs[i];
        if (f.type_index >= m.types.size()) bad("function of an unknown type");
        // Imported functions must fill exactly the first places, as the pass over the code starts
        // right after them.
        if (f.imported != (i < m.imported_funcs)) bad("imported functions out of place");
    }
    uint32_t fi = 0, ti = 0, mi = 0, gi = 0;
    // Function imports are matched in order with the first functions, type by type; the other
    // kinds are only counted.
    for (const Import& im : m.imports) {
        switch (im.kind) {
            case ExternKind::Func:
                if (fi >= m.funcs.size() || m.funcs[fi].type_index != im.type_index || !m.funcs[fi].imported)
                    bad("imports do not match the functions");
                ++fi;
                break;
            case ExternKind::Table:
                ++ti;
                break;
            case ExternKind::Memory:
                ++mi;
                break;
            case ExternKind::Global:
                ++gi;
                break;
        }
    }
    if (fi != m.imported_funcs || ti != m.imported_tables || mi != m.imported_memories ||
        gi != m.imported_globals)
        bad("import counts do not match");
    if (m.memories.size() > 1) bad("more than one memory");
    for (const MemoryType& mem : m.memories) check_limits(mem.limits, 65536);
    for (const TableType& t : m.tables) {
        ref_class(t.elem);
        check_limits(t.limits, UINT32_MAX);
    }
    const ConstChecker consts(m);
    for (size_t i = 0; i < m.globals.size(); ++i) {
        const GlobalDef& g = m.globals[i];
        // Passing the index as the visible count lets global 3 use globals 0 to 2 only, so each
        // initializer depends on values already set.
        if (i >= m.imported_globals) consts.check(g.init, g.type.type, static_cast<uint32_t>(i));
    }
    for (const Export& e : m.exports) {
        const size_t n = e.kind == ExternKind::Func     ? m.funcs.size()
                         : e.kind == ExternKind::Table  ? m.tables.size()
                         : e.kind == ExternKind::Memory ? m.memories.size()
                                                        : m.globals.size();
        if (e.index >= n) bad("export of an unknown item");
    }
    if (m.start) {
        if (*m.start >= m.funcs.size()) bad("unknown start function");
        // The lookup through the function's type relies on the type indices checked above.
        const FuncType& t = m.func_type(*m.start);
        if (!t.params.empty() || !t.results.empty()) bad("start function of the wrong type");
    }
    const auto all_globals = static_cast<uint32_t>(m.globals.size());
    for (const ElemSegment& e : m.elems) {
        ref_class(e.type);
        if (e.mode == SegmentMode::Active) {
            // The segment's type must equal the table's, so that external references cannot land
            // in a function table.
            if (table(m, e.table).elem != e.type) bad("element segment of the wrong kind");
            consts.check(e.offset, ValType::I32, all_globals);
        }
        for (const ConstExpr& item : e.items) consts.check(item, e.type, all_globals);
    }
    for (const DataSegment& d : m.datas) {
        if (d.mode == SegmentMode::Active) {
            if (d.memory != 0 || m.memories.empty()) bad("data segment for an unknown memory");
            consts.check(d.offset, ValType::I32, all_globals);
        }
    }
    if (m.func_names.size() > m.funcs.size()) bad("too many function names");

    // Code.
    CodeVerifier code(m);
    uint64_t prev_entry = 0;
    for (uint32_t i = m.imported_funcs; i < m.funcs.size(); ++i) {
        const FuncDef& f = m.funcs[i];
        if (f.entry >= m.code.size() || (i > m.imported_funcs && f.entry <= prev_entry))
            bad("function code out of place");
        // Added in 64 bits so the sum cannot wrap. It also bounds the buffer that function() sizes
        // from max_stack, so it has to come before that call.
        if (uint64_t{f.local_slots} + f.max_stack > limits::value_stack_slots) bad("frame too large");
        prev_entry = f.entry;
        // A function's code runs up to the entry of the next, and the last one's to the end of the
        // code: entries 0, 40 and 95 in 120 words give the ends 40, 95 and 120.
        const uint32_t end =
            i + 1 < m.funcs.size() ? m.funcs[i + 1].entry : static_cast<uint32_t>(m.code.size());
        // The next entry serves as a bound here before its own turn comes, so it is checked now.
        if (i + 1 < m.funcs.size() && (end <= f.entry || end > m.code.size()))
            bad("function code out of place");
        code.function(i, end);
    }
}

}  // namespace cv::wasm
