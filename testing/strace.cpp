/*
 * Builds the argument list that puts a program under strace, and tries it once on /bin/true to
 * learn whether errors can be injected here.
 */
#include "testing/strace.hpp"

#include <utility>

namespace cv::testing {

std::string strace_unavailable() {
    if (!std::filesystem::exists(kStrace)) return kStrace.native() + " is not installed";
    // strace exits with its child's status, so 0 means that it accepted the injection rule and
    // could trace the child.
    if (run_cli(kStrace, under_strace("/bin/true", CliOptions{}, {"-e", "inject=renameat:error=EIO:when=1"}))
            .status != 0)
        return "strace cannot inject system call errors here";
    return {};
}

CliOptions under_strace(const std::filesystem::path& program, CliOptions o,
                        std::vector<std::string> strace_args, const std::filesystem::path& log) {
    std::vector<std::string> args = {"-f", "-qq", "-o", log.native()};
    args.insert(args.end(), std::make_move_iterator(strace_args.begin()),
                std::make_move_iterator(strace_args.end()));
    // strace takes the first word that is not an option as the program, so its own arguments must
    // all stand before this one.
    args.push_back(program.native());
    args.insert(args.end(), std::make_move_iterator(o.args.begin()), std::make_move_iterator(o.args.end()));
    o.args = std::move(args);
    return o;
}

}  // namespace cv::testing
