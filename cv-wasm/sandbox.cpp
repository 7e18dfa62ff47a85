// The sandbox runtime, its epoch thread and the sandbox's errors.
#include "cv-wasm/sandbox.hpp"

// The low-level SHA-256 calls, as the module format's checksum uses them: they link only the digest
// itself from the static crypto library, where its generic digest interface would bring the library's
// tables of every algorithm into the program and into every start.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "cv-core/folders.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/run.hpp"

namespace cv::wasm {

namespace {

// "{whole}[.{fraction without trailing zeros}]{unit}" for a value of `total` units of 1/`scale`.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    // Besides leaving out a needless ".0", this test keeps the trimming loop sound: it needs a
    // digit other than zero to stop at.
    if (fraction != 0) {
        std::string f = std::to_string(fraction);
        // Puts back the leading zeros that to_string drops: with 9 digits a fraction of 50,000,000
        // becomes "050000000", trimmed to "05", so a whole of 1 reads "1.05s". The fraction must
        // have at most `digits` digits, or the subtraction wraps around.
        f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + unit;
}

// Creates the compiled-module cache folder private to the user (its missing parents too) or makes an
// existing one of the user private; another user's folder is refused (root may use any), since what
// it holds is run as the user's plug-ins.
void prepare_cache_dir(const std::filesystem::path& dir) {
    // Zero means success; another result is an errno value and becomes the cause of the Cache
    // error.
    if (const int err = core::make_private_folder(dir)) throw WasmError::cache(dir, err);
}

}  // namespace

// Picks the largest unit whose whole part is not zero, so {0, 2'500'000} splits into 2 and 500,000
// and gives "2.5ms". A zero duration falls through to "0ns".
std::string compact_duration(Duration d) {
    if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
    const uint32_t n = d.nanos;
    if (n >= 1'000'000) return with_fraction(n / 1'000'000, n % 1'000'000, 6, "ms");
    if (n >= 1'000) return with_fraction(n / 1'000, n % 1'000, 3, "\u00b5s");
    return std::to_string(n) + "ns";
}

std::string ModuleId::hex() const {
    return core::hex_digits(bytes);
}

std::string ModuleId::debug() const {
    return "ModuleId(" + hex() + ")";
}

// Takes the first sizeof(size_t) bytes of the digest as the hash. They are copied with memcpy
// because a byte array need not be aligned for a size_t.
size_t ModuleIdHash::operator()(const ModuleId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);  // already a cryptographic digest
    return h;
}

ModuleId module_id_of(std::span<const uint8_t> bytes) {
    return ModuleId{sha256(bytes)};
}

void ModuleHasher::reset() {
    sum_.reset();
}

void ModuleHasher::update(std::span<const uint8_t> bytes) {
    sum_.add(bytes);
}

ModuleId ModuleHasher::finish() {
    return ModuleId{sum_.finish()};
}

WasmError WasmError::compile(std::string text) {
    // The display is built before `text` is moved into the error; the other factories that keep
    // their text follow the same order.
    WasmError e(Kind::Compile, "compiling the module: " + text);
    e.text = std::move(text);
    return e;
}
WasmError WasmError::not_loaded(const ModuleId& id) {
    WasmError e(Kind::NotLoaded, "module " + id.hex() + " is not loaded");
    e.id = id;
    return e;
}
WasmError WasmError::instantiate(std::string text) {
    WasmError e(Kind::Instantiate, "instantiating the module: " + text);
    e.text = std::move(text);
    return e;
}
WasmError WasmError::timeout(Duration d) {
    WasmError e(Kind::Timeout, "the module ran longer than " + compact_duration(d));
    e.timeout_value = d;
    return e;
}
WasmError WasmError::out_of_fuel() {
    return WasmError(Kind::OutOfFuel, "the module ran out of fuel");
}
WasmError WasmError::exit(int32_t code, std::string stderr_text) {
    WasmError e(Kind::Exit, "the module exited with code " + std::to_string(code) + ": " + stderr_text);
    e.code = code;
    e.stderr_text = std::move(stderr_text);
    return e;
}
WasmError WasmError::trap(std::string message, std::string stderr_text) {
    WasmError e(Kind::Trap, "the module trapped: " + message + "; stderr: " + stderr_text);
    e.text = std::move(message);
    e.stderr_text = std::move(stderr_text);
    return e;
}
WasmError WasmError::invalid_request(std::string text) {
    WasmError e(Kind::InvalidRequest, "invalid request: " + text);
    e.text = std::move(text);
    return e;
}
WasmError WasmError::rejected(std::string text) {
    // The text is the whole display here, without a prefix, so it is copied into the base class
    // first and then moved into the field.
    WasmError e(Kind::Rejected, text);
    e.text = std::move(text);
    return e;
}
WasmError WasmError::response(std::string text) {
    WasmError e(Kind::Response, "invalid module response: " + text);
    e.text = std::move(text);
    return e;
}
WasmError WasmError::cache(std::filesystem::path path, int errnum) {
    WasmError e(Kind::Cache, "module cache " + path.string(), cv::Error(cv::errno_text(errnum)));
    e.path = std::move(path);
    // `code` holds the errno value for this kind, not an exit code; debug() turns it back into the
    // system's message.
    e.code = errnum;
    return e;
}

std::string WasmError::debug() const {
    // Puts quotes around the text without escaping what is inside it.
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    switch (kind) {
        case Kind::Compile:
            return "Compile(" + quoted(text) + ")";
        case Kind::NotLoaded:
            // Relies on not_loaded() having set `id`, which the other factories leave empty.
            return "NotLoaded(" + id->debug() + ")";
        case Kind::Instantiate:
            return "Instantiate(" + quoted(text) + ")";
        case Kind::Timeout:
            return "Timeout(" + compact_duration(timeout_value) + ")";
        case Kind::OutOfFuel:
            return "OutOfFuel";
        case Kind::Exit:
            return "Exit { code: " + std::to_string(code) + ", stderr: " + quoted(stderr_text) + " }";
        case Kind::Trap:
            return "Trap { message: " + quoted(text) + ", stderr: " + quoted(stderr_text) + " }";
        case Kind::InvalidRequest:
            return "InvalidRequest(" + quoted(text) + ")";
        case Kind::Rejected:
            return "Rejected(" + quoted(text) + ")";
        case Kind::Response:
            return "Response(" + quoted(text) + ")";
        case Kind::Cache:
            return "Cache { path: " + quoted(path.string()) + ", source: " + quoted(cv::errno_text(code)) +
                   " }";
    }
    return "?";
}

std::shared_ptr<const Module> WasmRuntime::compile(std::span<const uint8_t> bytes) const {
    // The deadline is an absolute epoch: the present one plus the timeout in ticks. The default of
    // 5 s is 5000 ms, so 500 ticks. It passes only because the epoch thread keeps advancing the
    // counter that the limits point to.
    const CompileLimits limits{options_.memory_limit, &engine_->epoch_counter(),
                               engine_->epoch() + deadline_ticks(options_.timeout)};
    try {
        return compile_module(bytes, limits);
    } catch (const EngineError& e) {
        // An interrupt means that the deadline passed, so it is reported as Timeout; other engine
        // errors become Compile.
        if (e.trap == TrapCode::Interrupt) throw WasmError::timeout(options_.timeout);
        throw WasmError::compile(e.message());
    }
}

// The pointers are taken by value, so the flag and the engine live as long as the thread uses
// them. Relaxed order is enough, since the flag publishes no other data. A stop is seen only after
// the current sleep, and the epoch advances once more before the loop ends. A sleep lasts at least
// 10 ms, so ticks can come later than that but not sooner.
void epoch_ticker(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Engine> engine) {
    while (!stop->load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        engine->increment_epoch();
    }
}

WasmRuntime::WasmRuntime(SandboxOptions options) : options_(std::move(options)) {}

std::unique_ptr<WasmRuntime> WasmRuntime::create(SandboxOptions options) {
    // The constructor is private, which rules out make_unique. From here on an exception destroys
    // `rt`, so the destructor must cope with a runtime that is only partly built.
    std::unique_ptr<WasmRuntime> rt(new WasmRuntime(std::move(options)));
    try {
        // The first setting turns fuel on only when the options give an amount.
        rt->engine_ = std::make_shared<Engine>(EngineConfig{rt->options_.fuel.has_value(), true});
        (void)rt->engine_->compatibility_hash();  // the hash functions are available
    } catch (const cv::Error& e) {
        throw WasmError::compile(e.message());
    }
    // Done before the thread starts, so that a folder that cannot be used leaves no thread to
    // stop.
    if (rt->options_.cache_dir) prepare_cache_dir(*rt->options_.cache_dir);
    rt->stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda copies the two shared pointers instead of capturing the runtime, so the
        // thread does not touch the WasmRuntime object itself.
        rt->epoch_thread_.emplace(
            [stop = rt->stop_flag_, engine = rt->engine_] { epoch_ticker(stop, engine); },
            core::Beside::Options{.fallback = core::Beside::Fallback::fail, .name = "cv-wasm-epoch"});
    } catch (const std::system_error& e) {
        throw WasmError::compile(std::string("starting the epoch thread: ") + e.code().message());
    }
    return rt;
}

WasmRuntime::~WasmRuntime() {
    // The flag is null when create() failed before making it. It must be set before the reset
    // below, which joins the thread: in the other order the join would wait for a loop that nobody
    // has told to end.
    if (stop_flag_) stop_flag_->store(true, std::memory_order_relaxed);
    epoch_thread_.reset();
}

}  // namespace cv::wasm
