#pragma once

// A throw-away certificate authority and a server certificate signed by it, made with OpenSSL when a test
// or the demo starts. The server certificate names localhost, 127.0.0.1 and ::1.

#include <filesystem>
#include <memory>
#include <string>

namespace tw::testservers {

class TestCertificate {
public:
    /// Makes a new CA and server certificate and writes ca.pem, server.pem and server.key into `directory`
    /// (created when needed). Nothing when OpenSSL or the file system fails; `error` then says why.
    static std::shared_ptr<TestCertificate> create(const std::filesystem::path& directory,
                                                   std::string* error = nullptr);
    /// The same in a fresh directory under the system's temporary directory, removed with the object.
    static std::shared_ptr<TestCertificate> createTemporary(std::string* error = nullptr);

    ~TestCertificate();

    const std::filesystem::path& directory() const { return m_directory; }
    /// The CA certificate that clients trust (PEM).
    std::filesystem::path caFile() const { return m_directory / "ca.pem"; }
    std::filesystem::path certificateFile() const { return m_directory / "server.pem"; }
    std::filesystem::path keyFile() const { return m_directory / "server.key"; }

private:
    TestCertificate(std::filesystem::path directory, bool removeOnDestruction)
        : m_directory(std::move(directory)), m_remove(removeOnDestruction) {}

    std::filesystem::path m_directory;
    bool m_remove = false;
};

} // namespace tw::testservers
