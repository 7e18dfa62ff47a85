// A small ext4 file system in an image file, mounted through a loop device, and what its disk holds
// when the power goes: for tests of what survives a crash of the machine, not only of the process.
// A recorded disk logs every write and flush that reaches it, so a run can be replayed to each
// point where the file system asked the disk to make what it had written durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::testing {

class CliProcess;

// Why no loop-mounted file system can be made here (not root, no loop devices, no mkfs.ext4), or
// empty when one can. A mount can still be refused (a container without the right): LoopMount
// then throws.
std::string loop_disk_unavailable();

// Why no recorded disk can be made here (the above, no /dev/fuse, no fusermount3, the recorder not
// built for want of libfuse3), or empty when one can.
std::string recorded_disk_unavailable();

// Makes `image` (`mib` MiB, sparse) hold a fresh ext4 file system with the default options: ordered
// data and delayed allocation, so a file's data reaches the disk later than its name and size. Its
// inode tables and journal are zeroed at once, so no background zeroing writes to it later. With an
// `inode_size` of 128 bytes, its files' times are whole seconds, as on ext3.
void make_ext4_image(const std::filesystem::path& image, unsigned mib, unsigned inode_size = 0);

// Why no exFAT file system can be mounted through FUSE here (the loop devices as above, no
// /dev/fuse, exfat-fuse or exfatprogs not installed), or empty when one can.
std::string fuse_exfat_unavailable();

// Makes `image` (`mib` MiB, sparse) hold a fresh exFAT file system: times of whole seconds, and no
// change time of its own.
void make_exfat_image(const std::filesystem::path& image, unsigned mib);

// A fresh folder for disk images and logs, in memory (/dev/shm) where there is one, so that the
// flushes the disks on those images pass on cost nothing; removed, with everything in it, when
// destroyed.
class ImageFolder {
  public:
    ImageFolder();
    ~ImageFolder();
    ImageFolder(const ImageFolder&) = delete;
    ImageFolder& operator=(const ImageFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

// Copies the image `from` to `to`, its holes kept.
void copy_image(const std::filesystem::path& from, const std::filesystem::path& to);

// `image` mounted at the folder `at` (made when missing) through a loop device while this lives;
// unmounted, and the loop device freed, when destroyed, whatever happened in between.
class LoopMount {
  public:
    LoopMount(const std::filesystem::path& image, const std::filesystem::path& at);
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

  private:
    std::filesystem::path at_;
};

// The exFAT file system of `image` mounted at `at` through a loop device by exfat-fuse while this
// lives; unmounted when destroyed.
class FuseExfatMount {
  public:
    FuseExfatMount(const std::filesystem::path& image, const std::filesystem::path& at);
    ~FuseExfatMount();
    FuseExfatMount(const FuseExfatMount&) = delete;
    FuseExfatMount& operator=(const FuseExfatMount&) = delete;

  private:
    std::filesystem::path at_;
};

// The file system of `image` mounted at `at` through a disk that logs to `log` every write, zeroed
// range and flush the loop device sends it, in order (testing/block_log.c serves the disk as the file
// "disk" in the folder `served`). The image file itself is left as it was: `image` plus the log is
// the disk. Everything is unmounted and stopped when this is destroyed.
class RecordedDisk {
  public:
    RecordedDisk(const std::filesystem::path& image, const std::filesystem::path& log,
                 const std::filesystem::path& served, const std::filesystem::path& at);
    ~RecordedDisk();
    RecordedDisk(const RecordedDisk&) = delete;
    RecordedDisk& operator=(const RecordedDisk&) = delete;

    // How far the log has come: every write and flush that has completed lies before this point.
    std::uintmax_t logged() const;

  private:
    void stop() noexcept;

    std::filesystem::path log_;
    std::filesystem::path served_;
    std::unique_ptr<CliProcess> server_;
    std::optional<LoopMount> mount_;
};

// A recorded disk's log read back, and the disk as it was at each of its flushes.
class BlockLog {
  public:
    explicit BlockLog(const std::filesystem::path& log);

    // The states a power cut can leave among the records logged before `end` (a `logged()` point):
    // for each flush, the number of records before it, once for each different set of writes (a
    // flush with no write since the one before leaves the same disk) and none before the first write.
    std::vector<std::size_t> flush_states(std::uintmax_t end) const;

    // Writes to `out` the image `base` with the first `records` records applied; cheapest when
    // called with the same base and growing counts.
    void write_state(const std::filesystem::path& base, std::size_t records,
                     const std::filesystem::path& out);

  private:
    struct Record {
        char kind;
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t data;    // where a write's bytes start in `bytes_`
        std::uintmax_t end;  // where the record ends in the log
    };
    std::string bytes_;
    std::vector<Record> records_;
    // The disk as of `applied_` records over `base_`.
    std::filesystem::path base_;
    std::string image_;
    std::size_t applied_ = 0;
};

}  // namespace cv::testing
