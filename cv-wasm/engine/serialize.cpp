// Writing and reading the serialised compiled form; the reader checks every length and count
// against the bytes that remain and hands the result to verify_module before anyone can run it.
#include "cv-wasm/engine/serialize.hpp"

// The low-level digest calls pull only the SHA-256 code out of the static libcrypto the program
// links (the EVP layer would bring the whole provider machinery with it).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstring>

#include "cv-core/sha256.hpp"
#include "cv-wasm/engine/ir.hpp"
#include "cv-wasm/engine/limits.hpp"
#include "cv-wasm/engine/runtime.hpp"

namespace cv::wasm {

namespace {

// Turns a compiled module into one byte vector and back. Out appends numbered, length-prefixed
// sections behind a blank header, which is filled in last because it holds the payload's length
// and SHA-256 sum. In reads the same sections in the same order, so a change to a field on one
// side needs the same change on the other and in the minimum sizes given to count. The header also
// ties a file to the engine's compatibility text and to a module id from the caller. Slot counts
// and the footprint are worked out again on reading instead of being stored.
constexpr const char* kEngineVersion = "0.3";
// Bump when the meaning of an existing operation or immediate of the lowered code changes.
constexpr uint32_t kIrVersion = 5;
// Leads the payload and is compared on reading. It stands for the layout of the sections,
// separately from the header's format version.
constexpr uint32_t kPayloadVersion = 3;

// The readers below depend on this never returning: they use a length or count right after the
// test that would have ended here.
[[noreturn]] void reject_file(const std::string& what) {
    compile_error("compiled module file rejected: " + what);
}

// Appends to a vector it borrows, which must outlive it. Integers are written as they lie in
// memory, so the files are little-endian like the targets named in the compatibility text.
class Out {
  public:
    explicit Out(std::vector<uint8_t>& b) : b_(b) {}
    void u8(uint8_t v) { b_.push_back(v); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), c, c + n);
    }
    // Code words as LEB128: most are opcodes and small indices, so this is about a third of
    // their in-memory size, and less to hash when the file is loaded. Written a block at a time:
    // room for the longest encoding of the whole code at once would be zeroed just to be cut.
    void words(std::span<const uint32_t> ws) {
        constexpr size_t kBlock = 4096;
        for (size_t i = 0; i < ws.size(); i += kBlock) {
            const auto block = ws.subspan(i, std::min(kBlock, ws.size() - i));
            const size_t at = b_.size();
            // Makes room for five bytes per word, at most 20480 for a block, and the resize after
            // the loop cuts off what was not used. The pointer is taken anew for each block
            // because resizing may move the buffer.
            b_.resize(at + block.size() * 5);
            uint8_t* p = b_.data() + at;
            for (uint32_t w : block) {
                // Emits seven bits at a time, lowest first, with the top bit meaning that more
                // follow. The word 300 becomes 0xAC 0x02: 300 & 0x7F is 0x2C, marked with 0x80,
                // and 300 >> 7 is 2.
                while (w >= 0x80) {
                    *p++ = static_cast<uint8_t>(w | 0x80);
                    w >>= 7;
                }
                *p++ = static_cast<uint8_t>(w);
            }
            b_.resize(static_cast<size_t>(p - b_.data()));
        }
    }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void types(const std::vector<ValType>& ts) {
        u32(static_cast<uint32_t>(ts.size()));
        for (auto t : ts) u8(static_cast<uint8_t>(t));
    }
    // Takes 17 bytes whether or not a maximum exists, with 0 in its place when absent. The
    // reader's minimum sizes for tables and memories build on this fixed width.
    void limits(const Limits& l) {
        u64(l.min);
        u8(l.max ? 1 : 0);
        u64(l.max.value_or(0));
    }
    // Writes a count and then 21 bytes per operation (1 + 4 + 8 + 8), including fields the
    // operation does not use. In::expr passes the same 21 to count.
    void expr(const ConstExpr& e) {
        u32(static_cast<uint32_t>(e.ops.size()));
        for (const ConstOp& op : e.ops) {
            u8(op.kind);
            u32(op.index);
            u64(op.lo);
            u64(op.hi);
        }
    }
    // A section: id, then its length, filled in by end_section.
    size_t begin_section(uint8_t id) {
        u8(id);
        u64(0);
        // Returns an offset and not a pointer, since later writes may reallocate the vector.
        return b_.size();
    }
    void end_section(size_t start) {
        const uint64_t len = b_.size() - start;
        // Fills the eight length bytes just before the body. The length covers the body alone,
        // without the id or the length field.
        std::memcpy(b_.data() + start - 8, &len, 8);
    }

  private:
    std::vector<uint8_t>& b_;
};

// A cursor over bytes it does not own. Reads are bounded by end_, and a failed check throws
// through reject_file, so callers need no error returns.
class In {
  public:
    In(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }
    const uint8_t* take(size_t n) {
        // Compares lengths instead of forming p_ + n, which for a large n would be an invalid
        // pointer.
        if (remaining() < n) reject_file("truncated payload");
        const uint8_t* r = p_;
        p_ += n;
        return r;
    }
    uint8_t u8() { return *take(1); }
    uint32_t u32() {
        uint32_t v;
        // Fields have no alignment in the file, so they are copied out rather than read through a
        // cast pointer.
        std::memcpy(&v, take(4), 4);
        return v;
    }
    uint64_t u64() {
        uint64_t v;
        std::memcpy(&v, take(8), 8);
        return v;
    }
    // A count of items that each take at least `min_bytes` of what remains.
    uint32_t count(size_t min_bytes, uint64_t limit) {
        const uint32_t n = u32();
        // Keeps a short file from causing a huge allocation, because callers resize vectors to the
        // result. A count of 1000 with 21 bytes each is refused when 5000 bytes remain. The
        // product is formed in 64 bits and cannot wrap.
        if (n > limit || static_cast<uint64_t>(n) * min_bytes > remaining())
            reject_file("count out of range");
        return n;
    }
    // `n` LEB128 code words, each at most five bytes with no bits beyond 32.
    void words(uint32_t* out, size_t n) {
        const uint8_t* p = p_;
        const uint8_t* const end = end_;
        for (size_t i = 0; i < n; ++i) {
            if (p == end) reject_file("truncated code");
            uint32_t b = *p++;
            // Fast path for words below 128, which take a single byte.
            if (b < 0x80) {
                out[i] = b;
                continue;
            }
            uint32_t w = b & 0x7F;
            for (int shift = 7;; shift += 7) {
                if (p == end) reject_file("truncated code");
                b = *p++;
                // Four bytes have supplied 28 bits, so the fifth may add just 4. The test also
                // refuses a continuation bit there, which ends the loop before the shift could
                // reach 35.
                if (shift == 28 && b > 0x0F) reject_file("code word out of range");
                w |= (b & 0x7F) << shift;
                if (b < 0x80) break;
            }
            out[i] = w;
        }
        // The loop works on a local pointer, so the position has to be stored back for the reads
        // that follow.
        p_ = p;
    }
    std::string str() {
        const uint32_t n = count(1, UINT32_MAX);
        const uint8_t* s = take(n);
        return std::string(reinterpret_cast<const char*>(s), n);
    }
    ValType valtype() {
        const uint8_t b = u8();
        // Bytes outside this list are refused before the cast, so no ValType without a meaning
        // gets into the module.
        switch (b) {
            case 0x7F:
            case 0x7E:
            case 0x7D:
            case 0x7C:
            case 0x7B:
            case 0x70:
            case 0x6F:
                return static_cast<ValType>(b);
            default:
                reject_file("unknown value type");
        }
    }
    std::vector<ValType> types(uint64_t limit) {
        const uint32_t n = count(1, limit);
        std::vector<ValType> ts(n);
        for (auto& t : ts) t = valtype();
        return ts;
    }
    bool flag() {
        const uint8_t b = u8();
        // Accepts exactly 0 and 1, the two values Out writes.
        if (b > 1) reject_file("bad flag");
        return b == 1;
    }
    Limits limits() {
        Limits l;
        l.min = u64();
        const bool has = flag();
        // Read even when the flag says there is no maximum, because the field is always in the
        // file; its value is then ignored.
        const uint64_t max = u64();
        if (has) l.max = max;
        return l;
    }
    ConstExpr expr() {
        ConstExpr e;
        const uint32_t n = count(21, 1u << 20);
        e.ops.resize(n);
        for (ConstOp& op : e.ops) {
            const uint8_t k = u8();
            // Treats I64Mul as the last kind. A constant operation numbered after it would be
            // refused until this bound moves too.
            if (k > ConstOp::I64Mul) reject_file("unknown constant operation");
            op.kind = static_cast<ConstOp::Kind>(k);
            op.index = u32();
            op.lo = u64();
            op.hi = u64();
        }
        return e;
    }
    // The body of section `id`, which must come next.
    In section(uint8_t id) {
        if (u8() != id) reject_file("sections out of order");
        const uint64_t len = u64();
        if (len > remaining()) reject_file("truncated section");
        const uint8_t* b = take(static_cast<size_t>(len));
        return In(b, b + len);
    }
    void done() {
        if (!at_end()) reject_file("trailing bytes in section");
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Rebuilds the slot counts that the file leaves out, so they cannot disagree with the type lists.
uint32_t slots(const std::vector<ValType>& ts) {
    uint32_t n = 0;
    for (auto t : ts) n += slot_count(t);
    return n;
}

}  // namespace

Digest sha256(std::span<const uint8_t> bytes) {
    core::Sha256 sum;
    sum.add(bytes);
    return sum.finish();
}

namespace {

// Needs b between 1 and 63, since a shift by 0 would pair with one by 64, which is undefined. The
// callers use fixed amounts within that range.
constexpr uint64_t rotl(uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;  // the zero key folded in
    // One SipHash round. The statements feed one another, so their order is part of the result.
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // Mixes in one 64-bit word with a single round, the 1 in SipHash-1-3. The word goes into v3
    // before the round and v0 after it.
    void absorb(uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t siphash13_zero_keys(std::string_view text) {
    SipState s;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Rounds down to a multiple of 8: a text of 20 bytes has 16 in whole words and leaves 4 for
    // the last one.
    const size_t whole = text.size() & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Assembles the word from its bytes, lowest address in the lowest bits, so the hash does
        // not depend on the host's byte order or on alignment.
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<size_t>(k)];
        s.absorb(m);
    }
    // The last word holds the length modulo 256 in its top byte and up to seven leftover bytes
    // below. For the text abc it is 0x0300000000636261. It is absorbed even when nothing is left
    // over, so the length always counts.
    uint64_t last = static_cast<uint64_t>(text.size() & 0xff) << 56;
    for (size_t k = 0; whole + k < text.size(); ++k) last |= static_cast<uint64_t>(p[whole + k]) << (8 * k);
    s.absorb(last);
    // Marks the end of input, after which three closing rounds follow.
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Any change in this text changes the hash, and files made before it are then refused. Including
// the number of operations means that adding one has this effect without touching kIrVersion,
// which is left to cover changes in meaning.
std::string Engine::compatibility_description() const {
#if defined(_WIN32)
    const char* target = "x86_64-windows";
#else
    const char* target = "x86_64-linux";
#endif
    return std::string("cv-wasm ") + kEngineVersion + "; ir " + std::to_string(kIrVersion) + "." +
           std::to_string(static_cast<uint32_t>(ir::OpCount)) + "; target " + target + "; ptr " +
           std::to_string(sizeof(void*) * 8) +
           "; le; features bulk-memory extended-const multi-value mutable-global "
           "nontrapping-float-to-int reference-types sign-extension simd; fuel " +
           (config_.fuel ? "1" : "0") + "; epoch 1; max-frames " + std::to_string(limits::max_frames);
}

uint64_t Engine::compatibility_hash() const {
    return siphash13_zero_keys(compatibility_description());
}

std::vector<uint8_t> serialize_module(const Engine& engine, const Module& m, const Digest& id) {
    // Reserves the header as zeros so that the payload can be appended straight behind it.
    std::vector<uint8_t> file(kCwasmHeaderSize, 0);
    Out o(file);
    o.u32(kPayloadVersion);
    size_t s = o.begin_section(1);
    o.u32(static_cast<uint32_t>(m.types.size()));
    for (const FuncType& t : m.types) {
        o.types(t.params);
        o.types(t.results);
    }
    o.end_section(s);
    s = o.begin_section(2);
    o.u32(static_cast<uint32_t>(m.imports.size()));
    for (const Import& im : m.imports) {
        o.str(im.module);
        o.str(im.name);
        o.u8(static_cast<uint8_t>(im.kind));
        switch (im.kind) {
            case ExternKind::Func:
                o.u32(im.type_index);
                break;
            case ExternKind::Table:
                o.u8(static_cast<uint8_t>(im.table.elem));
                o.limits(im.table.limits);
                break;
            case ExternKind::Memory:
                o.limits(im.memory.limits);
                break;
            case ExternKind::Global:
                o.u8(static_cast<uint8_t>(im.global.type));
                o.u8(im.global.mut ? 1 : 0);
                break;
        }
    }
    o.end_section(s);
    s = o.begin_section(3);
    // Writes just the functions the module defines. The reader recreates imported ones from
    // section 2, and the same holds for tables, memories and globals below.
    o.u32(static_cast<uint32_t>(m.funcs.size() - m.imported_funcs));
    for (size_t i = m.imported_funcs; i < m.funcs.size(); ++i) {
        const FuncDef& f = m.funcs[i];
        o.u32(f.type_index);
        o.u32(f.local_slots);
        o.u32(f.max_stack);
        o.u32(f.entry);
        o.u32(static_cast<uint32_t>(f.locals.size()));
        for (const LocalRun& run : f.locals) {
            o.u32(run.count);
            o.u8(static_cast<uint8_t>(run.type));
        }
    }
    o.end_section(s);
    s = o.begin_section(4);
    o.u32(static_cast<uint32_t>(m.tables.size() - m.imported_tables));
    for (size_t i = m.imported_tables; i < m.tables.size(); ++i) {
        o.u8(static_cast<uint8_t>(m.tables[i].elem));
        o.limits(m.tables[i].limits);
    }
    o.end_section(s);
    s = o.begin_section(5);
    o.u32(static_cast<uint32_t>(m.memories.size() - m.imported_memories));
    for (size_t i = m.imported_memories; i < m.memories.size(); ++i) o.limits(m.memories[i].limits);
    o.end_section(s);
    s = o.begin_section(6);
    o.u32(static_cast<uint32_t>(m.globals.size() - m.imported_globals));
    for (size_t i = m.imported_globals; i < m.globals.size(); ++i) {
        o.u8(static_cast<uint8_t>(m.globals[i].type.type));
        o.u8(m.globals[i].type.mut ? 1 : 0);
        o.expr(m.globals[i].init);
    }
    o.end_section(s);
    s = o.begin_section(7);
    o.u32(static_cast<uint32_t>(m.exports.size()));
    for (const Export& e : m.exports) {
        o.str(e.name);
        o.u8(static_cast<uint8_t>(e.kind));
        o.u32(e.index);
    }
    o.end_section(s);
    s = o.begin_section(8);
    o.u8(m.start ? 1 : 0);
    // The index is written even without a start function, which keeps the section at a fixed five
    // bytes.
    o.u32(m.start.value_or(0));
    o.end_section(s);
    s = o.begin_section(9);
    o.u32(static_cast<uint32_t>(m.elems.size()));
    for (const ElemSegment& e : m.elems) {
        o.u8(static_cast<uint8_t>(e.mode));
        o.u8(static_cast<uint8_t>(e.type));
        o.u32(e.table);
        o.expr(e.offset);
        o.u32(static_cast<uint32_t>(e.items.size()));
        for (const ConstExpr& item : e.items) o.expr(item);
    }
    o.end_section(s);
    s = o.begin_section(10);
    o.u32(static_cast<uint32_t>(m.datas.size()));
    for (const DataSegment& d : m.datas) {
        o.u8(static_cast<uint8_t>(d.mode));
        o.u32(d.memory);
        o.expr(d.offset);
        o.u64(d.bytes.size());
        o.raw(d.bytes.data(), d.bytes.size());
    }
    o.end_section(s);
    s = o.begin_section(11);
    // This is the number of code words, not of bytes, since the encoded size varies. The reader
    // sizes its vector from it.
    o.u64(m.code.size());
    o.words(m.code);
    o.end_section(s);
    s = o.begin_section(12);
    o.u32(static_cast<uint32_t>(m.func_names.size()));
    for (const std::string& n : m.func_names) o.str(n);
    o.end_section(s);

    // The header.
    const uint64_t payload_len = file.size() - kCwasmHeaderSize;
    // Covers the payload alone. The header fields are compared one by one on reading instead.
    const Digest sum = sha256(std::span(file).subspan(kCwasmHeaderSize));
    const uint64_t hash = engine.compatibility_hash();
    // Taken after the last append, because earlier growth may have moved the buffer.
    uint8_t* h = file.data();
    // The fields fill 96 bytes: magic at 0, format version at 8, header size at 12, engine hash at
    // 16, module id at 24, payload length at 56 and checksum at 64. deserialize_module reads the
    // same offsets.
    std::memcpy(h, kCwasmMagic, 8);
    std::memcpy(h + 8, &kCwasmFormatVersion, 4);
    std::memcpy(h + 12, &kCwasmHeaderSize, 4);
    std::memcpy(h + 16, &hash, 8);
    std::memcpy(h + 24, id.data(), 32);
    std::memcpy(h + 56, &payload_len, 8);
    std::memcpy(h + 64, sum.data(), 32);
    return file;
}

std::shared_ptr<const Module> deserialize_module(const Engine& engine, std::span<const uint8_t> file,
                                                 const Digest& id) {
    // Has to come before the copies below, which read at fixed offsets inside the header.
    if (file.size() < kCwasmHeaderSize) reject_file("shorter than its header");
    const uint8_t* h = file.data();
    uint32_t version, header_size;
    uint64_t hash, payload_len;
    std::memcpy(&version, h + 8, 4);
    std::memcpy(&header_size, h + 12, 4);
    std::memcpy(&hash, h + 16, 8);
    std::memcpy(&payload_len, h + 56, 8);
    if (std::memcmp(h, kCwasmMagic, 8) != 0) reject_file("not a compiled module");
    if (version != kCwasmFormatVersion || header_size != kCwasmHeaderSize)
        reject_file("unknown format version");
    // Refuses lowered code that this engine might interpret differently, before time is spent on
    // hashing the payload.
    if (hash != engine.compatibility_hash()) reject_file("made by another engine configuration");
    if (std::memcmp(h + 24, id.data(), 32) != 0) reject_file("made from another module");
    // Requires an exact match, so a file with extra bytes at the end is refused as well as a cut
    // one.
    if (payload_len != file.size() - kCwasmHeaderSize) reject_file("payload length does not match");
    const auto payload = file.subspan(kCwasmHeaderSize);
    const Digest sum = sha256(payload);
    if (std::memcmp(h + 64, sum.data(), 32) != 0) reject_file("checksum does not match");

    auto module = std::make_shared<Module>();
    Module& m = *module;
    In in(payload.data(), payload.data() + payload.size());
    if (in.u32() != kPayloadVersion) reject_file("unknown payload version");

    In s = in.section(1);
    // The smallest type is two empty lists, each a four-byte count, hence 8.
    m.types.resize(s.count(8, limits::max_types));
    for (FuncType& t : m.types) {
        t.params = s.types(limits::max_params);
        t.results = s.types(limits::max_results);
        t.param_slots = slots(t.params);
        t.result_slots = slots(t.results);
    }
    s.done();

    s = in.section(2);
    // The smallest import has two empty names and a kind byte: 4 + 4 + 1. What follows the kind is
    // bounded by its own reads.
    m.imports.resize(s.count(9, limits::max_imports));
    for (Import& im : m.imports) {
        im.module = s.str();
        im.name = s.str();
        const uint8_t kind = s.u8();
        if (kind > 3) reject_file("unknown import kind");
        im.kind = static_cast<ExternKind>(kind);
        switch (im.kind) {
            case ExternKind::Func:
                im.type_index = s.u32();
                if (im.type_index >= m.types.size()) reject_file("import of an unknown type");
                // Imports enter the index spaces here, ahead of the definitions in later sections,
                // so indices agree with those used when the module was compiled. The imported
                // counters mark where the module's own entries begin.
                m.funcs.push_back(FuncDef{im.type_index, true});
                ++m.imported_funcs;
                break;
            case ExternKind::Table:
                im.table.elem = s.valtype();
                im.table.limits = s.limits();
                m.tables.push_back(im.table);
                ++m.imported_tables;
                break;
            case ExternKind::Memory:
                im.memory.limits = s.limits();
                m.memories.push_back(im.memory);
                ++m.imported_memories;
                break;
            case ExternKind::Global:
                im.global.type = s.valtype();
                im.global.mut = s.flag();
                m.globals.push_back(GlobalDef{im.global, {}});
                ++m.imported_globals;
                break;
        }
    }
    s.done();

    s = in.section(3);
    {
        // Five four-byte fields per function, the last being the number of local runs, make 20
        // bytes at least.
        const uint32_t n = s.count(20, limits::max_functions);
        m.funcs.reserve(m.funcs.size() + n);
        for (uint32_t i = 0; i < n; ++i) {
            FuncDef f;
            f.type_index = s.u32();
            f.local_slots = s.u32();
            f.max_stack = s.u32();
            f.entry = s.u32();
            f.locals.resize(s.count(5, limits::max_locals));
            for (LocalRun& run : f.locals) {
                run.count = s.u32();
                run.type = s.valtype();
            }
            m.funcs.push_back(std::move(f));
        }
    }
    s.done();

    s = in.section(4);
    // A table is a type byte and 17 bytes of limits. The count is read once, in the loop's
    // initialiser.
    for (uint32_t n = s.count(18, limits::max_tables); n > 0; --n) {
        TableType t;
        t.elem = s.valtype();
        t.limits = s.limits();
        m.tables.push_back(t);
    }
    s.done();

    s = in.section(5);
    // Accepts at most one defined memory, in line with the single memory pointer an instance
    // holds.
    for (uint32_t n = s.count(17, 1); n > 0; --n) m.memories.push_back(MemoryType{s.limits()});
    s.done();

    s = in.section(6);
    // A type byte, a mutability flag and the count of an empty expression give the minimum of 6.
    for (uint32_t n = s.count(6, limits::max_globals); n > 0; --n) {
        GlobalDef g;
        g.type.type = s.valtype();
        g.type.mut = s.flag();
        g.init = s.expr();
        m.globals.push_back(std::move(g));
    }
    s.done();

    s = in.section(7);
    m.exports.resize(s.count(9, limits::max_exports));
    for (Export& e : m.exports) {
        e.name = s.str();
        const uint8_t kind = s.u8();
        if (kind > 3) reject_file("unknown export kind");
        e.kind = static_cast<ExternKind>(kind);
        e.index = s.u32();
    }
    s.done();

    s = in.section(8);
    {
        const bool has = s.flag();
        // Read in either case, to match the writer, and kept just when the flag is set.
        const uint32_t start = s.u32();
        if (has) m.start = start;
    }
    s.done();

    s = in.section(9);
    // The minimum of 14 is the mode, the type, the table index, an empty offset expression and an
    // item count: 1 + 1 + 4 + 4 + 4.
    m.elems.resize(s.count(14, limits::max_segments));
    for (ElemSegment& e : m.elems) {
        const uint8_t mode = s.u8();
        if (mode > 2) reject_file("unknown segment mode");
        e.mode = static_cast<SegmentMode>(mode);
        e.type = s.valtype();
        e.table = s.u32();
        e.offset = s.expr();
        e.items.resize(s.count(4, limits::max_segment_items));
        for (ConstExpr& item : e.items) item = s.expr();
    }
    s.done();

    s = in.section(10);
    m.datas.resize(s.count(17, limits::max_segments));
    for (DataSegment& d : m.datas) {
        const uint8_t mode = s.u8();
        // Data segments have two modes here, where element segments accept a third.
        if (mode > 1) reject_file("unknown segment mode");
        d.mode = static_cast<SegmentMode>(mode);
        d.memory = s.u32();
        d.offset = s.expr();
        const uint64_t n = s.u64();
        // Compared in 64 bits before the cast to size_t, so a large length cannot be shortened
        // into one that fits.
        if (n > s.remaining()) reject_file("truncated data segment");
        const uint8_t* b = s.take(static_cast<size_t>(n));
        d.bytes.assign(b, b + n);
    }
    s.done();

    s = in.section(11);
    {
        const uint64_t n = s.u64();
        // A word takes at least one byte, so a count above the remaining bytes cannot be genuine,
        // and the allocation stays within four times the section's size. The upper bound keeps
        // word positions within 32 bits, the width of a function's entry.
        if (n > s.remaining() || n >= UINT32_MAX) reject_file("truncated code");
        m.code.resize(static_cast<size_t>(n));
        s.words(m.code.data(), static_cast<size_t>(n));
    }
    s.done();

    s = in.section(12);
    // There may be fewer names than functions but not more; the function list, imports included,
    // is complete by now.
    m.func_names.resize(s.count(4, m.funcs.size()));
    for (std::string& n : m.func_names) n = s.str();
    s.done();
    if (!in.at_end()) reject_file("trailing bytes after the last section");

    // Runs once all sections are in, since its subject is the module as a whole. The checksum
    // shows that the bytes are unchanged, not that they describe valid code.
    verify_module(m);
    // Worked out from the module just built. Store::instantiate charges this figure against the
    // store's memory limit.
    m.footprint = footprint::of(m);
    return module;
}

}  // namespace cv::wasm
