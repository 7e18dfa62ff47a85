// Target over revision archives: the gzipped tar of a revision, unpacked from a file as a rebase
// unpacks it and checked as a pull checks it (the same outcome both ways), then written as a pull
// writes it, from the archive file read again, into a fresh temporary directory, which must then hold
// exactly the unpacked files.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-core/error.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "fuzz/targets.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"

namespace cv::fuzz {

namespace {

namespace fs = std::filesystem;

// Every entry below `dir` (links not followed, a link fails), as a '/'-separated relative path,
// must lie in "wc", the working copy's root, and be a directory or one of `files`.
void check_tree(const fs::path& dir, const std::set<std::string>& files) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        require(!e.is_symlink(), "a link was created", rel);
        require(rel == "wc" || rel.starts_with("wc/"), "written outside the working copy", rel);
        require(e.is_directory() || files.contains(rel), "an unexpected file", rel);
    }
}

}  // namespace

// Input starting with the gzip magic goes in as it is; anything else is taken as a plain tar and
// gzipped first, so that mutations of the tar headers reach the tar reader rather than breaking the
// compressed stream. Unpacking either fails cleanly or gives spec paths with UTF-8 texts; written out
// as a working copy, those files (and the state directory) are all that appears, in the root only.
void unpack_snapshot(Input data) {
    const std::string_view raw = as_text(data);
    const bool gz = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1f &&
                    static_cast<unsigned char>(raw[1]) == 0x8b;
    const std::string bytes = gz ? std::string(raw) : cv::testing::gzip_bytes(raw);
    // Read from a file in pieces, as a download is, the archive unpacks to its files or fails; the
    // check of a pull, which keeps the paths only, fails with the same error.
    const auto scratch_with_bytes = [&] {
        core::UniqueFd fd = core::scratch_file();
        require(core::write_all(fd.get(), bytes) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0, "scratch file",
                "");
        return fd;
    };
    std::string checked_error;
    std::optional<commands::RevisionArchive> checked;
    try {
        checked.emplace(scratch_with_bytes());
    } catch (const Error& e) {
        checked_error = e.what();
    }
    commands::SpecFileMap files;
    try {
        files = commands::unpack_snapshot_file(scratch_with_bytes().get());
    } catch (const Error& e) {
        require(checked_error == e.what(), "a pull's check fails otherwise", checked_error);
        return;
    }
    require(checked_error.empty(), "a pull's check fails where the unpack does not", checked_error);
    std::vector<std::string> paths;
    for (const auto& entry : files) paths.push_back(entry.first);
    require(checked->paths() == paths, "a pull's check finds other paths");
    for (const auto& [path, text] : files) {
        require(spec::check_spec_path(path), "an invalid path kept", path);
        require(is_valid_utf8(text), "a text is not UTF-8", path);
        require(text.size() <= spec::max_spec_text_bytes, "a text larger than a spec file may be", path);
    }

    // Written as a pull writes, from the archive read again, the files a complete write leaves:
    // each file twice (working file and base copy) and the state file. A clean refusal ("a.toml" beside
    // "a.toml/b.toml", a name too long for the file system) may stop part way, but never writes anything
    // else.
    std::set<std::string> allowed = {"wc/.corvalith/base.json"};
    for (const auto& [path, text] : files) {
        allowed.insert("wc/" + path);
        allowed.insert("wc/.corvalith/base/" + path);
    }
    const cv::testing::TempHome scratch;
    const fs::path root = scratch.path() / "wc";
    try {
        commands::write_working_copy({root}, 1, *checked);
    } catch (const Error&) {
        check_tree(scratch.path(), allowed);
        return;
    }
    check_tree(scratch.path(), allowed);
    const commands::WorkingCopy wc{{root}, {1, std::nullopt}};
    require(commands::scan_working_copy(root) == files, "the working files differ from the archive");
    require(commands::scan_base_files(wc) == files, "the base copy differs from the archive");
}

}  // namespace cv::fuzz
