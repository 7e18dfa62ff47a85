#include "testing/loop_disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "testing/cli_runner.hpp"

namespace cv::testing {
namespace fs = std::filesystem;

namespace {

const fs::path kMkfs = "/usr/sbin/mkfs.ext4";

// Runs `program` with `args`; its standard error, or empty when it succeeded.
std::string failure_of(const fs::path& program, std::vector<std::string> args) {
    CliOptions o;
    o.args = std::move(args);
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const CliResult r = run_cli(program, std::move(o));
    if (r.status == 0) return {};
    return program.filename().native() + " exited with " + std::to_string(r.status) + ": " + r.err;
}

void must(const fs::path& program, std::vector<std::string> args) {
    const std::string failed = failure_of(program, std::move(args));
    if (!failed.empty()) throw std::runtime_error(failed);
}

}  // namespace

std::string loop_disk_unavailable() {
    if (::geteuid() != 0) return "mounting a loop device needs root";
    if (!fs::exists("/dev/loop-control")) return "this machine has no loop devices (/dev/loop-control)";
    if (!fs::exists(kMkfs)) return kMkfs.native() + " is not installed (e2fsprogs)";
    return {};
}

void make_ext4_image(const fs::path& image, unsigned mib) {
    fs::remove(image);
    must("/usr/bin/truncate", {"-s", std::to_string(mib) + "M", image.native()});
    must(kMkfs, {"-q", "-F", image.native()});
}

void copy_image(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    must("/usr/bin/cp", {"--sparse=always", from.native(), to.native()});
}

LoopMount::LoopMount(const fs::path& image, const fs::path& at) : image_(image), at_(at) {
    fs::create_directories(at);
    must("/usr/bin/mount", {"-o", "loop", image.native(), at.native()});
}

LoopMount::~LoopMount() {
    // A loop device set up by `mount -o loop` is freed with its last unmount; a busy file system is
    // detached lazily and freed once its last user goes.
    if (!failure_of("/usr/bin/umount", {at_.native()}).empty()) {
        (void)failure_of("/usr/bin/umount", {"-l", at_.native()});
    }
}

void LoopMount::cut_power(const fs::path& copy) const {
    const fs::path unrelated = at_ / "unrelated";
    const int fd = ::open(unrelated.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + unrelated.native());
    const bool synced = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) throw std::runtime_error("cannot sync " + unrelated.native());
    copy_image(image_, copy);
}

}  // namespace cv::testing
