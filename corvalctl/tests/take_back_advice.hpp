// The command a refusal of a working copy whose state folder is another user's advises root to paste to
// hand it back, and that command run as pasted.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/cli_runner.hpp"

namespace cv::e2e {

// The program the advice hands to perl, as the user reads it.
inline constexpr std::string_view kTakeBackProgram =
    R"perl(($r, $k, $f, $t) = @ARGV; sysopen(R, $r, O_DIRECTORY) && join(":", (stat R)[0, 1]) eq $k )perl"
    R"perl(or die "not the folder corvalctl named\n"; sub walk { my ($d, $p) = @_; chdir $d or die "$p: )perl"
    R"perl($!\n"; opendir(my $h, ".") or die "$p: $!\n"; for (grep !/^\.\.?\z/, readdir $h) { my @l = )perl"
    R"perl(lstat or next; my $q = "$p/$_" =~ s/[^ -~]|\\/sprintf "\\x%02x", ord $&/ger; if ((-d _ || )perl"
    R"perl(-f _) && sysopen(my $e, $_, O_NOFOLLOW | O_NONBLOCK)) { my @s = stat $e; if (-d _) { chown )perl"
    R"perl($t, -1, $e or warn "$q: $!\n" if $s[4] == $f; walk($e, $q); chdir $d or die "$p: $!\n" } )perl"
    R"perl(elsif (-f _ && $s[3] == 1) { chown $t, -1, $e or warn "$q: $!\n" if $s[4] == $f } elsif )perl"
    R"perl(($s[4] == $f) { print "not changed, $s[3] links: $q\n" } } elsif ($l[4] == $f) { print "not )perl"
    R"perl(changed, not a file or folder: $q\n" } } } walk(*R, "."))perl";

// The advice for the working copy `folder` (named `word` in the shell) whose entries of `from` go to
// `to`: the folder is named by what it is now.
inline std::string take_back_advice(const std::string& word, const std::filesystem::path& folder, uid_t from,
                                    uid_t to) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return "(no folder " + folder.native() + ")";
    return "sudo perl -MFcntl -e '" + std::string(kTakeBackProgram) + "' -- " + word + " " +
           std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(from) + " " +
           std::to_string(to);
}

// The advice a refusal's message ends with, from "sudo " to before the closing backquote; empty when
// it holds none.
inline std::string advice_in(const std::string& message) {
    const std::size_t from = message.find("`sudo perl ");
    const std::size_t to = message.rfind('`');
    return from == std::string::npos || to <= from ? std::string() : message.substr(from + 1, to - from - 1);
}

// `advice` pasted into bash in `cwd` as sudo runs it: as root (who runs the tests), without the "sudo ".
inline cv::testing::CliResult run_as_pasted(const std::string& advice,
                                            const std::filesystem::path& cwd = {}) {
    return cv::testing::run_cli("/bin/bash", {.args = {"-c", advice.substr(advice.find(' ') + 1)},
                                              .env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                              .cwd = cwd});
}

}  // namespace cv::e2e
