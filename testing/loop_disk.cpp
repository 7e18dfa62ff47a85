#include "testing/loop_disk.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "testing/cli_runner.hpp"

namespace cv::testing {
namespace fs = std::filesystem;

namespace {

const fs::path kMkfs = "/usr/sbin/mkfs.ext4";
const fs::path kFusermount = "/usr/bin/fusermount3";
const fs::path kMkfsExfat = "/usr/sbin/mkfs.exfat";
const fs::path kMountExfat = "/usr/sbin/mount.exfat-fuse";
#ifdef CV_BLOCK_LOG
const fs::path kBlockLog = CV_BLOCK_LOG;
#else
const fs::path kBlockLog;
#endif
constexpr std::size_t kHeader = 24;  // a log record's kind, padding, offset and length

// A file descriptor, closed when this goes.
struct Fd {
    int fd;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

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

std::string recorded_disk_unavailable() {
    if (std::string why = loop_disk_unavailable(); !why.empty()) return why;
    if (kBlockLog.empty()) return "the disk recorder was not built (libfuse3-dev is not installed)";
    if (!fs::exists("/dev/fuse")) return "this machine has no FUSE device (/dev/fuse)";
    if (!fs::exists(kFusermount)) return kFusermount.native() + " is not installed (fuse3)";
    return {};
}

std::string fuse_exfat_unavailable() {
    if (std::string why = loop_disk_unavailable(); !why.empty()) return why;
    if (!fs::exists("/dev/fuse")) return "this machine has no FUSE device (/dev/fuse)";
    if (!fs::exists(kMountExfat)) return kMountExfat.native() + " is not installed (exfat-fuse)";
    if (!fs::exists(kMkfsExfat)) return kMkfsExfat.native() + " is not installed (exfatprogs)";
    return {};
}

void make_ext4_image(const fs::path& image, unsigned mib, unsigned inode_size) {
    fs::remove(image);
    must("/usr/bin/truncate", {"-s", std::to_string(mib) + "M", image.native()});
    std::vector<std::string> args = {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
    if (inode_size != 0) args.insert(args.end(), {"-I", std::to_string(inode_size)});
    args.push_back(image.native());
    must(kMkfs, std::move(args));
}

void make_exfat_image(const fs::path& image, unsigned mib) {
    fs::remove(image);
    must("/usr/bin/truncate", {"-s", std::to_string(mib) + "M", image.native()});
    must(kMkfsExfat, {image.native()});
}

ImageFolder::ImageFolder() {
    std::error_code ec;
    fs::path base = "/dev/shm";
    if (!fs::is_directory(base, ec)) base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "cv-images-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder in " + base.native());
    path_ = pattern;
}

ImageFolder::~ImageFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void copy_image(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    must("/usr/bin/cp", {"--sparse=always", from.native(), to.native()});
}

namespace {

// Sets up a free loop device over `image` (another process may take the same one first, hence the
// retries), to be freed at its last close, and hands its path to `use` while it is open here.
template <typename Use>
void with_loop_device(const fs::path& image, Use use) {
    const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const Fd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (control.fd < 0 || file.fd < 0)
        throw std::runtime_error("cannot open a loop device for " + image.native());
    for (int attempt = 0;; ++attempt) {
        const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
        if (number < 0) throw std::runtime_error(std::string("no free loop device: ") + std::strerror(errno));
        const std::string device = "/dev/loop" + std::to_string(number);
        const Fd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(file.fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (loop.fd < 0 || ::ioctl(loop.fd, LOOP_CONFIGURE, &config) != 0) {
            if ((errno == EBUSY || errno == ENOENT) && attempt < 100) continue;
            throw std::runtime_error("cannot set up " + device + ": " + std::strerror(errno));
        }
        use(device);
        return;
    }
}

}  // namespace

LoopMount::LoopMount(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    // Straight through the system calls, as `mount -o loop` does, for a state mounted and unmounted
    // many times a test.
    with_loop_device(image, [&](const std::string& device) {
        // The mount holds the device from here on; closing it here leaves it to the mount.
        if (::mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) != 0)
            throw std::runtime_error("cannot mount " + image.native() + ": " + std::strerror(errno));
    });
}

FuseExfatMount::FuseExfatMount(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    // The file system's process holds the device once it has mounted it.
    with_loop_device(image, [&](const std::string& device) { must(kMountExfat, {device, at.native()}); });
}

FuseExfatMount::~FuseExfatMount() {
    // The file system's process ends with the unmount, and lets go of the loop device.
    if (::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
}

LoopMount::~LoopMount() {
    // The loop device is freed with the unmount; a busy file system is detached lazily and freed
    // once its last user goes.
    if (::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
}

RecordedDisk::RecordedDisk(const fs::path& image, const fs::path& log, const fs::path& served,
                           const fs::path& at)
    : log_(log), served_(served) {
    fs::create_directories(served);
    CliOptions o;
    o.args = {image.native(), log.native(), served.native()};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    server_ = std::make_unique<CliProcess>(kBlockLog, std::move(o));
    if (!server_->wait_for_err("ready\n")) {
        const CliResult r = server_->finish();
        server_.reset();
        throw std::runtime_error("the disk recorder did not start: " + r.err);
    }
    try {
        mount_.emplace(served / "disk", at);
    } catch (...) {
        stop();
        throw;
    }
}

RecordedDisk::~RecordedDisk() {
    stop();
}

void RecordedDisk::stop() noexcept {
    mount_.reset();
    if (!server_) return;
    try {
        // The loop device lets go of the served file when its file system is unmounted; a lazy
        // unmount covers a device still held, and the recorder ends either way.
        if (!failure_of(kFusermount, {"-u", served_.native()}).empty())
            (void)failure_of(kFusermount, {"-u", "-z", served_.native()});
        server_->send_signal(SIGTERM);
        (void)server_->finish();
    } catch (...) {
    }
    server_.reset();
}

std::uintmax_t RecordedDisk::logged() const {
    return fs::file_size(log_);
}

BlockLog::BlockLog(const fs::path& log) : bytes_(read_whole_file(log)) {
    std::size_t at = 0;
    while (at + kHeader <= bytes_.size()) {
        Record r{};
        r.kind = bytes_[at];
        std::memcpy(&r.offset, bytes_.data() + at + 8, 8);
        std::memcpy(&r.length, bytes_.data() + at + 16, 8);
        r.data = at + kHeader;
        at = r.data + (r.kind == 'W' ? r.length : 0);
        if (at > bytes_.size()) break;  // the recorder stopped in the middle of a record
        r.end = at;
        records_.push_back(r);
    }
}

std::vector<std::size_t> BlockLog::flush_states(std::uintmax_t end) const {
    std::vector<std::size_t> out;
    bool written = false;  // since the last state kept
    for (std::size_t i = 0; i < records_.size() && records_[i].end <= end; ++i) {
        if (records_[i].kind != 'F') {
            written = true;
        } else if (written) {
            out.push_back(i);
            written = false;
        }
    }
    return out;
}

void BlockLog::write_state(const fs::path& base, std::size_t records, const fs::path& out) {
    if (base != base_ || records < applied_) {
        image_ = read_whole_file(base);
        base_ = base;
        applied_ = 0;
    }
    for (; applied_ < records && applied_ < records_.size(); ++applied_) {
        const Record& r = records_[applied_];
        if (r.offset > image_.size() || r.length > image_.size() - r.offset)
            throw std::runtime_error("the disk log writes past the end of " + base.native());
        if (r.kind == 'W') {
            std::memcpy(image_.data() + r.offset, bytes_.data() + r.data, r.length);
        } else if (r.kind == 'Z') {
            std::memset(image_.data() + r.offset, 0, r.length);
        }
    }
    fs::remove(out);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(image_.data(), static_cast<std::streamsize>(image_.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + out.native());
}

}  // namespace cv::testing
