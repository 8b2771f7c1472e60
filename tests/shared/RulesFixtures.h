#pragma once

// Fixture files of the rules-file tests, read from the source tree.

#include "tests/support/Files.h"

#include <string>

namespace tw::test {

inline std::string rulesDataPath(const std::string& name) {
    return (sourceDirectory() / "tests/data/rules" / name).string();
}

inline std::string readRulesData(const std::string& name) {
    return readFile(rulesDataPath(name));
}

} // namespace tw::test
