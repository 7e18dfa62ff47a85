// Syncing what a change wrote, and the threads that do it. A sync waits only for the files and
// folders handed to it, never for another program's data; every failure of one is reported by the
// wait that covers it, and nothing handed over is left to a thread once the batch is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// Syncs files and folders to the disk, waiting for no other program's data (as a sync of the whole
// file system would). The write-out of each file starts as it is handed over, on a thread of the
// batch; the syncs themselves wait for `wait` and then run in parallel, so that most of them find
// their file's blocks already written and their journal commit already made (or share one), and a
// change of many files costs a few commits and flushes rather than one for each file.
class SyncBatch {
  public:
    // The most descriptors a batch holds open at once besides the folders handed to it and one of
    // each folder its files are in: files waiting for their write-out to start or to be closed, or
    // files being synced at the wait, one a thread. Under a low soft limit of open files it holds a
    // sixteenth of the limit of each (at least a few), so a change of any size runs under any limit.
    static constexpr std::size_t kMostOpenFiles = 129;
    // The most folders handed over, and folders of files handed over, that a batch holds open before
    // it syncs what it holds; fewer under a low limit, as above.
    static constexpr std::size_t kMostOpenFolders = 128;

    SyncBatch();
    // What was handed over and not waited for is dropped unsynced.
    ~SyncBatch();
    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    // Syncs the text of the file `fd` (its data and what reading it needs: size, blocks), which is
    // `name` in the folder `dir` until `wait` (the batch keeps a descriptor of each folder, not of
    // each file; a file in one folder more than it may hold syncs what was handed over first, and a
    // failure of those is thrown here). `shown` names it in a failure.
    void file(core::UniqueFd fd, int dir, std::string name, std::string shown);
    // Syncs the entries of the folder `fd` (syncing what was handed over first when as many folders
    // are held as the batch may hold: a failure of those is thrown here).
    void folder(core::UniqueFd fd, std::string shown);
    // The last descriptor of a file the change replaced or removed: closed on the batch's thread, as
    // the close that frees a file can wait on the disk (a file system mounted to discard freed blocks
    // waits for each discard there). Closed by the time the batch is gone.
    void release(core::UniqueFd fd);
    // Syncs everything handed over since the last wait, and waits for it; throws the first failure,
    // "{shown}: {os message}".
    void wait();

  private:
    struct State;
    State* state_;
};

// Calls `one(i)` for each `i` below `count`, on the calling thread and on up to `helpers` more; a
// call that fails does not stop the others, and the first failure is thrown once all are done.
void for_each_on_threads(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& one);

}  // namespace cv::commands
