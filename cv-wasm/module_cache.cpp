// Module identity, the in-memory table of pre-linked modules and the compiled-module files.
#include "cv-wasm/module_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "cv-core/mapped_file.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/engine/wasi.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::wasm {

namespace {

// Turns module bytes into linked modules that runs can share, keeping them in memory by id and,
// when a cache folder is set, as compiled files on disk. A load looks in the table, then in the
// folder, and compiles only when neither has the module; the result is linked against the WASI
// functions and entered in the table. load_lock_ lets one load work at a time, while
// modules_mutex_ is held just for the table itself, so lookups go on during a compile. The table's
// map and its order list must change together under that mutex. This counter is shared by the
// loads of the process, so that no two temporary names are alike.
std::atomic<uint64_t> temp_counter{0};  // names of temporary files, process-wide

// A new file in `dir` named "tmp{pid}-{n}", created exclusively and never through a link, mode
// 0600, to be renamed over `target`; its failures are cache errors of the path concerned.
core::StagedFile temp_file_for(const std::filesystem::path& dir, const std::filesystem::path& target) {
    // The process id keeps processes apart and the counter keeps threads apart: process 41 drawing
    // number 7 gets tmp41-7. Each further attempt draws a new number, and after attempt 100 the
    // empty result ends the search.
    const core::TempNames names = [dir](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 100) return std::nullopt;
        return (dir / ("tmp" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1))))
            .native();
    };
    return core::StagedFile(AT_FDCWD, target.native(), names, 0600, [](const std::string& path, int errnum) {
        throw WasmError::cache(path, errnum);
    });
}

std::shared_ptr<const Module> load_serialized(const Engine& engine, std::span<const uint8_t> serialized,
                                              const ModuleId& id) {
    // Meant for bytes serialized a moment ago, so there is nothing to fall back on: a failure to
    // read them is reported as a compile error.
    try {
        return deserialize_module(engine, serialized, id.bytes);
    } catch (const EngineError& e) {
        throw WasmError::compile(e.message());
    }
}

}  // namespace

bool make_room_for_compiled(const std::filesystem::path& dir, uint64_t incoming, uint64_t bound) {
    struct Entry {
        timespec used;
        std::string name;
        uint64_t size;
    };
    // A file that could not fit even in an empty folder is turned away before anything is removed
    // for it.
    if (incoming > bound) return false;
    std::vector<Entry> files;
    uint64_t total = incoming;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With no listing nothing is counted or removed, and the answer rests on the new file alone.
    if (dfd < 0) return total <= bound;
    // On success the stream owns dfd, and closedir closes it; dfd itself stays usable for fstatat
    // and unlinkat until then.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return total <= bound;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        struct stat st {};
        if (!name.ends_with(".cwasm") || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        files.push_back({st.st_mtim, std::string(name), static_cast<uint64_t>(st.st_size)});
        total += static_cast<uint64_t>(st.st_size);
    }
    // Oldest first, with the name deciding between equal times, so the order does not depend on
    // how the folder is listed.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.used.tv_sec, a.used.tv_nsec, a.name) <
               std::tie(b.used.tv_sec, b.used.tv_nsec, b.name);
    });
    for (const Entry& f : files) {
        if (total <= bound) break;
        // A file already gone has freed its space too. With a bound of 100, a new file of 30 and
        // old ones of 50 and 40, the total starts at 120; removing the older 50 leaves 70 and the
        // loop stops.
        if (::unlinkat(dfd, f.name.c_str(), 0) == 0 || errno == ENOENT) total -= f.size;
    }
    ::closedir(d);
    return total <= bound;
}

void mark_compiled_used(const std::filesystem::path& file) noexcept {
    (void)::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// Needs cache_dir to be set. The engine's compatibility hash is part of the name, so engines with
// different hashes do not look for each other's files. The buffer holds 16 hex digits and the
// closing zero.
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

std::vector<uint8_t> WasmRuntime::compile_for_cache(std::span<const uint8_t> bytes,
                                                    const ModuleId& id) const {
    return serialize_module(*engine_, *compile(bytes), id.bytes);
}

ModuleId WasmRuntime::load_wasm_module(std::span<const uint8_t> bytes) const {
    return load_hashed_module(bytes, module_id_of(bytes));
}

// The id is used as given, so it must belong to these bytes.
ModuleId WasmRuntime::load_hashed_module(std::span<const uint8_t> bytes, const ModuleId& id) const {
    if (is_module_loaded(id)) return id;
    std::lock_guard load(load_lock_);
    // Another thread may have loaded the same module while this one waited for the lock.
    if (is_module_loaded(id)) return id;

    std::shared_ptr<const Module> module;
    if (!options_.cache_dir) {
        module = compile(bytes);
    } else {
        const auto target = compiled_path(id);
        // With the error code given, a failed look at the path counts as no file instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(target, ec)) {
            // Mapped, not copied: compiled modules run to many megabytes, and the reader copies out
            // what it keeps.
            if (auto file = MappedFile::open(target)) {
                try {
                    module = deserialize_module(*engine_, file->bytes(), id.bytes);
                    mark_compiled_used(target);
                } catch (const EngineError&) {
                    // A damaged, foreign or stale file: compiled again and replaced below.
                }
            }
        }
        if (!module) {
            const std::vector<uint8_t> serialized = compile_for_cache(bytes, id);
            // Compiled code far larger than its module is run without being kept, and the folder keeps
            // within its bound by dropping what was used least recently.
            if (serialized.size() <= largest_compiled_size(bytes.size()) &&
                make_room_for_compiled(*options_.cache_dir, serialized.size(), compiled_cache_bound)) {
                core::StagedFile file = temp_file_for(*options_.cache_dir, target);
                file.write({reinterpret_cast<const char*>(serialized.data()), serialized.size()});
                file.commit(core::Durability::renamed);
            }
            // Read back from the serialized form, so a fresh compile and a later load from the
            // folder go through the same reader.
            module = load_serialized(*engine_, serialized, id);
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
    // Only a new id joins the order list, which keeps it at one entry per map entry. The oldest
    // insertion leaves first; lookups do not move an entry. The cap is at least 1, or the module
    // just loaded would be dropped at once.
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
    // Without an id the bytes are hashed; with both, the hashing is spared; with an id alone, the
    // module must already be in the table.
    const ModuleId id = !source.id              ? load_wasm_module(source.bytes)
                        : !source.bytes.empty() ? load_hashed_module(source.bytes, *source.id)
                                                : *source.id;
    std::shared_lock lock(modules_mutex_);
    auto it = modules_.map.find(id);
    // Also reached when other loads have pushed the module out since it was loaded. The shared
    // pointer returned keeps a module alive for its run even if it is dropped later.
    if (it == modules_.map.end()) throw WasmError::not_loaded(id);
    return it->second;
}

}  // namespace cv::wasm
