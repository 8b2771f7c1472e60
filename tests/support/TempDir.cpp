/*
 * Makes a uniquely named directory on construction and removes it with its contents on
 * destruction.
 */
#include "tests/support/TempDir.h"

#include "tests/support/Files.h"

#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tw::test {

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& base) {
    // mkdtemp replaces the six X's in place, so `tmpl` holds the real path afterwards.
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    m_path = tmpl;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, const std::string& content) const {
    const auto file = m_path / name;
    writeFile(file, content);
    return file;
}

} // namespace tw::test
