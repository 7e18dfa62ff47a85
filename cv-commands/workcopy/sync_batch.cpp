#include "cv-commands/workcopy/sync_batch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

void for_each_on_threads(std::size_t count, std::size_t helpers,
                         const std::function<void(std::size_t)>& one) {
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::exception_ptr failure;
    core::run_on_threads(helpers, [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                one(i);
            } catch (...) {
                std::lock_guard lock(failed_mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Syncs run on this many threads at once: on ext4 a file's sync waits for the journal commit or
// the cache flush of the disk, and syncs waiting together share one. Sixteen waiting share about
// as much as more would, and every thread started costs its stack's fresh pages.
constexpr std::size_t kSyncThreads = 16;

}  // namespace

// What waits to be synced, and the thread that starts the write-out of each file as it comes.
struct SyncBatch::State {
    // A file to sync: by its name in one of `dirs`, so that no descriptor stays open for it.
    struct File {
        std::size_t dir = 0;
        std::string name;
        std::string shown;
    };
    struct Folder {
        core::UniqueFd fd;
        std::string shown;
    };
    // At most this many files wait for the write-out thread to start their write-out, and as many to
    // close them; beyond it the caller does it itself.
    static constexpr std::size_t kWriteOutQueue = 64;
    // The queues and the file in the write-out thread's hands; the wait's threads open one each.
    static_assert(2 * kWriteOutQueue + 1 <= kMostOpenFiles && kSyncThreads <= kMostOpenFiles);

    // What this batch holds at most under the soft limit of open files it started under.
    const std::size_t write_out_queue = open_files_share(16, 2, kWriteOutQueue);
    const std::size_t sync_threads = open_files_share(16, 2, kSyncThreads);
    const std::size_t most_folders = open_files_share(16, 2, kMostOpenFolders);

    std::vector<std::pair<FolderId, core::UniqueFd>> dirs;
    std::vector<File> files;
    std::vector<Folder> folders;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<core::UniqueFd> write_out;
    std::deque<core::UniqueFd> released;
    bool stop = false;
    bool no_writer = false;              // none could be started
    std::optional<core::Beside> writer;  // last: it goes before what it uses

    // Starts the write-out of each file as it comes, and closes what was released; once stopped, it
    // closes what is left to close.
    void write_out_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return stop || !write_out.empty() || !released.empty(); });
            if (!stop && !write_out.empty()) {
                core::UniqueFd fd = std::move(write_out.front());
                write_out.pop_front();
                lock.unlock();
                start_write_out(fd.get());
                fd.reset();
            } else if (!released.empty()) {
                core::UniqueFd fd = std::move(released.front());
                released.pop_front();
                lock.unlock();
                fd.reset();
            } else {
                return;
            }
            lock.lock();
        }
    }

    // Whether the write-out thread runs, started now when it is not yet. Without a thread to be had
    // (short of memory, or of threads), the caller does its work itself.
    bool writer_runs() {
        if (writer) return true;
        if (no_writer) return false;
        try {
            writer.emplace([this] { write_out_loop(); },
                           core::Beside::Options{.fallback = core::Beside::Fallback::fail});
        } catch (const std::system_error&) {
            no_writer = true;
        }
        return !no_writer;
    }

    static void start_write_out(int fd) noexcept {
        // A start only: the sync at the end reports any failure.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    std::size_t dir_index(int dir, const std::string& shown) {
        struct stat st {};
        if (::fstat(dir, &st) != 0) throw io_error(shown, errno);
        const FolderId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        for (std::size_t i = dirs.size(); i-- > 0;) {
            if (dirs[i].first == id) return i;
        }
        if (dirs.size() >= most_folders) return dirs.size();
        core::UniqueFd kept(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (!kept.valid()) throw io_error(shown, errno);
        dirs.emplace_back(id, std::move(kept));
        return dirs.size() - 1;
    }
};

SyncBatch::SyncBatch() : state_(new State) {}

SyncBatch::~SyncBatch() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->ready.notify_all();
    state_->writer.reset();
    delete state_;
}

void SyncBatch::file(core::UniqueFd fd, int dir, std::string name, std::string shown) {
    State& s = *state_;
    std::size_t at = s.dir_index(dir, shown);
    if (at == s.dirs.size()) {
        // As many folders held as the batch may hold: what it holds is synced first.
        wait();
        at = s.dir_index(dir, shown);
    }
    s.files.push_back({at, std::move(name), std::move(shown)});
    std::unique_lock lock(s.mutex);
    if (s.write_out.size() >= s.write_out_queue || !s.writer_runs()) {
        lock.unlock();
        State::start_write_out(fd.get());
        return;
    }
    s.write_out.push_back(std::move(fd));
    lock.unlock();
    s.ready.notify_one();
}

void SyncBatch::release(core::UniqueFd fd) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.released.size() >= s.write_out_queue || !s.writer_runs()) {
        lock.unlock();
        fd.reset();
        return;
    }
    s.released.push_back(std::move(fd));
    lock.unlock();
    s.ready.notify_one();
}

void SyncBatch::folder(core::UniqueFd fd, std::string shown) {
    // A change of thousands of folders holds no descriptor of each until the end: what is handed
    // over is synced a bound's worth at a time.
    if (state_->folders.size() >= state_->most_folders) wait();
    state_->folders.push_back({std::move(fd), std::move(shown)});
}

void SyncBatch::wait() {
    State& s = *state_;
    {
        // What the write-out thread has not reached is written out by its sync.
        std::lock_guard lock(s.mutex);
        s.write_out.clear();
    }
    const std::vector<State::File> files = std::exchange(s.files, {});
    const std::vector<State::Folder> folders = std::exchange(s.folders, {});
    const std::size_t total = files.size() + folders.size();
    const auto sync_one = [&](std::size_t i) {
        int err = 0;
        const std::string* shown = nullptr;
        if (i < files.size()) {
            const State::File& f = files[i];
            shown = &f.shown;
            const core::UniqueFd fd(
                ::openat(s.dirs[f.dir].second.get(), f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                err = errno;
            } else {
                while (::fdatasync(fd.get()) != 0 && (err = errno) == EINTR) err = 0;
            }
        } else {
            const State::Folder& d = folders[i - files.size()];
            shown = &d.shown;
            while (::fsync(d.fd.get()) != 0 && (err = errno) == EINTR) err = 0;
        }
        if (err != 0) throw Error(fmt::format("{}: {}", lossy_utf8(*shown), errno_text(err)));
    };
    for_each_on_threads(total, std::min(total, s.sync_threads) - (total > 0 ? 1 : 0), sync_one);
    // Synced: the folders of the files are held no longer.
    s.dirs.clear();
}

}  // namespace cv::commands
