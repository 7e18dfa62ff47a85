// WASI preview 1 for one sandboxed run: the 46 `wasi_snapshot_preview1` functions over in-memory
// standard streams, a frozen wall clock and a deterministic random stream. Nothing reaches the
// host's files, sockets or environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cv-wasm/engine/runtime.hpp"

namespace cv::wasm {

struct WasiConfig {
    std::vector<std::string> args{"module"};
    std::string stdin_bytes;
    uint64_t stdout_limit = 32u << 20;
    uint64_t stderr_limit = 65536;
    uint64_t realtime_ns = 0;  // the frozen wall clock, nanoseconds since 1970
};

// The state of the standard streams and generators during one run.
class WasiContext {
  public:
    explicit WasiContext(WasiConfig config);
    const WasiConfig& config() const noexcept { return config_; }
    const std::string& stdout_bytes() const noexcept { return out_; }
    const std::string& stderr_bytes() const noexcept { return err_; }

    // Runs function `id` of the table with its argument slots; the result goes to slots[0].
    void call(uint32_t id, Caller& caller, uint64_t* slots);

  private:
    struct Fd {
        int stream = -1;  // 0 stdin, 1 stdout, 2 stderr; -1 closed
        uint16_t flags = 0;
        uint64_t rights = 0;
    };
    uint32_t fd_write(uint8_t* mem, uint64_t size, uint32_t fd, uint32_t iovs, uint32_t n, uint32_t nwritten);
    uint32_t fd_read(uint8_t* mem, uint64_t size, uint32_t fd, uint32_t iovs, uint32_t n, uint32_t nread);
    uint32_t poll_oneoff(Caller& caller, uint8_t* mem, uint64_t size, uint32_t in, uint32_t out,
                         uint32_t nsubs, uint32_t nevents);
    Fd* stdio(uint32_t fd);
    uint64_t space(int stream) const;

    WasiConfig config_;
    Fd fds_[3];
    size_t stdin_pos_ = 0;
    std::string out_, err_;
    uint64_t random_pos_ = 0;
};

// The table of WASI functions: a name and its core type.
struct WasiFunction {
    const char* name;
    FuncType type;
};
const std::vector<WasiFunction>& wasi_functions();

// A module whose imports have been resolved against the WASI functions.
struct LinkedModule {
    std::shared_ptr<const Module> module;
    std::vector<uint32_t> import_ids;  // index into wasi_functions() per import
};

// Resolves every import against the WASI functions. Throws EngineError (Link) with
// "unknown import: `{module}::{name}` has not been defined" or "incompatible import type for
// `{module}::{name}`".
LinkedModule prelink(std::shared_ptr<const Module> module);

// Instantiates a linked module with its WASI functions bound to `wasi` (which must outlive the store's use).
Instance& instantiate_wasi(Store& store, const LinkedModule& linked, WasiContext& wasi);

// The exported function `name` of type () -> (), or EngineError "failed to find function export `{name}`".
FuncInst* get_typed_func_void(const Instance& instance, std::string_view name);

}  // namespace cv::wasm
