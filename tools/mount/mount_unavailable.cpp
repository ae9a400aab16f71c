// "wdf mount" in a build without libfuse 3.
#include "mount_command.h"
#include "tool_common.h"

namespace wdftool {

int RunMount(const MountOptions &) {
    throw ToolError(kExitError, "this wdf was built without libfuse 3; install libfuse3-dev and rebuild");
}

}  // namespace wdftool
