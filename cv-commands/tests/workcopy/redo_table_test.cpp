// The redo of a committed change, run on a real folder: for each thing a run folder can hold for a
// name (the staged text, the text the change was computed from, something else, nothing, the run
// folder gone) and each thing that can stand at the name (nothing, the text the change was computed
// from, the staged text itself by a hard link, the new text, an edit, a folder), the redo runs once and
// what it leaves is compared with what the change promises: the working file, what is kept beside it
// as "{name}.orig", what stays in the run folder, and what the notes name. The cases run with renames
// that take flags, and again in a child of this test under the fault injector, as on a file system
// that takes none, with hard links and without. A change as a whole is settled by its phase and what
// is found of its run folder, as a later run settles it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-commands/workcopy/run_folders.hpp"
#include "cv-commands/workcopy/state_folder.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "testing/cli_runner.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::commands::transaction {
namespace redo_table {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kWas = "was = 1\n";      // what the change was computed from
const std::string kNew = "new = 2\n";      // the change's new text
const std::string kEdit = "edit = 3\n";    // an edit made at the name
const std::string kOther = "other = 4\n";  // something else in the run folder: the user's
constexpr std::string_view kRunFolder = ".corvalith/run.1-1";
const std::string kDir = "<dir>";

// What the run folder holds for the name: at the staged name of a text, at the parking name of a
// removal (and, for a text, at `Case::aside`).
enum class Slot { staged, was, other, empty, folder_gone, folder };
// What stands at the name (or at the folder `Case::dirs` names first, for a folder made).
enum class Name { nothing, was, staged_link, new_text, edit, folder };
// The file of the change: a working file replaced, one made, one removed; a file of the state
// folder's base copy written, one removed.
enum class File { replaced, created, removed, base_text, base_removal };
// Which entry point runs: the redo of a recovery, of the run that staged the texts a moment ago, or
// the change that places nothing more.
enum class Run { recovery, first, keep_as_it_stands };

struct Case {
    std::string_view what;
    Run way = Run::recovery;
    // The run folder is a copy's (the working copy was copied with it): what it holds is read to be
    // known, the state's own files' too.
    bool copied = false;
    File file = File::replaced;
    std::string path = "a.toml";
    std::vector<std::string> dirs;       // folders the change makes
    std::vector<std::string> gone_dirs;  // folders whose name a new file takes
    // Kept by an earlier redo of the change and named in its journal: path and "{name}.orig".
    std::vector<std::pair<std::string, std::string>> kept_before;
    Files before;  // put below the root besides what `name` names
    // A working file of the change given the same new text, which stands at its name: where the run
    // folder is gone, a base text is taken from it.
    std::string twin;
    Slot slot = Slot::staged;
    // What the parking name of a text holds (a redo cut short after moving the file at the name aside).
    Slot aside = Slot::empty;
    // What "d0" holds: what placing the text displaced, kept there until the change ends.
    Slot displaced = Slot::empty;
    // "m0" is there: the mark a placing of the text left before its call.
    bool marked = false;
    // What stands at the name; at the first of `dirs` where the change makes folders.
    Name name = Name::nothing;
    // Expected: the working folder (the state folder left out), the run folder, the notes ("{path}" for
    // a file kept at its name, "{path} > {orig}" for one kept beside it) and the names left unplaced.
    Files after;
    Files run_after;
    std::vector<std::string> named;
    std::vector<std::string> unplaced;
};

const Case kCases[] = {
    // A working file replaced, its text staged: placed whatever stands at the name; what stood there
    // is kept beside it unless it is what the change was computed from, or the staged text itself.
    {.what = "staged, nothing at the name",
     .name = Name::nothing,
     .after = {{"a.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "staged, the old text at the name",
     .name = Name::was,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "staged, the staged text linked at the name",
     .name = Name::staged_link,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kNew}}},
    // The new text there already, whoever put it there: placed, nothing kept.
    {.what = "staged, a copy of the new text at the name",
     .name = Name::new_text,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kNew}}},
    {.what = "staged, an edit at the name",
     .name = Name::edit,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "staged, a folder at the name",
     .name = Name::folder,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kDir}, {"a.toml.orig/x", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    // After an exchange: what it displaced stays as "d0" when it is the old text, else it is kept beside.
    {.what = "the old text displaced, the new text at the name",
     .slot = Slot::was,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}}},
    {.what = "the old text displaced, an edit at the name since",
     .slot = Slot::was,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .run_after = {{"d0", kWas}}},
    {.what = "an edit displaced, the new text at the name",
     .slot = Slot::other,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kOther}},
     .named = {"a.toml > a.toml.orig"}},
    // Exchanged (its mark there, the old text gone from the name): what the staged name holds is the
    // user's, kept beside; the text is placed, and what the user put at the name since stays.
    {.what = "an edit displaced, another edit at the name since",
     .slot = Slot::other,
     .marked = true,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}, {"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "an edit displaced, nothing at the name",
     .slot = Slot::other,
     .marked = true,
     .name = Name::nothing,
     .after = {{"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    // Its mark there: what it holds may be what the exchange displaced (the old text put back at the
    // name since), kept; the new text is nowhere to be made again from: named.
    {.what = "something else staged, marked, the old text at the name",
     .slot = Slot::other,
     .marked = true,
     .name = Name::was,
     .after = {{"a.toml", kWas}, {"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"},
     .unplaced = {"a.toml"}},
    // Nothing shows it exchanged: a staged text cut short (a copy's, caught while it was written), never
    // the user's: lost, made again where it can be, else the name stays as it stands.
    {.what = "a staged text cut short, the old text at the name",
     .slot = Slot::other,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .run_after = {{"t0", kOther}},
     .unplaced = {"a.toml"}},
    {.what = "a staged text cut short, the old text at the name, the new text at hand",
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::other,
     .name = Name::was,
     .after = {{"a.toml", kNew}, {"b.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    // Placed already, as its name or the run folder shows: nothing more is done, whatever the user put
    // at the name since, but the old text put back, which the text made again replaces.
    {.what = "placed, the new text at the name",
     .slot = Slot::empty,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}}},
    {.what = "shown placed, an edit at the name since",
     .slot = Slot::empty,
     .displaced = Slot::was,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .run_after = {{"d0", kWas}}},
    {.what = "shown placed, nothing at the name since",
     .slot = Slot::empty,
     .displaced = Slot::was,
     .run_after = {{"d0", kWas}}},
    {.what = "shown placed, the old text put back",
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::empty,
     .displaced = Slot::was,
     .name = Name::was,
     .after = {{"a.toml", kNew}, {"b.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    // A staged text missing that nothing shows placed (a copy taken while it was placed) is lost: made
    // again where the name is free or holds the old text, else the name stays as it stands, named.
    {.what = "staged text missing, an edit at the name",
     .slot = Slot::empty,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .unplaced = {"a.toml"}},
    {.what = "staged text missing, the old text at the name",
     .slot = Slot::empty,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .unplaced = {"a.toml"}},
    // An edit made since the text was lost is an edit made while the change is placed: kept beside.
    {.what = "staged text missing, an edit at the name, the new text at hand",
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::empty,
     .name = Name::edit,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}, {"b.toml", kNew}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "staged text missing, the old text at the name, the new text at hand",
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::empty,
     .name = Name::was,
     .after = {{"a.toml", kNew}, {"b.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "a folder staged, the old text at the name",
     .slot = Slot::folder,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .run_after = {{"t0", kDir}},
     .unplaced = {"a.toml"}},
    // The run folder gone before the text was placed: the name stays as it stands, named, unless it
    // holds the new text.
    {.what = "run folder gone, nothing at the name",
     .slot = Slot::folder_gone,
     .name = Name::nothing,
     .unplaced = {"a.toml"}},
    {.what = "run folder gone, the old text at the name",
     .slot = Slot::folder_gone,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .unplaced = {"a.toml"}},
    {.what = "run folder gone, the new text at the name",
     .slot = Slot::folder_gone,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}}},
    {.what = "run folder gone, an edit at the name",
     .slot = Slot::folder_gone,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .unplaced = {"a.toml"}},
    // Made again where it is at hand: staged in the run folder made again, placed as any text.
    {.what = "run folder gone, an edit at the name, the new text at hand",
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::folder_gone,
     .name = Name::edit,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}, {"b.toml", kNew}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "run folder gone, a folder at the name",
     .slot = Slot::folder_gone,
     .name = Name::folder,
     .after = {{"a.toml", kDir}, {"a.toml/x", kEdit}},
     .unplaced = {"a.toml"}},
    // What a redo cut short moved aside to place a text (renames without flags) is looked at first.
    {.what = "staged, the old text moved aside",
     .aside = Slot::was,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "staged, an edit moved aside",
     .aside = Slot::other,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "placed, an edit moved aside",
     .slot = Slot::empty,
     .aside = Slot::other,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kOther}},
     .named = {"a.toml > a.toml.orig"}},
    // The run that staged the texts a moment ago, which knows them without reading them.
    {.what = "first run, the old text at the name",
     .way = Run::first,
     .name = Name::was,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "first run, an edit at the name",
     .way = Run::first,
     .name = Name::edit,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    // A working file made.
    {.what = "new file, nothing at the name",
     .file = File::created,
     .after = {{"a.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "new file, a file made at the name meanwhile",
     .file = File::created,
     .name = Name::edit,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    // Placed, as its mark shows: removed or edited by the user since, it is the user's.
    {.what = "new file placed, removed since",
     .file = File::created,
     .slot = Slot::empty,
     .marked = true,
     .run_after = {{"m0", ""}}},
    {.what = "new file placed, edited since",
     .file = File::created,
     .slot = Slot::empty,
     .marked = true,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .run_after = {{"m0", ""}}},
    // In a copy the mark may have been copied before the name was: the text is made again.
    {.what = "a copy, a new file's mark, nothing at the name, the new text at hand",
     .copied = true,
     .file = File::created,
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::empty,
     .marked = true,
     .after = {{"a.toml", kNew}, {"b.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "new file, the run folder gone",
     .file = File::created,
     .slot = Slot::folder_gone,
     .unplaced = {"a.toml"}},
    // A working file removed: taken only while it holds the old text; anything else stays, named, and
    // what was moved away from the name goes back to it while the name is free.
    {.what = "removal, the old text at the name",
     .file = File::removed,
     .slot = Slot::empty,
     .name = Name::was},
    {.what = "removal, nothing at the name", .file = File::removed, .slot = Slot::empty},
    {.what = "removal, an edit at the name",
     .file = File::removed,
     .slot = Slot::empty,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .named = {"a.toml"}},
    {.what = "removal, a folder at the name",
     .file = File::removed,
     .slot = Slot::empty,
     .name = Name::folder,
     .after = {{"a.toml", kDir}, {"a.toml/x", kEdit}},
     .named = {"a.toml"}},
    {.what = "removal, the old text moved", .file = File::removed, .slot = Slot::was},
    {.what = "removal, an edit moved, nothing at the name",
     .file = File::removed,
     .slot = Slot::other,
     .after = {{"a.toml", kOther}},
     .named = {"a.toml"}},
    {.what = "removal, an edit moved, another edit at the name",
     .file = File::removed,
     .slot = Slot::other,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}, {"a.toml.orig", kOther}},
     .named = {"a.toml > a.toml.orig", "a.toml"}},
    // The edit kept, the old text put back at the name goes with the change.
    {.what = "removal, an edit moved, the old text at the name",
     .file = File::removed,
     .slot = Slot::other,
     .name = Name::was,
     .after = {{"a.toml.orig", kOther}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "removal, run folder gone, the old text at the name",
     .file = File::removed,
     .slot = Slot::folder_gone,
     .name = Name::was},
    {.what = "removal, run folder gone, nothing at the name",
     .file = File::removed,
     .slot = Slot::folder_gone},
    {.what = "removal, run folder gone, an edit at the name",
     .file = File::removed,
     .slot = Slot::folder_gone,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}},
     .named = {"a.toml"}},
    {.what = "removal, a folder the change makes at the name",
     .file = File::removed,
     .dirs = {"a.toml"},
     .slot = Slot::empty,
     .name = Name::folder,
     .after = {{"a.toml", kDir}}},
    // The base copy's files: the staged text renamed over whatever file stands there; a removal
    // unlinks a file (and its folder, emptied, goes) and leaves anything else.
    {.what = "base text staged, nothing there",
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .before = {{".corvalith/base/", ""}},
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}}},
    {.what = "base text staged, the old text there",
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .name = Name::was,
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}}},
    {.what = "base text placed",
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .slot = Slot::empty,
     .name = Name::new_text,
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}}},
    {.what = "base text, run folder gone, the new text there",
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .slot = Slot::folder_gone,
     .name = Name::new_text,
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}}},
    {.what = "base text in a copy, something else staged, the new text there",
     .copied = true,
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .slot = Slot::other,
     .name = Name::new_text,
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}},
     .run_after = {{"t0", kOther}}},
    {.what = "a copy, a staged text cut short, the old text at the name",
     .copied = true,
     .slot = Slot::other,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .run_after = {{"t0", kOther}},
     .unplaced = {"a.toml"}},
    {.what = "a copy, staged, the old text at the name",
     .copied = true,
     .name = Name::was,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "a copy, shown placed, the old text at the name, the new text at hand",
     .copied = true,
     .before = {{"b.toml", kNew}},
     .twin = "b.toml",
     .slot = Slot::empty,
     .displaced = Slot::was,
     .name = Name::was,
     .after = {{"a.toml", kNew}, {"b.toml", kNew}},
     .run_after = {{"d0", kWas}, {"m0", ""}}},
    {.what = "base text, run folder gone, nothing there, its text at a working file",
     .file = File::base_text,
     .path = ".corvalith/base/a.toml",
     .before = {{".corvalith/base/", ""}, {"a.toml", kNew}},
     .twin = "a.toml",
     .slot = Slot::folder_gone,
     .after = {{".corvalith/base", kDir}, {".corvalith/base/a.toml", kNew}, {"a.toml", kNew}}},
    {.what = "base removal, the file there",
     .file = File::base_removal,
     .path = ".corvalith/base/a.toml",
     .slot = Slot::empty,
     .name = Name::was},
    {.what = "base removal, a folder there",
     .file = File::base_removal,
     .path = ".corvalith/base/a.toml",
     .slot = Slot::empty,
     .name = Name::folder,
     .after = {{".corvalith/base", kDir},
               {".corvalith/base/a.toml", kDir},
               {".corvalith/base/a.toml/x", kEdit}}},
    // Folders: made where nothing stands, what stands there kept beside first; a folder a file takes
    // goes while empty; the folders a removal empties go.
    {.what = "folder made, nothing at its name",
     .file = File::created,
     .path = "d/a.toml",
     .dirs = {"d"},
     .after = {{"d", kDir}, {"d/a.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "folder made, made already",
     .file = File::created,
     .path = "d/a.toml",
     .dirs = {"d"},
     .name = Name::folder,
     .after = {{"d", kDir}, {"d/a.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "folder made, a file at its name",
     .file = File::created,
     .path = "d/a.toml",
     .dirs = {"d"},
     .name = Name::edit,
     .after = {{"d", kDir}, {"d/a.toml", kNew}, {"d.orig", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"d > d.orig"}},
    {.what = "folder taken by the new file, empty",
     .file = File::created,
     .gone_dirs = {"a.toml"},
     .before = {{"a.toml/", ""}},
     .after = {{"a.toml", kNew}},
     .run_after = {{"m0", ""}}},
    {.what = "folder taken by the new file, not empty",
     .file = File::created,
     .gone_dirs = {"a.toml"},
     .name = Name::folder,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kDir}, {"a.toml.orig/x", kEdit}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "folder emptied by the removal",
     .file = File::removed,
     .path = "d/e/a.toml",
     .before = {{"x", kEdit}},
     .slot = Slot::empty,
     .name = Name::was,
     .after = {{"x", kEdit}}},
    // What an earlier redo kept is named again while it is there.
    {.what = "kept earlier, still there",
     .kept_before = {{"a.toml", "a.toml.orig"}},
     .before = {{"a.toml.orig", kEdit}},
     .slot = Slot::empty,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kEdit}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "kept earlier, gone since",
     .kept_before = {{"a.toml", "a.toml.orig"}},
     .slot = Slot::empty,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}}},
    // A change that places nothing more: what its run folder holds of the user's goes back or is kept
    // beside; the staged text is left for the end to remove with its folder; nothing is placed.
    {.what = "unplaced, staged, the old text at the name",
     .way = Run::keep_as_it_stands,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .run_after = {{"t0", kNew}}},
    {.what = "unplaced, the old text displaced",
     .way = Run::keep_as_it_stands,
     .slot = Slot::was,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}},
     .run_after = {{"d0", kWas}}},
    {.what = "unplaced, an edit displaced, the new text at the name",
     .way = Run::keep_as_it_stands,
     .slot = Slot::other,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}, {"a.toml.orig", kOther}},
     .named = {"a.toml > a.toml.orig"}},
    // Something else staged may be an edit an exchange displaced, the name removed or the old text put
    // back since: kept beside the name.
    {.what = "unplaced, something else staged, nothing at the name",
     .way = Run::keep_as_it_stands,
     .slot = Slot::other,
     .marked = true,
     .after = {{"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "unplaced, something else staged, an edit at the name",
     .way = Run::keep_as_it_stands,
     .slot = Slot::other,
     .marked = true,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}, {"a.toml.orig", kOther}},
     .run_after = {{"m0", ""}},
     .named = {"a.toml > a.toml.orig"}},
    // Its placing never begun: a staged text cut short, not the user's.
    {.what = "unplaced, a staged text cut short, the old text at the name",
     .way = Run::keep_as_it_stands,
     .slot = Slot::other,
     .name = Name::was,
     .after = {{"a.toml", kWas}},
     .run_after = {{"t0", kOther}}},
    {.what = "unplaced, kept earlier, still there",
     .way = Run::keep_as_it_stands,
     .kept_before = {{"a.toml", "a.toml.orig"}},
     .before = {{"a.toml.orig", kEdit}},
     .name = Name::was,
     .after = {{"a.toml", kWas}, {"a.toml.orig", kEdit}},
     .run_after = {{"t0", kNew}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "unplaced, an edit moved aside",
     .way = Run::keep_as_it_stands,
     .aside = Slot::other,
     .after = {{"a.toml.orig", kOther}},
     .run_after = {{"t0", kNew}},
     .named = {"a.toml > a.toml.orig"}},
    {.what = "unplaced, run folder gone",
     .way = Run::keep_as_it_stands,
     .slot = Slot::folder_gone,
     .name = Name::edit,
     .after = {{"a.toml", kEdit}}},
    {.what = "unplaced removal, an edit moved",
     .way = Run::keep_as_it_stands,
     .file = File::removed,
     .slot = Slot::other,
     .after = {{"a.toml", kOther}},
     .named = {"a.toml"}},
    {.what = "unplaced removal, nothing moved",
     .way = Run::keep_as_it_stands,
     .file = File::removed,
     .slot = Slot::empty,
     .name = Name::was,
     .after = {{"a.toml", kWas}}},
    {.what = "unplaced removal, the old text moved",
     .way = Run::keep_as_it_stands,
     .file = File::removed,
     .slot = Slot::was},
    {.what = "unplaced, a folder it made goes while empty",
     .way = Run::keep_as_it_stands,
     .file = File::created,
     .path = "d/a.toml",
     .dirs = {"d"},
     .before = {{"d/", ""}},
     .run_after = {{"t0", kNew}}},
};

void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Puts what `slot` names at `entry` of the run folder `run`.
void fill(const fs::path& run, std::string_view entry, Slot slot) {
    switch (slot) {
        case Slot::staged:
            return write(run / entry, kNew);
        case Slot::was:
            return write(run / entry, kWas);
        case Slot::other:
            return write(run / entry, kOther);
        case Slot::folder:
            fs::create_directories(run / entry);
            return;
        default:
            return;
    }
}

// Puts what `name` names at `at`; `staged` is the staged text, linked there for `staged_link`.
void stand(const fs::path& at, Name name, const fs::path& staged) {
    switch (name) {
        case Name::nothing:
            return;
        case Name::was:
            return write(at, kWas);
        case Name::new_text:
            return write(at, kNew);
        case Name::edit:
            return write(at, kEdit);
        case Name::staged_link:
            fs::create_directories(at.parent_path());
            return fs::create_hard_link(staged, at);
        case Name::folder:
            return write(at / "x", kEdit);
    }
}

// What `list_tree` finds below `dir`, but the state folder itself, its journal and the run folder.
Files working_files(const fs::path& dir) {
    Files out = cv::testing::list_tree(dir);
    std::erase_if(out, [](const auto& e) {
        return e.first == ".corvalith" || e.first == ".corvalith/journal" || e.first.starts_with(kRunFolder);
    });
    return out;
}

// Runs the case `c` in the new folder `root` and checks what it leaves.
void run_case(const Case& c, const fs::path& root) {
    SCOPED_TRACE(std::string(c.what));
    fs::create_directories(root / ".corvalith");
    TreeWriter tree(root);
    Journal j;
    j.command = "pull";
    j.phase = std::string(kCommitted);
    j.pid = 1;
    j.run_folder = std::string(kRunFolder);
    j.revision = 7;
    j.dirs = c.dirs;
    j.gone_dirs = c.gone_dirs;
    j.kept = c.kept_before;
    JournalFile f;
    f.path = c.path;
    f.write = c.file != File::removed && c.file != File::base_removal;
    f.old = c.file != File::created;
    // The state's own files are renamed over and unlinked where they stand: no old text, no parking.
    const bool working = c.file != File::base_text && c.file != File::base_removal;
    if (f.old && working) f.was = text_digest(kWas);
    if (f.write) {
        f.staged = staged_name(j, nullptr, 't', 0);
        f.digest = text_digest(kNew);
    }
    if (working) f.parking = staged_name(j, nullptr, 'r', 0);
    j.files.push_back(f);
    if (!c.twin.empty()) {
        j.files.push_back({.path = c.twin,
                           .write = true,
                           .staged = staged_name(j, nullptr, 't', 1),
                           .parking = staged_name(j, nullptr, 'r', 1),
                           .digest = text_digest(kNew)});
    }

    const fs::path run = root / kRunFolder;
    RunFolders folders;
    if (c.slot != Slot::folder_gone) {
        folders.run = make_run_folder(tree, j);
        fill(run, f.write ? "t0" : "r0", c.slot);
        if (f.write) fill(run, "r0", c.aside);
        if (f.write) fill(run, "d0", c.displaced);
        if (c.marked) write(run / "m0", "");
    }
    folders.copied = c.copied;
    for (const auto& [path, text] : c.before) {
        if (path.ends_with('/')) {
            fs::create_directories(root / path);
        } else {
            write(root / path, text);
        }
    }
    // What stands at the first folder the change makes, else at the file's name.
    const fs::path at = root / (c.dirs.empty() ? c.path : c.dirs.front());
    stand(at, c.name, run / "t0");
    if (!c.dirs.empty() && c.name == Name::folder) fs::remove(at / "x");
    write_journal(tree, j);

    SyncBatch syncs;
    // The redo the change's rows give for the run folders as this run knows them.
    const Folders found = c.way == Run::first ? Folders::just_staged
                          : c.copied          ? Folders::copied
                                              : Folders::found;
    const KeptFiles kept =
        c.way == Run::keep_as_it_stands
            ? keep_as_it_stands(tree, syncs, j, folders)
            : redo(tree, syncs, j, folders,
                   action_for(Phase::committed, found, Subject::change, Held::any, At::any, "journal"));

    EXPECT_EQ(working_files(root), c.after);
    EXPECT_EQ(cv::testing::list_tree(run), c.run_after);
    std::vector<std::string> named;
    for (const KeptFile& k : kept.files) named.push_back(k.orig.empty() ? k.path : k.path + " > " + k.orig);
    EXPECT_EQ(named, c.named);
    std::vector<std::string> unplaced;
    for (const UnplacedFile& u : kept.unplaced) {
        unplaced.push_back(u.path);
        EXPECT_EQ(u.folder, tree.shown(std::string(kRunFolder)));
        EXPECT_EQ(u.revision, j.revision);
    }
    EXPECT_EQ(unplaced, c.unplaced);
    EXPECT_TRUE(kept.left.empty());
    // Each file kept beside its name is named in the journal before it is moved there.
    const std::string journal = cv::testing::read_whole_file(root / ".corvalith" / "journal");
    for (const KeptFile& k : kept.files) {
        if (!k.orig.empty()) {
            EXPECT_NE(journal.find('"' + k.orig + '"'), std::string::npos) << k.orig;
        }
    }
}

// Where the cases' folders are made: in memory where the system has such a folder, so that what each
// case syncs (the journal, the folders it changed) costs nothing and each runs in a millisecond or two.
fs::path scratch_base() {
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? fs::path("/dev/shm") : fs::path();
}

void run_cases(const fs::path& top) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) run_case(kCases[i], top / std::to_string(i));
}

TEST(RedoTable, EachStateRunsItsStep) {
    const cv::testing::TempHome home(scratch_base());
    run_cases(home.path());
}

// The change as a whole, settled as a later run settles it, by its phase and what is found of its run
// folder: cleared away before its commit, completed after it (from the run folder, or its copy), ended
// once placed; where its run folder went with a text of the base copy found nowhere else, kept as it
// stands while none of the base is placed, else left for a writer (a reader reads the files as they
// are). Each with a working file replaced, "a.toml".
struct ChangeCase {
    std::string_view what;
    std::string_view phase;
    Slot slot = Slot::staged;  // what the run folder holds for the working file
    Name name = Name::was;
    bool copied = false;  // the run folder is a plain folder of the user's at its name, other ids
    // The change writes a file of the base copy whose text is nowhere else; with `base_placed` another
    // of the base copy's is placed already.
    bool base_lost = false;
    bool base_placed = false;
    // Another working file, "c.toml", has its new text placed already.
    bool other_placed = false;
    // Expected: the working folder, whether the change is left (its journal and run folder kept).
    Files after;
    bool left = false;
};

const ChangeCase kChangeCases[] = {
    {.what = "staging, run folder found", .phase = kStaging, .after = {{"a.toml", kWas}}},
    {.what = "staging, run folder gone",
     .phase = kStaging,
     .slot = Slot::folder_gone,
     .after = {{"a.toml", kWas}}},
    {.what = "committed, run folder found", .phase = kCommitted, .after = {{"a.toml", kNew}}},
    {.what = "committed, run folder copied",
     .phase = kCommitted,
     .copied = true,
     .after = {{"a.toml", kNew}}},
    {.what = "committed, run folder gone",
     .phase = kCommitted,
     .slot = Slot::folder_gone,
     .after = {{"a.toml", kWas}}},
    {.what = "committed, run folder gone with the base",
     .phase = kCommitted,
     .slot = Slot::folder_gone,
     .base_lost = true,
     .after = {{"a.toml", kWas}}},
    {.what = "committed, run folder gone with the base, some of it placed",
     .phase = kCommitted,
     .slot = Slot::folder_gone,
     .base_lost = true,
     .base_placed = true,
     .after = {{"a.toml", kWas}},
     .left = true},
    // A working file placed, another's text nowhere to be made again from: left for a command that
    // fetches the revision's texts again (a reader reads the files as they are).
    {.what = "committed, run folder gone, a working file placed, another's text lost",
     .phase = kCommitted,
     .slot = Slot::folder_gone,
     .other_placed = true,
     .after = {{"a.toml", kWas}, {"c.toml", kEdit}},
     .left = true},
    {.what = "placed, run folder found",
     .phase = kPlaced,
     .slot = Slot::empty,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}}},
    {.what = "placed, run folder gone",
     .phase = kPlaced,
     .slot = Slot::folder_gone,
     .name = Name::new_text,
     .after = {{"a.toml", kNew}}},
};

void run_change_case(const ChangeCase& c, const fs::path& root) {
    SCOPED_TRACE(std::string(c.what));
    fs::create_directories(root / ".corvalith" / "base");
    const fs::path run = root / kRunFolder;
    {
        TreeWriter tree(root);
        Journal j;
        j.command = "pull";
        j.phase = std::string(c.phase);
        j.pid = 1;
        j.run_folder = std::string(kRunFolder);
        j.revision = 7;
        j.texts_revision = 7;
        JournalFile f{.path = "a.toml",
                      .write = true,
                      .old = true,
                      .staged = staged_name(j, nullptr, 't', 0),
                      .parking = staged_name(j, nullptr, 'r', 0),
                      .digest = text_digest(kNew),
                      .was = text_digest(kWas)};
        j.files.push_back(f);
        if (c.base_lost) {
            j.files.push_back({.path = in_base("b.toml"),
                               .write = true,
                               .staged = staged_name(j, nullptr, 't', 1),
                               .digest = text_digest(kOther)});
        }
        if (c.base_placed) {
            j.files.push_back({.path = in_base("c.toml"),
                               .write = true,
                               .staged = staged_name(j, nullptr, 't', 2),
                               .digest = text_digest(kEdit)});
            write(root / in_base("c.toml"), kEdit);
        }
        if (c.other_placed) {
            j.files.push_back({.path = "c.toml",
                               .write = true,
                               .staged = staged_name(j, nullptr, 't', 3),
                               .parking = staged_name(j, nullptr, 'r', 3),
                               .digest = text_digest(kEdit)});
            write(root / "c.toml", kEdit);
        }
        core::UniqueFd made = make_run_folder(tree, j);
        fill(run, "t0", c.slot);
        if (c.copied) {
            // A copy of the working copy holds its run folder as a plain folder, with other ids.
            fs::rename(run, root / "moved");
            fs::copy(root / "moved", run);
            fs::remove_all(root / "moved");
        }
        if (c.slot == Slot::folder_gone) fs::remove_all(run);
        stand(root / "a.toml", c.name, run / "t0");
        write_journal(tree, j);
    }
    const WorkingRoot at{root, open_state_folder(root)};
    EXPECT_EQ(settle_working_copy(at, true), c.left);
    Files after = cv::testing::list_tree(root);
    std::erase_if(after, [](const auto& e) { return e.first.starts_with(".corvalith"); });
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(fs::exists(root / ".corvalith" / "journal"), c.left);
    EXPECT_EQ(fs::exists(run), c.left && c.slot != Slot::folder_gone);
}

TEST(RedoTable, EachPhaseAndRunFolderSettles) {
    const cv::testing::TempHome home(scratch_base());
    for (std::size_t i = 0; i < std::size(kChangeCases); ++i)
        run_change_case(kChangeCases[i], home.path() / std::to_string(i));
}

// The way a file system without rename flags places a text (the file at the name moved aside first,
// the text linked in, or renamed where no links are made), the fault injector refusing the flags in
// a child of this test, for each case. The same test runs in the child, with the variable set.
constexpr const char* kWayVariable = "CV_REDO_TABLE_ROOT";

TEST(RedoTable, EachStateRunsItsStepWithoutRenameFlags) {
    if (const char* root = std::getenv(kWayVariable)) {
        // In the child: the injector refuses a rename with flags below the folder.
        const fs::path top = root;
        write(top / "probe", "x");
        ASSERT_NE(::renameat2(AT_FDCWD, (top / "probe").c_str(), AT_FDCWD, (top / "moved").c_str(),
                              RENAME_NOREPLACE),
                  0);
        ASSERT_EQ(errno, EINVAL);
        fs::remove(top / "probe");
        run_cases(top / "cases");
        return;
    }
    for (const char* refused : {"1", "1,links"}) {
        SCOPED_TRACE(refused);
        const cv::testing::TempHome home(scratch_base());
        cv::testing::CliOptions o;
        o.env = home.env();
        o.env["LD_PRELOAD"] = CV_FAULT_SHIM;
        o.env["CV_FAULT_ROOT"] = home.path().native();
        o.env["CV_FAULT_NO_RENAME_FLAGS"] = refused;
        o.env[kWayVariable] = home.path().native();
        o.args = {"--gtest_filter=RedoTable.EachStateRunsItsStepWithoutRenameFlags"};
        const cv::testing::CliResult r = cv::testing::run_cli(fs::read_symlink("/proc/self/exe"), o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

}  // namespace redo_table
}  // namespace cv::commands::transaction
