/*
 * Checks files that are written under a temporary name and take their real name only on commit.
 * The fixture gives each test a directory of its own, and listing that directory shows whether a
 * temporary was left behind. commit replaces an existing target, commit_new refuses a taken name,
 * and a file destroyed without a commit removes its temporary.
 */
#include "cv-core/staged_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/error.hpp"

namespace {

namespace fs = std::filesystem;

class StagedFileDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the pattern must be a writable string and
        // holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "cv-staged-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string, so tests compare with non-empty text.
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Directory order is unspecified, hence the sort. Names with a leading dot are listed too, so
    // a leftover temporary is seen.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The temporary lies beside its target, with names that begin ".a." for target "a", so putting
    // it in place stays within one directory.
    cv::core::StagedFile staged(const std::string& target) const {
        return cv::core::StagedFile(AT_FDCWD, (dir / target).native(),
                                    cv::core::random_temp_names((dir / ("." + target + ".")).native()), 0600);
    }

    fs::path dir;
};

TEST_F(StagedFileDir, WritesRestartsAndPutsInPlaceOrLeavesNothing) {
    {
        cv::core::StagedFile file = staged("a");
        file.write("first try, cut short");
        file.restart();
        file.write("whole");
        // Only the five bytes of "whole" count; the size starts again from zero at restart.
        EXPECT_EQ(file.size(), 5u);
        file.commit(cv::core::Durability::synced);
    }
    EXPECT_EQ(read("a"), "whole");
    {
        cv::core::StagedFile dropped = staged("a");
        dropped.write("never committed");
        // The temporary now belongs to the new object. Both objects are destroyed without a commit
        // here, and the target must keep its old content.
        cv::core::StagedFile moved(std::move(dropped));
    }
    EXPECT_EQ(read("a"), "whole");
    EXPECT_EQ(names(), std::vector<std::string>{"a"});

    // A new file never replaces one: a taken name is refused and the temporary goes.
    {
        cv::core::StagedFile file = staged("a");
        file.write("other");
        // A taken name is an expected outcome and comes back as false, not as an exception.
        EXPECT_FALSE(file.commit_new(cv::core::Durability::synced));
    }
    EXPECT_EQ(read("a"), "whole");
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
    // This object is still alive when the directory is listed below, so its temporary name must be
    // gone after the commit and not only after destruction.
    cv::core::StagedFile fresh = staged("b");
    fresh.write("b");
    EXPECT_TRUE(fresh.commit_new(cv::core::Durability::renamed));
    EXPECT_EQ(read("b"), "b");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StagedFileDir, TakenTemporaryNamesAreSkippedNeverWrittenThrough) {
    // The link points to a file that does not exist. Opening t0 through it would create victim,
    // which the check below would see.
    fs::create_symlink(dir / "victim", dir / "t0");
    fs::create_directory(dir / "t1");
    // Attempts count from 0, so this offers t0, t1 and t2 and then ends the search with nullopt.
    const cv::core::TempNames names = [&](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 2) return std::nullopt;
        return (dir / ("t" + std::to_string(attempt))).native();
    };
    cv::core::StagedFile file(AT_FDCWD, (dir / "c").native(), names, 0600);
    EXPECT_EQ(file.temp_name(), (dir / "t2").native());
    EXPECT_FALSE(fs::exists(dir / "victim"));

    // None free: the last name tried and EEXIST go to the failure.
    fs::create_directory(dir / "t2x");
    std::string failed;
    const cv::core::TempNames taken = [&](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 0) return std::nullopt;
        return (dir / "t2x").native();
    };
    try {
        // The callback receives the path and the error number, and its own exception must come out
        // of the constructor. ADD_FAILURE catches a constructor that returns instead.
        cv::core::StagedFile none(AT_FDCWD, (dir / "d").native(), taken, 0600,
                                  [&](const std::string& path, int errnum) {
                                      failed = path + " " + std::to_string(errnum);
                                      throw cv::Error("refused");
                                  });
        ADD_FAILURE();
    } catch (const cv::Error& e) {
        EXPECT_EQ(e.message(), "refused");
    }
    EXPECT_EQ(failed, (dir / "t2x").native() + " " + std::to_string(EEXIST));
}

}  // namespace
