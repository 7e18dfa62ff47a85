// Module identity, the in-memory table of pre-linked modules and the compiled-module files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cv-core/mapped_file.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/engine/wasi.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::wasm {

namespace {

std::atomic<uint64_t> temp_counter{0};  // names of temporary files, process-wide

// Writes `bytes` to a new file in `dir` named "tmp{pid}-{n}", created exclusively and never
// through a link, mode 0600; sets `path` to it. The errno of the failure, or 0; a failed write
// leaves no file.
int write_temp_file(const std::filesystem::path& dir, std::span<const uint8_t> bytes,
                    std::filesystem::path& path) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        path = dir / ("tmp" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
    }
    int err = 0;
    for (size_t done = 0; done < bytes.size() && err == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n == 0) {
            err = EIO;
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

std::shared_ptr<const Module> compile_or_fail(std::span<const uint8_t> bytes) {
    try {
        return compile_module(bytes);
    } catch (const EngineError& e) {
        throw WasmError::compile(e.message());
    }
}

}  // namespace

std::filesystem::path WasmRuntime::compiled_path(const ModuleId& id) const {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(engine_->compatibility_hash()));
    return *options_.cache_dir / (id.hex() + "-" + hash + ".cwasm");
}

bool WasmRuntime::is_module_loaded(const ModuleId& id) const {
    std::shared_lock lock(modules_mutex_);
    return modules_.map.contains(id);
}

std::vector<ModuleId> WasmRuntime::loaded_modules() const {
    std::shared_lock lock(modules_mutex_);
    return modules_.order;
}

std::vector<uint8_t> WasmRuntime::compile_for_cache(std::span<const uint8_t> bytes,
                                                    const ModuleId& id) const {
    return serialize_module(*engine_, *compile_or_fail(bytes), id.bytes);
}

ModuleId WasmRuntime::load_wasm_module(std::span<const uint8_t> bytes) const {
    return load_hashed_module(bytes, module_id_of(bytes));
}

ModuleId WasmRuntime::load_hashed_module(std::span<const uint8_t> bytes, const ModuleId& id) const {
    if (is_module_loaded(id)) return id;
    std::lock_guard load(load_lock_);
    if (is_module_loaded(id)) return id;

    std::shared_ptr<const Module> module;
    if (!options_.cache_dir) {
        module = compile_or_fail(bytes);
    } else {
        const auto target = compiled_path(id);
        std::error_code ec;
        if (std::filesystem::is_regular_file(target, ec)) {
            // Mapped, not copied: compiled modules run to many megabytes, and the reader copies out
            // what it keeps.
            if (auto file = MappedFile::open(target)) {
                try {
                    module = deserialize_module(*engine_, file->bytes(), id.bytes);
                } catch (const EngineError&) {
                    // A damaged, foreign or stale file: compiled again and replaced below.
                }
            }
        }
        if (!module) {
            const std::vector<uint8_t> serialized = compile_for_cache(bytes, id);
            std::filesystem::path tmp;
            if (int err = write_temp_file(*options_.cache_dir, serialized, tmp))
                throw WasmError::cache(tmp, err);
            std::filesystem::rename(tmp, target, ec);
            if (ec) {
                ::unlink(tmp.c_str());
                throw WasmError::cache(target, ec.value());
            }
            try {
                module = deserialize_module(*engine_, serialized, id.bytes);
            } catch (const EngineError& e) {
                throw WasmError::compile(e.message());
            }
        }
    }

    std::shared_ptr<const LinkedModule> linked;
    try {
        linked = std::make_shared<const LinkedModule>(prelink(module));
    } catch (const EngineError& e) {
        throw WasmError::instantiate(e.message());
    }

    std::unique_lock write(modules_mutex_);
    auto [it, fresh] = modules_.map.insert_or_assign(id, std::move(linked));
    if (fresh) {
        modules_.order.push_back(id);
        const size_t cap = std::max<uint64_t>(1, options_.max_modules);
        while (modules_.order.size() > cap) {
            modules_.map.erase(modules_.order.front());
            modules_.order.erase(modules_.order.begin());
        }
    }
    return id;
}

std::shared_ptr<const LinkedModule> WasmRuntime::resolve_wasm_module(const ModuleSource& source) const {
    const ModuleId id = !source.id              ? load_wasm_module(source.bytes)
                        : !source.bytes.empty() ? load_hashed_module(source.bytes, *source.id)
                                                : *source.id;
    std::shared_lock lock(modules_mutex_);
    auto it = modules_.map.find(id);
    if (it == modules_.map.end()) throw WasmError::not_loaded(id);
    return it->second;
}

}  // namespace cv::wasm
