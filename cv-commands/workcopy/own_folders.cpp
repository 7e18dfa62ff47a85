#include "cv-commands/workcopy/own_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands::transaction {

OwnFolderChoice::OwnFolderChoice(TreeWriter& tree, Journal& j, RunFolders& folders)
    : tree_(tree), j_(j), folders_(folders), run_mount_(tree.mount_of(j.run_folder)) {}

std::optional<std::size_t> OwnFolderChoice::for_file(const std::string& path) {
    if (!working_file(path)) return std::nullopt;
    const std::string_view dir = split_rel(path).first;
    if (const auto known = place_of_.find(dir); known != place_of_.end()) return known->second;
    // A folder the change makes is not there yet: the file system is that of the nearest one above it.
    std::string at(dir);
    std::optional<std::uint64_t> mount = mount_of(at);
    while (!mount && !at.empty()) {
        at = split_rel(at).first;
        mount = mount_of(at);
    }
    std::optional<std::size_t> place;
    if (mount && mount != run_mount_) {
        // The folders of that file system on the way, nearest the file first.
        std::vector<std::string> way{at};
        while (!way.back().empty()) {
            std::string up(split_rel(way.back()).first);
            if (mount_of(up) != mount) break;
            way.push_back(std::move(up));
        }
        // The outermost first: one an own folder is in already, else one the run may make one in.
        int refused = 0;
        for (auto candidate = way.rbegin(); candidate != way.rend() && !place; ++candidate) {
            const auto made = std::find_if(j_.own.begin(), j_.own.end(),
                                           [&](const OwnFolder& o) { return o.dir == *candidate; });
            if (made != j_.own.end()) {
                place = static_cast<std::size_t>(made - j_.own.begin());
            } else if (!unwritable_.contains(*candidate)) {
                place = make_in(*candidate, refused);
            }
        }
        if (!place) throw writing_file_error(tree_.shown(path), errno_text(refused != 0 ? refused : EACCES));
    }
    place_of_.emplace(std::string(dir), place);
    return place;
}

std::optional<std::uint64_t> OwnFolderChoice::mount_of(const std::string& dir) {
    const auto known = mounts_.find(dir);
    if (known != mounts_.end()) return known->second;
    return mounts_.emplace(dir, tree_.mount_of(dir)).first->second;
}

// Makes the run's own folder in the folder `dir` (see `make_own_folder`); nothing, with the error in
// `refused`, where the run may not make a folder there.
std::optional<std::size_t> OwnFolderChoice::make_in(const std::string& dir, int& refused) {
    const core::UniqueFd parent = tree_.open_folder(dir);
    if (!parent.valid()) throw io_error(tree_.shown(dir), ENOENT);
    std::optional<core::UniqueFd> fd = make_own_folder(tree_, j_, parent.get(), dir, refused);
    if (!fd) {
        unwritable_.insert(dir);
        return std::nullopt;
    }
    folders_.own.resize(j_.own.size() - 1);
    folders_.own.push_back(std::move(*fd));
    return j_.own.size() - 1;
}

}  // namespace cv::commands::transaction
