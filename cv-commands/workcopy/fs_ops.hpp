// The file-system calls of the working copy, kept in one place. Every write and removal below a
// directory walks from that directory one name at a time without following links, so a link
// planted in a working tree can never send a write or a removal elsewhere. How folders are listed is
// in folder_listing.hpp, how what was written reaches the disk in sync_batch.hpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/state_folder.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// The pieces of the relative path `rel` before and after its last "/" (the first empty when there
// is none).
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel);
// "{dir}/{name}", or `name` alone when `dir` is empty.
std::string join_rel(std::string_view dir, std::string_view name);

// The permissions a file or folder made at the root-relative `rel` asks for, from `mode`: in the
// state folder, whose files steer later runs, no one but the owner may write, whatever the umask.
mode_t made_mode(std::string_view rel, mode_t mode);

// The file a temporary of `TreeWriter` stands for, and the process that made it, read back from the
// temporary's name ".{target}.{pid}-{n}.tmp" (or another `suffix`: ".old" for a saved original);
// nothing for any other name.
struct TemporaryName {
    std::string target;
    std::string pid;
};
std::optional<TemporaryName> temporary_name_parts(std::string_view name, std::string_view suffix = ".tmp");

// Whether a failed look at an entry says that nothing is there: its name, or a folder on the way, is
// missing (ENOENT, ENOTDIR). Any other failure (no descriptor left, no memory, an I/O error, no
// permission) says nothing of what is there, and is the run's error.
bool nothing_there(int err) noexcept;

// A part of the soft limit of open files for one holder of many (a writer's kept folders, a sync
// batch's files): the limit divided by `share`, but no fewer than `least` and no more than `most`;
// the rest of the run shares what is left.
std::size_t open_files_share(std::size_t share, std::size_t least, std::size_t most) noexcept;

// The SHA-256 digest of a text, in lower-case hexadecimal.
std::string text_digest(std::string_view text);

// The digest of what the open file `fd` holds now, read from its start whatever its offset; a read
// failure is "{shown}: {os message}".
std::string digest_from_start(int fd, const std::string& shown);

// Writes and removes files below one anchor directory. Relative paths are '/'-separated plain
// names (no "", "." or ".."). The anchor itself is opened by the platform's walk (links in it are
// followed as the rule of shared folders allows); every name below it must be a real directory or file, never
// a link, else the operation fails with "writing {path}: path goes through a link". Missing directories are
// created. The directories reached, and those on the way to them, are kept open (up to `kKeptDirs` at
// once), so files written in any order cost one open each, and a folder beside one reached before one
// open more.
class TreeWriter {
  public:
    explicit TreeWriter(std::filesystem::path anchor);
    // Below a working copy's root: paths in the state folder begin at the folder the run opened (a
    // state folder that is a link is refused as a link on the way is).
    explicit TreeWriter(const WorkingRoot& at);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    // Puts `text` unchanged at anchor/rel: it is written whole to a new temporary file beside the
    // target (a name beginning with ".", which no spec path has), which is then renamed over it, so
    // the old file stays as it was on every failure and a killed run leaves the old text or the new,
    // never a part. The new file keeps the old one's permissions. A failure to create a directory is
    // "{dir}: {os message}"; a failure of the file itself "writing {path}: {os message}".
    void write_file(std::string_view rel, std::string_view text);

    // `write_file` with the text synced to the disk before the rename, so that even a system crash
    // leaves the old text or the new one: for text that exists nowhere else (a local edit).
    void replace_file(std::string_view rel, std::string_view text);

    // The temporary file of `write_file`, for bytes that arrive in pieces: the caller writes it and
    // commits it (`Durability::renamed` as `write_file` does); dropped uncommitted, it leaves nothing.
    // The messages are those of `write_file`.
    core::StagedFile begin_file(std::string_view rel);

    // Removes anchor/rel as a file (a link there is removed itself); nothing there is no error, a
    // directory there is. Then removes the emptied parent directories up to, never including, the
    // anchor; a directory that cannot be listed or still holds anything stops the pruning.
    void remove_file(std::string_view rel);

    // Removes the folder anchor/rel when it is a folder of the effective user's that holds nothing but
    // regular files of the user's whose names `removable` accepts, or nothing at all: opened without
    // following a link and judged whole on what was opened, those files removed through that
    // descriptor, and the folder removed by its name only while the name still leads to it. `kept`
    // for a folder of the user's holding anything else (or that cannot be listed): nothing in it is
    // removed. `none` for anything else at the name (nothing, a file, a link, another user's folder),
    // which is left as it is.
    enum class FolderRemoval { removed, kept, none };
    FolderRemoval remove_own_folder(std::string_view rel, bool (*removable)(std::string_view name));

    // Creates anchor/rel and its missing parents as directories.
    void create_dirs(std::string_view rel);

    // What is at anchor/rel, links not followed: nothing (also when a folder on the way is
    // missing), a file, a folder, a link or something else. A link on the way fails as in
    // `write_file`; a look that fails for another reason than nothing there is "{path}: {os message}".
    enum class Kind { none, file, dir, link, other };
    Kind kind_of(std::string_view rel);

    // What `lstat` says of anchor/rel; nothing when nothing is there. A link on the way fails as in
    // `write_file`; any other failure is "{path}: {os message}".
    std::optional<struct stat> stat_of(std::string_view rel);

    // Renames anchor/from to anchor/to (replacing a file there); both parent folders must exist.
    // A failure is "writing {to}: {os message}", or names anchor/`shown` when given. With `refused`,
    // a rename the user may not make (EPERM, EACCES) sets it to the error instead.
    void rename_entry(std::string_view from, std::string_view to, std::string_view shown = {},
                      int* refused = nullptr);

    // The descriptor of the folder anchor/dir ("" the anchor), owned by the writer and good only until
    // the writer next opens, moves or removes a folder: opening one may close every descriptor it
    // keeps, moving or removing one closes those of that folder and of the folders below it. -1 when
    // it is missing. A link on the way fails as in `write_file`. A folder needed open for longer is
    // opened with `open_folder`.
    int folder_fd(std::string_view dir);

    // Renames the entry `name` of the folder open as `from_dir` to anchor/to, replacing a file there.
    // A failure is "writing {to}: {os message}". With `replaced`, what stood at anchor/to is held open
    // there (a descriptor of its path only): the caller decides where its last close, which frees it,
    // waits.
    void rename_from(int from_dir, const std::string& name, std::string_view to,
                     core::UniqueFd* replaced = nullptr);

    // Gives the entry `name` of the folder open as `from_dir` the name anchor/to, never replacing
    // anything there, each by one way a file system may take (`Way` in change_states.hpp): a rename
    // with RENAME_NOREPLACE; a hard link, then the old name's removal; one plain rename right after a
    // look (a file made at the name between the two would be written over). `taken` where something is
    // at `to`; `refused`, with the error, where the user may not make the name there (EACCES, EPERM; a
    // refused link counts as `unsupported`); `unsupported` where the file system does not take that
    // way. Another failure is "writing {to}: {os message}".
    struct NameTaken {
        enum Result : std::uint8_t { placed, taken, refused, unsupported } result;
        int error = 0;
    };
    NameTaken take_name_by_flags(int from_dir, const std::string& name, std::string_view to);
    NameTaken take_name_by_link(int from_dir, const std::string& name, std::string_view to);
    NameTaken take_name_after_look(int from_dir, const std::string& name, std::string_view to);

    // Removes the file anchor/rel; nothing there is no error, and no folder is pruned.
    void unlink_file(std::string_view rel);

    // The pruning of `remove_file` alone: the emptied folders above anchor/rel, never the anchor.
    void prune_dirs(std::string_view rel);

    // Removes the folder anchor/rel when it is empty; anything else leaves it.
    void remove_dir_if_empty(std::string_view rel) noexcept;

    // The entries of the folder anchor/rel ("" the anchor); none when it is missing.
    std::vector<DirEntry> list(std::string_view rel);

    // Which mounted file system the folder anchor/rel is on (names are renamed and linked only
    // within one); nothing when no folder is there.
    std::optional<std::uint64_t> mount_of(std::string_view rel);

    // Whether anchor/rel is a file whose digest is `digest`, whatever its size: not one the user may
    // not read. Other failures are those of `read_text`.
    bool holds(std::string_view rel, std::string_view digest);

    // The whole text of the file anchor/rel (a link there is not followed); nothing when no regular
    // file is there. A file there that cannot be opened or read (not the user's to read, no
    // descriptor left) is "{path}: {os message}", never taken for none.
    std::optional<std::string> read_text(std::string_view rel);

    // A new descriptor of the folder anchor/rel; an invalid one when it is missing.
    core::UniqueFd open_folder(std::string_view rel);

    // What is at anchor/rel (links not followed), its permissions and, for a file, whether it holds
    // exactly `text` (read only when the sizes agree), with what `fstat` said of it before it was read
    // and, for a file that does not hold `text`, its access ACL.
    struct Look {
        Kind kind = Kind::none;
        std::uint32_t mode = 0;
        bool same = false;
        struct stat st {};
        std::string acl;
    };
    Look look(std::string_view rel, std::string_view text);

    // The display form of anchor/rel, as messages show it.
    std::string shown(std::string_view rel) const { return display(rel); }

  private:
    // The folders of anchor/from and anchor/to, opened for a call that names both, and the two
    // names; a missing folder fails as "writing {to}: {os message}".
    struct Ends {
        core::UniqueFd from_dir;
        int to_dir = -1;  // a kept descriptor
        std::string from;
        std::string to;
    };
    Ends open_ends(std::string_view from, std::string_view to);

    // The file anchor/rel opened for reading, with what `fstat` says of it in `st`; invalid when
    // nothing or no regular file is there, or (`unreadable_is_none`) one the user may not read. Any
    // other failure is "{path}: {os message}".
    core::UniqueFd open_regular(std::string_view rel, struct stat& st, bool unreadable_is_none = false);

    // The temporary beside each target is named ".{name}.{pid}-{n}.tmp".
    void put_file(std::string_view rel, std::string_view text, core::Durability durability);

    // The descriptor of directory anchor/dir (dir: '/'-separated, "" the anchor), opened or created
    // name by name; -1 when `create` is false and a name is missing.
    int open_dir(std::string_view dir, bool create, std::string_view for_path);
    // The state folder the run opened, for a walk into it; -1 when there is no folder there.
    int state_dir(std::string_view for_path, bool create);
    // Whether the state folder's name still leads to the folder the run opened (the root open).
    bool state_at_its_name() const;
    void close_cached() noexcept;
    // Closes the kept directory `rel` and those below it: it was moved or removed.
    void forget_dirs(std::string_view rel) noexcept;
    std::string display(std::string_view rel) const;

    // At most this many kept open, and no more than an eighth of the soft limit of open files.
    static constexpr std::size_t kKeptDirs = 256;

    std::filesystem::path anchor_;
    int anchor_fd_ = -1;
    std::shared_ptr<const StateFolder> state_;
    core::UniqueFd state_fd_;                         // `state_`'s folder opened for reading, on first use
    std::map<std::string, int, std::less<>> cached_;  // kept-open directories below the anchor
    std::size_t kept_dirs_ = kKeptDirs;
};

// Removes everything in the folder open as `fd`, never following a link; failures are
// "{shown}/{name}: {os message}".
void empty_folder(int fd, const std::string& shown);

// Creates `dir` and its missing parents; links on the way are followed only as the platform's walk
// allows (`open_folder_path`), and a refused one fails before anything is made.
void create_directories_at(const std::filesystem::path& dir);

// The whole content of a file (links followed). Throws "{path}: {os message}".
std::string read_whole_file(const std::filesystem::path& path);

// Whether `path` names a regular file / a directory, links followed; false when nothing is there.
bool is_regular_file_at(const std::filesystem::path& path) noexcept;
bool is_directory_at(const std::filesystem::path& path) noexcept;

}  // namespace cv::commands
