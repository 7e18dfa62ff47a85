// What the program needs of the operating system beyond the console and the network: the build
// target's names, the host name, path resolution, starting programs and writing files safely.
//
// What is declared here calls the operating system in platform.cpp alone. The other files of
// system/ (file locks, owner ids, group members) make their own calls, and the working copy makes its own
// file reads, writes, renames and syncs in workcopy/fs_ops.cpp and workcopy/transaction.cpp. Commands reach
// what is declared here through `CommandContext::platform`, whose members a test may replace (a recording
// program runner, file writers under a temporary root, another target's names).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cv-core/staged_file.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// The operating system the program was built for, as the agent products name it: "linux",
// "windows" or "macos".
std::string_view build_os() noexcept;
// The processor architecture the program was built for, as the agent products name it: "x86_64",
// "aarch64", "x86" or "arm".
std::string_view build_arch() noexcept;

// This machine's host name. Throws cv::Error with the platform's message when it cannot be read.
std::string host_name();

// `path` made absolute against the process's working directory and cleaned of "." and ".."
// components without looking at the file system (links stay as they are); nullopt for an empty
// path or when the working directory cannot be read.
std::optional<std::filesystem::path> lexical_full_path(const std::filesystem::path& path);

// The home folder that the password database gives the process's real user; nothing when the user
// has no entry there, or an entry whose home is not an absolute path.
std::optional<std::filesystem::path> account_home();

// The absolute form of an existing `path` with every link resolved; nullopt when it cannot be
// resolved (it does not exist, or a component cannot be searched).
std::optional<std::filesystem::path> canonical_full_path(const std::filesystem::path& path);

// What becomes of a started program's standard output and error.
enum class ProgramOutput : std::uint8_t {
    inherit,  // the program writes to this process's streams
    capture,  // both are read into the result
};

// The end of a started program.
struct ProgramResult {
    // The exit status; 128 + the signal number when a signal ended it.
    int status = 0;
    std::string out;  // captured standard output (empty when inherited)
    std::string err;  // captured standard error (empty when inherited)
};

// Starts `args[0]` (looked up in PATH when it holds no "/") with `args` as its argument list, no
// shell between, standard input inherited, signals at their defaults; waits for its end. Throws
// cv::Error with the platform's message when the program cannot be started.
ProgramResult run_program(std::span<const std::string> args, ProgramOutput output = ProgramOutput::inherit);

// The mode of the folders made for a file of `file_mode`: 0700 for a file of its owner alone, else
// 0755 (a service's folder, which the service's user must be able to enter).
std::uint32_t private_folder_mode(std::uint32_t file_mode) noexcept;

// How every writer here treats the path it is given: it is walked one name at a time from "/" (or
// the working folder), each folder opened without following a link, and each link on the way read
// and followed by hand only as the kernel's guard of shared folders would: a link that another user
// owns in a sticky world-writable folder (unless that user owns the folder) is refused with
// "refusing to follow {link}: a link of another user in a shared folder", before anything is made.

// The folder `dir`, opened by that walk. With `create_mode`, missing folders are made with that mode
// (0777 less the umask, any other mode exactly), once every name that exists on the way has passed. With
// `refuse_last_link`, a link at the last name fails with "the folder is a link", whoever owns it. Other
// failures name the path concerned with the platform's text.
core::UniqueFd open_folder_path(const std::filesystem::path& dir,
                                std::optional<std::uint32_t> create_mode = std::nullopt,
                                bool refuse_last_link = false);

// Walks `path` as far as it exists, so a link on it that the rule refuses fails now, before a caller
// makes or locks anything below it. Nothing is made; a missing name ends the walk quietly.
void check_links_on_path(const std::filesystem::path& path);

// Writes `bytes` to `target` through the companion "<target>.tmp": created exclusively (never
// through a symbolic link), given `mode` (and `group`, when given and the change is allowed; a
// refused change keeps the default group) before the first byte, written whole, synced, then
// renamed over the target, whose folder is synced after. Missing parent directories are made by the
// walk above with exactly `private_folder_mode(mode)`, each synced in its parent. Throws cv::Error with the
// platform's text of the failing step; the target keeps its previous content on every failure.
void write_private_file(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode,
                        std::optional<std::uint32_t> group = std::nullopt);

// Where a private file named `target` is written so that a link of this user at its last name stays
// (a dotfile manager's link into its own folder): the file at the end of that link, or of a chain of
// such links, else `target` itself. A link of another user there is refused with "refusing to follow
// {link}: a link of another user".
std::filesystem::path own_link_target(const std::filesystem::path& target);

// The whole content of a file (links followed); nothing when it does not exist. Anything but a
// regular file is refused without waiting on it (a FIFO, a device). Any other failure throws
// cv::Error with the platform's message alone, without the path.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// Replaces the content of `target` (or, when it is a symbolic link, of the file it names) with
// `bytes`. The path is walked as above; a link at the last name is followed by the same rule, and a
// chain of links that ends in nothing creates the file it names when each link belongs to this user
// or to its folder's owner ("refusing to create the target of {link}: a link of another user"
// otherwise). A new file, or an existing one whose folder takes a new file that can keep its owner,
// is written whole to a fresh file beside it, synced and renamed over it, so a reader sees the old
// content or the new, never a mix; the existing file's mode, owner and group are kept, a new file
// gets `new_file_mode` less the umask. An existing regular file in a folder that takes no new file,
// or whose owner a new file cannot be given, is written in place (opened without following a link,
// truncated, written), as the shell's ">" would. An existing file that another user made in a
// sticky world-writable folder (and that is not the folder owner's) is refused with "refusing to
// write {file}: the file is owned by {user} in a shared folder; write to another path", as the
// kernel's guard of such folders refuses the shell's ">" where it is on: what is written would be
// theirs to read. A character device (/dev/null, a terminal), a FIFO or a socket at the target is
// written where it is, as the shell's ">" writes it, with no temporary and no rename: a FIFO waits
// for its reader, a socket is connected to; another user's in a shared sticky folder is refused
// as such a file is (the kernel's guard of FIFOs there). A descriptor the shell passed
// ("/dev/stdout", "/dev/fd/N", "/proc/self/fd/N", the "/dev/fd/63" of ">(…)") is written as it is:
// this process's own is duplicated, another process's opened through the kernel. Anything else at
// the target (a folder, a block device) is refused. The folder must exist.
// Every failure is a cv::Error that names the path with the platform's text; no temporary file is left
// behind.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  std::uint32_t new_file_mode = 0666);

// `replace_file` for bytes that arrive in pieces: the file to write (a temporary beside the resolved
// target, its owner and mode already set, or the target itself opened in place); the caller writes
// it and commits it synced. Dropped uncommitted, a temporary leaves nothing behind.
core::StagedFile begin_replacing_file(const std::filesystem::path& target,
                                      std::uint32_t new_file_mode = 0666);

// Writes `bytes` as `name` in the open folder `dir`: a companion beside it is created exclusively
// (never through a link) with exactly `mode`, written whole, synced and renamed over `name`, so a
// link or file already there is replaced, never written through. Throws cv::Error with the
// platform's text of the failing step; nothing is left behind on failure.
void write_file_in(int dir, const std::string& name, std::string_view bytes, std::uint32_t mode);

// Whether `path` names one of this process's open descriptors: "/dev/stdin", "/dev/stdout",
// "/dev/stderr", or a name in "/dev/fd" or "/proc/self/fd" ("/dev/fd/63" of the shell's `<(…)`).
// Each process has descriptors of its own there: such a name leads a later run somewhere else.
bool names_own_descriptor(const std::filesystem::path& path);

// Opens for reading a file the program trusts as it stands (the CA file of the connections), refusing
// it when anyone but this user and root could change what it holds, the rule ssh applies to its key
// files: the file, or a folder or link on its way (links followed), belongs to another user, or
// others may write it; a sticky folder such as /tmp is no fault, as only an entry's owner may
// replace the entry there. Write access by a group counts only where every holder of the group is
// known to be one of these (see `group_write_reaches_others`). `also_trusted` is a user trusted as
// this one is: the one whose configuration root runs with. The path is walked one name at a time and
// each entry judged by the status of the descriptor then used, so the file returned (opened
// read-only, non-blocking) is the one that passed; nothing is looked up by name again. The refusal
// names `what`, the path, the place and its owner, and what to do; a path that cannot be walked or
// opened throws "{what} {path}" (the path as given) with the reason ("No such file or directory").
// A name of one of this process's descriptors (see `names_own_descriptor`: `<(…)`, a here-string) is
// opened as given and what was opened judged by its own status: a pipe of this user's passes, and is
// left blocking, to be read to its end.
core::UniqueFd open_trusted_file(const std::filesystem::path& path, std::string_view what,
                                 std::optional<uid_t> also_trusted = std::nullopt);

// The platform as the command context holds it: the real one by default. Tests replace members.
struct Platform {
    std::string os{build_os()};
    std::string arch{build_arch()};
    std::function<std::string()> host_name = cv::commands::host_name;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> lexical_full_path =
        cv::commands::lexical_full_path;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> canonical_full_path =
        cv::commands::canonical_full_path;
    std::function<ProgramResult(std::span<const std::string>, ProgramOutput)> run_program =
        cv::commands::run_program;
    std::function<void(const std::filesystem::path&, std::string_view, std::uint32_t,
                       std::optional<std::uint32_t>)>
        write_private_file = [](const std::filesystem::path& target, std::string_view bytes,
                                std::uint32_t mode, std::optional<std::uint32_t> group) {
            cv::commands::write_private_file(target, bytes, mode, group);
        };
    std::function<void(const std::filesystem::path&, std::string_view, std::uint32_t)> replace_file =
        cv::commands::replace_file;
    std::function<core::StagedFile(const std::filesystem::path&, std::uint32_t)> begin_replacing_file =
        cv::commands::begin_replacing_file;
    // Where a fixed Windows path of the agents ("C:/ProgramData/...") lies on this machine: the path
    // itself on Windows. Tests map the drive to a temporary directory.
    std::function<std::filesystem::path(std::string_view)> windows_path = [](std::string_view fixed) {
        return std::filesystem::path(fixed);
    };

    bool is_windows() const noexcept { return os == "windows"; }
};

}  // namespace cv::commands
