#include "cv-commands/workcopy/sync_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/unique_fd.hpp"
#include "testing/descriptor_limit.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::commands::SyncBatch;
using cv::core::UniqueFd;
using cv::testing::DescriptorLimit;
using cv::testing::error_text;
using cv::testing::highest_open_descriptor;
using cv::testing::TempHome;

// A new file `name` in `dir` holding `text`, open for writing.
UniqueFd new_file(int dir, const std::string& name, const std::string& text) {
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid()) << name;
    EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
}

// A change of many more files than the process may hold open at once: each is handed over as it is
// written and none stays open waiting for its sync, in two folders and over two waits.
TEST(SyncBatch, SyncsMoreFilesThanDescriptorsMayBeOpen) {
    TempHome home;
    const fs::path dirs[] = {home.path() / "a", home.path() / "b"};
    UniqueFd open_dirs[2];
    for (int i = 0; i < 2; ++i) {
        fs::create_directories(dirs[i]);
        open_dirs[i].reset(::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    SyncBatch batch;
    {
        // What is open now, what the batch may hold and a few for the test's own new file and
        // folders: far fewer than the 600 files handed over.
        const DescriptorLimit limit(highest_open_descriptor() + SyncBatch::kMostOpenFiles + 16);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 300; ++i) {
                const std::string name = "f" + std::to_string(round * 300 + i);
                batch.file(new_file(open_dirs[i % 2].get(), name, name), open_dirs[i % 2].get(), name, name);
            }
            for (const UniqueFd& d : open_dirs)
                batch.folder(UniqueFd(::fcntl(d.get(), F_DUPFD_CLOEXEC, 0)), "folder");
            EXPECT_EQ(error_text([&] { batch.wait(); }), "(no error)");
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs[0]), fs::directory_iterator()), 300);
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs[1]), fs::directory_iterator()), 300);
}

// A file that is gone by the time of its sync fails the wait, named as the caller showed it; the
// others are synced all the same, and a later wait starts afresh.
TEST(SyncBatch, AFileGoneBeforeItsSyncFailsTheWaitByItsShownName) {
    TempHome home;
    const UniqueFd dir(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    SyncBatch batch;
    for (const char* name : {"kept", "gone", "also kept"})
        batch.file(new_file(dir.get(), name, "x"), dir.get(), name, std::string("wc/") + name);
    ASSERT_EQ(::unlinkat(dir.get(), "gone", 0), 0);
    EXPECT_EQ(error_text([&] { batch.wait(); }), "wc/gone: No such file or directory");
    batch.file(new_file(dir.get(), "later", "x"), dir.get(), "later", "wc/later");
    EXPECT_EQ(error_text([&] { batch.wait(); }), "(no error)");
}

// Files released to the batch are freed by its thread, never more held than the batch may hold: with
// a limit only a little above what the batch may hold, releasing many more fails nothing, and every
// one is closed (its blocks freed) by the time the batch is gone.
TEST(SyncBatch, ReleasedFilesAreAllClosedByTheTimeTheBatchIsGone) {
    TempHome home;
    const UniqueFd dir(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto open_count = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_count();
    {
        SyncBatch batch;
        const DescriptorLimit limit(highest_open_descriptor() + SyncBatch::kMostOpenFiles + 16);
        for (int i = 0; i < 400; ++i) {
            const std::string name = "f" + std::to_string(i);
            UniqueFd fd = new_file(dir.get(), name, "x");
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::unlinkat(dir.get(), name.c_str(), 0), 0);
            batch.release(std::move(fd));
        }
    }
    EXPECT_EQ(open_count(), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 0);
}

}  // namespace
