// `mib`: the objects of SNMP MIB files with their numeric OIDs, or inputs.snmp options for chosen
// objects.
#include "cv-commands/cmds/tools.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

int run_mib(CommandContext&, const MibArgs&) {
    throw Error("mib: not available in this build (the MIB reader is not part of it)");
}

}  // namespace cv::commands
