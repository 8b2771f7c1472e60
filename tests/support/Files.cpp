/*
 * Reads and writes whole files in binary mode for tests, with both write overloads ending in one
 * stream write, and gives the source root fixed at compile time.
 */
#include "tests/support/Files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tw::test {

std::filesystem::path sourceDirectory() {
    return TW_SOURCE_DIR;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::filesystem::path& file, std::string_view bytes) {
    std::error_code ignored;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the result is taken brings out errors still in the buffer; a folder that
    // could not be made shows here too, as the failed open.
    return static_cast<bool>(out.flush());
}

bool writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    return writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace tw::test
