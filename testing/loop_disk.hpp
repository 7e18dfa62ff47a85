// A small ext4 file system in an image file, mounted through a loop device, and what its disk holds
// when the power goes: for tests of what survives a crash of the machine, not only of the process.
#pragma once

#include <filesystem>
#include <string>

namespace cv::testing {

// Why no loop-mounted file system can be made here (not root, no loop devices, no mkfs.ext4), or
// empty when one can. A mount can still be refused (a container without the right): LoopMount
// then throws.
std::string loop_disk_unavailable();

// Makes `image` (`mib` MiB, sparse) hold a fresh ext4 file system with the default options: ordered
// data and delayed allocation, so a file's data reaches the disk later than its name and size.
void make_ext4_image(const std::filesystem::path& image, unsigned mib);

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

    // Copies to `copy` what the disk holds if the power goes now. One unrelated file on this file
    // system is synced first, which commits the file system's journal (renames, new names, sizes
    // of files whose data is already placed) without writing the data other files still hold in
    // memory: what a machine that loses power a few seconds after the last command leaves. Mounting
    // `copy` replays that journal, as the next boot would.
    void cut_power(const std::filesystem::path& copy) const;

  private:
    std::filesystem::path image_;
    std::filesystem::path at_;
};

}  // namespace cv::testing
