// A disk that records what reaches it, for power-cut tests: serves one file, "disk", holding a copy
// of an image, through FUSE, and appends to a log each write (offset and bytes), each zeroed range
// and each flush in the order they arrive. A loop device set up on that file turns the block
// layer's requests into exactly these calls: a write into a write, a flush (and the flush that
// stands in for a forced-unit-access write) into an fsync, a zeroing into an fallocate. The file is
// opened for direct I/O and served by one thread, so each write is logged before the call that made
// it returns, hence before any flush that has to cover it.
//
//   cv-block-log IMAGE LOG MOUNTPOINT
//
// Runs in the foreground until MOUNTPOINT is unmounted; writes "ready" on standard error once the
// file is served. The image file itself is never changed. Log records: a header of one kind byte
// ('W' write, 'Z' zeroed range, 'F' flush), seven zero bytes, the offset and the length (64-bit, this
// machine's byte order), then the bytes of a write.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static char* image;
static uint64_t image_size;
static int log_fd = -1;
static const char kName[] = "/disk";

static int write_all(const void* data, size_t size) {
    const char* p = data;
    while (size > 0) {
        const ssize_t n = write(log_fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

static int log_record(char kind, uint64_t offset, uint64_t length, const void* data) {
    char header[24] = {0};
    header[0] = kind;
    memcpy(header + 8, &offset, 8);
    memcpy(header + 16, &length, 8);
    int rc = write_all(header, sizeof header);
    if (rc == 0 && data != NULL) rc = write_all(data, length);
    return rc;
}

static int in_range(off_t offset, size_t size) {
    return offset >= 0 && (uint64_t)offset <= image_size && size <= image_size - (uint64_t)offset;
}

static void* disk_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    fputs("ready\n", stderr);
    return NULL;
}

static int disk_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)image_size;
    st->st_blocks = (blkcnt_t)(image_size / 512);
    return 0;
}

static int disk_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, kName + 1, NULL, 0, 0);
    return 0;
}

static int disk_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, kName) != 0) return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int disk_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (offset < 0) return -EINVAL;
    if ((uint64_t)offset >= image_size) return 0;
    if (size > image_size - (uint64_t)offset) size = image_size - (uint64_t)offset;
    memcpy(buf, image + offset, size);
    return (int)size;
}

static int disk_write(const char* path, const char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (!in_range(offset, size)) return -ENOSPC;
    const int rc = log_record('W', (uint64_t)offset, size, buf);
    if (rc != 0) return rc;
    memcpy(image + offset, buf, size);
    return (int)size;
}

static int disk_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)datasync;
    (void)fi;
    return log_record('F', 0, 0, NULL);
}

static int disk_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (length < 0 || !in_range(offset, (size_t)length)) return -EINVAL;
    const int zeroes = FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE;
    if ((mode & ~(zeroes | FALLOC_FL_KEEP_SIZE)) != 0) return -EOPNOTSUPP;
    if ((mode & zeroes) == 0) return 0;  // space reserved: the image has it all already
    const int rc = log_record('Z', (uint64_t)offset, (uint64_t)length, NULL);
    if (rc != 0) return rc;
    memset(image + offset, 0, (size_t)length);
    return 0;
}

static int disk_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    return (uint64_t)size == image_size ? 0 : -EPERM;
}

static const struct fuse_operations kOperations = {
    .init = disk_init,
    .getattr = disk_getattr,
    .readdir = disk_readdir,
    .open = disk_open,
    .read = disk_read,
    .write = disk_write,
    .fsync = disk_fsync,
    .fallocate = disk_fallocate,
    .truncate = disk_truncate,
};

static int load_image(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    image_size = (uint64_t)st.st_size;
    image = calloc(1, image_size ? image_size : 1);
    uint64_t done = 0;
    while (image != NULL && done < image_size) {
        const ssize_t n = pread(fd, image + done, image_size - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (uint64_t)n;
    }
    close(fd);
    return image != NULL && done == image_size ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs("usage: cv-block-log IMAGE LOG MOUNTPOINT\n", stderr);
        return 2;
    }
    // Ends with the test that started it, whatever ends the test: the served file then goes away
    // (a file system still mounted on it sees errors) instead of a recorder left running.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
    if (load_image(argv[1]) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        fprintf(stderr, "cannot write %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    // Foreground, one thread; the loop device is set up by root, so no other user needs the file.
    char* args[] = {argv[0], "-f", "-s", "-o", "fsname=cv-block-log,subtype=cv-block-log", argv[3], NULL};
    return fuse_main(6, args, &kOperations, NULL);
}
