// A change of a working copy, written ahead: what it promises, the order of its steps, and every
// state a later run can find it in with the one thing that is done about it (`kStates`). The other
// headers of the working copy's change (transaction.hpp, stager.hpp, journal.hpp, run_folders.hpp,
// redo.hpp, recovery.hpp, notes.hpp) say how each step is made and point here for the whole.
//
// The promise. A command that changes the working copy (pull, rebase, restore, import) changes it
// whole or not at all, and what it changed stays changed after a crash: a run that fails or is killed
// at any moment leaves either the working copy as it was (before the commit) or a change that the next
// corvalctl command there completes (after it). No text of the user's is lost on the way: a file the
// change replaces or removes is taken away only while it holds the text the change was computed from;
// anything else found at a name (an edit made by name at any moment, a file or folder made meanwhile)
// is kept, at its name or beside it as "{name}.orig", and named; a name the user may not change
// (another user's file in a shared folder with the sticky bit, a folder the user may not write) is
// left as it stands and named. A write through a descriptor held open across the moment its file is
// replaced reaches a file no name leads to, as with `git checkout` and any editor's save.
//
// The order.
//  1. Staging (phase "staging"). The run makes its run folder ".corvalith/run.{pid}-{n}" and, for a
//     working file on another file system than the state folder, an own folder
//     ".corvalith.run.{pid}-{k}.{12 hex digits}" on that file system, in the outermost folder on the
//     way to the file that the run may write (one nearer the file where it may not, at worst the
//     file's own folder); each is opened without following links, checked to be an empty folder of
//     the user's, and named by the journal with its device and inode before anything is put in it.
//     Each new text is staged as "t{n}": the text of a file it replaces with the access that file
//     has (its mode, group and ACL), a new one with what its folder gives a file made there (made
//     there with no name, then linked into the run folder, where the file system allows). The
//     folders the new files need are named by the journal, then made while empty. Nothing the user
//     sees has changed but empty new folders. An own folder is named with the device and inode of
//     the folder it is made in too.
//  2. The look, under the working copy's lock: each file the change replaces or removes still holds
//     what the change was computed from and is neither immutable nor append-only, each it creates is
//     absent, and the user may make and remove entries in every folder the change writes. Else the
//     staging is cleared away and the run fails: nothing changed.
//  3. The commit: the journal, on the disk before its name points at it, says "committed".
//  4. The redo, from the journal: the removals (each working file moved into its run folder as its
//     parking name "r{n}" and looked at there); the folders a file takes, once empty; the folders the
//     change makes; each new text. A working file's text is placed only after its mark "m{n}" is put
//     beside its staged name (an empty file, kept until the change ends: every placing leaves its
//     mark); then it is exchanged with the file at its name, which is then looked at in the run folder
//     and, when it is the text the change was computed from (or the new text itself), kept there as
//     "d{n}" until the change ends, or it takes its free name by a call that replaces nothing; where
//     the file system takes no rename flags, the file at the name moves to "r{n}" first and the text
//     takes the freed name by a call that replaces nothing. Then the folders the removals emptied.
//     Nothing is made or placed below a folder left to another user's entry at its name. Each file's
//     step is the row of `kStates` that what its run folder holds and what stands at its name select
//     (file_looks.hpp, for the redo and for the look for lost texts alike); a step that changes either
//     selects the next. The calls a step makes follow the way the file system takes names (`Way`):
//     renames with flags until one is refused, then the way recorded for that file system for the rest
//     of the run. Every folder the change altered is synced.
//  5. The end: the journal, on the disk, says "placed"; then the own folders go, then the journal,
//     then the run folder. A run folder gone while the journal says only "committed" was gone before
//     its texts were placed (a backup that skipped it, a clean-up by hand), never taken by the end.
// A change of files alone in a folder that is no working copy keeps no journal: its run folder sits
// beside the files, a failure before step 3 changes nothing and one after it leaves what was placed.
// The run folders a killed one leaves go with the next run that passes them. A folder at a run
// folder's name that no journal names with its ids goes only while it holds nothing but what a run
// stages there; anything else is left and named.
//
// A later run that finds a journal (recovery.hpp) acts on the phase and on what it finds of the run folders
// as the change's rows say: a change still staging is cleared away (nothing of the user's had changed), a
// committed one is redone from step 4 (the redo is idempotent: every step is chosen by what is found, not
// by what a cut-short run did), a placed one is ended. A copy of the working copy (`cp -a`, rsync, tar, a
// move to another disk) holds its run folders with other ids, an own folder copied in as a plain folder of
// the copy: it is redone from them as the original is, each name by what its folder holds, as in the
// original, every staged text read (the state's own too). The run that staged the texts takes each as it
// staged it. A staged text missing counts as placed only where its name holds it or its run folder shows
// it placed (its mark "m{n}", "d{n}", or what stood at the name kept beside it); a copy taken while the
// change was placed may hold the marks before the names, so there a mark alone does not show it. What a
// staged name holds that is neither the new text nor the old is what the placing displaced (the user's)
// only once the mark shows the placing begun; before, it is a staged text cut short, never the user's. A
// text lost so, or with its run folder, or while its run folder is there, is made again from what the
// journal names (the same text given to another file, a rebase's merge made again from the texts it was
// computed from, the revision's texts fetched again by a writer that talks to the server), used only where
// it has the journal's digest, and staged in its run folder as every text is (the run folder made again
// and named by the journal where it is gone): then it is placed by the rows of any staged text, so what
// stands at the name (the old text, an edit made since) is displaced into the run folder or kept beside it.
// Nothing of a run is ever written beside a working file. A name it cannot be made for is left as it stands
// and named; a base it cannot be made for is refused (some of the change placed) or left as it was with the
// working copy as it stands (none of it placed yet). A case no row names is an error naming the journal,
// which stops the redo there; so is a name that no number of steps settles.
#pragma once

#include <cstdint>
#include <string_view>

#include "cv-core/error.hpp"

namespace cv::commands::transaction {

// The phase the journal records: "placed" is written once every name is in place, before the end.
enum class Phase : std::uint8_t { staging, committed, placed };

// The run folders as the run that staged them knows them, or as a later run finds them.
enum class Folders : std::uint8_t {
    any,
    just_staged,  // the run's, to the run that staged them a moment ago: it knows what each holds
    found,        // the run's
    // The user's plain folders at their names with other ids: the working copy was copied (one of them
    // may be gone besides).
    copied,
    away,  // an own folder on a file system not mounted where it was
    gone,  // one is not there (nor any folder at its name): the state's texts are at hand elsewhere
    // A text staged for a working file is neither in its run folder nor at its name, nor made again
    // from what is at hand: a command that talks to the server fetches the revision's texts again.
    texts_lost,
    base_lost,  // `gone`, and a text of the state's own is nowhere else, none of them placed yet
    base_torn,  // `gone`, a text of the state's own nowhere else, and some of them placed already
};

// What a row is about: the change as a whole, or one name of it.
enum class Subject : std::uint8_t {
    change,          // the journal as a whole
    new_text,        // a working file the change gives a text
    displaced,       // what the exchange this run made displaced into the new text's staged name
    aside,           // what a replaced working file's parking name holds (renames taking no flags)
    below_left,      // a working file given a text below a folder left to another user's entry
    removal,         // a working file the change removes
    state_text,      // a file of the state folder (base copy, base.json) the change writes
    state_removal,   // a file of the state folder the change removes
    folder_made,     // a folder the change makes
    folder_taken,    // a folder whose name a new file takes
    folder_emptied,  // a folder a removal emptied
    kept_earlier,    // a file an earlier, cut-short redo of the change kept and named in the journal
    name_traded,     // a staged text and the file at its name trading places, by the way of the file system
    text_placed,     // a staged text that took its free name: what may wait at its parking name
    free_name,       // an entry of a run folder given a free name, by the way its file system takes
    // Of a change that places nothing more (`keep_as_it_stands`): a working file given a text, and one
    // removed, as what their run folders still there hold.
    unplaced_text,
    unplaced_removal,
    unplaced_folder,  // a folder it made: it goes as those of a change cleared away do
};

// What the run folder holds for the name (its staged text "t{n}", or its parking name "r{n}").
enum class Held : std::uint8_t {
    any,
    no_folder,  // the run folder is not there: what it held cannot be placed from it
    // The run folder is there, the name in it is not: nothing moved there yet; for a staged text, the run
    // folder shows it placed (what placing it displaced is kept as "d{n}", or was kept as "{name}.orig").
    empty,
    // A staged text neither in its run folder nor shown placed there (a copy taken while the change was
    // placed, a text lost some other way), or an entry there that is no regular file: placed only where
    // its name holds it, else made again from what the journal names.
    lost,
    text,  // the staged text, read and found to be it
    // The staged text, not read: the run that staged it a moment ago knows it (`redo_staged`), and a
    // file of the state's own in the original is renamed over as it was staged (`redo`; in a copy it is
    // read, as any staged text is: `redo_reading`).
    own,
    was,    // what the change was computed from (`At::was`): displaced by the exchange, or moved there
    other,  // anything else displaced or moved there: the user's
};

// What stands at the name.
enum class At : std::uint8_t {
    any,
    nothing,
    was,         // what the change was computed from (`Held::was`; for the state's own files: a file)
    staged,      // the staged text itself (a hard link, made where renames take no flags)
    folder,      // a folder the change makes
    below_left,  // not looked at: a folder above it was left, another user's entry at its name
    placed,      // the new text itself (looked at only where what its run folder holds cannot be placed)
    other,       // anything else: an edit since the look, a file or folder made meanwhile, a link
};

// How the file system of a run folder lets a name be placed without replacing anything there. A run
// tries renames with flags first; a file system that refuses them (EINVAL, ENOSYS, EOPNOTSUPP: FUSE
// file systems served through libfuse 2, exfat-fuse among them; some network file systems) is
// recorded by its device as taking links, one that refuses those too as taking plain renames only, and
// the rows of that way are taken for every later name there in the run.
enum class Way : std::uint8_t {
    any,
    flags,  // renameat2 with RENAME_EXCHANGE and RENAME_NOREPLACE
    link,   // no rename flags: a hard link replaces nothing
    plain,  // nor hard links: a plain rename right after a look (the one call is a window nothing closes)
};

// What is done.
enum class Action : std::uint8_t {
    // Of the change as a whole.
    clear_away,  // the run folders and the empty new folders go, then the journal
    // As `clear_away`, said in a note of its own; what it does beside is in `kChangeDoes`.
    clear_away_and_list,
    // Put in place from step 4, each name by its rows. The run that staged the texts a moment ago
    // takes each as it staged it, unread (`Held::own`); a later run reads what each staged name holds,
    // the state's own files aside, which in the original are renamed over as they were staged; in a
    // copy every staged name is read, the state's own too.
    redo_staged,
    redo,
    redo_reading,
    wait_for_volume,    // a writer is refused, a reader reads the files as they are
    keep_as_it_stands,  // nothing more is placed; the empty new folders go, then the journal
    refuse_torn,        // a writer is refused, a reader reads the files as they are
    end,                // everything is in place: step 5
    end_and_list,       // as `end`; the own folders away are listed, removed once back
    // Of one name. A step the user may not make (EPERM, EACCES) leaves the name as it stands, named.
    leave,            // nothing to do
    place,            // the staged text takes the free name, replacing nothing (then: `text_placed`)
    exchange,         // the staged text and the file at the name trade places, as `name_traded` says
    drop_staged,      // the staged name of a text placed by a link goes
    keep_then_place,  // what stands at the name moves beside it as "{name}.orig", named
    move,             // the working file moves into the run folder, to its parking name
    unlink,           // the file goes where it stands (its run folder is not there; a state file)
    name_unplaced,    // what stands at the name stays, named: the new text cannot be placed
    // The state file's text is made again from where it stands elsewhere, digest checked, and staged as
    // `make_again` stages it.
    copy_text,
    drop_held,  // what the run folder holds goes
    put_back,   // what the run folder holds goes back to its free name, named as kept there
    keep_held,  // what the run folder holds is kept beside its name as "{name}.orig", named
    // Of the parking name of a file given a text: as `drop_held`, `keep_held` and `leave`, then the
    // rows of its text.
    drop_aside,
    keep_aside,
    to_text,
    to_aside,   // the rows of the parking name follow (`aside`)
    name_kept,  // what stands at the name is named as kept (it stays)
    replace,    // the staged state file is renamed over its name
    // The lost text is made again from what the journal names, checked against the journal's digest,
    // and staged in its run folder (made again where it is gone) as every text is: then the rows of a
    // staged text place it. Where it cannot be made, as `name_unplaced`.
    make_again,
    make_folder,      // the folder is made
    keep_then_make,   // what stands at the folder's name moves beside it as "{name}.orig", named
    remove_if_empty,  // the folder goes when it is empty
    prune,            // the folder goes when it is empty, and each folder above it emptied so
    // Of `name_traded`: renameat2 with RENAME_EXCHANGE (then: `displaced`); or what stands at the name
    // moves to its parking name, and the staged text takes the freed name as `free_name` says (then:
    // `aside`).
    rename_exchange,
    park,
    // Of `free_name`, each giving false where something stands at the name.
    rename_noreplace,  // renameat2 with RENAME_NOREPLACE
    link_then_unlink,  // a hard link at the name, then the run folder's name goes
    look_then_rename,  // a plain rename, once a look finds nothing at the name
};

// What the call of a step found.
enum class Found : std::uint8_t {
    made,         // it did what it was for
    vanished,     // what it was to move is gone from its name
    taken,        // something stands at the name it was to take
    refused,      // the user may not change the name (EPERM, EACCES)
    unsupported,  // the file system takes no such call (EINVAL, ENOSYS, EOPNOTSUPP)
    failed,       // any other failure
};

// What follows the call of a step, by what it found.
enum class Then : std::uint8_t {
    done,             // the name is settled
    look_again,       // what the run folder holds and what stands at the name are looked at again
    as_displaced,     // then what the exchange displaced into the staged name (`Subject::displaced`)
    text_then_aside,  // the staged text takes the freed name, then what was parked (`Subject::aside`)
    as_placed,        // then the row of `Subject::text_placed`
    name_left,        // what stands at the name stays, named; the change's text is not placed there
    name_free,        // the name stays free, named: the user may not make it
    name_kept,        // what went back to the name is named as kept there
    next_way,         // the next way of taking names is recorded for the file system; the row again
    unplaced,         // what stands at the name stays, named: the new text cannot be made again
    text_again,       // a text is looked at again (its name may hold the old text still); else done
    error,            // the run fails, naming the file
};

struct Outcome {
    Action action;
    Found found;
    Then then;
};

// What follows each call a step makes, by what it found; a call's outcome no row names is
// `no_step_error`.
// clang-format off
inline constexpr Outcome kOutcomes[] = {
    {Action::place,           Found::made,        Then::as_placed},
    {Action::place,           Found::taken,       Then::look_again},  // taken meanwhile
    {Action::place,           Found::refused,     Then::name_free},   // a folder the user may no longer write
    {Action::rename_exchange, Found::made,        Then::as_displaced},
    {Action::rename_exchange, Found::refused,     Then::name_left},
    {Action::rename_exchange, Found::unsupported, Then::next_way},
    {Action::rename_exchange, Found::vanished,    Then::error},
    {Action::rename_exchange, Found::failed,      Then::error},
    // Parked, taken again meanwhile or not: what was parked is looked at first.
    {Action::park,            Found::made,        Then::text_then_aside},
    {Action::park,            Found::vanished,    Then::look_again},  // gone meanwhile
    {Action::park,            Found::refused,     Then::name_left},
    {Action::park,            Found::failed,      Then::error},
    {Action::move,            Found::made,        Then::look_again},
    {Action::move,            Found::vanished,    Then::done},        // gone meanwhile: nothing to remove
    {Action::move,            Found::refused,     Then::name_left},
    {Action::move,            Found::failed,      Then::error},
    {Action::keep_then_place, Found::made,        Then::look_again},
    {Action::keep_then_place, Found::refused,     Then::name_left},
    {Action::put_back,        Found::made,        Then::name_kept},
    {Action::put_back,        Found::taken,       Then::look_again},  // taken meanwhile
    // What the run folder holds dropped (a text's displaced as "d{n}", never unlinked) or kept beside the
    // name: what is there is looked at again; the staged text of a text placed is done with.
    {Action::drop_staged,     Found::made,        Then::done},
    {Action::drop_staged,     Found::vanished,    Then::done},
    {Action::drop_staged,     Found::failed,      Then::error},
    {Action::drop_held,       Found::made,        Then::text_again},
    {Action::drop_held,       Found::vanished,    Then::text_again},
    {Action::drop_held,       Found::failed,      Then::error},
    {Action::drop_aside,      Found::made,        Then::look_again},
    {Action::drop_aside,      Found::vanished,    Then::look_again},
    {Action::drop_aside,      Found::failed,      Then::error},
    {Action::keep_held,       Found::made,        Then::look_again},
    {Action::keep_held,       Found::taken,       Then::look_again},  // its ".orig" name taken meanwhile
    {Action::keep_aside,      Found::made,        Then::look_again},
    {Action::keep_aside,      Found::taken,       Then::look_again},
    // A lost text made again is staged as any text is, then placed by its rows.
    {Action::make_again,      Found::made,        Then::look_again},
    {Action::make_again,      Found::failed,      Then::unplaced},
    {Action::copy_text,       Found::made,        Then::look_again},
    // The server no longer gives it, or gives another: the base copy's file stays as it stands, named.
    {Action::copy_text,       Found::failed,      Then::unplaced},
};
// clang-format on

// What follows the call of `action` that found `found`.
constexpr const Outcome* outcome_of(Action action, Found found) {
    for (const Outcome& o : kOutcomes) {
        if (o.action == action && o.found == found) return &o;
    }
    return nullptr;
}

struct State {
    Phase phase;
    Folders folders;
    Subject subject;
    Held held;
    At at;
    Action action;
    Way way = Way::any;  // given last, where the way of placing names decides
};

// Every state of a change and the one action for it. `any` matches every value; no two rows match
// one state (checked as the program is compiled).
// clang-format off
inline constexpr State kStates[] = {
    // The change as a whole.
    {Phase::staging,   Folders::found,       Subject::change, Held::any, At::any, Action::clear_away},
    {Phase::staging,   Folders::copied,      Subject::change, Held::any, At::any, Action::clear_away},
    {Phase::staging,   Folders::away,        Subject::change, Held::any, At::any, Action::clear_away_and_list},
    {Phase::staging,   Folders::gone,        Subject::change, Held::any, At::any, Action::clear_away},
    {Phase::committed, Folders::just_staged, Subject::change, Held::any, At::any, Action::redo_staged},
    {Phase::committed, Folders::found,       Subject::change, Held::any, At::any, Action::redo},
    {Phase::committed, Folders::copied,      Subject::change, Held::any, At::any, Action::redo_reading},
    {Phase::committed, Folders::away,        Subject::change, Held::any, At::any, Action::wait_for_volume},
    {Phase::committed, Folders::gone,        Subject::change, Held::any, At::any, Action::redo},
    {Phase::committed, Folders::texts_lost,  Subject::change, Held::any, At::any, Action::refuse_torn},
    {Phase::committed, Folders::base_lost,   Subject::change, Held::any, At::any, Action::keep_as_it_stands},
    {Phase::committed, Folders::base_torn,   Subject::change, Held::any, At::any, Action::refuse_torn},
    {Phase::placed,    Folders::found,       Subject::change, Held::any, At::any, Action::end},
    {Phase::placed,    Folders::copied,      Subject::change, Held::any, At::any, Action::end},
    {Phase::placed,    Folders::gone,        Subject::change, Held::any, At::any, Action::end},
    {Phase::placed,    Folders::away,        Subject::change, Held::any, At::any, Action::end_and_list},

    // A working file given a text: its staged text as the run that staged it knows it, or as read.
    {Phase::committed, Folders::any, Subject::new_text, Held::own,  At::nothing, Action::place},
    {Phase::committed, Folders::any, Subject::new_text, Held::own,  At::was,     Action::exchange},
    {Phase::committed, Folders::any, Subject::new_text, Held::own,  At::staged,  Action::drop_staged},
    {Phase::committed, Folders::any, Subject::new_text, Held::own,  At::placed,  Action::drop_staged},
    {Phase::committed, Folders::any, Subject::new_text, Held::own,  At::other,   Action::keep_then_place},
    {Phase::committed, Folders::any, Subject::new_text, Held::text, At::nothing, Action::place},
    {Phase::committed, Folders::any, Subject::new_text, Held::text, At::was,     Action::exchange},
    {Phase::committed, Folders::any, Subject::new_text, Held::text, At::staged,  Action::drop_staged},
    {Phase::committed, Folders::any, Subject::new_text, Held::text, At::placed,  Action::drop_staged},
    {Phase::committed, Folders::any, Subject::new_text, Held::text, At::other,   Action::keep_then_place},
    // What an exchange of an earlier, cut-short redo displaced into the staged name (or something else
    // there: the user's, kept): then the name is looked at as one placed.
    {Phase::committed, Folders::any, Subject::new_text, Held::was,   At::any, Action::drop_held},
    {Phase::committed, Folders::any, Subject::new_text, Held::other, At::any, Action::keep_held},
    // Shown placed (by its mark, by what its placing displaced, or kept): what stands at the name since
    // is the user's (an edit, or the file removed), but the text the change was computed from, put back
    // (or a copy's, taken before the text was placed), which the change replaces.
    {Phase::committed, Folders::any, Subject::new_text, Held::empty, At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::new_text, Held::empty, At::was,     Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::empty, At::nothing, Action::leave},
    {Phase::committed, Folders::any, Subject::new_text, Held::empty, At::other,   Action::leave},
    {Phase::committed, Folders::any, Subject::new_text, Held::empty, At::folder,  Action::leave},
    // Not shown placed, or its run folder gone: never placed, so placed where its name holds it, else
    // made again and staged, then placed as any staged text (an edit at the name, made since the kill,
    // is kept beside it as one made during the change is); a folder at its name stays, named.
    {Phase::committed, Folders::any, Subject::new_text, Held::lost, At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::new_text, Held::lost, At::nothing, Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::lost, At::was,     Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::lost, At::other,   Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::lost, At::folder,  Action::name_unplaced},
    {Phase::committed, Folders::any, Subject::new_text, Held::no_folder, At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::new_text, Held::no_folder, At::nothing, Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::no_folder, At::was,     Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::no_folder, At::other,   Action::make_again},
    {Phase::committed, Folders::any, Subject::new_text, Held::no_folder, At::folder,  Action::name_unplaced},
    // What this run's exchange displaced into the staged name, read as what stood at the name.
    {Phase::committed, Folders::any, Subject::displaced, Held::was,   At::any, Action::drop_held},
    {Phase::committed, Folders::any, Subject::displaced, Held::other, At::any, Action::keep_held},
    {Phase::committed, Folders::any, Subject::displaced, Held::empty, At::any, Action::leave},
    // What a replaced working file's parking name holds, where renames take no flags: looked at once
    // its text took the freed name, and first of all in a later run (a redo cut short may have parked
    // a file there); then the rows of its text.
    {Phase::committed, Folders::any, Subject::aside, Held::was,       At::any, Action::drop_aside},
    {Phase::committed, Folders::any, Subject::aside, Held::other,     At::any, Action::keep_aside},
    {Phase::committed, Folders::any, Subject::aside, Held::empty,     At::any, Action::to_text},
    {Phase::committed, Folders::any, Subject::aside, Held::no_folder, At::any, Action::to_text},
    // Below a folder left unmade (`folder_made`, `At::below_left`) no text is placed, nor looked at.
    {Phase::committed, Folders::any, Subject::below_left, Held::any, At::any, Action::leave},
    // A working file removed.
    {Phase::committed, Folders::any, Subject::removal, Held::empty,     At::was,     Action::move},
    {Phase::committed, Folders::any, Subject::removal, Held::empty,     At::nothing, Action::leave},
    {Phase::committed, Folders::any, Subject::removal, Held::empty,     At::folder,  Action::leave},
    {Phase::committed, Folders::any, Subject::removal, Held::empty,     At::other,   Action::name_kept},
    {Phase::committed, Folders::any, Subject::removal, Held::no_folder, At::was,     Action::unlink},
    {Phase::committed, Folders::any, Subject::removal, Held::no_folder, At::nothing, Action::leave},
    {Phase::committed, Folders::any, Subject::removal, Held::no_folder, At::folder,  Action::leave},
    {Phase::committed, Folders::any, Subject::removal, Held::no_folder, At::other,   Action::name_kept},
    {Phase::committed, Folders::any, Subject::removal, Held::was,       At::any,     Action::drop_held},
    {Phase::committed, Folders::any, Subject::removal, Held::other,     At::nothing, Action::put_back},
    // Kept, then the old text at the name goes with the change.
    {Phase::committed, Folders::any, Subject::removal, Held::other,     At::was,     Action::keep_held},
    {Phase::committed, Folders::any, Subject::removal, Held::other,     At::folder,  Action::keep_held},
    {Phase::committed, Folders::any, Subject::removal, Held::other,     At::other,   Action::keep_held},
    // The state's own files: renamed over, or unlinked.
    {Phase::committed, Folders::any, Subject::state_text, Held::own,       At::any,     Action::replace},
    {Phase::committed, Folders::any, Subject::state_text, Held::text,      At::any,     Action::replace},
    // Its staged name gone: placed where the name holds the text, else made again.
    {Phase::committed, Folders::any, Subject::state_text, Held::lost,      At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::state_text, Held::lost,      At::nothing, Action::copy_text},
    {Phase::committed, Folders::any, Subject::state_text, Held::lost,      At::other,   Action::copy_text},
    {Phase::committed, Folders::any, Subject::state_text, Held::no_folder, At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::state_text, Held::no_folder, At::nothing, Action::copy_text},
    {Phase::committed, Folders::any, Subject::state_text, Held::no_folder, At::other,   Action::copy_text},
    // In a copy, a staged text of the state's own that is not the journal's is never placed.
    {Phase::committed, Folders::any, Subject::state_text,    Held::other, At::placed,  Action::leave},
    {Phase::committed, Folders::any, Subject::state_text,    Held::other, At::nothing, Action::copy_text},
    {Phase::committed, Folders::any, Subject::state_text,    Held::other, At::other,   Action::copy_text},
    {Phase::committed, Folders::any, Subject::state_removal, Held::any,   At::was,     Action::unlink},
    {Phase::committed, Folders::any, Subject::state_removal, Held::any,   At::nothing, Action::leave},
    {Phase::committed, Folders::any, Subject::state_removal, Held::any,   At::other,   Action::leave},
    // Folders.
    {Phase::committed, Folders::any, Subject::folder_made, Held::any, At::nothing, Action::make_folder},
    {Phase::committed, Folders::any, Subject::folder_made, Held::any, At::folder,  Action::leave},
    {Phase::committed, Folders::any, Subject::folder_made, Held::any, At::other,   Action::keep_then_make},
    // Left below a folder left, as is every text there (the redo places none).
    {Phase::committed, Folders::any, Subject::folder_made,    Held::any, At::below_left, Action::leave},
    {Phase::committed, Folders::any, Subject::folder_taken,   Held::any, At::any,        Action::remove_if_empty},
    {Phase::committed, Folders::any, Subject::folder_emptied, Held::any, At::any,        Action::prune},
    // The staged text and the file at the name trading places (`exchange`), by the way the file system
    // takes: with the rename flag, else the file at the name is parked first.
    {Phase::committed, Folders::any, Subject::name_traded, Held::any, At::any, Action::rename_exchange, Way::flags},
    {Phase::committed, Folders::any, Subject::name_traded, Held::any, At::any, Action::park,            Way::link},
    {Phase::committed, Folders::any, Subject::name_traded, Held::any, At::any, Action::park,            Way::plain},
    // A text placed at its free name (`place`): where renames take no flags, a file this run parked
    // before may wait at the parking name.
    {Phase::committed, Folders::any, Subject::text_placed, Held::any, At::any, Action::leave,    Way::flags},
    {Phase::committed, Folders::any, Subject::text_placed, Held::any, At::any, Action::to_aside, Way::link},
    {Phase::committed, Folders::any, Subject::text_placed, Held::any, At::any, Action::to_aside, Way::plain},
    // An entry of a run folder given a free name (`place`, `park`, `put_back`, `keep_held`), by the way
    // the file system takes.
    {Phase::committed, Folders::any, Subject::free_name, Held::any, At::any, Action::rename_noreplace, Way::flags},
    {Phase::committed, Folders::any, Subject::free_name, Held::any, At::any, Action::link_then_unlink, Way::link},
    {Phase::committed, Folders::any, Subject::free_name, Held::any, At::any, Action::look_then_rename, Way::plain},
    // What an earlier redo kept, at its name or as "{name}.orig": named again while it is there.
    {Phase::committed, Folders::any, Subject::kept_earlier, Held::any, At::nothing, Action::leave},
    {Phase::committed, Folders::any, Subject::kept_earlier, Held::any, At::other,   Action::name_kept},
    // A change that places nothing more: what its run folders hold of the user's goes back or is kept.
    {Phase::committed, Folders::any, Subject::unplaced_text, Held::text, At::any, Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_text, Held::was,  At::any, Action::drop_held},
    // Anything else there may be what an exchange displaced, whatever stands at the name since: kept.
    {Phase::committed, Folders::any, Subject::unplaced_text,    Held::other,     At::any,     Action::keep_held},
    {Phase::committed, Folders::any, Subject::unplaced_text,    Held::empty,     At::any,     Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_text,    Held::lost,      At::any,     Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_text,    Held::no_folder, At::any,     Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::empty,     At::any,     Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::no_folder, At::any,     Action::leave},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::was,       At::any,     Action::drop_held},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::other,     At::nothing, Action::put_back},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::other,     At::was,     Action::keep_held},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::other,     At::folder,  Action::keep_held},
    {Phase::committed, Folders::any, Subject::unplaced_removal, Held::other,     At::other,   Action::keep_held},
    {Phase::committed, Folders::any, Subject::unplaced_folder,  Held::any,       At::any,     Action::remove_if_empty},
};
// clang-format on

// What an action of the change as a whole does beside its step, in the later run that takes it.
struct ChangeDoes {
    Action action;
    bool lists_away;   // the own folders away are listed, each removed once its file system is back
    bool keeps_state;  // the state folder stays, even a fresh one the run would remove
    bool tidies;       // the state folder's temporaries go after it, and a fresh state folder left empty
};

// clang-format off
inline constexpr ChangeDoes kChangeDoes[] = {
    {Action::clear_away,          false, false, true},
    {Action::clear_away_and_list, true,  true,  false},
    {Action::redo,                false, false, true},
    {Action::redo_reading,        false, false, true},
    {Action::wait_for_volume,     false, false, true},
    {Action::keep_as_it_stands,   false, false, true},
    {Action::refuse_torn,         false, false, true},
    {Action::end,                 false, false, true},
    {Action::end_and_list,        true,  false, true},
};
// clang-format on

// What the change's action `action` does beside its step; none for an action of one name.
constexpr const ChangeDoes* change_does(Action action) {
    for (const ChangeDoes& d : kChangeDoes) {
        if (d.action == action) return &d;
    }
    return nullptr;
}

// Whether the action for (`subject`, `held`) in the committed phase depends on what stands at the
// name: only then is it looked at.
bool looks_at_name(Subject subject, Held held);

// The action for a state: the row that matches it. None matching is `no_step_error`. A lookup that does
// not ask about a column passes `any`, which only a row that does not care about it answers; `way` is
// that of the file system of the run folder's entry, where there is one.
Action action_for(Phase phase, Folders folders, Subject subject, Held held, At at, std::string_view journal,
                  std::string_view path = {}, Way way = Way::any);

// The error of a state no row names: it names the journal `journal` and, when given, the name `path`.
Error no_step_error(std::string_view journal, std::string_view path);

}  // namespace cv::commands::transaction
