// The grammar of `changeset` through the root parser: what it accepts, what it refuses, and the
// records the matches are read into.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

using V = std::vector<std::string>;

using test::accepted;
using test::GrammarCase;

// Each row holds the arguments, the values expected in the matches, and a text of the refusal,
// which is empty where the line must parse. A row may list just some of the values: the `--` row
// gives `-m T` but names only `rev`.
TEST(ChangesetGrammar, AcceptedValuesAndRefusals) {
    // Numbers come out in plain decimal form, so `+41` is stored as `41` and `060` as `60`, not as
    // octal. 9223372036854775808 is one more than an i64 holds. With `--as a CS-1 approve` the
    // option takes all three words as its values, which is why CS is reported as lacking.
    const std::vector<GrammarCase> cases = {
        // changeset: optional CS, --as with several values per occurrence, REV a strict i64.
        {{"changeset", "show"}, {}, ""},
        {{"changeset", "review", "CS-1", "approve", "--as", "a", "b", "--as", "c", "-m", "ok"},
         {{"cs", V{"CS-1"}},
          {"decision", V{"approve"}},
          {"acting_as", V{"a", "b", "c"}},
          {"message", V{"ok"}}},
         ""},
        {{"changeset", "review", "--as", "a", "CS-1", "approve"}, {}, "CS"},
        {{"changeset", "review", "CS-1"}, {}, "DECISION"},
        {{"changeset", "review", "CS-1", "Approve"}, {}, "approve, reject, comment"},
        {{"changeset", "list", "--mine", "--needs-review", "--state", "any text"},
         {{"mine", V{"true"}}, {"needs_review", V{"true"}}, {"state", V{"any text"}}},
         ""},
        {{"changeset", "list", "--mine", "--mine"}, {}, "multiple times"},
        {{"changeset", "revert", "+41", "-m", "T"}, {{"rev", V{"41"}}, {"message", V{"T"}}}, ""},
        {{"changeset", "revert", "-m", "T", "--", "-3"}, {{"rev", V{"-3"}}}, ""},
        {{"changeset", "revert", "060", "-m", "T"}, {{"rev", V{"60"}}}, ""},
        {{"changeset", "revert", "-3", "-m", "T"}, {}, "unexpected argument '-3'"},
        {{"changeset", "revert", "1.5", "-m", "T"}, {}, "invalid value '1.5'"},
        {{"changeset", "revert", "0x10", "-m", "T"}, {}, "invalid value '0x10'"},
        {{"changeset", "revert", "9223372036854775808", "-m", "T"}, {}, "invalid value"},
        {{"changeset", "revert", "", "-m", "T"}, {}, "invalid value"},
        {{"changeset", "revert", "4"}, {}, "--message"},
        {{"changeset", "submit"}, {}, "--message"},
        {{"changeset", "submit", "-m", "a", "--message", "b"}, {}, "multiple times"},
        {{"changeset", "merge", "--rollout"}, {{"rollout", V{"true"}}}, ""},
    };
    test::expect_grammar_cases(cases);
}

TEST(ChangesetGrammar, RecordsReadFromTheMatches) {
    using namespace changeset_cmd;
    // `std::get` throws when the variant holds another alternative, so this also checks which
    // subcommand was chosen.
    const auto review = std::get<Review>(changeset_command_from_matches(
        accepted({"changeset", "review", "7", "comment", "--as", "a", "b", "--as", "c"})));
    EXPECT_EQ(review.cs, "7");
    EXPECT_EQ(review.decision, ReviewDecision::comment);
    // The values of both `--as` occurrences end up in one list, in command line order.
    EXPECT_EQ(review.acting_as, (V{"a", "b", "c"}));
    EXPECT_FALSE(review.message);
    // After `--` a leading minus is no longer read as an option. The value is the lowest i64; its
    // digits without the sign don't fit the type, so reading them first and negating afterwards
    // would overflow.
    const auto revert = std::get<Revert>(changeset_command_from_matches(
        accepted({"changeset", "revert", "-m", "t", "--ref", "T-1", "--", "-9223372036854775808"})));
    EXPECT_EQ(revert.rev, INT64_MIN);
    EXPECT_EQ(revert.external_ref, "T-1");
    EXPECT_FALSE(std::get<Merge>(changeset_command_from_matches(accepted({"changeset", "merge"}))).rollout);
}

}  // namespace
}  // namespace cv::commands
