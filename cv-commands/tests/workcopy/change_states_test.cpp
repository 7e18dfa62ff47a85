// The table of a change's states: every state a later run can meet has its one action, and one no
// row names is an error naming the journal rather than a silent step.
#include "cv-commands/workcopy/change_states.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::commands::transaction {
namespace {

constexpr std::string_view kJournal = "/w/.corvalith/journal";

TEST(ChangeStates, EveryPhaseAndRunFoldersHaveTheirAction) {
    struct Case {
        Phase phase;
        Folders folders;
        Action action;
    };
    const Case cases[] = {
        {Phase::staging, Folders::found, Action::clear_away},
        {Phase::staging, Folders::copied, Action::clear_away},
        {Phase::staging, Folders::away, Action::clear_away_and_list},
        {Phase::staging, Folders::gone, Action::clear_away},
        {Phase::committed, Folders::found, Action::redo},
        // A copy is redone as the original is, each name by what its folder holds.
        {Phase::committed, Folders::copied, Action::redo},
        {Phase::committed, Folders::away, Action::wait_for_volume},
        // A run folder gone before the change was placed: what can be placed is, the rest is named;
        // where the base cannot be completed, nothing more is placed, or, the base holding some of the
        // change already, nothing is done.
        {Phase::committed, Folders::gone, Action::redo},
        {Phase::committed, Folders::base_lost, Action::keep_as_it_stands},
        {Phase::committed, Folders::base_torn, Action::refuse_torn},
        // Placed: whatever is found of the run folders, the change ends.
        {Phase::placed, Folders::found, Action::end},
        {Phase::placed, Folders::copied, Action::end},
        {Phase::placed, Folders::gone, Action::end},
        {Phase::placed, Folders::away, Action::end_and_list},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(action_for(c.phase, c.folders, Subject::change, Held::any, At::any, kJournal), c.action)
            << static_cast<int>(c.phase) << " " << static_cast<int>(c.folders);
    }
}

// What the redo can find for each name: what its run folder holds, and, where a row asks, every
// thing that can stand at the name. Each such state has a row.
TEST(ChangeStates, EveryStateTheRedoMeetsHasARow) {
    struct Meets {
        Subject subject;
        std::vector<Held> held;
        std::vector<At> at;
    };
    const Meets meets[] = {
        {Subject::new_text,
         {Held::empty, Held::text, Held::was, Held::other},
         {At::nothing, At::was, At::staged, At::other}},
        {Subject::new_text, {Held::no_folder}, {At::placed, At::nothing, At::was, At::other}},
        {Subject::aside, {Held::no_folder, Held::empty, Held::was, Held::other}, {}},
        {Subject::removal,
         {Held::no_folder, Held::empty, Held::was, Held::other},
         {At::nothing, At::was, At::folder, At::other}},
        {Subject::state_text, {Held::empty, Held::text}, {}},
        {Subject::state_text, {Held::no_folder, Held::other}, {At::placed, At::nothing, At::other}},
        {Subject::unplaced_text, {Held::no_folder, Held::empty, Held::text, Held::was}, {}},
        {Subject::unplaced_text, {Held::other}, {At::placed, At::nothing, At::was, At::other}},
        {Subject::unplaced_removal, {Held::no_folder, Held::empty, Held::was}, {}},
        {Subject::unplaced_removal, {Held::other}, {At::nothing, At::was, At::folder, At::other}},
        {Subject::state_removal, {Held::no_folder}, {At::nothing, At::was, At::other}},
        {Subject::folder_made, {Held::any}, {At::nothing, At::folder, At::other, At::below_left}},
        {Subject::folder_taken, {Held::any}, {}},
        {Subject::folder_emptied, {Held::any}, {}},
        {Subject::kept_earlier, {Held::any}, {At::nothing, At::other}},
    };
    for (const Meets& m : meets) {
        for (const Held held : m.held) {
            const bool looks = looks_at_name(m.subject, held);
            const std::vector<At> ats = looks ? m.at : std::vector<At>{At::any};
            for (const At at : ats) {
                EXPECT_NO_THROW(
                    action_for(Phase::committed, Folders::any, m.subject, held, at, kJournal, "a.toml"))
                    << "subject " << static_cast<int>(m.subject) << ", held " << static_cast<int>(held)
                    << ", at " << static_cast<int>(at);
            }
        }
    }
}

// The decisions a maintainer is most likely to get wrong, each as its row gives it.
TEST(ChangeStates, WhatIsFoundDecidesTheStep) {
    struct Case {
        Subject subject;
        Held held;
        At at;
        Action action;
    };
    const Case cases[] = {
        // An edit made at the name since the look is moved beside it before the text is placed.
        {Subject::new_text, Held::text, At::other, Action::keep_then_place},
        // What the exchange displaced goes only when it is what the change was computed from.
        {Subject::new_text, Held::was, At::any, Action::drop_held},
        {Subject::new_text, Held::other, At::any, Action::keep_held},
        // A removed file moved aside that is the user's goes back to its free name, else beside it.
        {Subject::removal, Held::other, At::nothing, Action::put_back},
        {Subject::removal, Held::other, At::other, Action::keep_held},
        // Without its run folder a removal takes the file where it stands, only when it is expected.
        {Subject::removal, Held::no_folder, At::was, Action::unlink},
        {Subject::removal, Held::no_folder, At::other, Action::name_kept},
        // Without its run folder a new text is never taken as placed: unless it stands at its name,
        // the name stays as it is, named; a text of the state's own is taken from where it stands
        // elsewhere.
        {Subject::new_text, Held::no_folder, At::placed, Action::leave},
        {Subject::new_text, Held::no_folder, At::nothing, Action::name_unplaced},
        {Subject::new_text, Held::no_folder, At::other, Action::name_unplaced},
        {Subject::state_text, Held::no_folder, At::nothing, Action::copy_text},
        // A change that places nothing more keeps what its folders hold of the user's, places nothing.
        {Subject::unplaced_text, Held::text, At::any, Action::leave},
        {Subject::unplaced_text, Held::other, At::placed, Action::keep_held},
        {Subject::unplaced_text, Held::other, At::was, Action::leave},
        {Subject::unplaced_removal, Held::empty, At::any, Action::leave},
        // A folder the change made where it removed a file is its own, not the user's.
        {Subject::removal, Held::empty, At::folder, Action::leave},
        // Nothing is made below a folder left to another user's entry (nor any text placed there).
        {Subject::folder_made, Held::any, At::below_left, Action::leave},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(action_for(Phase::committed, Folders::any, c.subject, c.held, c.at, kJournal), c.action)
            << "subject " << static_cast<int>(c.subject) << ", held " << static_cast<int>(c.held) << ", at "
            << static_cast<int>(c.at);
    }
    // What stands at the name is looked at only where the step depends on it.
    EXPECT_TRUE(looks_at_name(Subject::new_text, Held::text));
    EXPECT_FALSE(looks_at_name(Subject::new_text, Held::empty));
    EXPECT_FALSE(looks_at_name(Subject::removal, Held::was));
}

TEST(ChangeStates, AStateNoRowNamesIsAnErrorNamingTheJournal) {
    // A removal never finds a staged text; in a journal this program writes, no folder the change makes
    // stands where it writes a text.
    for (const auto& [held, at] : {std::pair{Held::text, At::nothing}, std::pair{Held::empty, At::staged}}) {
        try {
            action_for(Phase::committed, Folders::any, Subject::removal, held, at, kJournal, "routes/a.toml");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "the journal /w/.corvalith/journal records routes/a.toml in a state this program has no "
                "step for");
        }
    }
    EXPECT_THROW(action_for(Phase::committed, Folders::any, Subject::new_text, Held::text, At::folder,
                            kJournal, "a.toml"),
                 Error);
    // The change's rows answer only for the change.
    EXPECT_THROW(
        action_for(Phase::staging, Folders::any, Subject::new_text, Held::text, At::nothing, kJournal),
        Error);
}

}  // namespace
}  // namespace cv::commands::transaction
