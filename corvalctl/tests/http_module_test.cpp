// The HTTP module: where the program looks for it, what it says when it cannot load it, that local
// commands never load it, and that errors thrown inside it keep their kind in the program.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "corvalctl/tests/program.hpp"
#include "corvalctl/transport.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-core/error.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/namespaces.hpp"
#include "testing/temp_home.hpp"

namespace fs = std::filesystem;
using cv::testing::CliOptions;
using cv::testing::CliResult;
using cv::testing::TempHome;

namespace {

using cv::e2e::kProgram;
const fs::path kModule = kProgram.parent_path() / "libcv-http.so";

CliResult run(const TempHome& home, const fs::path& program, std::vector<std::string> args,
              cv::testing::EnvVars extra = {}, std::string input = {}) {
    CliOptions o;
    o.args = std::move(args);
    o.input = std::move(input);
    o.env = home.env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = home.path();
    return cv::testing::run_cli(program, std::move(o));
}

// A copy of the program in `dir`/bin, without its module.
fs::path lone_program(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    const fs::path program = dir / "bin" / "corvalctl";
    fs::copy_file(kProgram, program);
    return program;
}

// Calls `entry(at, section, strings)` for every section of `type` of an ELF file, with a reader of
// the file's bytes and the section's string table.
template <class Entry>
void for_each_section(const std::string& bytes, std::uint32_t type, Entry entry) {
    auto at = [&](std::size_t offset, auto& out) {
        if (offset > bytes.size() || bytes.size() - offset < sizeof out)
            throw std::runtime_error("truncated ELF");
        std::memcpy(&out, bytes.data() + offset, sizeof out);
    };
    Elf64_Ehdr eh{};
    at(0, eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("not a 64-bit ELF file");
    }
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr section{};
        at(eh.e_shoff + i * eh.e_shentsize, section);
        if (section.sh_type != type) continue;
        Elf64_Shdr strings{};
        at(eh.e_shoff + section.sh_link * eh.e_shentsize, strings);
        entry(at, section, strings);
    }
}

// The shared libraries an ELF file names as needed (DT_NEEDED), read from its section headers.
std::vector<std::string> needed_libraries(const fs::path& file) {
    const std::string bytes = cv::testing::read_whole_file(file);
    std::vector<std::string> out;
    for_each_section(bytes, SHT_DYNAMIC, [&](auto at, const Elf64_Shdr& dynamic, const Elf64_Shdr& strings) {
        for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d{};
            at(dynamic.sh_offset + off, d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) out.emplace_back(bytes.c_str() + strings.sh_offset + d.d_un.d_val);
        }
    });
    return out;
}

// The names of the symbols an ELF file defines in its dynamic symbol table (what a library loaded
// later resolves against).
std::vector<std::string> exported_symbols(const fs::path& file) {
    const std::string bytes = cv::testing::read_whole_file(file);
    std::vector<std::string> out;
    for_each_section(bytes, SHT_DYNSYM, [&](auto at, const Elf64_Shdr& symbols, const Elf64_Shdr& strings) {
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= symbols.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            at(symbols.sh_offset + off, sym);
            if (sym.st_shndx != SHN_UNDEF) out.emplace_back(bytes.c_str() + strings.sh_offset + sym.st_name);
        }
    });
    return out;
}

// The program itself never links the TLS and HTTP stack or the JavaScript engine (nor ICU when it is
// built in statically): each of those libraries would be loaded, and paid for, by every start.
TEST(HttpModule, TheProgramLinksNeitherCurlNorOpenSsl) {
    const std::vector<std::string> program = needed_libraries(kProgram);
    ASSERT_FALSE(program.empty());
    for (const std::string& lib : program) {
        for (std::string_view banned : {"libcurl", "libssl", "libcrypto", "libnghttp2", "libmozjs"}) {
            EXPECT_FALSE(lib.starts_with(banned)) << lib;
        }
        if (CV_ICU_STATIC) {
            EXPECT_FALSE(lib.starts_with("libicu")) << lib;
        }
        // With the C++ runtime built in, no C++ library loads at start: each would bring the shared
        // libstdc++ back (simdjson and date's time zones are loaded on first use).
        if (CV_STATIC_CXX_RUNTIME) {
            for (std::string_view cxx : {"libstdc++", "libgcc_s", "libsimdjson", "libdate-tz", "libfmt",
                                         "libtomlplusplus", "libre2", "libyaml-cpp"}) {
                EXPECT_FALSE(lib.starts_with(cxx)) << lib;
            }
        }
    }
    const std::vector<std::string> module = needed_libraries(kModule);
    const auto names = [&](std::string_view prefix) {
        return std::any_of(module.begin(), module.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(names("libcurl"));
    EXPECT_TRUE(names("libssl"));

    // The plug-in sandbox's SHA-256 comes from libcrypto's archive: nothing of it is exported, so the
    // HTTP module's own libcrypto is never bound to the program's copy.
    for (const std::string& symbol : exported_symbols(kProgram)) {
        for (std::string_view crypto : {"SHA", "OPENSSL", "EVP_", "CRYPTO_", "sha256"}) {
            EXPECT_FALSE(symbol.starts_with(crypto)) << symbol;
        }
    }
}

TEST(HttpModule, LocalCommandsRunWithoutTheModule) {
    TempHome home;
    const fs::path program = lone_program(home.path() / "install");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"commands"}, {"context", "list"}}) {
        const CliResult r = run(home, program, args);
        EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
        EXPECT_EQ(r.err, "") << args.front();
    }
}

TEST(HttpModule, MissingModuleFailsTheFirstUseWithItsPath) {
    TempHome home;
    const fs::path program = lone_program(home.path() / "install");
    const std::string expected =
        "error: cannot load the HTTP module " + (program.parent_path() / "libcv-http.so").native() + ": ";

    // A CA file is checked during the set-up, which needs the module.
    const fs::path ca = home.write_file("ca.pem", "not a certificate\n");
    CliResult r = run(home, program, {"commands"}, {{"CORVALCTL_CA_CERT", ca.native()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    // `login` needs it to talk to the server.
    r = run(home, program, {"login", "--server", "https://127.0.0.1:1"}, {}, "crv_t\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(expected.substr(7)), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home.config_file()));

    // `spec pull` loads it on a thread of its own while it looks at the folder: the request that
    // needs it says why it is missing, once.
    r = run(home, program, {"spec", "pull", "wc"},
            {{"CORVALCTL_SERVER", "https://127.0.0.1:1"}, {"CORVALCTL_TOKEN", "crv_t"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(home.path() / "wc"));
}

TEST(HttpModule, FoundInTheLibraryDirectoryBesideTheProgram) {
    TempHome home;
    const fs::path install = home.path() / "install";
    const fs::path program = lone_program(install);
    fs::create_directories(install / "lib" / "corvalctl");
    fs::copy_file(kModule, install / "lib" / "corvalctl" / "libcv-http.so");
    // The module reads the CA file: its own message shows that it was loaded.
    const fs::path ca = home.write_file("ca.pem", "not a certificate\n");
    const CliResult r = run(home, program, {"commands"}, {{"CORVALCTL_CA_CERT", ca.native()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + ca.native() + " holds no PEM certificate")) << r.err;
}

TEST(HttpModule, AFileThatIsNoModuleIsReported) {
    TempHome home;
    const fs::path program = lone_program(home.path() / "install");
    const fs::path fake = program.parent_path() / "libcv-http.so";
    home.write_file(fs::relative(fake, home.path()), "not a shared object\n");
    const CliResult r = run(home, program, {"login", "--server", "https://127.0.0.1:1"}, {}, "crv_t\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load the HTTP module " + fake.native() + ": "), std::string::npos) << r.err;
}

// A command that talks to the server, with the context taken from the environment.
CliOptions listing_hosts(const TempHome& home, const cv::testing::FakeServer& server) {
    CliOptions o;
    o.args = {"hosts"};
    o.env = home.env();
    o.env["CORVALCTL_SERVER"] = server.base_url();
    o.env["CORVALCTL_TOKEN"] = "crv_t";
    o.cwd = home.path();
    return o;
}

// Where /proc is not mounted (a chroot, a container without it), the program finds its module
// beside itself all the same, by the path it was started by.
TEST(HttpModule, FoundWithoutProc) {
    if (const std::string why = cv::testing::folder_binding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempHome home;
    cv::testing::FakeServer server;
    server.route("GET", "/api/v1/hosts", cv::testing::Reply::json(200, R"({"items":[]})"));
    const fs::path empty = home.path() / "empty";
    fs::create_directories(empty);
    const CliResult r = cv::testing::run_cli(
        cv::testing::kUnshare,
        cv::testing::with_folders_bound(kProgram, listing_hosts(home, server), {{empty, "/proc"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("NAME")) << r.out;
}

// Under a limit on the address space too small for the libraries the module maps, the one line says
// so, with the limit as `ulimit -v` shows it and about what the module needs.
TEST(HttpModule, AnAddressSpaceTooSmallForItIsNamed) {
#ifdef CV_E2E_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#endif
    TempHome home;
    cv::testing::FakeServer server;
    server.route("GET", "/api/v1/hosts", cv::testing::Reply::json(200, R"({"items":[]})"));
    CliOptions o = listing_hosts(home, server);
    o.args = {"-c", "ulimit -v 60000 && exec \"$0\" hosts", kProgram.native()};
    const CliResult r = cv::testing::run_cli("/bin/bash", std::move(o));
    if (r.status == 0) GTEST_SKIP() << "the HTTP module and its libraries fit in 60,000 KiB here";
    const std::string head =
        "error: the limit on the address space (ulimit -v 60000) leaves no room to load the HTTP module, "
        "which needs about ";
    ASSERT_TRUE(r.err.starts_with(head)) << r.err;
    ASSERT_TRUE(r.err.ends_with(" MB\n")) << r.err;
    const std::string mb = r.err.substr(head.size(), r.err.size() - head.size() - 4);
    EXPECT_GE(std::stol(mb), 1) << r.err;
    EXPECT_EQ(r.status, 1);
}

// Errors raised inside the module arrive with their dynamic type: caught by kind, found beneath a
// context layer added by the program, and cloned without losing the kind.
TEST(HttpModule, ErrorsKeepTheirKindAcrossTheModule) {
    cv::testing::FakeServer server;
    // A watcher whose Ctrl-C has already come.
    class Fired final : public cv::commands::Watcher {
      public:
        Fired() : fd_(::eventfd(1, EFD_CLOEXEC)) {}
        ~Fired() override { ::close(fd_); }
        int fd() const noexcept override { return fd_; }
        bool fired() const noexcept override { return true; }

      private:
        int fd_;
    } fired;
    server.route("GET", "/x", cv::testing::Reply::json(200, "{}"));
    cv::shell::HttpTransport t(server.base_url(), "crv_t", std::nullopt);
    try {
        cv::with_context("listing", [&] {
            return t.send(cv::commands::request_new(cv::commands::HttpMethod::GET, "/x"), &fired);
        });
        ADD_FAILURE() << "no error";
    } catch (const cv::Error& e) {
        EXPECT_EQ(e.full_text(), "listing: interrupted");
        EXPECT_NE(cv::find_error<cv::commands::Interrupted>(e), nullptr);
        EXPECT_NE(dynamic_cast<const cv::commands::Interrupted*>(
                      cv::find_error<cv::commands::Interrupted>(*e.clone())),
                  nullptr);
    }
    EXPECT_THROW(t.send(cv::commands::request_new(cv::commands::HttpMethod::GET, "/x"), &fired),
                 cv::commands::Interrupted);
    // A plain message error from the module is a cv::Error, not some other exception.
    cv::shell::HttpTransport none(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_THROW(none.send(cv::commands::request_new(cv::commands::HttpMethod::GET, "/x")), cv::Error);
}

}  // namespace
