/*
 * Walks directory trees so that tests can compare their contents and ownership, or hand a tree to
 * another user. Links met below the top are handled as links: ownership goes through lstat and
 * lchown, and the walks do not descend into linked folders. paths_below reuses list_tree without
 * reading any file.
 */
#include "testing/tree_checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "testing/temp_home.hpp"

namespace cv::testing {
namespace fs = std::filesystem;

namespace {

struct stat lstat_or_throw(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path.native());
    return st;
}

}  // namespace

std::map<std::string, std::string> list_tree(const fs::path& dir, const TreeView& view) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).native();
        // Skips just this exact path while the walk still descends: leaving out "a" still lists
        // "a/b".
        if (view.left_out.contains(rel)) continue;
        // Links are tested first because is_directory and is_regular_file follow them.
        if (e.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(e.path()).native();
        } else if (e.is_directory()) {
            if (view.folders) out[rel] = "<dir>";
        } else if (e.is_regular_file()) {
            out[rel] = view.texts ? read_whole_file(e.path()) : "<file>";
        } else {
            out[rel] = "<special>";
        }
    }
    return out;
}

std::vector<std::string> paths_below(const fs::path& dir) {
    std::vector<std::string> out;
    // The map sorts paths as plain strings, so "a-b" comes before "a/b".
    for (auto& [path, what] : list_tree(dir, {.texts = false})) out.push_back(path);
    return out;
}

std::vector<std::string> not_owned_by(const fs::path& dir, uid_t uid, std::optional<gid_t> gid) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const struct stat st = lstat_or_throw(e.path());
        // For uid 1000 without a gid, an entry owned 1000:50 passes; with gid 1000 it is reported.
        if (st.st_uid != uid || (gid && st.st_gid != *gid))
            out.push_back(fmt::format("{} ({}:{})", e.path().native(), st.st_uid, st.st_gid));
    }
    return out;
}

void chown_tree(const fs::path& path, uid_t uid) {
    const auto own = [uid](const fs::path& p) {
        if (::lchown(p.c_str(), uid, uid) != 0)
            throw std::system_error(errno, std::generic_category(), p.native());
    };
    own(path);
    // symlink_status keeps a link to a folder from being walked. A plain file ends here too, since
    // the iterator would throw on it.
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& e : fs::recursive_directory_iterator(path)) own(e.path());
}

}  // namespace cv::testing
