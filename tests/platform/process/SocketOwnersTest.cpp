// The socket-owner cache over a /proc tree of our own: descriptors are symbolic links to "socket:[inode]",
// as the kernel shows them.

#include "platform/process/SocketOwners.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using tw::platform::SocketOwners;
namespace fs = std::filesystem;

namespace {

class FakeProc {
public:
    const fs::path& root() const { return m_dir.path(); }
    void open(int pid, int fd, std::uint64_t inode) {
        fs::create_directories(fdDir(pid));
        close(pid, fd);
        fs::create_symlink("socket:[" + std::to_string(inode) + "]", fdDir(pid) / std::to_string(fd));
    }
    void openFile(int pid, int fd) {
        fs::create_directories(fdDir(pid));
        fs::create_symlink("/dev/null", fdDir(pid) / std::to_string(fd));
    }
    void close(int pid, int fd) { fs::remove(fdDir(pid) / std::to_string(fd)); }
    void exit(int pid) { fs::remove_all(m_dir.path() / std::to_string(pid)); }

private:
    fs::path fdDir(int pid) const { return m_dir.path() / std::to_string(pid) / "fd"; }
    tw::test::TempDir m_dir;
};

} // namespace

TEST(SocketOwners, FindsTheHolderAndFollowsItsDescriptors) {
    FakeProc proc;
    proc.openFile(100, 0);
    proc.open(100, 3, 5001);
    proc.open(100, 4, 5002);
    proc.open(200, 3, 6001);
    SocketOwners owners(proc.root().string());

    EXPECT_EQ(owners.pidOfSocket(6001, 0), 200);
    EXPECT_EQ(owners.pidOfSocket(5002, 0), 100);
    EXPECT_EQ(owners.pidOfSocket(5001, 0), 100);
    EXPECT_EQ(owners.pidOfSocket(7777, 0), std::nullopt);

    // A new socket at the descriptor of the last one found: found there, and the closed one leaves the cache.
    proc.open(100, 3, 5003);
    EXPECT_EQ(owners.pidOfSocket(5003, 0), 100);
    EXPECT_EQ(owners.pidOfSocket(5001, 0), std::nullopt);

    // A new socket elsewhere: the process is read again, and what it closed meanwhile is forgotten.
    proc.close(100, 4);
    proc.open(100, 9, 5004);
    EXPECT_EQ(owners.pidOfSocket(5004, 0), 100);
    EXPECT_EQ(owners.cachedSockets(), 3u) << "5003, 5004 and 6001";

    // A socket number that comes back in another process is not pinned on the old holder.
    proc.close(200, 3);
    proc.open(300, 5, 6001);
    EXPECT_EQ(owners.pidOfSocket(6001, 0), 300);
}

TEST(SocketOwners, ManySocketsOneAfterAnotherKeepTheCacheSmall) {
    FakeProc proc;
    proc.openFile(100, 0);
    SocketOwners owners(proc.root().string());
    for (std::uint64_t inode = 1000; inode < 1500; ++inode) {
        proc.open(100, 3, inode); // a program that connects, closes and connects again
        ASSERT_EQ(owners.pidOfSocket(inode, 0), 100) << inode;
    }
    EXPECT_EQ(owners.cachedSockets(), 1u);
}

TEST(SocketOwners, ExitedProcessesAreForgotten) {
    FakeProc proc;
    proc.open(100, 3, 5001);
    proc.open(200, 3, 6001);
    SocketOwners owners(proc.root().string());
    EXPECT_EQ(owners.pidOfSocket(5001, 0), 100);
    EXPECT_EQ(owners.pidOfSocket(6001, 0), 200);
    EXPECT_EQ(owners.knownProcesses(), 2u);

    proc.exit(100);
    proc.open(200, 4, 6002);
    EXPECT_EQ(owners.pidOfSocket(6002, 0), 200);
    EXPECT_EQ(owners.knownProcesses(), 1u);
    EXPECT_EQ(owners.pidOfSocket(5001, 0), std::nullopt);
}
