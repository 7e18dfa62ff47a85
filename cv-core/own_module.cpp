#include "cv-core/own_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv {
namespace fs = std::filesystem;

namespace {

// The directory of the running executable, or nothing when the system does not say: the link
// /proc/self/exe, else (no /proc, as in a chroot or a container without it) the path the program was
// started by, which the kernel hands it (AT_EXECFN), with its links resolved.
std::optional<fs::path> executable_dir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) break;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
    const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started_as == nullptr || *started_as == '\0') return std::nullopt;
    std::error_code ec;
    const fs::path program = fs::canonical(started_as, ec);
    if (ec) return std::nullopt;
    return program.parent_path();
}

// Where the module may be, in order: beside the executable, then in ../lib/corvalctl/.
std::vector<fs::path> module_candidates(std::string_view name) {
    std::vector<fs::path> out;
    const fs::path file{std::string(name)};
    if (const auto dir = executable_dir()) {
        out.push_back(*dir / file);
        out.push_back((*dir / ".." / "lib" / "corvalctl" / file).lexically_normal());
    } else {
        out.push_back(file);  // left to the dynamic loader's own search
    }
    return out;
}

// ---- What loading a module maps ----

// Reads `size` bytes at `offset` of `fd` into `to`; false when the file holds fewer.
bool read_at(int fd, std::uint64_t offset, void* to, std::size_t size) {
    return ::pread(fd, to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The address space the shared object `file` maps (the span of its loadable segments) and the
// libraries it names as needed; nothing when it cannot be read as a 64-bit ELF file.
struct Mapped {
    std::uint64_t span = 0;
    std::vector<std::string> needed;
};
std::optional<Mapped> mapped_by(const fs::path& file) {
    const core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr eh{};
    if (!fd.valid() || !read_at(fd.get(), 0, &eh, sizeof eh) ||
        std::string_view(reinterpret_cast<char*>(eh.e_ident), SELFMAG) != ELFMAG ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    std::vector<Elf64_Phdr> segments(eh.e_phnum);
    if (!read_at(fd.get(), eh.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr)))
        return std::nullopt;
    Mapped out;
    std::uint64_t low = UINT64_MAX, high = 0;
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type == PT_DYNAMIC) dynamic = &s;
        if (s.p_type != PT_LOAD) continue;
        const std::uint64_t page = s.p_align > 1 ? s.p_align : 4096;
        low = std::min(low, s.p_vaddr & ~(page - 1));
        high = std::max(high, (s.p_vaddr + s.p_memsz + page - 1) & ~(page - 1));
    }
    if (high > low) out.span = high - low;
    if (dynamic == nullptr) return out;
    // The dynamic section names the string table by its address: its place in the file is found
    // through the loadable segment that holds it.
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (!read_at(fd.get(), dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return out;
    std::uint64_t strings = 0;
    std::vector<std::uint64_t> names;
    for (const Elf64_Dyn& d : entries) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strings = d.d_un.d_ptr;
        if (d.d_tag == DT_NEEDED) names.push_back(d.d_un.d_val);
    }
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type != PT_LOAD || strings < s.p_vaddr || strings >= s.p_vaddr + s.p_filesz) continue;
        const std::uint64_t at = strings - s.p_vaddr + s.p_offset;
        for (const std::uint64_t name : names) {
            char text[256] = {};  // a file name, NUL-terminated within
            if (::pread(fd.get(), text, sizeof text - 1, static_cast<off_t>(at + name)) > 0)
                out.needed.emplace_back(text);
        }
        break;
    }
    return out;
}

// The objects loaded now, by their file names, and the folders they were found in.
struct Loaded {
    std::set<std::string> names;
    std::vector<fs::path> folders;
};
Loaded loaded_objects() {
    Loaded out;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, std::size_t, void* data) {
            auto& loaded = *static_cast<Loaded*>(data);
            if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
            const fs::path path(info->dlpi_name);
            loaded.names.insert(path.filename().native());
            if (std::find(loaded.folders.begin(), loaded.folders.end(), path.parent_path()) ==
                loaded.folders.end())
                loaded.folders.push_back(path.parent_path());
            return 0;
        },
        &out);
    return out;
}

// About how much address space loading `module` maps: its own span and that of every library it
// needs that is not loaded yet, looked for beside it and where the loaded ones were found.
std::uint64_t address_space_to_load(const fs::path& module) {
    Loaded loaded = loaded_objects();
    std::vector<fs::path> folders{module.parent_path()};
    folders.insert(folders.end(), loaded.folders.begin(), loaded.folders.end());
    std::uint64_t total = 0;
    std::vector<fs::path> next{module};
    while (!next.empty()) {
        const fs::path file = std::move(next.back());
        next.pop_back();
        const std::optional<Mapped> mapped = mapped_by(file);
        if (!mapped) continue;
        total += mapped->span;
        for (const std::string& name : mapped->needed) {
            if (!loaded.names.insert(name).second) continue;
            for (const fs::path& folder : folders) {
                if (::access((folder / name).c_str(), F_OK) == 0) {
                    next.push_back(folder / name);
                    break;
                }
            }
        }
    }
    return total;
}

// The limit on the address space in KiB, as `ulimit -v` shows it; nothing when there is none.
std::optional<std::uint64_t> address_space_limit_kib() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur / 1024;
}

// Whether the loader's message says it found no room to map an object.
bool no_room(std::string_view why) {
    return why.find("failed to map segment") != std::string_view::npos ||
           why.find("annot allocate memory") != std::string_view::npos;
}

}  // namespace

const void* load_own_module(std::string_view file, std::string_view what, const char* entry, unsigned abi) {
    const std::vector<fs::path> candidates = module_candidates(file);
    // The first candidate that exists is the one loaded; when none does, the first is reported.
    const fs::path* chosen = &candidates.front();
    for (const fs::path& p : candidates) {
        if (::access(p.c_str(), F_OK) == 0) {
            chosen = &p;
            break;
        }
    }
    const std::string shown = lossy_utf8(chosen->native());
    auto fail = [&](std::string_view reason) -> Error {
        // The loader's message usually starts with the path again.
        const std::string text = lossy_utf8(reason);
        std::string_view why = text;
        if (why.starts_with(shown + ": ")) why.remove_prefix(shown.size() + 2);
        return Error(fmt::format("cannot load the {} module {}: {}", what, shown, why));
    };
    // Never closed: the module's code runs until the process ends (its objects and errors may
    // outlive any one caller).
    void* handle = ::dlopen(chosen->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* loader_says = ::dlerror();
        const std::string why = loader_says != nullptr ? loader_says : "unknown error";
        // Under a limit on the address space the loader names only the library it could not map.
        if (const auto kib = address_space_limit_kib(); kib && no_room(why)) {
            const std::uint64_t needs = address_space_to_load(*chosen);
            throw Error(fmt::format(
                "the limit on the address space (ulimit -v {}) leaves no room to load the {} module, which "
                "needs about {} MB",
                *kib, what, (needs + 999999) / 1000000));
        }
        throw fail(why);
    }
    using Entry = const void* (*)();
    auto fn = reinterpret_cast<Entry>(::dlsym(handle, entry));
    if (fn == nullptr) {
        const char* why = ::dlerror();
        throw fail(why != nullptr ? why : fmt::format("no entry point {}", entry));
    }
    const void* table = fn();
    if (table == nullptr || *static_cast<const unsigned*>(table) != abi) {
        throw fail("the module was built for another version of the program");
    }
    return table;
}

}  // namespace cv
