// Test helpers: building WebAssembly modules from WAT text (wat2wasm) and from C
// (clang --target=wasm32-wasi) into a temporary directory at test time, and a plug-in module that
// speaks the sandbox's JSON protocol.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/wasm_modules.hpp"

namespace cv::testing {

// The test program's scratch directory, removed with everything in it when the program ends.
inline std::filesystem::path scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir()
            : path(std::filesystem::temp_directory_path() /
                   ("cv-wasm-modules-" + std::to_string(::getpid()))) {
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> build(const std::string& name, const std::string& source, const std::string& ext,
                                  const std::string& command_prefix) {
    const auto dir = scratch_dir();
    const auto src = dir / (name + ext);
    const auto out = dir / (name + ".wasm");
    std::ofstream(src) << source;
    const std::string cmd = command_prefix + " '" + src.string() + "' -o '" + out.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("build failed: " + cmd);
    return read_file(out);
}

inline std::vector<uint8_t> wat(const std::string& name, const std::string& text) {
    return build(name, text, ".wat", "wat2wasm");
}

// A wasm32-wasi command module from C, with the post-MVP features real toolchains emit.
inline std::vector<uint8_t> wasi_c(const std::string& name, const std::string& code) {
    return build(name, code, ".c",
                 "clang --target=wasm32-wasi -O2 -msign-ext -mnontrapping-fptoint -mbulk-memory -mmultivalue "
                 "-mreference-types");
}

// A plug-in whose behaviour is picked by a word in its request. "mode-json:" followed by a JSON
// string's escaped content (as the request carries the program or the parser configuration)
// answers exactly that string's text.
inline constexpr const char* kProtocolPlugin = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

static char req[1 << 20];

static void put_escaped(const char* s) {
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') printf("\\%c", *s);
    else if ((unsigned char)*s < 0x20) printf("\\u%04x", *s);
    else putchar(*s);
  }
}

static int hex(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

static void put_unescaped(const char* s) {
  for (; *s && *s != '"'; ++s) {
    if (*s != '\\') { putchar(*s); continue; }
    ++s;
    switch (*s) {
      case 'n': putchar('\n'); break;
      case 't': putchar('\t'); break;
      case 'r': putchar('\r'); break;
      case 'b': putchar('\b'); break;
      case 'f': putchar('\f'); break;
      case 'u': {
        unsigned c = 0;
        for (int i = 1; i <= 4 && s[i]; ++i) c = c * 16 + hex(s[i]);
        s += 4;
        if (c < 0x80) putchar(c);
        else if (c < 0x800) { putchar(0xc0 | (c >> 6)); putchar(0x80 | (c & 0x3f)); }
        else { putchar(0xe0 | (c >> 12)); putchar(0x80 | ((c >> 6) & 0x3f)); putchar(0x80 | (c & 0x3f)); }
        break;
      }
      default: putchar(*s);
    }
  }
}

int main(void) {
  size_t n = fread(req, 1, sizeof req - 1, stdin);
  req[n] = 0;
  if (strstr(req, "mode-loop")) { for (;;) {} }
  if (strstr(req, "mode-exit3")) { fputs("oops", stderr); exit(3); }
  if (strstr(req, "mode-exit200")) { __wasi_proc_exit(200); }
  if (strstr(req, "mode-trap")) { __builtin_trap(); }
  if (strstr(req, "mode-stderr")) {
    for (int i = 0; i < 70000; ++i) fputc(i == 0 ? 0xff : 'e', stderr);
    exit(1);
  }
  if (strstr(req, "mode-raw:")) { fputs(strstr(req, "mode-raw:") + 9, stdout); return 0; }
  if (strstr(req, "mode-json:")) { put_unescaped(strstr(req, "mode-json:") + 10); return 0; }
  __wasi_timestamp_t now = 0;
  (void)__wasi_clock_time_get(__WASI_CLOCKID_REALTIME, 1, &now);
  unsigned char r1[16], r2[16];
  (void)__wasi_random_get(r1, 16);
  (void)__wasi_random_get(r2, 16);
  long grown = (long)__builtin_wasm_memory_grow(0, 8200);
  if (strstr(req, "mode-telegraf")) {
    printf("{\"abi\":1,\"telegraf_version\":\"1.30\",\"results\":[{\"sample\":\"");
    put_escaped(req);
    printf("\",\"metrics\":[{\"name\":\"m\",\"tags\":{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"},"
           "\"fields\":{\"u\":1,\"i\":-1,\"f\":1.5},\"time\":\"%llu\"}]}]}", (unsigned long long)now);
    return 0;
  }
  printf("{\"abi\":1,\"vector_version\":\"0.40\",\"vrl_version\":\"0.19\",\"compiled\":true,"
         "\"diagnostics_text\":\"");
  put_escaped(req);
  printf("\",\"results\":[{\"event\":{\"clock\":%llu,\"grown\":%ld,\"r1\":[%d,%d],\"r2\":[%d,%d]},"
         "\"dropped\":false}]}", (unsigned long long)now, grown, r1[0], r1[15], r2[0], r2[15]);
  if (strstr(req, "mode-exit0")) { fflush(stdout); __wasi_proc_exit(0); }
  return 0;
}
)";

// A command module, built byte by byte, whose "_start" writes `reply` to standard output, beside
// `functions` functions that are never called, each declaring `locals` i64 locals: a few bytes
// each, however many locals they declare.
inline std::vector<uint8_t> module_with_locals(const std::string& reply, uint32_t functions,
                                               uint32_t locals) {
    using wasm_modules::Bytes;
    using wasm_modules::leb;
    using wasm_modules::section;
    const auto name = [](Bytes& out, const std::string& s) {
        leb(out, s.size());
        out += s;
    };
    Bytes m("\0asm\x01\0\0\0", 8);
    // Types: fd_write's (i32 i32 i32 i32) -> i32, and () -> ().
    m += section(1, Bytes("\x02\x60\x04\x7f\x7f\x7f\x7f\x01\x7f\x60\0\0", 12));
    Bytes imports = "\x01";
    name(imports, "wasi_snapshot_preview1");
    name(imports, "fd_write");
    imports += Bytes("\0\0", 2);
    m += section(2, imports);
    Bytes funcs;
    leb(funcs, functions + 1);
    funcs.append(functions + 1, '\x01');
    m += section(3, funcs);
    m += section(5, Bytes("\x01\0\x01", 3));  // one memory of one page
    Bytes exports = "\x02";
    name(exports, "_start");
    exports += Bytes("\0\x01", 2);
    name(exports, "memory");
    exports += Bytes("\x02\0", 2);
    m += section(7, exports);
    Bytes code;
    leb(code, functions + 1);
    // _start: fd_write(1, iov at 0, 1, written at 8), its result dropped.
    const Bytes start("\0\x41\x01\x41\0\x41\x01\x41\x08\x10\0\x1a\x0b", 13);
    leb(code, start.size());
    code += start;
    Bytes body = "\x01";
    leb(body, locals);
    body += "\x7e\x0b";
    for (uint32_t i = 0; i < functions; ++i) {
        leb(code, body.size());
        code += body;
    }
    m += section(10, code);
    // Memory from 0: the iov (the reply at 16, its length), 8 bytes for the count written, the reply.
    Bytes data("\x01\0\x41\0\x0b", 5);
    Bytes bytes("\x10\0\0\0", 4);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(reply.size() >> (8 * i));
    bytes.resize(16, '\0');
    bytes += reply;
    leb(data, bytes.size());
    data += bytes;
    m += section(11, data);
    return std::vector<uint8_t>(m.begin(), m.end());
}

// The protocol plug-in, built once per test program.
inline const std::vector<uint8_t>& protocol_plugin() {
    static const auto bytes = wasi_c("plugin", kProtocolPlugin);
    return bytes;
}

}  // namespace cv::testing
