#include "cv-commands/workcopy/stager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/system/made_access.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/folded_names.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/own_folders.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/sha256.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

WorkingFileEdited::WorkingFileEdited(std::string path, std::string shown, std::string_view command)
    : Error(fmt::format("{} was changed while `corvalctl {}` wrote the working copy; nothing was changed",
                        shown, command)),
      path_(std::move(path)),
      shown_(std::move(shown)) {}

namespace transaction {

namespace {

// The staging of `stage_change`: each new text whose file does not hold it already goes into the run's
// folders as "t{n}", given one by one or by a feed (as its sink), and its file is handed to the sync
// batch.
class Stager final : public TextSink {
  public:
    Stager(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders,
           const WorkingCopyChange& change, const StatCache& cache, const std::vector<std::string>& base_gone)
        : tree_(tree),
          syncs_(syncs),
          j_(j),
          folders_(folders),
          as_base_(change.working_as_base),
          feed_working_(change.base_feed() != nullptr && change.base_feed()->working),
          listed_(change.base_feed() != nullptr ? &change.base_feed()->texts->paths() : nullptr),
          seen_(change.seen),
          base_seen_(change.base_seen),
          cache_(cache),
          own_(tree, j, folders) {
        gather_names(change, base_gone);
        if (listed_ != nullptr) {
            found_.reserve(listed_->size());
            seen_listed_.assign(listed_->size(), false);
        }
    }

    // The file at `path` gets `text`, unless it holds it already; whether it is staged.
    bool put(const std::string& path, std::string_view text) {
        const TreeWriter::Look look = names_.taken(path) ? TreeWriter::Look{} : tree_.look(path, text);
        return put_looked(path, text, look);
    }

    // `put` of the base file of the spec path `path`: a file whose stamp the cache knows with the
    // digest of `text` holds it and is not read; one found holding it is noted for the cache. The
    // stamp is the one the caller's look under the lock found, when it found the file as cached (no
    // writer has changed the base copy since; a change behind the program gave the file another
    // stamp than the one noted, and the next reader reads it).
    bool put_base(const std::string& path, std::string_view text) {
        const std::string rel = in_base(path);
        if (names_.taken(rel)) return put_looked(rel, text, {});
        sha_.add(text);
        const TextSha256 digest = sha_.finish();
        if (cache_.usable()) {
            std::optional<FileStamp> stamp;
            if (base_seen_ != nullptr) stamp = base_seen_->stamp(path, seen_next_);
            if (!stamp) {
                const std::optional<struct stat> st = tree_.stat_of(rel);
                if (st && S_ISREG(st->st_mode)) stamp = file_stamp(*st);
            }
            if (stamp && cache_.vouches_base(path, *stamp, digest)) {
                found_.push_back({path, *stamp, digest});
                return false;
            }
        }
        const TreeWriter::Look look = tree_.look(rel, text);
        const bool staged = put_looked(rel, text, look);
        // Its stamp was taken before it was read: a change after the look gives it another. One
        // changed in this tick of the clock may change again unseen, and gets no entry.
        const FileStamp stamp = file_stamp(look.st);
        if (!staged && changed_before(stamp, started_)) found_.push_back({path, stamp, digest});
        return staged;
    }

    // The base files found holding their texts, for the stat cache.
    std::vector<BaseCopyEntry> take_found() { return std::move(found_); }

  private:
    bool put_looked(const std::string& path, std::string_view text, const TreeWriter::Look& look) {
        refuse_kind(path, look.kind);
        if (look.same) return false;
        JournalFile f{path, true, look.kind == Kind::file, {}, {}, text_digest(text)};
        f.was = original(path, look.kind == Kind::file);
        const std::size_t n = j_.files.size();
        // Where it is made is looked at by the name that stands there now: one that stands for a name
        // the change removes is not looked at before that one goes.
        const std::string standing = names_.standing(path);
        const std::optional<std::size_t> own = own_.for_file(standing);
        f.staged = staged_name(j_, own ? &j_.own[*own] : nullptr, 't', n);
        if (working_file(path)) f.parking = parking_beside(f.staged);
        const std::string name(split_rel(f.staged).second);
        const int dir = own ? folders_.own[*own].get() : folders_.run.get();
        // Only the staged copy was being written: the working copy is named, as it is unchanged.
        const auto fail = [&](int err) {
            throw Error(
                fmt::format("writing the staged copy of {} in the working copy {}: {}; `corvalctl {}` "
                            "changed nothing",
                            path, shown_folder(tree_.shown("")), errno_text(err), j_.command));
        };
        const bool replaces = look.kind == Kind::file;
        const std::string& made_in = nearest_folder(split_rel(standing).first);
        core::UniqueFd fd = make_staged_file(
            path, tree_.shown(path),
            replaces ? std::optional(FileAccess{look.mode, look.st.st_gid, look.acl}) : std::nullopt,
            tree_.folder_fd(made_in), [&] { return gives_for(split_rel(standing).first); }, dir, name, fail);
        if (const int err = core::write_all(fd.get(), text)) fail(err);
        syncs_.file(std::move(fd), dir, name, tree_.shown(path));
        j_.files.push_back(std::move(f));
        return true;
    }

    // What the folder `dir` gives the files made in it.
    const FolderGives& gives_for(std::string_view dir) {
        if (const auto known = gives_.find(dir); known != gives_.end()) return known->second;
        const int fd = tree_.folder_fd(nearest_folder(dir));
        return gives_.emplace(std::string(dir), fd >= 0 ? folder_gives(fd) : FolderGives{}).first->second;
    }

    // The folder `dir`, or the nearest one above it that is there ("" the root).
    const std::string& nearest_folder(std::string_view dir) {
        if (const auto known = nearest_.find(dir); known != nearest_.end()) return known->second;
        std::string at(dir);
        while (!at.empty() && tree_.folder_fd(at) < 0) at = split_rel(at).first;
        return nearest_.emplace(std::string(dir), std::move(at)).first->second;
    }

  public:
    // The file at `path` goes, when it is there.
    void remove(const std::string& path) {
        const Kind kind = tree_.kind_of(path);
        refuse_kind(path, kind);
        if (kind == Kind::none || kind == Kind::dir) {
            if (kind == Kind::dir) throw writing_file_error(tree_.shown(path), errno_text(EISDIR));
            return;
        }
        JournalFile f{path, false, true};
        f.was = original(path, true);
        if (working_file(path)) {
            const std::optional<std::size_t> own = own_.for_file(path);
            f.parking = staged_name(j_, own ? &j_.own[*own] : nullptr, 'r', j_.files.size());
        }
        j_.files.push_back(std::move(f));
    }

    // Texts of a feed: each goes into the base copy and, when its working file is fed, beside it.
    void begin(const std::string& path) override {
        // Where the path is among those the feed listed: most are; one that is not is noted by name.
        listed_at_ = kNotListed;
        if (listed_ != nullptr) {
            // A feed gives its texts in path order, mostly: the path after the last one is tried first.
            if (next_listed_ < listed_->size() && (*listed_)[next_listed_] == path) {
                listed_at_ = next_listed_;
            } else {
                const auto at = std::lower_bound(listed_->begin(), listed_->end(), path);
                if (at != listed_->end() && *at == path)
                    listed_at_ = static_cast<std::size_t>(at - listed_->begin());
            }
            if (listed_at_ != kNotListed) next_listed_ = listed_at_ + 1;
        }
        if (listed_at_ != kNotListed ? seen_listed_[listed_at_] : seen_other_.contains(path))
            throw Error(fmt::format("{} is given twice", path));
        path_ = path;
        text_.clear();
    }
    void append(std::string_view bytes) override { text_.append(bytes); }
    void end() override {
        if (listed_at_ != kNotListed) {
            seen_listed_[listed_at_] = true;
        } else {
            seen_other_.insert(path_);
        }
        // The working files fed are those the feed lists.
        const bool fed = feed_working_ && listed_at_ != kNotListed;
        if (fed && as_base_) {
            // The working file holds the base copy's text: when that stays, so does the file.
            if (put_base(path_, text_)) put(path_, text_);
            return;
        }
        if (fed) put(path_, text_);
        put_base(path_, text_);
    }

    // The fed working files the feed gave no text for.
    void check_fed() const {
        if (listed_ == nullptr || !feed_working_) return;
        for (std::size_t i = 0; i < listed_->size(); ++i) {
            if (!seen_listed_[i]) throw Error(fmt::format("no text was given for {}", (*listed_)[i]));
        }
    }

    // The names of the change, gathered once.
    ChangeNames take_names() { return std::move(names_); }

  private:
    // Gathers the names of the change and asks about each pair the file system may take as one,
    // before anything is staged.
    void gather_names(const WorkingCopyChange& change, const std::vector<std::string>& base_gone) {
        for (const FileEdit& edit : change.files) {
            if (edit.text) {
                names_.place(edit.path, false);
            } else {
                names_.remove(edit.path);
            }
        }
        for (const std::string& path : base_gone) names_.remove(in_base(path));
        const BaseCopyFeed* fed = change.base_feed();
        const std::vector<std::string>* paths = fed != nullptr ? &fed->texts->paths() : nullptr;
        if (paths != nullptr) {
            for (const std::string& path : *paths) {
                if (fed->working) names_.place(path, false);
                names_.place(path, true);
            }
        }
        const SpecFileMap* map = change.base_map();
        if (map != nullptr) {
            for (const auto& [path, text] : *map) names_.place(path, true);
        }
        const auto in_revision = [&](std::string_view path) {
            if (paths != nullptr) return std::binary_search(paths->begin(), paths->end(), path);
            return map != nullptr && map->contains(std::string(path));
        };
        const auto probe_in = [&](const std::string& dir) {
            const std::optional<std::size_t> own = own_.for_file(join_rel(dir, "p"));
            return own ? folders_.own[*own].get() : folders_.run.get();
        };
        names_.check(tree_, probe_in, in_revision, j_.command);
    }

    // The digest of the working file at `path` (none for a file of the state), which must be what the
    // caller's look found there: present or absent as `present` says, and holding the text the look
    // saw (`seen`), or the base copy's (`working_as_base`). Without either, what is there now counts.
    std::string original(const std::string& path, bool present) {
        if (!working_file(path)) return {};
        const auto edited = [&] { return WorkingFileEdited(path, tree_.shown(path), j_.command); };
        // The stamp before the read: a change after it gives the file another, and the look before the
        // commit reads it again.
        const std::optional<struct stat> st = present ? tree_.stat_of(path) : std::nullopt;
        if (st) stamps_.emplace_back(j_.files.size(), *st);
        const std::optional<std::string> now = present ? tree_.read_text(path) : std::nullopt;
        if (seen_ != nullptr) {
            const auto it = seen_->find(path);
            if (now.has_value() != (it != seen_->end()) || (now && *now != it->second)) throw edited();
        } else if (as_base_ && now) {
            // A file the look found unchanged holds its base text, or a text whose canonical form it is.
            const std::optional<std::string> base = tree_.read_text(in_base(path));
            if (!base || (*now != *base && !same_spec_content(path, *now, *base))) throw edited();
        }
        if (present && !now) throw edited();  // no longer a file
        return now ? text_digest(*now) : std::string();
    }

    void refuse_kind(const std::string& path, Kind kind) {
        if (kind == Kind::link) throw writing_file_error(tree_.shown(path), "path goes through a link");
        if (kind == Kind::other) throw writing_file_error(tree_.shown(path), errno_text(EEXIST));
    }

  public:
    // The stamps of the working files the change replaces or removes, as the staging read them.
    std::vector<std::pair<std::size_t, struct stat>> take_stamps() { return std::move(stamps_); }

  private:
    TreeWriter& tree_;
    SyncBatch& syncs_;
    Journal& j_;
    RunFolders& folders_;
    std::vector<std::pair<std::size_t, struct stat>> stamps_;
    static constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
    const bool as_base_;
    const bool feed_working_;                                  // the feed's texts go to the working files too
    std::map<std::string, FolderGives, std::less<>> gives_;    // what each working folder gives its files
    std::map<std::string, std::string, std::less<>> nearest_;  // each working folder's nearest that is there
    const std::vector<std::string>* listed_;  // the paths the feed lists, in path order (none: no feed)
    const SpecFileMap* seen_;                 // the working files as the caller's look found them
    const BaseStampsSeen* base_seen_;         // the base files the caller's look found as cached
    std::size_t seen_next_ = 0;               // where `base_seen_` looks for the next path first
    const StatCache& cache_;
    OwnFolderChoice own_;  // where the texts of working files on other file systems are staged
    // A file whose times are not older than this may have changed within this tick of the clock.
    const std::int64_t started_ = file_clock_now_ns();
    core::Sha256 sha_;
    std::vector<BaseCopyEntry> found_;
    ChangeNames names_;                 // the names the change places and removes
    std::vector<bool> seen_listed_;     // which of `listed_` had their texts
    std::set<std::string> seen_other_;  // the paths given that the feed did not list
    std::size_t listed_at_ = kNotListed;
    std::size_t next_listed_ = 0;  // where `begin` looks for the next path first
    std::string path_;
    std::string text_;
};

}  // namespace

Staged stage_change(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders,
                    const WorkingCopyChange& change, const StatCache& cache,
                    const std::vector<std::string>& base_gone, const std::string& info_text) {
    Stager stager(tree, syncs, j, folders, change, cache, base_gone);
    for (const FileEdit& edit : change.files) {
        if (edit.text) {
            stager.put(edit.path, *edit.text);
        } else {
            stager.remove(edit.path);
        }
    }
    if (const BaseCopyFeed* fed = change.base_feed()) {
        fed->texts->feed(stager);
        stager.check_fed();
    }
    if (const SpecFileMap* map = change.base_map()) {
        for (const auto& [path, text] : *map) stager.put_base(path, text);
    }
    for (const std::string& path : base_gone) stager.remove(in_base(path));
    Staged out{stager.take_found(), {}, {}};
    if (change.state) stager.put(in_state(kBaseInfoFile), info_text);
    out.stamps = stager.take_stamps();
    out.names = stager.take_names();
    return out;
}

core::UniqueFd make_staged_file(std::string_view path, const std::string& shown,
                                const std::optional<FileAccess>& replaced, int made_in,
                                const std::function<FolderGives()>& gives, int to, const std::string& name,
                                const std::function<void(int)>& fail) {
    const auto failed = [&](int err) {
        fail(err);
        throw io_error(shown, err);
    };
    const bool working = working_file(path);
    core::UniqueFd fd;
    if (working && made_in >= 0) {
        // One that replaces a file is given what that file had; no one but the user may open it before.
        MadeThere made = made_there(made_in, replaced ? 0600 : 0666, to, name);
        if (made.error != 0) failed(made.error);
        fd = std::move(made.fd);
    }
    if (!fd.valid()) {
        const mode_t mode = made_mode(path, replaced ? replaced->mode & kKeptModeBits : 0666);
        fd.reset(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) failed(errno);
        // A file of the state keeps the permissions of the one it replaces, whatever the umask; a new
        // working file made here is given what its folder would have given it.
        if (!working && replaced && ::fchmod(fd.get(), mode) != 0) failed(errno);
        if (working && !replaced) give_as_made_in(fd.get(), gives(), mode, shown);
    }
    // A working file that replaces another keeps what that one had, as a write in place would: no one
    // may do more with it than before, nor less.
    if (working && replaced) give_access(fd.get(), *replaced, shown);
    return fd;
}

void plan_folders(TreeWriter& tree, Journal& j, const ChangeNames& names) {
    // A folder renamed by case goes once the removals have emptied it, and is made under its new name.
    for (const ChangeNames::RenamedFolder& r : names.renamed_folders())
        j.gone_dirs.insert(j.gone_dirs.end(), r.folders.begin(), r.folders.end());
    std::set<std::string> made;
    for (const JournalFile& f : j.files) {
        if (!f.write) continue;
        // The folders on the way, outermost first: once one is missing or a removed file, so is every
        // one below it.
        bool missing = false;
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
             slash = f.path.find('/', slash + 1)) {
            const std::string dir = f.path.substr(0, slash);
            if (made.contains(dir)) {
                missing = true;
                continue;
            }
            // One that stands for a folder or file the change removes is not looked at: it is made
            // once that one has gone.
            if (!missing && !names.taken(dir)) {
                const Kind kind = tree.kind_of(dir);
                if (kind == Kind::dir) continue;
                if (kind == Kind::link)
                    throw writing_file_error(tree.shown(f.path), "path goes through a link");
                if (kind != Kind::none && !names.removed(dir)) throw io_error(tree.shown(dir), ENOTDIR);
            }
            missing = true;
            made.insert(dir);
            j.dirs.push_back(dir);
        }
        // A name that stands for one the change removes is not looked at: the file system could take
        // it for the removed one after that one goes.
        if (!f.old && names.taken(f.path)) continue;
        if (tree.kind_of(f.path) != Kind::dir) continue;
        std::vector<std::string> inside;
        std::vector<std::string> folders;
        walk_folder(tree, f.path, inside, folders);
        // Only a folder the change empties gives its name up; one the user keeps, even empty, stays.
        const bool emptied =
            !inside.empty() && std::all_of(inside.begin(), inside.end(),
                                           [&](const std::string& file) { return names.removed(file); });
        if (!emptied) throw writing_file_error(tree.shown(f.path), errno_text(EISDIR));
        j.gone_dirs.insert(j.gone_dirs.end(), folders.begin(), folders.end());
    }
}

std::set<std::string> make_free_folders(TreeWriter& tree, const Journal& j, const ChangeNames& names) {
    std::set<std::string> changed;
    for (const std::string& d : j.dirs) {
        if (names.taken(d) || tree.kind_of(d) != Kind::none) continue;
        tree.create_dirs(d);
        changed.emplace(split_rel(d).first);
    }
    return changed;
}

}  // namespace transaction
}  // namespace cv::commands
