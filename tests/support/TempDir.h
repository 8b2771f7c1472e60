#pragma once

// A directory of its own under the system's temporary directory, removed with everything in it.

#include <filesystem>
#include <string>

namespace tw::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tw-test");
    /// Under `base` instead of the system's temporary directory.
    TempDir(const std::string& prefix, const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    /// Writes `content` to the file `name` under the directory (making the folders on the way); its path.
    std::filesystem::path write(const std::filesystem::path& name, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

} // namespace tw::test
