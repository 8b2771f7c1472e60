#pragma once

// Who a bus peer is: the bus tells its process id; the process's name is the file name of its executable.

#include <optional>
#include <string>
#include <sys/types.h>

namespace tw::platform {

/// The file name of the process's executable (the last component of /proc/PID/exe, not the thread name that
/// the process may set for itself). None when the link cannot be read: the process is gone, or its main thread
/// has exited, or it is a kernel thread.
std::optional<std::string> executableName(pid_t pid);

} // namespace tw::platform
