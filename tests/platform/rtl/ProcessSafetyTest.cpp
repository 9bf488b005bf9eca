/*
 * Checks two protections against the real kernel: switching off core dumps, and a file lock owned
 * by an object. The first alters limits for a whole process, so it runs in a forked child whose
 * exit code tells the parent which check failed. The second first takes the failure path, where a
 * callback learns the stage and the errno value and throws, and then the success path, where a
 * second descriptor on the same file probes the lock during and after the object's life.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtl/Debugger.h"
#include "platform/rtl/FileLock.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{
namespace
{

TEST(ProcessSafety, AfterDisablingCoreDumpsTheProcessWritesNoCoreAndCannotBeDumped)
{
    // In a child, so that this test process stays as it was.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A nonzero soft limit is asked for first, so that the zeros read later show a change and
        // not an environment that had cores off already.
        rlimit some{1 << 20, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &some);
        // _exit skips the exit handlers and output buffers inherited from the parent, which would
        // otherwise run or print twice.
        if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(10);
        DisableCoreDumps();
        rlimit now{};
        ::getrlimit(RLIMIT_CORE, &now);
        ::_exit(now.rlim_cur == 0 && now.rlim_max == 0 ? (::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 12) : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only when the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: dumpable before, 11: core limit left, 12: still dumpable";
}

TEST(ProcessSafety, ALockThatCannotBeTakenSaysWhereItFailed)
{
    TempDir dir;
    const std::string missing = (dir.path() / "no-such-folder" / "lock").string();
    bool opening = false;
    int error = 0;
    EXPECT_THROW(TFileLock(missing.c_str(), O_RDWR | O_CREAT,
                           [&](bool Opening, int Error) {
                               opening = Opening;
                               error = Error;
                               // The exception thrown here has to leave the constructor, so no
                               // lock object comes into being.
                               throw std::runtime_error("not locked");
                           }),
                 std::runtime_error);
    EXPECT_TRUE(opening);
    EXPECT_EQ(error, ENOENT);
    // A file that can be opened is locked, and the lock goes with the object.
    const std::string file = (dir.path() / "lock").string();
    bool failed = false;
    {
        const TFileLock lock(file.c_str(), O_RDWR | O_CREAT, [&](bool, int) { failed = true; });
        // flock ties a lock to the open file description, so a second open conflicts even inside
        // one process; a dup of the first descriptor would not.
        const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);
    }
    const int after = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(after, 0);
    EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);
    ::close(after);
    EXPECT_FALSE(failed);
}

} // namespace
} // namespace kastelo::test
