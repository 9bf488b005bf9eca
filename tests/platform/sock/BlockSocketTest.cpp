/*
 * Exercises TBlockSocket over loopback, along with the helpers that translate errno values and
 * address text. The connection tests bind a listener to port 0, read back the port the system
 * chose, connect a client to it and wrap the accepted handle in a second TBlockSocket. Waits are
 * bounded by millisecond timeouts, and results are read from return values and from LastError.
 */
#include <gtest/gtest.h>

#include <future>

#include <cerrno>
#include <thread>

#include "platform/sock/BlockSocket.h"

using namespace kastelo;

namespace
{

TEST(SocketErrors, ErrnoMapsToWinsockNumbers)
{
    struct TCase {
        int Errno, Code;
    };
    // The mapping is not one to one: ECONNRESET and EPIPE both give 10054, so a code cannot be
    // turned back into a single errno.
    for (const TCase& c :
         {TCase{0, 0}, TCase{EWOULDBLOCK, 10035}, TCase{EINPROGRESS, 10036}, TCase{ENOTSOCK, 10038},
          TCase{ENETUNREACH, 10051}, TCase{ECONNRESET, 10054}, TCase{EPIPE, 10054}, TCase{ETIMEDOUT, 10060},
          TCase{ECONNREFUSED, 10061}, TCase{EADDRINUSE, 10048}}) {
        EXPECT_EQ(SocketErrorFromErrno(c.Errno), c.Code) << c.Errno;
    }
    EXPECT_EQ(SocketErrorDesc(10054), "Connection reset by peer");
    EXPECT_EQ(SocketErrorDesc(10061), "Connection refused");
    EXPECT_EQ(SocketErrorDesc(0), "");
    EXPECT_EQ(SocketErrorDesc(12345), "Other Winsock error (12345)");
}

TEST(SocketAddresses, MappedPrefixAndLiterals)
{
    EXPECT_EQ(StripMappedPrefix("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(StripMappedPrefix("::FFFF:10.1.2.3"), "10.1.2.3");
    // What follows the prefix is not a dotted IPv4 address, so the text stays whole.
    EXPECT_EQ(StripMappedPrefix("::ffff:1"), "::ffff:1");
    EXPECT_EQ(StripMappedPrefix("::1"), "::1");
    EXPECT_TRUE(IsIP6Literal("::1"));
    EXPECT_TRUE(IsIP6Literal("[fe80::1]"));
    EXPECT_FALSE(IsIP6Literal("127.0.0.1"));
    EXPECT_FALSE(IsIP6Literal("localhost"));
}

TEST(BlockSocket, DualStackListenerReportsPlainIPv4Peer)
{
    TBlockSocket l;
    l.Bind("::ffff:127.0.0.1", "0"); // an IPv6 socket that takes IPv4 connections, loopback only
    ASSERT_EQ(l.LastError, 0) << l.LastErrorDesc();
    l.Listen();
    EXPECT_FALSE(l.CanAccept(10));
    TBlockSocket c;
    c.Family = TBlockSocket::sfIP4;
    c.Connect("127.0.0.1", l.GetLocalSinPort());
    ASSERT_EQ(c.LastError, 0) << c.LastErrorDesc();
    ASSERT_TRUE(l.CanAccept(2000));
    TBlockSocket s(l.Accept());
    EXPECT_EQ(s.GetRemoteSinIP(), "127.0.0.1");
    // The accepted socket's remote port equals the client's local port, which shows that both are
    // ends of the same connection.
    EXPECT_EQ(s.GetRemoteSinPort(), c.GetLocalSinPort());
    EXPECT_EQ(c.GetRemoteSinIP(), "127.0.0.1");

    EXPECT_EQ(c.SendBuffer("ping", 4), 4);
    ASSERT_TRUE(s.CanRead(2000));
    // PeekState tells three cases apart without taking input: 1 for data waiting, -1 for an open
    // connection with nothing to read, 0 once the peer has shut down.
    EXPECT_EQ(s.PeekState(), 1);
    char buf[8];
    EXPECT_EQ(s.RecvBuffer(buf, sizeof buf), 4);
    EXPECT_EQ(s.PeekState(), -1);
    c.Shutdown();
    // End of stream also counts as readable; the read then returns 0 and leaves LastError at 0, so
    // a normal close is not an error.
    ASSERT_TRUE(s.CanRead(2000));
    EXPECT_EQ(s.PeekState(), 0);
    EXPECT_EQ(s.RecvBuffer(buf, sizeof buf), 0);
    EXPECT_EQ(s.LastError, 0);
}

TEST(BlockSocket, AWakeEndsAReadinessWaitAndIsTakenOnce)
{
    TBlockSocket l;
    l.Bind("127.0.0.1", "0");
    ASSERT_EQ(l.LastError, 0) << l.LastErrorDesc();
    l.Listen();
    TBlockSocket c;
    c.Family = TBlockSocket::sfIP4;
    c.Connect("127.0.0.1", l.GetLocalSinPort());
    ASSERT_TRUE(l.CanAccept(2000));
    TBlockSocket s(l.Accept());
    TPollWake wake;
    // These start values differ from the expected results, so the checks hold only if the call
    // writes its outputs.
    bool woken = true;
    int error = -1;
    // Nothing to read and no wake: the wait ends empty.
    EXPECT_FALSE(s.CanReadOrWoken(0, wake, woken, error));
    EXPECT_FALSE(woken);
    // A wake that came before the wait ends it, once.
    wake.Wake();
    EXPECT_FALSE(s.CanReadOrWoken(10000, wake, woken, error));
    EXPECT_TRUE(woken);
    EXPECT_FALSE(s.CanReadOrWoken(0, wake, woken, error));
    EXPECT_FALSE(woken);
    // A wake from another thread ends a wait under way.
    auto waiting = std::async(std::launch::async, [&] {
        bool w = false;
        int e = 0;
        const bool ready = s.CanReadOrWoken(10000, wake, w, e);
        return std::make_pair(ready, w);
    });
    // No handshake with the thread is needed: a wake that arrives before its wait begins is kept
    // and ends the wait just the same.
    wake.Wake();
    EXPECT_EQ(waiting.get(), std::make_pair(false, true));
    // Input is reported as input, and nothing of it is taken.
    EXPECT_EQ(c.SendBuffer("x", 1), 1);
    EXPECT_TRUE(s.CanReadOrWoken(10000, wake, woken, error));
    EXPECT_FALSE(woken);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(s.PeekState(), 1);
}

TEST(BlockSocket, RefusedAndReverseLookup)
{
    TBlockSocket l;
    l.Bind("127.0.0.1", "0");
    const std::string port = l.GetLocalSinPort();
    // Closing the listener leaves a port number on which nothing listens, so the connect below is
    // refused.
    l.CloseSocket();
    TBlockSocket c;
    c.Connect("127.0.0.1", port);
    EXPECT_EQ(c.LastError, WSAECONNREFUSED);
    EXPECT_FALSE(c.IsOpen());
    // The failed connect left no open socket, so the wait reports WSAENOTSOCK, which replaces the
    // earlier refusal in LastError.
    EXPECT_FALSE(c.CanRead(0));
    EXPECT_EQ(c.LastError, WSAENOTSOCK);
    EXPECT_EQ(TBlockSocket::ResolveIPToName("127.0.0.1").empty(), false);
    // Text that cannot be resolved comes back unchanged, not as an empty string.
    EXPECT_EQ(TBlockSocket::ResolveIPToName("not an address"), "not an address");
}

} // namespace
