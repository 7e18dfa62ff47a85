// The table of a change's states: a state no row names is an error naming the journal rather than a
// silent step. What each row does, run on a real folder, is in redo_table_test.cpp.
#include "cv-commands/workcopy/change_states.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace cv::commands::transaction {
namespace {

constexpr std::string_view kJournal = "/w/.corvalith/journal";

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
