// Names a folder's file system takes as one (exFAT, a Windows disk, an SMB share: "B.toml" and
// "b.toml", "É.toml" and "é.toml", "Layers" and "layers" lead to one entry there). Which names may be
// one is asked of the file system itself; Unicode case folding only picks the pairs worth asking about.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"

namespace cv::commands::transaction {

// `name` as names that may be one on a file system that folds case are alike: Unicode's full case
// folding of its canonical decomposition, decomposed again. A name of no letters beyond lower-case
// ASCII is its own.
std::string folded_name(std::string_view name);

// All files below the folder `rel`, and its folders innermost first.
void walk_folder(TreeWriter& tree, const std::string& rel, std::vector<std::string>& files,
                 std::vector<std::string>& folders);

// The names of one change, compared as the file system of each folder compares them: every name the
// change places (a working file, a file of the base copy) with every other it places and every name
// that stands in the folders it places them in, folder by folder from the root down, so that a folder
// differing by case is one name too. Gathered once, before anything is staged, and asked by the
// stager, the plan of the folders and the look under the lock alike.
//
// Where the file system takes two such names as one: a name the change places that stands for an
// entry the change removes (a file renamed by case, or a folder the change empties) takes over from
// it, as a new name placed once the old one has gone; any other pair is refused before anything is
// staged, naming both.
class ChangeNames {
  public:
    // The folder, open, on the file system of the existing folder `dir` in which to ask.
    using ProbeFolder = std::function<int(const std::string& dir)>;
    // Whether the working file `path` is one of the new revision's.
    using InRevision = std::function<bool(std::string_view path)>;

    // The root-relative `path` gets a text; `base`: `path` is a file of the base copy, by its path in
    // the revision. Kept as a view: it must outlive the check.
    void place(std::string_view path, bool base);
    // The root-relative `path` is removed.
    void remove(std::string path);

    // Asks about every pair, refusing one that is not a rename as `command` (see above).
    void check(TreeWriter& tree, const ProbeFolder& probe, const InRevision& in_revision,
               std::string_view command);

    // Whether the root-relative `path` (a file or a folder) stands, or lies below a name that stands,
    // for an entry the change removes: it is new, and is never looked at before that one goes (the
    // file system could take it for that entry after it went).
    bool taken(std::string_view path) const;
    // Whether the change removes the root-relative `path`.
    bool removed(std::string_view path) const { return removed_.contains(path); }
    // `path` spelled as what stands at it before the change: a name that is `taken` by the entry it
    // stands for.
    std::string standing(std::string_view path) const;

    // A folder renamed by case: the name it gets, the one it has, and the folders at and below that,
    // innermost first, which go once the change has emptied them.
    struct RenamedFolder {
        std::string placed;
        std::string present;
        std::vector<std::string> folders;
    };
    const std::vector<RenamedFolder>& renamed_folders() const { return renamed_; }

  private:
    struct Placed {
        std::string_view path;
        bool base;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Placed> placed_;
    std::unordered_set<std::string, Hash, std::equal_to<>> removed_;
    std::map<std::string, std::string, std::less<>> taken_;  // the name placed, the one it stands for
    std::vector<RenamedFolder> renamed_;
};

}  // namespace cv::commands::transaction
