// Binary WebAssembly command modules written byte by byte, for the shapes that are too large or
// too regular to write as text: tables, locals, nesting and branch tables at the engine's bounds.
// Each is a WASI command whose "_start" ends by calling proc_exit with a code of its own, so a run
// that gets that far shows as that exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv::testing::wasm_modules {

using Bytes = std::string;

inline void leb(Bytes& b, uint64_t v) {
    do {
        auto x = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
        if (v != 0) x |= 0x80;
        b += static_cast<char>(x);
    } while (v != 0);
}

inline void sleb(Bytes& b, int64_t v) {
    for (;;) {
        auto x = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
        const bool done = (v == 0 && !(x & 0x40)) || (v == -1 && (x & 0x40));
        b += static_cast<char>(done ? x : x | 0x80);
        if (done) return;
    }
}

inline Bytes section(uint8_t id, const Bytes& body) {
    Bytes s(1, static_cast<char>(id));
    leb(s, body.size());
    return s + body;
}

// One function body: its local groups (count, type byte) and its code without the final end.
struct Body {
    std::vector<std::pair<uint32_t, uint8_t>> locals;
    Bytes code;
};

// The ending of "_start": proc_exit(code).
inline Bytes exit_with(int32_t code) {
    Bytes b = "\x41";  // i32.const
    sleb(b, code);
    return b + Bytes("\x10\x00", 2);  // call 0 (the import)
}

struct Command {
    std::vector<uint64_t> table_mins;  // funcref tables without a maximum
    int64_t memory_pages = -1;         // -1: no memory
    Bytes start;                       // the code of "_start" (function 1), without its end
    uint32_t extra_functions = 0;      // more functions of type () -> (), after "_start"
    Body extra;                        // the body of each of them
};

// Type 0 is (i32) -> (), type 1 () -> (); function 0 is the import proc_exit, 1 is "_start".
inline Bytes command(const Command& c) {
    Bytes m("\0asm\1\0\0\0", 8);
    m += section(1, Bytes("\x02\x60\x01\x7F\x00\x60\x00\x00", 8));
    Bytes imports = "\x01";
    const Bytes wasi = "wasi_snapshot_preview1";
    imports += static_cast<char>(wasi.size()) + wasi + "\x09proc_exit" + Bytes("\x00\x00", 2);
    m += section(2, imports);
    Bytes funcs;
    leb(funcs, 1 + uint64_t{c.extra_functions});
    funcs.append(1 + c.extra_functions, '\x01');
    m += section(3, funcs);
    if (!c.table_mins.empty()) {
        Bytes tables;
        leb(tables, c.table_mins.size());
        for (uint64_t min : c.table_mins) {
            tables += Bytes("\x70\x00", 2);
            leb(tables, min);
        }
        m += section(4, tables);
    }
    if (c.memory_pages >= 0) {
        Bytes memory("\x01\x00", 2);
        leb(memory, static_cast<uint64_t>(c.memory_pages));
        m += section(5, memory);
    }
    m += section(7, Bytes("\x01\x06_start\x00\x01", 10));
    auto body = [](const Body& b) {
        Bytes f;
        leb(f, b.locals.size());
        for (auto [n, type] : b.locals) {
            leb(f, n);
            f += static_cast<char>(type);
        }
        f += b.code + "\x0B";
        Bytes sized;
        leb(sized, f.size());
        return sized + f;
    };
    Bytes code;
    leb(code, 1 + uint64_t{c.extra_functions});
    code += body({{}, c.start});
    const Bytes extra = body(c.extra);
    for (uint32_t i = 0; i < c.extra_functions; ++i) code += extra;
    m += section(10, code);
    return m;
}

// `count` tables, each grown in "_start" by `grow` elements; exits with 10 plus the number of
// growths that failed (-1).
inline Bytes tables_grown(uint32_t count, uint32_t grow) {
    Command c;
    c.table_mins.assign(count, 0);
    Bytes s("\x41\x0A", 2);  // 10 and the failures so far
    for (uint32_t t = 0; t < count; ++t) {
        s += Bytes("\xD0\x70\x41", 3);  // ref.null func, i32.const grow
        sleb(s, grow);
        s += "\xFC\x0F";  // table.grow t
        leb(s, t);
        s += Bytes("\x41\x7F\x46\x6A", 4);  // i32.const -1, i32.eq, i32.add
    }
    c.start = s + Bytes("\x10\x00", 2);
    return command(c);
}

// Tables declared with these minimum sizes, and a memory of `pages` (-1: none); exits with 0.
inline Bytes tables_declared(std::vector<uint64_t> mins, int64_t pages = -1) {
    return command({std::move(mins), pages, exit_with(0), 0, {}});
}

// `functions` functions besides "_start", each with `locals` locals of type i64; "_start" calls
// the first of them, then exits with `code`.
inline Bytes many_locals(uint32_t functions, uint32_t locals, int32_t code) {
    return command({{}, -1, Bytes("\x10\x02", 2) + exit_with(code), functions, Body{{{locals, 0x7E}}, {}}});
}

// "_start" opens `depth` nested blocks and, inside them all, a br_table of `entries` entries that
// all leave the outermost one (as does its default); then exits with `code`.
inline Bytes nested_br_table(uint32_t depth, uint32_t entries, int32_t code) {
    Bytes s;
    s.reserve(depth * 3 + entries * 3 + 32);
    for (uint32_t i = 0; i < depth; ++i) s += Bytes("\x02\x40", 2);
    s += Bytes("\x41\x00\x0E", 3);  // i32.const 0, br_table
    leb(s, entries);
    Bytes target;
    leb(target, depth - 1);
    for (uint32_t i = 0; i <= entries; ++i) s += target;
    s.append(depth, '\x0B');
    return command({{}, -1, s + exit_with(code), 0, {}});
}

// `functions` empty functions besides "_start"; exits with `code`.
inline Bytes empty_functions(uint32_t functions, int32_t code) {
    return command({{}, -1, exit_with(code), functions, {}});
}

}  // namespace cv::testing::wasm_modules
