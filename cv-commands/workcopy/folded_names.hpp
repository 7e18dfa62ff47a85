// Names a folder's file system takes as one (exFAT, a Windows disk, an SMB share: "B.toml" and
// "b.toml" lead to one file there). Which names may be one is asked of the file system itself; ASCII
// case only picks the pairs worth asking about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/run_folders.hpp"

namespace cv::commands::transaction {

// The names a change removes, to tell a name it gives a text from one it removes that the folder takes
// as the same name: a file renamed only by case is then a removal and a new file, placed under its own
// name, never a file that holds its text already.
class RemovedNames {
  public:
    void add(std::string_view path);
    // The removed name `path` stands for in its folder: the folder lists no entry of its own name but
    // one of the removed one's, which the file system takes as the same. Asked before `path` is looked
    // at, which it need not be then.
    std::optional<std::string> taken_as(TreeWriter& tree, std::string_view path) const;
    bool empty() const { return by_key_.empty(); }

  private:
    std::unordered_map<std::string, std::vector<std::string>> by_key_;
    mutable std::unordered_map<std::string, std::vector<std::string>> listed_;  // each folder asked about
};

// The removals of `j`.
RemovedNames removed_names(const Journal& j);

// Refuses, before the commit, a change that would place two new names its folder takes as one, naming
// both; asked of the file system in the folder each text is staged in, which is on the file system of
// the file it is for.
void refuse_names_taken_as_one(TreeWriter& tree, const Journal& j, const RunFolders& folders);

}  // namespace cv::commands::transaction
