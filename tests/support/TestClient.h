#pragma once

// Copies of the bus test client under the names that the filter daemon tells apart, started on a private bus.

#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

/// The built test client program.
std::filesystem::path testClientProgram();

/// Copies the test client to `directory`/`name` (once) and starts the copy with TARNWICK_BUS_ADDRESS set to
/// `busAddress`, through `launcher` when given (e.g. setpriv to run as another user). Nothing when it cannot be
/// copied or started.
std::unique_ptr<ChildProcess> startTestClient(const std::filesystem::path& directory, const std::string& name,
                                              const std::string& busAddress,
                                              const std::vector<std::string>& launcher = {});

} // namespace tw::test
