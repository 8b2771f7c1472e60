#pragma once

// Files for tests: the test data in the source tree, and whole files read and written at once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tw::test {

/// The root of the source tree; the test data are under tests/data.
std::filesystem::path sourceDirectory();

/// A file's whole content; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

/// Writes `bytes` as the file's whole content, making the folders on the way; whether it worked.
bool writeFile(const std::filesystem::path& file, std::string_view bytes);
bool writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

} // namespace tw::test
