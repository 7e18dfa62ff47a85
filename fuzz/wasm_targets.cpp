// Targets over what reaches the WebAssembly engine: plug-in replies (strict JSON), binary modules
// (decoder, validator and lowering), and compiled-module files from the cache folder (loader and
// verifier), each module that loads then run under fuel.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/plugins.hpp"
#include "cv-wasm/strict_json.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

using namespace cv::wasm;

constexpr uint64_t kFuel = 20'000;
// A compile spends what a plug-in run lets it: 512 MiB.
constexpr CompileLimits kCompileLimits{.memory_bytes = 512ull << 20};
constexpr uint64_t kMaxTableElements = 100'000;

std::shared_ptr<Engine> fuel_engine() {
    return std::make_shared<Engine>(EngineConfig{true, false});
}

// Instantiates `m` with a stand-in for every import and calls each exported function with zero
// arguments, all under fuel and small memory limits. Traps and refusals are fine; crashes are not.
void run_under_fuel(const std::shared_ptr<Engine>& engine, std::shared_ptr<const Module> m) {
    for (const TableType& t : m->tables)
        if (t.limits.min > kMaxTableElements) return;  // only slow, not interesting
    Store store(engine, StoreLimits{16u << 20, 1, 8, 1});
    std::vector<Extern> imports;
    try {
        for (const Import& im : m->imports) {
            Extern ex{im.kind, nullptr};
            switch (im.kind) {
                case ExternKind::Func: {
                    const FuncType& type = m->types[im.type_index];
                    ex.ptr = store.create_host_func(type, [n = type.result_slots](Caller&, uint64_t* slots) {
                        std::memset(slots, 0, n * sizeof(uint64_t));
                    });
                    break;
                }
                case ExternKind::Table:
                    if (im.table.limits.min > kMaxTableElements) return;
                    ex.ptr = store.create_table(im.table);
                    break;
                case ExternKind::Memory:
                    ex.ptr = store.create_memory(im.memory);
                    break;
                case ExternKind::Global:
                    ex.ptr = store.create_global(im.global, 0);
                    break;
            }
            imports.push_back(ex);
        }
        store.set_fuel(kFuel);
        Instance& inst = store.instantiate(m, imports);
        for (const Export& e : inst.module->exports) {
            if (e.kind != ExternKind::Func) continue;
            FuncInst* f = inst.funcs[e.index];
            const std::vector<uint64_t> args(f->type->param_slots, 0);
            try {
                store.set_fuel(kFuel);
                (void)store.call(f, args);
            } catch (const EngineError&) {
            }
        }
    } catch (const EngineError&) {
    }
}

// A compiled-module file around `payload`, with the header `engine` accepts.
std::vector<uint8_t> with_header(const Engine& engine, Input payload) {
    std::vector<uint8_t> file(kCwasmHeaderSize);
    file.insert(file.end(), payload.begin(), payload.end());
    const uint64_t hash = engine.compatibility_hash();
    const uint64_t len = payload.size();
    const Digest sum = sha256(payload);
    std::memcpy(file.data(), kCwasmMagic, 8);
    std::memcpy(file.data() + 8, &kCwasmFormatVersion, 4);
    std::memcpy(file.data() + 12, &kCwasmHeaderSize, 4);
    std::memcpy(file.data() + 16, &hash, 8);
    std::memcpy(file.data() + 56, &len, 8);
    std::memcpy(file.data() + 64, sum.data(), 32);
    return file;  // the module id (bytes 24 to 55) stays zero
}

}  // namespace

void strict_json(Input data) {
    const std::string_view text = as_text(data);
    try {
        const strict_json::Document doc = strict_json::parse(text);
        (void)strict_json::as_value(doc.root(), 1);
    } catch (const cv::Error&) {
    }
    try {
        (void)read_vrl_reply(text);
    } catch (const cv::Error&) {
    }
    try {
        (void)read_telegraf_reply(text);
    } catch (const cv::Error&) {
    }
}

// A module that compiles must also pass the verifier after a trip through the compiled form.
void wasm_compile(Input data) {
    std::shared_ptr<const Module> m;
    try {
        m = compile_module(data, kCompileLimits);
    } catch (const EngineError&) {
        return;
    }
    const auto engine = fuel_engine();
    const Digest id{};
    const std::vector<uint8_t> file = serialize_module(*engine, *m, id);
    std::shared_ptr<const Module> loaded;
    try {
        loaded = deserialize_module(*engine, file, id);
    } catch (const EngineError& e) {
        require(false, "a compiled module fails its own verifier", e.what());
    }
    run_under_fuel(engine, loaded);
}

// The input is a compiled-module payload (or a whole file, whose header is then replaced): the
// header and checksum are made right so that every input reaches the loader and the verifier.
void cwasm_run(Input data) {
    const bool whole_file = data.size() >= kCwasmHeaderSize && std::memcmp(data.data(), kCwasmMagic, 8) == 0;
    const Input payload = whole_file ? data.subspan(kCwasmHeaderSize) : data;
    const auto engine = fuel_engine();
    const std::vector<uint8_t> file = with_header(*engine, payload);
    std::shared_ptr<const Module> m;
    try {
        m = deserialize_module(*engine, file, Digest{});
    } catch (const EngineError&) {
        return;
    }
    run_under_fuel(engine, m);
}

}  // namespace cv::fuzz
