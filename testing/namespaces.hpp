// The program run inside a namespace of its own, for tests of the setups it meets there: a rootless
// container's user namespace (`unshare -r`), and a mount namespace where a system folder is another
// folder for that run alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cli_runner.hpp"

namespace cv::testing {

inline const std::filesystem::path kUnshare = "/usr/bin/unshare";

// Why a user namespace with the caller mapped to root cannot be made here by the user `run_as`
// (this process's own user when none), as a rootless container makes it: unshare is missing, or user
// namespaces are off (a sysctl, a container's seccomp rules). Empty when it can.
std::string user_namespace_unavailable(std::optional<std::pair<uid_t, gid_t>> run_as = std::nullopt);

// `o` made into a run of `program` (started as `kUnshare`) in a new user namespace where the user
// it runs as is root and every other id unmapped, as `unshare -r` and `podman unshare` do.
CliOptions in_user_namespace(const std::filesystem::path& program, CliOptions o);

// A folder bound over another for one run: `from` is seen at `onto`.
struct BoundFolder {
    std::filesystem::path from;
    std::filesystem::path onto;
};

// Why folders cannot be bound for one run here (not root, unshare or mount missing, no mount
// namespaces). Empty when they can.
std::string folder_binding_unavailable();

// `o` made into a run of `program` (started as `kUnshare`) in a private mount namespace where each of
// `bound` is bound in place first: the rest of the machine never sees them.
CliOptions with_folders_bound(const std::filesystem::path& program, CliOptions o,
                              const std::vector<BoundFolder>& bound);

// `o` made into a run of `program` (started as `kUnshare`) in a rootless container: a new user
// namespace as `in_user_namespace` makes it, with a mount namespace of its own where each of `bound`
// is bound in place first, as the container's volumes are.
CliOptions in_container(const std::filesystem::path& program, CliOptions o,
                        const std::vector<BoundFolder>& bound);

}  // namespace cv::testing
