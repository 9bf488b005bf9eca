// Seeing a process end and a file held open by someone else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtl/FileLease.h"
#include "platform/rtl/ProcessHandle.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

TEST(ProcessHandleTest, TheEndOfAProcessIsSeenEvenAfterItWasReaped)
{
    // The gate pipe keeps the child alive without sleeping: its read returns when the last write
    // end closes. The child therefore closes its own copy of that end first, or it would wait for
    // itself.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        ::close(gate[1]);
        (void)!::read(gate[0], &c, 1); // runs until the parent closes its end
        ::_exit(0);
    }
    ::close(gate[0]);
    auto handle = TProcessHandle::Open(child);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->Pid(), child);
    EXPECT_FALSE(handle->Finished());
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // After waitpid the kernel may give the number to a new process, so the handle can't answer by
    // looking the pid up again.
    EXPECT_TRUE(handle->Finished());
    EXPECT_TRUE(handle->Wait(-1));

    // Gone already, or no process at all: no handle.
    EXPECT_EQ(TProcessHandle::Open(child), nullptr);
    EXPECT_EQ(TProcessHandle::Open(0), nullptr);
}

TEST(FileLeaseTest, AFileIsInUseWhileAnotherDescriptionHoldsIt)
{
    test::TempDir dir("kastelo-lease");
    const std::string file = (dir.path() / "a.txt").string();
    // The temporary stream is closed at the end of this statement, so the next check finds no open
    // descriptor.
    std::ofstream(file) << "x";
    EXPECT_FALSE(IsFileOpenElsewhere(file));
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The holder is this very process: what counts is another open file description, not another
    // process.
    EXPECT_TRUE(IsFileOpenElsewhere(file));
    ::close(fd);
    EXPECT_FALSE(IsFileOpenElsewhere(file));
    EXPECT_FALSE(IsFileOpenElsewhere((dir.path() / "missing").string()));

    // Held by another process.
    int ready[2], gate[2];
    // Two pipes set the order: ready tells the parent that the child has tried to open the file,
    // gate keeps the child and its descriptor alive until the parent has looked.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int held = ::open(file.c_str(), O_RDWR);
        // Reports the result of the open, so a failed open shows up as such and not as a wrong
        // answer from the check below.
        char c = held >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::close(gate[1]);
        (void)!::read(gate[0], &c, 1); // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(gate[0]);
    char opened = 0;
    // Blocks until the child has reported; checking earlier would race with its open.
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'y');
    EXPECT_TRUE(IsFileOpenElsewhere(file));
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    // The child was reaped before this, so its descriptor is certainly closed.
    EXPECT_FALSE(IsFileOpenElsewhere(file));
}

} // namespace
} // namespace kastelo
