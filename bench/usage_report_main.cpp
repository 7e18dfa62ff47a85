// Runs a program and reports what it used: `usage_report_main REPORT PROGRAM ARGS...` starts PROGRAM
// with ARGS and the standard streams inherited, waits for it, writes "{user_s} {system_s}
// {max_rss_kib} {minor_faults}\n" to the file REPORT and ends with the program's status (128 + the signal's
// number when a signal ended it).
//
// The benchmarks start the program through this small process because a child started straight
// from a large benchmark process reports that process's peak memory as its own.
#include <errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: usage_report_main REPORT PROGRAM [ARGS...]\n", stderr);
        return 125;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 126;
    }
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 126;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::fprintf(report, "%.6f %.6f %ld %ld\n", seconds(usage.ru_utime), seconds(usage.ru_stime),
                 usage.ru_maxrss, usage.ru_minflt);
    if (std::fclose(report) != 0) return 126;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
