// Changes of a working copy made whole or not at all, and durable once made, written ahead as a
// database does: `change_working_copy` stages the change (stager.hpp), looks again under the lock
// (lock_look.hpp), commits its journal (journal.hpp), redoes it (redo.hpp) and clears its run folders away.
// What the change promises, the order of its steps and every state a later run can find it in are in
// change_states.hpp.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/text_feed.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

class BaseStampsSeen;

// One working file of a change: its new text, or none to remove it.
struct FileEdit {
    std::string path;  // root-relative, '/'-separated plain names
    std::optional<std::string> text;
};

// The texts of a new base copy too many to hold at once (a revision archive), staged as they are
// read: the new base copy is exactly the feed's texts.
struct BaseCopyFeed {
    const TextFeed* texts = nullptr;
    // Each path of the feed is a working file that gets the feed's text as well (a pull).
    bool working = false;
};

// Where a change's new base copy comes from: nothing (the present one stays), a map of its texts, or
// a feed of them.
using NewBaseCopy = std::variant<std::monostate, const SpecFileMap*, BaseCopyFeed>;

struct WorkingCopyChange {
    std::string command;            // named in the journal and in a later run's note
    std::optional<BaseInfo> state;  // the "base.json" to install; none keeps the present one
    NewBaseCopy base_copy;          // the new base copy; none keeps the present one
    std::vector<FileEdit> files;    // each path at most once
    // The working files the change leaves with conflict markers (a rebase): a later run that completes
    // the change names them.
    std::vector<std::string> conflicts;
    // The revision whose texts the working files are given (a pull's, a restore's, a rebase's), and,
    // for a rebase, the one it merged from: a later run that finds a staged text gone makes it again
    // from their texts on the server, checked against the journal's digest.
    std::optional<std::int64_t> texts_revision;
    std::optional<std::int64_t> base_revision;
    // The root and the folders above it that this run created (a first pull into a new folder),
    // innermost first: clearing the change away before its commit removes them again while each is
    // still that folder, empty and the user's.
    std::vector<FolderId> created_root;
    // The working files hold the base copy's texts (the caller found so under the lock): a working
    // file fed its text (`BaseCopyFeed::working`) whose base-copy text the feed does not change is
    // left alone, its working file not looked at.
    bool working_as_base = false;
    // The present base copy's paths in path order, when the caller has listed them already.
    const std::vector<std::string>* base_paths = nullptr;
    // The working files as the caller's look found them (the texts a rebase merged; none at all for a
    // first pull): a working file the change replaces or removes must still hold its text here, and
    // one it creates must still be absent. Without it, and without `working_as_base`, what the
    // staging finds is what the change was made for (a restore, an import).
    const SpecFileMap* seen = nullptr;
    // A check of the working copy (reading it only) run beside the staging: its failure clears the
    // change away before anything is put in place, and is what is thrown.
    const std::function<void()>* check_beside = nullptr;
    // The present base files a look under the caller's lock found as the stat cache's entries hold
    // them: the staging takes their stamps from there instead of looking at them again.
    const BaseStampsSeen* base_seen = nullptr;

    // The new base copy's map, or its feed; none when it comes the other way or not at all.
    const SpecFileMap* base_map() const {
        const auto* map = std::get_if<const SpecFileMap*>(&base_copy);
        return map != nullptr ? *map : nullptr;
    }
    const BaseCopyFeed* base_feed() const { return std::get_if<BaseCopyFeed>(&base_copy); }
};

// Makes `change` in the working copy at `root`, whose state folder the caller has locked
// exclusively. A working copy without "base.json" yet (a first pull) gets its state folder; cleared
// away before its commit, it is left without one, as it was found. A change of files alone in a folder
// without any state keeps no journal: a failure before its commit changes nothing, one after it leaves
// the files placed so far, and a killed run leaves its run folder for the next run to remove. Throws
// the first failure: before the commit once the staging is cleared away, after it with the journal
// kept for the next run to complete the change.
void change_working_copy(const WorkingRoot& root, const WorkingCopyChange& change);

}  // namespace cv::commands
