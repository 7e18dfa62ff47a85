// Two shared libraries the program reaches through one function each, loaded on that function's
// first call instead of at every start: simdjson (reading replies) and the time-zone half of date
// (checking zone names). Both are C++ libraries: loading either at start would also bring the shared
// libstdc++, whose relocations alone cost more than the rest of a `--version`. And where ICU is
// linked in from its archive, its data library (30 MB, more than the rest of the program) is loaded
// by `need_unicode_data` on first use: a run that needs none of it maps none of it.
//
// The definitions below stand in for the libraries' own in the program only (tests and tools link
// the libraries as usual). Each loads its library by its versioned name on first use and forwards to
// the library's definition. They are declared here by name rather than through the libraries'
// headers, which only the mangled names below must match. The program exports the C++ runtime it
// links (see cmake/quick_start.cmake), so a library loaded here binds to that runtime: its
// exceptions and the program's are one family.
#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "cv-core/error.hpp"
#include "cv-core/unicode_data.hpp"

#ifdef CV_ICU_DATA_LIBRARY
#include <unicode/udata.h>
#endif

namespace simdjson {
class implementation;
namespace internal {
template <typename T>
class atomic_ptr;
}  // namespace internal
internal::atomic_ptr<const implementation>& get_active_implementation();
}  // namespace simdjson

namespace date {
class time_zone;
const time_zone* locate_zone(std::string_view tz_name);
}  // namespace date

namespace {

// A loaded library, never closed.
void* deferred_library(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw cv::Error(fmt::format("cannot load {}: {}", file, why != nullptr ? why : "unknown error"));
    }
    return handle;
}

// The address of `symbol` in the loaded library `file`.
void* deferred_symbol(void* handle, const char* file, const char* symbol) {
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) throw cv::Error(fmt::format("cannot load {}: no symbol {}", file, symbol));
    return address;
}

}  // namespace

namespace cv::shell {

// simdjson's table of error texts, which its inline code reads by name: the program holds it (its
// code refers to it directly, so the library cannot), and it is filled from the library's own when
// the library is loaded. Every error code comes from a parser, which loads the library first; the
// text below only stands in should one not.
struct ErrorText {
    int code;
    const char* message;
};
constexpr std::size_t kErrorTexts = 64;  // simdjson 3 has 31 codes
template <std::size_t... I>
constexpr std::array<ErrorText, sizeof...(I)> not_loaded(std::index_sequence<I...>) {
    return {ErrorText{static_cast<int>(I), "JSON error"}...};
}

// Defined under the library's name for it; not a C++ declaration of the library's type. Its type has
// a name of its own, so the table has external linkage.
std::array<ErrorText, kErrorTexts> simdjson_error_texts asm("_ZN8simdjson8internal11error_codesE") =
    not_loaded(std::make_index_sequence<kErrorTexts>());

}  // namespace cv::shell

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
    using Fn = internal::atomic_ptr<const implementation>& (*)();
    static const Fn fn = [] {
        void* lib = deferred_library(CV_SIMDJSON_LIBRARY);
        const void* texts = deferred_symbol(lib, CV_SIMDJSON_LIBRARY, "_ZN8simdjson8internal11error_codesE");
        Dl_info info{};
        void* entry = nullptr;
        if (::dladdr1(texts, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
            const auto* sym = static_cast<const ElfW(Sym)*>(entry);
            const std::size_t bytes =
                std::min<std::size_t>(sym->st_size, sizeof cv::shell::simdjson_error_texts);
            std::memcpy(cv::shell::simdjson_error_texts.data(), texts, bytes);
        }
        return reinterpret_cast<Fn>(
            deferred_symbol(lib, CV_SIMDJSON_LIBRARY, "_ZN8simdjson25get_active_implementationEv"));
    }();
    return fn();
}

}  // namespace simdjson

namespace date {

const time_zone* locate_zone(std::string_view tz_name) {
    using Fn = const time_zone* (*)(std::string_view);
    static const Fn fn = [] {
        void* lib = deferred_library(CV_DATE_TZ_LIBRARY);
        return reinterpret_cast<Fn>(deferred_symbol(
            lib, CV_DATE_TZ_LIBRARY, "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE"));
    }();
    return fn(tz_name);
}

}  // namespace date

// GnuTLS comes with the libraries libcurl reaches RTMP and LDAP through, which the program never
// uses (libcurl speaks TLS through OpenSSL). Loaded, it would set itself up (its configuration, its
// random generator) and, short of memory, say so on standard error beside the program's own line.
// GnuTLS asks the program whether to skip that (the program exports this function); a library that
// does use GnuTLS sets it up first, as it must.
extern "C" int _gnutls_global_init_skip() {
    return 1;
}

#ifdef CV_ICU_DATA_LIBRARY

// What ICU's archive finds at the name of its linked data: a valid package of no entries, in the form
// ICU's own stand-in has. The data itself is handed to ICU by need_unicode_data.
struct EmptyIcuData {
    std::uint16_t header_size;
    std::uint8_t magic1;
    std::uint8_t magic2;
    UDataInfo info;
    char padding[8];
    std::uint32_t count;
    std::uint32_t reserved;
    std::uint32_t entries[4];
};
extern "C" const EmptyIcuData U_ICUDATA_ENTRY_POINT = {
    .header_size = 32,
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info = {.size = sizeof(UDataInfo),
             .isBigEndian = U_IS_BIG_ENDIAN,
             .charsetFamily = U_CHARSET_FAMILY,
             .sizeofUChar = U_SIZEOF_UCHAR,
             .dataFormat = {'T', 'o', 'C', 'P'},  // a table of contents
             .formatVersion = {1, 0, 0, 0}},
};

// The name of ICU's data in its library ("icudt72_dat").
#define CV_ICU_NAME_TEXT(name) #name
#define CV_ICU_NAME(name) CV_ICU_NAME_TEXT(name)

namespace cv::core {

void need_unicode_data() {
    static const bool loaded = [] {
        void* lib = deferred_library(CV_ICU_DATA_LIBRARY);
        const void* data = deferred_symbol(lib, CV_ICU_DATA_LIBRARY, CV_ICU_NAME(U_ICUDATA_ENTRY_POINT));
        UErrorCode status = U_ZERO_ERROR;
        udata_setCommonData(data, &status);
        if (U_FAILURE(status))
            throw Error(fmt::format("cannot load {}: {}", CV_ICU_DATA_LIBRARY, u_errorName(status)));
        return true;
    }();
    (void)loaded;
}

}  // namespace cv::core

#endif
