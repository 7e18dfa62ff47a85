// Decoding of the binary format and validation of everything outside function bodies; each
// function body goes to the lowering as its section is read.
#include "cv-wasm/engine/decode.hpp"

#include <algorithm>
#include <unordered_set>

#include "cv-core/text.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/lower.hpp"
#include "cv-wasm/engine/reader.hpp"

namespace cv::wasm {

// Covers the seven types that valtype_from_byte accepts; for a ValType with another value the text
// is "?", so messages can be built without a failure path.
const char* valtype_name(ValType t) noexcept {
    switch (t) {
        case ValType::I32:
            return "i32";
        case ValType::I64:
            return "i64";
        case ValType::F32:
            return "f32";
        case ValType::F64:
            return "f64";
        case ValType::V128:
            return "v128";
        case ValType::FuncRef:
            return "funcref";
        case ValType::ExternRef:
            return "externref";
        default:
            return "?";
    }
}

// Renders a signature for messages: params i32 and i64 with result f32 give "(i32, i64) -> (f32)",
// and a type with neither gives "() -> ()".
std::string functype_text(const FuncType& t) {
    std::string s = "(";
    for (size_t i = 0; i < t.params.size(); ++i) s += std::string(i ? ", " : "") + valtype_name(t.params[i]);
    s += ") -> (";
    for (size_t i = 0; i < t.results.size(); ++i)
        s += std::string(i ? ", " : "") + valtype_name(t.results[i]);
    return s + ")";
}

// A linear scan that returns the first match, or nullptr when there is none. In a decoded module
// the first match is the only one, since export_section refuses duplicate names. The pointer goes
// into the exports vector, so it must not be kept across a change to that vector.
const Export* Module::find_export(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

// The length prefix counts bytes, not characters, and the UTF-8 test comes after the copy, so a
// malformed name throws and never reaches the caller.
std::string Reader::name() {
    uint32_t n = u32();
    const uint8_t* b = bytes(n);
    std::string s(reinterpret_cast<const char*>(b), n);
    if (!cv::is_valid_utf8(s)) compile_error("malformed UTF-8 encoding");
    return s;
}

// The cast relies on ValType's enumerators having the same values as the binary encoding;
// renumbering the enum would break decoding. The refusing cases need no break because
// compile_error throws.
ValType valtype_from_byte(uint8_t b) {
    switch (b) {
        case 0x7F:
        case 0x7E:
        case 0x7D:
        case 0x7C:
        case 0x70:
        case 0x6F:
        case 0x7B:
            return static_cast<ValType>(b);
        case 0x6E:
        case 0x6D:
        case 0x6C:
        case 0x6B:
        case 0x6A:
        case 0x69:
        case 0x65:
        case 0x64:
        case 0x63:
        case 0x71:
        case 0x72:
        case 0x73:
        case 0x74:
            compile_error("GC and typed function references are not supported");
        default:
            compile_error("malformed value type");
    }
}

namespace {

ValType read_valtype(Reader& r) {
    return valtype_from_byte(r.byte());
}

// Reads a full value type first, so a byte that is no value type at all fails there with its own
// message, and a number type such as i32 fails here.
ValType read_reftype(Reader& r) {
    ValType t = read_valtype(r);
    if (!is_ref(t)) compile_error("malformed reference type");
    return t;
}

// Bit 0 of the flags says that a maximum follows: 0 reads only a minimum, 1 reads both. For a
// memory, 2 and 3 mean shared and 4 to 7 mean 64-bit addressing, and these get their own messages
// before the general test; for a table, anything above 1 is malformed. Sizes are not compared
// here, that is left to the callers.
Limits read_limits(Reader& r, bool memory) {
    uint8_t flags = r.byte();
    Limits l;
    if (memory && (flags == 0x02 || flags == 0x03))
        compile_error("threads (shared memory) are not supported");
    if (memory && flags >= 0x04 && flags <= 0x07) compile_error("memory64 is not supported");
    if (flags > 1) compile_error(memory ? "integer too large" : "malformed limits flags");
    l.min = r.u32();
    if (flags & 1) l.max = r.u32();
    return l;
}

// A size equal to the bound passes, as does a minimum equal to the maximum. With no maximum only
// the minimum is tested.
void check_limits(const Limits& l, uint64_t bound, const char* what) {
    if (l.min > bound)
        compile_error(std::string(what) + " size must be at most " + std::to_string(bound) + " pages");
    if (l.max && *l.max > bound)
        compile_error(std::string(what) + " size must be at most " + std::to_string(bound) + " pages");
    if (l.max && l.min > *l.max) compile_error("size minimum must not be greater than maximum");
}

// Fills one Module section by section. The methods check an index against the vectors of m as
// filled so far, so they depend on decode_module calling them in section order. A failure throws
// and leaves m partly filled, so m must then be dropped.
struct Decoder {
    Module& m;
    CompileBudget& budget;
    // Indexed after a test against m.funcs.size() only, so it must have one entry for each
    // function in m; decode_module resizes it when functions may have been added.
    std::vector<bool> declared_refs;  // functions that ref.func may name
    // Stays empty when the module has no data count section, which is different from a count of 0.
    std::optional<uint32_t> data_count;

    // Does no bounds check: read_const calls it only after g has passed the globals_visible test.
    ValType global_type(uint32_t g) const { return m.globals[g].type.type; }

    // A constant expression of type `expect`; `globals_visible` limits global.get to imports when
    // it is a global's initializer.
    ConstExpr read_const(Reader& r, ValType expect, uint32_t globals_visible) {
        ConstExpr e;
        // Only types are tracked, nothing is evaluated. For i32.const 2, i32.const 3, i32.add,
        // end, the stack grows to two I32, the add pops both and pushes one, and the end finds
        // exactly one value, so three ops are returned.
        std::vector<ValType> stack;
        // An operand that is missing and an operand of the wrong type fail alike.
        auto pop = [&](ValType t) {
            if (stack.empty() || stack.back() != t) compile_error("type mismatch");
            stack.pop_back();
        };
        for (;;) {
            uint8_t op = r.byte();
            ConstOp c{ConstOp::I32};
            switch (op) {
                case 0x0B:
                    // An empty expression and one that leaves extra values both fail here. The end
                    // opcode itself is not stored, since the return comes before the push_back
                    // below.
                    if (stack.size() != 1 || stack[0] != expect) compile_error("type mismatch");
                    return e;
                case 0x41:
                    // Going through uint32_t keeps a negative constant from being sign-extended
                    // into the wider field: -1 is stored as 4294967295.
                    c = {ConstOp::I32, 0, static_cast<uint32_t>(r.s32())};
                    stack.push_back(ValType::I32);
                    break;
                case 0x42:
                    c = {ConstOp::I64, 0, static_cast<uint64_t>(r.s64())};
                    stack.push_back(ValType::I64);
                    break;
                case 0x43:
                    // Floats are kept as raw bits and not converted, so a NaN keeps its payload.
                    c = {ConstOp::F32, 0, r.fixed32()};
                    stack.push_back(ValType::F32);
                    break;
                case 0x44:
                    c = {ConstOp::F64, 0, r.fixed64()};
                    stack.push_back(ValType::F64);
                    break;
                case 0xFD: {
                    // 0xFD is the prefix of the vector instructions, and 12 selects v128.const,
                    // the only one allowed in a constant expression. Its 16 bytes are read as two
                    // halves, low half first.
                    if (r.u32() != 12) compile_error("constant expression required");
                    c = {ConstOp::V128, 0, r.fixed64()};
                    c.hi = r.fixed64();
                    stack.push_back(ValType::V128);
                    break;
                }
                case 0xD0: {
                    ValType t = read_reftype(r);
                    // The index field carries the encoded reference type here, not an index.
                    c = {ConstOp::RefNull, static_cast<uint32_t>(t)};
                    stack.push_back(t);
                    break;
                }
                case 0xD2: {
                    uint32_t f = r.u32();
                    if (f >= m.funcs.size()) compile_error("unknown function " + std::to_string(f));
                    // Naming a function in a constant expression also declares it, so that a
                    // ref.func in a function body may name it later. This works because the
                    // sections with such expressions that can name functions come before the code
                    // section, or after it without being needed by it.
                    declared_refs[f] = true;
                    c = {ConstOp::RefFunc, f};
                    stack.push_back(ValType::FuncRef);
                    break;
                }
                case 0x23: {
                    uint32_t g = r.u32();
                    // With two imported globals, indices 0 and 1 pass and 2 is unknown, even if
                    // the module goes on to define it. The test also keeps the access to m.globals
                    // below in range.
                    if (g >= globals_visible) compile_error("unknown global " + std::to_string(g));
                    if (m.globals[g].type.mut) compile_error("constant expression required");
                    c = {ConstOp::GlobalGet, g};
                    stack.push_back(global_type(g));
                    break;
                }
                case 0x6A:
                case 0x6B:
                case 0x6C:
                    pop(ValType::I32), pop(ValType::I32);
                    // Add, subtract and multiply have consecutive opcodes, and the ConstOp kinds
                    // must be declared in the same order: 0x6B yields I32Add + 1. The I64 case
                    // below relies on the same rule.
                    c = {static_cast<ConstOp::Kind>(ConstOp::I32Add + (op - 0x6A))};
                    stack.push_back(ValType::I32);
                    break;
                case 0x7C:
                case 0x7D:
                case 0x7E:
                    pop(ValType::I64), pop(ValType::I64);
                    c = {static_cast<ConstOp::Kind>(ConstOp::I64Add + (op - 0x7C))};
                    stack.push_back(ValType::I64);
                    break;
                default:
                    compile_error("constant expression required");
            }
            e.ops.push_back(c);
        }
    }

    void type_section(Reader& r) {
        uint32_t n = r.u32();
        // The count is tested before the loop, so an absurd one fails without reading any entry.
        if (n > limits::max_types) compile_error("too many types");
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t form = r.byte();
            // These are the forms of the GC proposal (arrays, structs, recursion groups and
            // subtypes), told apart only to give a clearer message.
            if (form == 0x5E || form == 0x5F || form == 0x4E || form == 0x50 || form == 0x4F)
                compile_error("GC types are not supported");
            if (form != 0x60) compile_error("integer representation too long");
            FuncType t;
            uint32_t np = r.u32();
            if (np > limits::max_params) compile_error("too many parameters");
            for (uint32_t j = 0; j < np; ++j) t.params.push_back(read_valtype(r));
            uint32_t nr = r.u32();
            if (nr > limits::max_results) compile_error("too many results");
            for (uint32_t j = 0; j < nr; ++j) t.results.push_back(read_valtype(r));
            // Slots are what slot_count gives per value type, so these totals may differ from the
            // number of params and results.
            for (auto v : t.params) t.param_slots += slot_count(v);
            for (auto v : t.results) t.result_slots += slot_count(v);
            // Charged before the type is added, so a module over budget throws without growing
            // m.types.
            budget.charge(footprint::of(t));
            m.types.push_back(std::move(t));
        }
    }

    // Types must have been read already: in a module without a type section even index 0 is
    // unknown.
    uint32_t type_index(Reader& r) {
        uint32_t t = r.u32();
        if (t >= m.types.size()) compile_error("unknown type " + std::to_string(t));
        return t;
    }

    TableType table_type(Reader& r) {
        TableType t;
        // The element type is encoded before the limits; the two reads consume bytes and cannot be
        // swapped.
        t.elem = read_reftype(r);
        t.limits = read_limits(r, false);
        // A larger maximum is allowed; growth stops at the bound.
        if (t.limits.min > limits::max_table_elements)
            compile_error("table size must be at most " + std::to_string(limits::max_table_elements) +
                          " elements");
        if (t.limits.max && t.limits.min > *t.limits.max)
            compile_error("size minimum must not be greater than maximum");
        return t;
    }

    MemoryType memory_type(Reader& r) {
        MemoryType t{read_limits(r, true)};
        // A page is 64 KiB, so 65536 pages are exactly 4 GiB, the reach of a 32-bit address; that
        // size itself is allowed.
        if (t.limits.min > 65536 || (t.limits.max && *t.limits.max > 65536))
            compile_error("memory size must be at most 65536 pages (4GiB)");
        check_limits(t.limits, 65536, "memory");
        return t;
    }

    GlobalType global_type(Reader& r) {
        GlobalType g;
        g.type = read_valtype(r);
        uint8_t mut = r.byte();
        if (mut > 1) compile_error("malformed mutability");
        g.mut = mut == 1;
        return g;
    }

    // Imports are added to the same vectors as the module's own definitions and, as this section
    // comes first, take the lowest indices. The imported_ counters mark where the module's own
    // entries begin: after two function imports its first own function has index 2.
    void import_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_imports) compile_error("too many imports");
        for (uint32_t i = 0; i < n; ++i) {
            Import im;
            im.module = r.name();
            im.name = r.name();
            uint8_t kind = r.byte();
            switch (kind) {
                case 0:
                    im.kind = ExternKind::Func;
                    im.type_index = type_index(r);
                    m.funcs.push_back(FuncDef{im.type_index, true});
                    ++m.imported_funcs;
                    break;
                case 1:
                    im.kind = ExternKind::Table;
                    im.table = table_type(r);
                    m.tables.push_back(im.table);
                    ++m.imported_tables;
                    break;
                case 2:
                    im.kind = ExternKind::Memory;
                    im.memory = memory_type(r);
                    m.memories.push_back(im.memory);
                    ++m.imported_memories;
                    break;
                case 3:
                    im.kind = ExternKind::Global;
                    im.global = global_type(r);
                    // An imported global has no initializer, so its init is left empty.
                    m.globals.push_back(GlobalDef{im.global, {}});
                    ++m.imported_globals;
                    break;
                case 4:
                    compile_error("exception handling (tags) is not supported");
                default:
                    compile_error("malformed import kind");
            }
            // The import is charged as a whole. The entries added to funcs, tables and globals are
            // not charged separately, which agrees with footprint::of for a Module, where those
            // sums start after the imports.
            budget.charge(footprint::of(im));
            m.imports.push_back(std::move(im));
        }
    }

    // Records only the type of each function; the bodies come in the code section and are matched
    // to these entries by position.
    void function_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_functions) compile_error("too many functions");
        // Every entry takes at least a byte, so a count beyond the section reserves no more.
        m.funcs.reserve(m.funcs.size() + std::min<size_t>(n, r.remaining()));
        for (uint32_t i = 0; i < n; ++i) m.funcs.push_back(FuncDef{type_index(r), false});
        // Widened to 64 bits before multiplying, so that a large count cannot wrap.
        budget.charge(uint64_t{n} * sizeof(FuncDef));
    }

    void table_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_tables) compile_error("too many tables");
        for (uint32_t i = 0; i < n; ++i) m.tables.push_back(table_type(r));
        budget.charge(uint64_t{n} * sizeof(TableType));
    }

    void memory_section(Reader& r) {
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) m.memories.push_back(memory_type(r));
        // Tests the total and not n, so one imported memory plus one defined here is refused too.
        if (m.memories.size() > 1) compile_error("multiple memories are not supported");
    }

    void global_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_globals) compile_error("too many globals");
        for (uint32_t i = 0; i < n; ++i) {
            GlobalDef g;
            g.type = global_type(r);
            // Passing imported_globals limits the initializer to imports, so it cannot read a
            // global of this same section, whether earlier or later.
            g.init = read_const(r, g.type.type, m.imported_globals);
            budget.charge(footprint::of(g));
            m.globals.push_back(std::move(g));
        }
    }

    void export_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_exports) compile_error("too many exports");
        // Holds the names met so far, so a duplicate is found without scanning m.exports again for
        // each entry.
        std::unordered_set<std::string> seen;
        for (uint32_t i = 0; i < n; ++i) {
            Export e;
            e.name = r.name();
            uint8_t kind = r.byte();
            e.index = r.u32();
            switch (kind) {
                case 0:
                    if (e.index >= m.funcs.size())
                        compile_error("unknown function " + std::to_string(e.index));
                    // An exported function counts as declared, so function bodies may take a
                    // reference to it.
                    declared_refs[e.index] = true;
                    break;
                case 1:
                    if (e.index >= m.tables.size()) compile_error("unknown table " + std::to_string(e.index));
                    break;
                case 2:
                    if (e.index >= m.memories.size())
                        compile_error("unknown memory " + std::to_string(e.index));
                    break;
                case 3:
                    if (e.index >= m.globals.size())
                        compile_error("unknown global " + std::to_string(e.index));
                    break;
                case 4:
                    compile_error("exception handling (tags) is not supported");
                default:
                    compile_error("malformed export kind");
            }
            // The switch has let through only 0 to 3, and ExternKind must number its values as the
            // binary format does.
            e.kind = static_cast<ExternKind>(kind);
            if (!seen.insert(e.name).second) compile_error("duplicate export name");
            budget.charge(footprint::of(e));
            m.exports.push_back(std::move(e));
        }
    }

    // An imported function may be the start function as well, since f is tested against all
    // functions.
    void start_section(Reader& r) {
        uint32_t f = r.u32();
        if (f >= m.funcs.size()) compile_error("unknown function " + std::to_string(f));
        const FuncType& t = m.func_type(f);
        if (!t.params.empty() || !t.results.empty()) compile_error("start function must have type [] -> []");
        m.start = f;
    }

    uint32_t table_index(uint32_t t) {
        if (t >= m.tables.size()) compile_error("unknown table " + std::to_string(t));
        return t;
    }

    void element_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_segments) compile_error("too many element segments");
        const uint32_t all_globals = m.imported_globals;  // constant expressions see imported globals only
        for (uint32_t i = 0; i < n; ++i) {
            ElemSegment s;
            // The three low bits combine: bit 0 clear means an active segment, where bit 1 says
            // that a table index follows. With bit 0 set, bit 1 chooses declarative over passive.
            // Bit 2 says that the items are expressions, not function indices. So 6 is an active
            // segment with a table index and expressions, and 3 is declarative with plain indices.
            uint32_t flags = r.u32();
            if (flags > 7) compile_error("malformed elements segment kind");
            const bool passive_or_declarative = flags & 1;
            const bool explicit_table = flags & 2;
            const bool exprs = flags & 4;
            if (passive_or_declarative) {
                s.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
            } else {
                s.mode = SegmentMode::Active;
                s.table = explicit_table ? r.u32() : 0;
                s.offset = read_const(r, ValType::I32, all_globals);
            }
            // Flags 0 and 4 carry neither a kind nor a type, so s.type keeps the default of
            // ElemSegment.
            if (passive_or_declarative || explicit_table) {
                if (exprs) {
                    s.type = read_reftype(r);
                } else {
                    if (r.byte() != 0x00) compile_error("malformed element kind");
                    s.type = ValType::FuncRef;
                }
            }
            uint32_t count = r.u32();
            if (count > limits::max_segment_items) compile_error("too many elements");
            budget.check_deadline();
            budget.charge(footprint::of(s));  // the items are charged as they come
            // The count is only a claim until the items are read, so the reservation stops at 4096
            // and the vector grows from there as needed.
            s.items.reserve(std::min<uint32_t>(count, 4096));
            for (uint32_t j = 0; j < count; ++j) {
                if (exprs) {
                    s.items.push_back(read_const(r, s.type, all_globals));
                } else {
                    uint32_t f = r.u32();
                    if (f >= m.funcs.size()) compile_error("unknown function " + std::to_string(f));
                    // Applies in every mode, also to declarative segments, whose purpose is to
                    // declare references.
                    declared_refs[f] = true;
                    // A plain index is stored as a one-op ref.func expression, so both encodings
                    // end in the same form and users of the items handle only one.
                    s.items.push_back(ConstExpr{{ConstOp{ConstOp::RefFunc, f}}});
                }
                budget.charge(footprint::of(s.items.back()));
            }
            // Only an active segment names a table. Its index is tested before m.tables is
            // accessed, and the element types must be equal.
            if (s.mode == SegmentMode::Active) {
                table_index(s.table);
                if (m.tables[s.table].elem != s.type) compile_error("type mismatch");
            }
            m.elems.push_back(std::move(s));
        }
    }

    void data_section(Reader& r) {
        uint32_t n = r.u32();
        if (n > limits::max_data_segments) compile_error("too many data segments");
        // Catches a mismatch before any segment is read; a data count with no data section at all
        // is caught at the end of decode_module.
        if (data_count && *data_count != n)
            compile_error("data count and data section have inconsistent lengths");
        const uint32_t all_globals = m.imported_globals;  // constant expressions see imported globals only
        for (uint32_t i = 0; i < n; ++i) {
            DataSegment d;
            // 0 is active in memory 0, 1 is passive, and 2 is active with an explicit memory
            // index.
            uint32_t flags = r.u32();
            if (flags > 2) compile_error("malformed data segment kind");
            if (flags == 1) {
                d.mode = SegmentMode::Passive;
            } else {
                d.memory = flags == 2 ? r.u32() : 0;
                // A module without a memory fails here even for the implied index 0, but may still
                // hold passive segments.
                if (d.memory >= m.memories.size())
                    compile_error("unknown memory " + std::to_string(d.memory));
                d.offset = read_const(r, ValType::I32, all_globals);
            }
            uint32_t len = r.u32();
            const uint8_t* b = r.bytes(len);
            // d.bytes is still empty, so the length is added by hand to what footprint::of counts.
            budget.charge(footprint::of(d) + len);  // before the bytes are copied
            d.bytes.assign(b, b + len);
            m.datas.push_back(std::move(d));
        }
    }

    void name_section(Reader r) {
        // Only function names are used (in trap messages); a damaged section is ignored.
        try {
            // Names stored before an error stay. The catch also takes in a charge that exceeds the
            // budget: charge throws before it adds to the count, so the count stays right and the
            // remaining names are dropped while compiling goes on.
            while (!r.at_end()) {
                uint8_t id = r.byte();
                uint32_t size = r.u32();
                const uint8_t* sub_begin = r.bytes(size);
                Reader sub(sub_begin, sub_begin + size);
                // Other subsections need no skipping, as r.bytes has already moved past them.
                if (id != 1) continue;
                uint32_t n = sub.u32();
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t f = sub.u32();
                    std::string name = sub.name();
                    // The name has been read by now, which leaves sub at the next entry. Functions
                    // are those known so far, so a name section placed before them names none.
                    if (f >= m.funcs.size()) continue;
                    if (m.func_names.size() <= f) {
                        // With two names held and f = 5, four more strings are charged and the
                        // vector grows to six; those between stay empty.
                        budget.charge((f + 1 - m.func_names.size()) * sizeof(std::string));
                        m.func_names.resize(f + 1);
                    }
                    // A function named again keeps its last name only.
                    budget.charge(footprint::of(name));
                    // Released only after the new name has been charged: if that charge throws,
                    // the old name is still held and still counted.
                    budget.release(footprint::of(m.func_names[f]));
                    m.func_names[f] = std::move(name);
                }
            }
        } catch (const EngineError&) {
        }
    }
};

// The order in which known sections may appear.
int section_rank(uint8_t id) {
    // Indexed by section id. The ranks follow the ids except at the end: data count (12) has rank
    // 10, code (10) has 11 and data (11) has 12, so the data count comes between elements and
    // code.
    static constexpr int ranks[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
    return id < std::size(ranks) ? ranks[id] : -1;
}

}  // namespace

// A single pass over the sections: each gets a Reader bounded to its own bytes and goes to the
// matching Decoder method, or for function bodies to the lowering. Errors are thrown, so m is
// complete only if this returns.
void decode_module(std::span<const uint8_t> bytes, Module& m, CompileBudget& budget) {
    Reader r(bytes.data(), bytes.data() + bytes.size());
    // The length is tested first so that memcmp stays within the input. The magic starts with a
    // zero byte, which a string comparison would take for the end.
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "\0asm", 4) != 0)
        compile_error("magic header not detected");
    r.bytes(4);
    if (r.remaining() < 4) compile_error("unknown binary version");
    if (r.fixed32() != 1) compile_error("unknown binary version");

    Decoder d{m, budget, {}, {}};
    // Real sections start at rank 1, so 0 lets any of them come first.
    int last_rank = 0;
    // The module's own functions, without imports; it stays 0 when there is no function section.
    uint32_t declared_functions = 0;
    bool code_seen = false;
    LowerContext lower;
    while (!r.at_end()) {
        uint8_t id = r.byte();
        uint32_t size = r.u32();
        // Moves r past the whole section, so the next turn starts at the next header whatever the
        // section's decoder reads.
        const uint8_t* section = r.bytes(size);
        Reader s(section, section + size);
        budget.check_deadline();
        // Custom sections may stand anywhere and be repeated, so they skip the order test and also
        // the test that all bytes were used.
        if (id == 0) {
            std::string name = s.name();
            if (name == "name") d.name_section(s);
            continue;
        }
        int rank = section_rank(id);
        if (rank < 0) compile_error("malformed section id");
        // Equal ranks fail too, which refuses a repeated section.
        if (rank <= last_rank) compile_error("unexpected content after last section");
        last_rank = rank;
        switch (id) {
            case 1:
                d.type_section(s);
                break;
            case 2:
                d.import_section(s);
                break;
            case 3:
                d.function_section(s);
                declared_functions = static_cast<uint32_t>(m.funcs.size()) - m.imported_funcs;
                break;
            case 4:
                d.table_section(s);
                break;
            case 5:
                d.memory_section(s);
                break;
            case 6:
                d.declared_refs.assign(m.funcs.size(), false);
                d.global_section(s);
                break;
            case 7:
                d.export_section(s);
                break;
            case 8:
                d.start_section(s);
                break;
            case 9:
                d.element_section(s);
                break;
            case 12:
                d.data_count = s.u32();
                break;
            case 10: {
                code_seen = true;
                uint32_t n = s.u32();
                // Equality keeps imported_funcs + i below within m.funcs.
                if (n != declared_functions)
                    compile_error("function and code section have inconsistent lengths");
                // Global initializers, exports and elements have been read by now, so
                // declared_refs is ready for checking ref.func. The data section is still to come,
                // so the number of data segments is known only from data_count.
                lower.begin(m, d.declared_refs, d.data_count, size, budget);
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t body_size = s.u32();
                    if (body_size > limits::max_function_bytes)
                        compile_error("function body must be at most " +
                                      std::to_string(limits::max_function_bytes) + " bytes");
                    const uint8_t* body_begin = s.bytes(body_size);
                    Reader body(body_begin, body_begin + body_size);
                    // With two imports, body 0 belongs to function 2.
                    lower.function(m.imported_funcs + i, body);
                }
                break;
            }
            case 11:
                d.data_section(s);
                break;
        }
        // Bytes left over after the declared entries make the section malformed.
        if (!s.at_end()) compile_error("section size mismatch");
        // Functions are added only by sections 2 and 3, and none of these four marks any, so
        // clearing loses nothing. Doing this after section 6 or later would wipe marks the
        // lowering needs.
        if (id == 3 || id == 5 || id == 4 || id == 2) d.declared_refs.assign(m.funcs.size(), false);
    }
    // Functions were declared but no code section came, so the comparison in that section never
    // ran.
    if (!code_seen && declared_functions != 0)
        compile_error("function and code section have inconsistent lengths");
    // A data count of 3 with no data section gets here with zero segments and fails.
    if (d.data_count && m.datas.size() != *d.data_count)
        compile_error("data count and data section have inconsistent lengths");
    // Two imported memories pass import_section, and without a memory section this is the test
    // that refuses them.
    if (m.memories.size() > 1) compile_error("multiple memories are not supported");
}

}  // namespace cv::wasm
