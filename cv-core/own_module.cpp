#include "cv-core/own_module.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv {
namespace fs = std::filesystem;

namespace {

// The directory of the running executable, or nothing when the system does not say.
std::optional<fs::path> executable_dir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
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
        const char* why = ::dlerror();
        throw fail(why != nullptr ? why : "unknown error");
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
