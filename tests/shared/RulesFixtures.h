#pragma once

// Fixture files of the rules-file tests, read from the source tree.

#include <fstream>
#include <sstream>
#include <string>

#ifndef TW_SOURCE_DIR
#define TW_SOURCE_DIR "."
#endif

namespace tw::test {

inline std::string rulesDataPath(const std::string& name) {
    return std::string(TW_SOURCE_DIR) + "/tests/data/rules/" + name;
}

inline std::string readRulesData(const std::string& name) {
    std::ifstream in(rulesDataPath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace tw::test
