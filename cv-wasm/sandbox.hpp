// The plug-in sandbox runtime: the engine with epoch interruption (and fuel when asked), the
// WASI-only linker, the compiled-module cache directory, the table of loaded modules and the
// epoch ticker thread "cv-wasm-epoch" that advances the engine's epoch every 10 ms.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/sha256.hpp"

namespace cv::wasm {

class Engine;
struct LinkedModule;
struct Module;

// A span of time as seconds and nanoseconds.
struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    bool operator==(const Duration&) const = default;
};

// "5s", "1.5s", "250ms", "2.5ms", "10µs", "7ns".
std::string compact_duration(Duration d);

struct SandboxOptions {
    std::optional<uint64_t> fuel;
    std::optional<std::filesystem::path> cache_dir;
    Duration timeout{5, 0};
    uint64_t memory_limit = 0x20000000;
    uint64_t stdout_limit = 0x2000000;
    uint64_t request_limit = 0x2000000;
    uint64_t max_modules = 8;
};

// The SHA-256 of a module's bytes.
struct ModuleId {
    std::array<uint8_t, 32> bytes{};
    std::string hex() const;    // 64 lowercase hex digits
    std::string debug() const;  // "ModuleId(<hex>)"
    bool operator==(const ModuleId&) const = default;
};
struct ModuleIdHash {
    size_t operator()(const ModuleId& id) const noexcept;
};

ModuleId module_id_of(std::span<const uint8_t> bytes);

// The id of bytes that arrive in pieces (a download hashed as it is written).
class ModuleHasher {
  public:
    void update(std::span<const uint8_t> bytes);
    // Forgets the bytes given so far.
    void reset();
    // The id of all the bytes given since the start or the last reset.
    ModuleId finish();

  private:
    core::Sha256 sum_;
};

// How a caller names a module: its bytes (borrowed for the call) or the id of a loaded one; or its
// bytes together with their id, when the caller has just hashed them (no second hash of megabytes).
struct ModuleSource {
    std::span<const uint8_t> bytes;
    std::optional<ModuleId> id;  // set alone: the Id form
    static ModuleSource of_bytes(std::span<const uint8_t> b) { return {b, std::nullopt}; }
    static ModuleSource of_id(const ModuleId& i) { return {{}, i}; }
    static ModuleSource of_hashed_bytes(std::span<const uint8_t> b, const ModuleId& i) { return {b, i}; }
};

// Every failure of the sandbox. The display is the error's full text.
class WasmError : public cv::Error {
  public:
    enum class Kind {
        Compile,
        NotLoaded,
        Instantiate,
        Timeout,
        OutOfFuel,
        Exit,
        Trap,
        InvalidRequest,
        Rejected,
        Response,
        Cache
    };

    static WasmError compile(std::string text);
    static WasmError not_loaded(const ModuleId& id);
    static WasmError instantiate(std::string text);
    static WasmError timeout(Duration d);
    static WasmError out_of_fuel();
    static WasmError exit(int32_t code, std::string stderr_text);
    static WasmError trap(std::string message, std::string stderr_text);
    static WasmError invalid_request(std::string text);
    static WasmError rejected(std::string text);
    static WasmError response(std::string text);
    // The cause is the operating system's message for `errnum`.
    static WasmError cache(std::filesystem::path path, int errnum);

    std::shared_ptr<const cv::Error> clone() const override { return std::make_shared<WasmError>(*this); }
    // The variant name and fields, for logs and tests.
    std::string debug() const;

    Kind kind;
    std::string text;  // Compile, Instantiate, InvalidRequest, Rejected, Response; the message of Trap
    std::optional<ModuleId> id;
    Duration timeout_value;
    int32_t code = 0;
    std::string stderr_text;
    std::filesystem::path path;

  private:
    WasmError(Kind k, std::string display) : cv::Error(std::move(display)), kind(k) {}
    WasmError(Kind k, std::string display, const cv::Error& cause)
        : cv::Error(std::move(display), cause), kind(k) {}
};

// Insertion-ordered table of pre-linked modules.
struct ModuleTable {
    std::vector<ModuleId> order;
    std::unordered_map<ModuleId, std::shared_ptr<const LinkedModule>, ModuleIdHash> map;
};

class WasmRuntime {
  public:
    // Builds the engine, creates the cache directory and starts the epoch thread last.
    // Throws WasmError (Compile or Cache); a failure leaves no thread behind.
    static std::unique_ptr<WasmRuntime> create(SandboxOptions options);
    ~WasmRuntime();  // stops and joins the epoch thread
    WasmRuntime(const WasmRuntime&) = delete;
    WasmRuntime& operator=(const WasmRuntime&) = delete;

    const SandboxOptions& options() const noexcept { return options_; }
    const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }

    // Module identity and the compiled-module cache.
    bool is_module_loaded(const ModuleId& id) const;
    ModuleId load_wasm_module(std::span<const uint8_t> bytes) const;
    // The same for bytes whose id (their SHA-256) the caller has just computed, so that a module of
    // many megabytes is not hashed twice.
    ModuleId load_hashed_module(std::span<const uint8_t> bytes, const ModuleId& id) const;
    std::vector<uint8_t> compile_for_cache(std::span<const uint8_t> bytes, const ModuleId& id) const;
    // Compiles the bytes within the run's limits: the compiled module and its instance within
    // `memory_limit` (else Compile), and done within `timeout` of the start (else Timeout).
    std::shared_ptr<const Module> compile(std::span<const uint8_t> bytes) const;
    std::shared_ptr<const LinkedModule> resolve_wasm_module(const ModuleSource& source) const;
    // The ".cwasm" path of a module under the cache directory (which must be set).
    std::filesystem::path compiled_path(const ModuleId& id) const;

  private:
    explicit WasmRuntime(SandboxOptions options);

    SandboxOptions options_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    mutable std::shared_mutex modules_mutex_;
    mutable ModuleTable modules_;
    std::optional<core::Beside> epoch_thread_;
    mutable std::mutex load_lock_;
};

// The body of the epoch thread: until `stop` is set, sleep 10 ms and advance the epoch.
void epoch_ticker(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Engine> engine);

}  // namespace cv::wasm
