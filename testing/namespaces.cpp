#include "testing/namespaces.hpp"

#include <unistd.h>

#include <iterator>

#include "testing/temp_home.hpp"

namespace cv::testing {

namespace fs = std::filesystem;

namespace {

// `o` with `program` and its own arguments after `wrapper_args`, for a run of `kUnshare`.
CliOptions under_unshare(const fs::path& program, CliOptions o, std::vector<std::string> wrapper_args) {
    wrapper_args.push_back(program.native());
    wrapper_args.insert(wrapper_args.end(), std::make_move_iterator(o.args.begin()),
                        std::make_move_iterator(o.args.end()));
    o.args = std::move(wrapper_args);
    return o;
}

std::string failed_because(const std::string& what, const CliResult& r) {
    return what + " failed here (status " + std::to_string(r.status) + "): " + r.err;
}

}  // namespace

std::string user_namespace_unavailable(std::optional<std::pair<uid_t, gid_t>> run_as) {
    if (!fs::exists(kUnshare)) return kUnshare.native() + " is not installed";
    CliOptions o;
    o.run_as = run_as;
    const CliResult r = run_cli(kUnshare, in_user_namespace("/bin/true", std::move(o)));
    return r.status == 0 ? std::string() : failed_because("a user namespace (unshare -r)", r);
}

CliOptions in_user_namespace(const fs::path& program, CliOptions o) {
    return under_unshare(program, std::move(o), {"--user", "--map-root-user"});
}

std::string folder_binding_unavailable() {
    if (::geteuid() != 0) return "binding a folder needs root";
    if (!fs::exists(kUnshare)) return kUnshare.native() + " is not installed";
    TempHome scratch;
    const CliResult r =
        run_cli(kUnshare, with_folders_bound("/bin/true", CliOptions{}, {{scratch.path(), scratch.path()}}));
    return r.status == 0 ? std::string() : failed_because("a folder bound in a mount namespace", r);
}

namespace {

// The arguments of unshare, after `namespaces`, that bind each of `bound` in a private mount namespace
// and then start the program: sh -c SCRIPT sh FROM1 ONTO1 ... PROGRAM ARGS, each pair bound and shifted
// away, then the program.
std::vector<std::string> binding_first(std::vector<std::string> namespaces,
                                       const std::vector<BoundFolder>& bound) {
    std::string script;
    std::vector<std::string> args = std::move(namespaces);
    args.insert(args.end(), {"--mount", "--propagation", "private", "/bin/sh", "-c"});
    for (std::size_t i = 0; i < bound.size(); ++i) script += "mount --bind \"$1\" \"$2\" && shift 2 && ";
    script += "exec \"$@\"";
    args.push_back(script);
    args.push_back("sh");
    for (const BoundFolder& b : bound) {
        args.push_back(b.from.native());
        args.push_back(b.onto.native());
    }
    return args;
}

}  // namespace

CliOptions with_folders_bound(const fs::path& program, CliOptions o, const std::vector<BoundFolder>& bound) {
    return under_unshare(program, std::move(o), binding_first({}, bound));
}

CliOptions in_container(const fs::path& program, CliOptions o, const std::vector<BoundFolder>& bound) {
    return under_unshare(program, std::move(o), binding_first({"--user", "--map-root-user"}, bound));
}

}  // namespace cv::testing
