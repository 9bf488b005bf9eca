/*
 * Exercises the shared-memory transport from its ring buffer up to connections between processes.
 * The engine tests work on plain memory; the connection tests use a fixture that gives a test its
 * own port name, under which the listener creates a small mapping for greetings and a connection
 * gets a larger one with a ring for each direction. Several tests open these mappings a second
 * time by name, to look at the headers or damage them while the transport uses them. The tests
 * that need a second process fork, and the child reports through its exit code or by dying.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/transport/ngMemoryTransport.h"
#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

// Gives a test a private runtime directory and port name, and helpers that make both ends. The
// name is fixed in SetUp, before a test forks, so parent and child use the same port although
// their process ids differ.
class MemoryTransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        // Process id and test name together keep test processes that run side by side off each
        // other's mappings.
        port_ = "P" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::unique_ptr<TngMemoryTransport> Listener()
    {
        auto l = std::make_unique<TngMemoryTransport>();
        l->SetPort(port_);
        l->IOTimeout = 2000;
        l->Listen();
        return l;
    }

    // The short liveness period lets a test on a dead peer finish quickly; it is set before Open.
    std::unique_ptr<TngMemoryTransport> Client(int liveness = 200)
    {
        auto c = std::make_unique<TngMemoryTransport>();
        c->SetPort(port_);
        c->IOTimeout = 2000;
        c->LivenessPeriod = liveness;
        return c;
    }

    // Opens the client while the listener accepts it; the listener's end (null when none came).
    std::unique_ptr<TngTransport> Accepted(TngMemoryTransport& L, TngMemoryTransport& C)
    {
        // Accept runs in a thread of its own because the two ends have to act at the same time:
        // the client greets and the listener answers. The join comes before the return, so s is no
        // longer written when it is handed out.
        std::unique_ptr<TngTransport> s;
        std::thread accept([&] { s = L.Accept(5000); });
        C.Open();
        accept.join();
        return s;
    }

    // Connects, retrying while the listener is not there yet.
    std::unique_ptr<TngMemoryTransport> ConnectWhenReady()
    {
        // 500 tries with pauses of 10 ms wait about five seconds for a listener in another
        // process, then null is returned.
        for (int i = 0; i < 500; ++i) {
            auto c = Client();
            try {
                c->Open();
                return c;
            } catch (const EIOTransportError& e) {
                // Code 2 is what Open reports when no listener has the port; other errors are real
                // failures and go on to the caller.
                if (e.ErrorCode != 2) throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    test::TempDir dir_{"kastelo-shm"};
    std::string port_;
};

// Waits for the child to end and returns its exit code, or -1 when a signal ended it, as after
// SIGKILL or the alarm. Collecting the child also leaves no zombie behind.
int WaitChild(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills the ring to the last byte, empties it, then writes across its end, checking after both
// rounds that the bytes read were overwritten.
TEST(FifoEngine, FillWrapAndWipe)
{
    // The memory starts as 0xEE, so a 0x55 found later must have been put there by the engine.
    std::vector<uint8_t> mem(4096, 0xEE);
    TngFifoEngine fifo;
    fifo.Attach(mem.data(), 4096, true);
    // The header takes 20 bytes: 4096 - 20 = 4076.
    EXPECT_EQ(fifo.Capacity(), 4076u);
    std::vector<uint8_t> data(4076);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(fifo.Write(data.data(), 4076), 4076);
    EXPECT_EQ(mem[12], 1); // full flag
    // With the ring full the write position has come round to the read position. An empty ring has
    // equal positions too, so the flag at offset 12 is what tells the two apart.
    EXPECT_EQ(std::memcmp(&mem[4], &mem[8], 4), 0);
    EXPECT_EQ(fifo.Write(data.data(), 1), 0);
    std::vector<uint8_t> back(4076);
    // Asking for more than the ring holds gives what is there, 4076 of 5000, and is no error.
    EXPECT_EQ(fifo.Read(back.data(), 5000), 4076);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mem[12], 0);
    EXPECT_TRUE(fifo.IsEmpty());
    for (size_t i = 20; i < mem.size(); ++i)
        ASSERT_EQ(mem[i], 0x55) << i;

    // A write that wraps around the end of the data area.
    std::vector<uint8_t> a(3000, 0xA1), b(2000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    fifo.Clear();
    // Writing and reading 3000 bytes moves both positions to 3000 and leaves 1076 bytes up to the
    // end. The 2000 bytes of b then split into 1076 at the end and 924 at the start.
    ASSERT_EQ(fifo.Write(a.data(), 3000), 3000);
    std::vector<uint8_t> tmp(3000);
    ASSERT_EQ(fifo.Read(tmp.data(), 3000), 3000);
    ASSERT_EQ(fifo.Write(b.data(), 2000), 2000);
    std::vector<uint8_t> got(2000);
    ASSERT_EQ(fifo.Read(got.data(), 2000), 2000);
    EXPECT_EQ(got, b);
    // Both pieces of the wrapped read must be wiped, the one at the end of the data area and the
    // one at its start.
    for (size_t i = 20; i < mem.size(); ++i)
        ASSERT_EQ(mem[i], 0x55) << i;
}

// The header lies in memory that another process can write, so it is checked on attaching and
// again in Read and Write. Both are tested here with one damaged field at a time.
TEST(FifoEngine, RefusesSmallBuffersAndBadHeaders)
{
    std::vector<uint8_t> mem(64, 0);
    TngFifoEngine fifo;
    try {
        // 20 bytes hold the header but no data; 21 is the smallest ring, with a capacity of one
        // byte.
        fifo.Attach(mem.data(), 20, true);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "FIFO Engine: Buffer size must be at least 21 bytes");
    }
    fifo.Attach(mem.data(), 64, true);
    struct TCase {
        int Offset;
        uint32_t Value;
    };
    // 64 bytes give a capacity of 44 and positions from 0 to 43. The cases are a capacity far too
    // large, one too small, a read position just past the end (44), and a write position that is
    // -1 when taken as signed.
    for (const TCase& c : {TCase{0, 0x7FFFFFF0u}, TCase{0, 10}, TCase{4, 44}, TCase{8, 0xFFFFFFFFu}}) {
        std::vector<uint8_t> saved = mem;
        std::memcpy(&mem[c.Offset], &c.Value, 4);
        uint8_t buf[8];
        // This ring was attached while the header was still good, so the exception shows that the
        // check is repeated at use.
        EXPECT_THROW(fifo.Read(buf, 8), Exception);
        EXPECT_THROW(fifo.Write(buf, 8), Exception);
        TngFifoEngine other;
        try {
            // Passing false joins a ring that exists already: the header is taken as found and not
            // set up anew, so the damage is seen.
            other.Attach(mem.data(), 64, false);
            ADD_FAILURE() << "attached to a bad header";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "FIFO Engine: Invalid memory buffer state.");
        }
        // Puts the good header back, so that the next case differs from it in one field.
        mem = saved;
    }
}

TEST(MemoryTransportNames, UpperCaseConnectionNumbers)
{
    // The number is padded to eight hexadecimal digits: 0xABCDEF has six and gets two zeros in
    // front.
    EXPECT_EQ(TngMemoryTransport::ConnectionSuffix(0xABCDEF), "_00ABCDEF");
    TngMemoryTransport t;
    EXPECT_EQ(t.Name(), "SharedMemory");
    EXPECT_EQ(t.Host(), "localhost");
    EXPECT_TRUE(t.IsLocalPeer());
    // Names are "NGMT", the port and the suffix; with SessionLocal off they get the "Global\"
    // prefix in front.
    EXPECT_EQ(t.ObjectName("x", "_Buffer"), "NGMTx_Buffer");
    t.SessionLocal = false;
    EXPECT_EQ(t.ObjectName("x", "_Buffer"), "Global\\NGMTx_Buffer");
}

// The two failures have different codes: 2 for a port without a listener, on which
// ConnectWhenReady relies for its retries, and 1 for a port that was not set.
TEST_F(MemoryTransportTest, NoListenerAndEmptyPort)
{
    auto c = Client();
    try {
        c->Open();
        FAIL();
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, 2);
        EXPECT_EQ(e.Message(), "Unable to connect to memory port '" + port_ + "'.");
    }
    c->SetPort("");
    try {
        c->Open();
        FAIL();
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, 1);
        EXPECT_STREQ(e.what(), "MemoryTransport: required property Port is empty.");
    }
}

TEST_F(MemoryTransportTest, MappingTwiceAndStrangeHelloAreRefused)
{
    auto l = Listener();
    try {
        l->Listen();
        FAIL();
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, 1);
        EXPECT_STREQ(e.what(), "MemoryTransport: buffers is aready allocated.");
    }
    // Four bytes other than the hello number are read and ignored.
    auto map = TFileMapping::Open("NGMT" + port_ + "_Buffer", 48);
    // The listener's 48 bytes are two rings of 24, each a 20-byte header and room for one 32-bit
    // number. The ring at offset 0 carries greetings to the listener.
    TngSyncFifo in;
    in.Open("NGMT" + port_ + "_Buffer_IN", std::move(map), 0, 24, false);
    ASSERT_EQ(in.Write("abcd", 4), 4);
    // The four bytes are no greeting, so Accept runs into its 100 ms timeout and returns null; the
    // empty ring afterwards shows that they were taken out and do not block the next client.
    EXPECT_EQ(l->Accept(100), nullptr);
    EXPECT_TRUE(in.IsEmpty());
    in.Leave();
}

TEST_F(MemoryTransportTest, CorruptListenerHeaderIsRefused)
{
    auto l = Listener();
    auto map = TFileMapping::Open("NGMT" + port_ + "_Buffer", 48);
    // The ring has room for 4 bytes; a client that believed this capacity would reach far outside
    // the 48-byte mapping.
    const uint32_t hostile = 0x10000000;
    std::memcpy(map->Data(), &hostile, 4);
    auto c = Client();
    try {
        c->Open();
        // A transport error would hide the cause: the ring's own exception has to come through
        // Open unchanged, and the client must not count as connected after it.
        FAIL();
    } catch (const EIOTransportError&) {
        FAIL() << "wrong error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "FIFO Engine: Invalid memory buffer state.");
    }
    EXPECT_FALSE(c->Active());
}

// Damages one header field of a live connection and expects the same message in all cases, whether
// the client finds it while reading or while writing.
TEST_F(MemoryTransportTest, DamagedRingHeaderOfAConnectionIsReportedAsSuch)
{
    // The connection's mapping holds the ring to the server at 0 and the ring to the client at
    // 4096; each header: capacity, read position, write position, full flag, state (offset 16).
    struct TCase {
        const char* Name;
        uint32_t Offset;
        uint32_t Value;
        bool ClientReads; // else the client writes
    };
    const TCase cases[] = {
        {"state of the ring to the server", 16, 7, false},
        {"state of the ring to the client", 4096 + 16, 0x01010101, true},
        {"capacity of the ring to the client", 4096, 100, true},
        {"read position of the ring to the server", 4, 5000, false},
    };
    int i = 0;
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        // The digit is appended to the name of the case before, so the endings run 1, 12, 123,
        // 1234 and no case meets the mappings of another.
        port_ += std::to_string(++i);
        auto l = Listener();
        auto c = Client();
        std::unique_ptr<TngTransport> s = Accepted(*l, *c);
        ASSERT_TRUE(s);
        // Leaves a byte in the ring to the client, so a read there finds data waiting and not just
        // an empty ring.
        s->WriteBuffer("x", 1);
        s->Flush();
        // The first connection of a listener has number 1; its 8192 bytes are two rings of 4096.
        auto map = TFileMapping::Open("NGMT" + port_ + "_00000001_Buffer", 8192);
        std::memcpy(map->Data() + k.Offset, &k.Value, 4);
        std::string message = "no error";
        try {
            char b[4] = {'a', 'b', 'c', 'd'};
            if (k.ClientReads) {
                c->ReadBuffer(b, 1);
            } else {
                c->WriteBuffer(b, 4);
                c->Flush();
            }
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "FIFO Engine: Invalid memory buffer state.");
        // A client that fails in reading must also have dropped the connection; after a failed
        // write that is not checked.
        if (k.ClientReads) {
            EXPECT_FALSE(c->Active());
        }
    }
}

// A small read takes all that the ring buffer holds at once: the writer gets its room back and
// the taken bytes are wiped in the shared memory, while the reader is served in pieces.
TEST_F(MemoryTransportTest, SmallReadTakesTheWholeRingContent)
{
    auto l = Listener();
    auto c = Client();
    std::unique_ptr<TngTransport> s = Accepted(*l, *c);
    ASSERT_TRUE(s);
    const std::string sent = "hello, shared world";
    s->WriteBuffer(sent.data(), static_cast<int64_t>(sent.size()));
    s->Flush();
    // A second view of the same memory shows the ring as the writer sees it, without going through
    // the client.
    auto map = TFileMapping::Open("NGMT" + port_ + "_00000001_Buffer", 8192);
    const uint8_t* ring = map->Data() + 4096; // the ring to the client
    auto le32 = [&](uint32_t offset) {
        uint32_t v;
        std::memcpy(&v, ring + offset, 4);
        return v;
    };
    ASSERT_EQ(le32(8), sent.size()); // write position
    char first = 0;
    // One byte is asked for, but all 19 leave the ring: the read position moves from 0 to 19 and
    // meets the write position.
    c->ReadBuffer(&first, 1);
    EXPECT_EQ(first, 'h');
    EXPECT_EQ(le32(4), le32(8)) << "read position";
    EXPECT_EQ(ring[12], 0) << "full flag";
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(ring[20 + i], TngFifoEngine::WipeByte) << i;
    // The other 18 bytes come from the client's own buffer, first 5 and then 13; the ring has
    // nothing left to give.
    std::string rest(sent.size() - 1, '\0');
    c->ReadBuffer(rest.data(), 5);
    c->ReadBuffer(rest.data() + 5, static_cast<int64_t>(rest.size()) - 5);
    EXPECT_EQ(first + rest, sent);
    // Nothing is left over for a later read, and the next packet arrives as it was sent.
    EXPECT_FALSE(c->CanRead(0));
    s->WriteBuffer("xy", 2);
    s->Flush();
    char next[2] = {};
    c->ReadBuffer(next, 2);
    EXPECT_EQ(std::string(next, 2), "xy");
}

// InterruptWait is remembered until a wait uses it up, so it works whether it comes before the
// wait or during it.
TEST_F(MemoryTransportTest, InterruptEndsTheListenersWaitOnly)
{
    auto l = Listener();
    auto c = Client();
    std::unique_ptr<TngTransport> s = Accepted(*l, *c);
    ASSERT_TRUE(s);
    // An interrupt that came first ends the wait at once, and only that one.
    c->InterruptWait();
    EXPECT_FALSE(c->WaitReadable(10000, true));
    EXPECT_FALSE(c->WaitReadable(0, true));
    // It is not known whether the thread is waiting yet when the interrupt comes. Both orders must
    // end the wait with false, long before the 10 seconds are over.
    auto waiting = std::async(std::launch::async, [&] { return c->WaitReadable(10000, true); });
    c->InterruptWait();
    EXPECT_FALSE(waiting.get());
    // Input ends the wait as input, and none of it is taken.
    s->WriteBuffer("ab", 2);
    s->Flush();
    EXPECT_TRUE(c->WaitReadable(10000, true));
    char got[2] = {};
    c->ReadBuffer(got, 2);
    EXPECT_EQ(std::string(got, 2), "ab");
}

// Spin polls for a short time in place of sleeping, which pays off when answers come fast. The
// looks counter tells whether the condition was polled at all, since a false result alone could
// also mean a spin without success.
TEST(SpinEstimate, SpinsOnlyAfterFastAnswersAndStopsWhenTheyComeLate)
{
    using Clock = std::chrono::steady_clock;
    TngSpinEstimate spin;
    int looks = 0;
    auto readyAtOnce = [&] {
        ++looks;
        return true;
    };
    // No answers seen yet: no spinning.
    EXPECT_FALSE(spin.Spin(Clock::now(), readyAtOnce, true));
    EXPECT_EQ(looks, 0);
    // Record takes the time at which a wait began and measures up to now; 40 waits of almost no
    // length bring the mean under the bound.
    for (int i = 0; i < 40; ++i)
        spin.Record(Clock::now()); // answers that came at once
    EXPECT_LE(spin.MeanUs(), TngSpinEstimate::MaxSpinUs);
    EXPECT_TRUE(spin.Spin(Clock::now(), readyAtOnce, true));
    EXPECT_EQ(looks, 1);
    // Not while the machine has no processors to spare.
    EXPECT_FALSE(spin.Spin(Clock::now(), readyAtOnce, false));
    EXPECT_EQ(looks, 1);
    // A spin that sees nothing ends by itself, and the next wait does not spin.
    EXPECT_FALSE(spin.Spin(
        Clock::now(), [] { return false; }, true));
    // The failed spin before costs one turn: this wait does not look at all, and the one after it
    // spins again.
    EXPECT_FALSE(spin.Spin(Clock::now(), readyAtOnce, true));
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(spin.Spin(Clock::now(), readyAtOnce, true));
    EXPECT_EQ(looks, 2);
    // Answers that take milliseconds (a busy machine): the spinning stops.
    for (int i = 0; i < 40; ++i)
        spin.Record(Clock::now() - std::chrono::milliseconds(5));
    EXPECT_GT(spin.MeanUs(), TngSpinEstimate::MaxSpinUs);
    looks = 0;
    EXPECT_FALSE(spin.Spin(Clock::now(), readyAtOnce, true));
    EXPECT_EQ(looks, 0);
}

// Sends 10000 bytes to a second process and back. A ring holds 4076, so a transfer needs at least
// three fillings, and the writer has to wait for the reader to make room.
TEST_F(MemoryTransportTest, CrossProcessRoundTripAndCloseWakesOtherSide)
{
    auto l = Listener();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20); // a child that hangs ends by itself
        // Exit codes of the child: 0 when the echo is equal, 3 when it differs, 4 on an exception.
        // It leaves by _exit, so the parent's test run is not continued in the copy.
        int rc = 1;
        try {
            auto c = ConnectWhenReady();
            std::vector<uint8_t> big(10000);
            // A period of 251 does not divide the ring's capacity, so a piece that is lost or out
            // of place changes the data.
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<uint8_t>(i % 251);
            c->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
            c->Flush();
            std::vector<uint8_t> back(big.size());
            c->ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
            rc = back == big ? 0 : 3;
            c->Close();
        } catch (...) {
            rc = 4;
        }
        ::_exit(rc);
    }
    auto s = l->Accept(5000);
    ASSERT_TRUE(s);
    std::vector<uint8_t> buf(10000);
    s->ReadBuffer(buf.data(), static_cast<int64_t>(buf.size()));
    s->WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
    s->Flush();
    // The client closes after reading: the next read here reports the closed connection.
    char c;
    try {
        s->Read(&c, 1);
        ADD_FAILURE() << "read after close";
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, -1);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    auto* ms = static_cast<TngMemoryTransport*>(s.get());
    // The connection's own port name is the listener's with the eight-digit number behind it.
    EXPECT_EQ(ms->ConnectionPort(), port_ + "_00000001");
}

// A killed process closes nothing and sends no farewell, so the listener's end has to notice by
// its liveness checks that the peer is gone.
TEST_F(MemoryTransportTest, KilledClientIsDetectedByListener)
{
    auto l = Listener();
    l->LivenessPeriod = 200;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20); // a child that hangs ends by itself
        try {
            auto c = ConnectWhenReady();
            c->WriteBuffer("x", 1);
            c->Flush();
            for (;;)
                ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    auto s = l->Accept(5000);
    ASSERT_TRUE(s);
    char c;
    // Receiving the byte proves that the client was connected and had sent before it is killed.
    s->ReadBuffer(&c, 1);
    ::kill(pid, SIGKILL);
    // Returns when the process is really gone, so the time measured from here is that of the
    // detection.
    WaitChild(pid);
    const auto start = std::chrono::steady_clock::now();
    try {
        s->Read(&c, 1);
        ADD_FAILURE() << "read from a dead client";
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, -1);
    }
    // Three seconds leave a slow machine ample room over the 200 ms period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(s->Active());
}

// The reverse of the killed client: here the child listens and the parent connects, so it is the
// client that must notice.
TEST_F(MemoryTransportTest, ClientLearnsOfDeadServerWithinLivenessPeriod)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20); // a child that hangs ends by itself
        try {
            auto l = Listener();
            auto s = l->Accept(5000);
            char c;
            // Waits for the client's byte, so the server dies with a connection open and not
            // before it was made.
            if (s) s->ReadBuffer(&c, 1);
            ::kill(::getpid(), SIGKILL); // dies holding every handle
        } catch (...) {
        }
        ::_exit(1);
    }
    auto c = ConnectWhenReady();
    ASSERT_TRUE(c);
    c->WriteBuffer("x", 1);
    c->Flush();
    // The read below starts with the server already dead, and no close from it can wake the
    // client.
    WaitChild(pid);
    const auto start = std::chrono::steady_clock::now();
    char b;
    EXPECT_THROW(c->Read(&b, 1), EIOTransportError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Two clients that connect at about the same time must get connections of their own, numbered 1
// and 2.
TEST_F(MemoryTransportTest, ConcurrentClientsGetDifferentNumbers)
{
    auto l = Listener();
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);
            int rc = 100;
            try {
                auto c = ConnectWhenReady();
                const std::string& p = c->ConnectionPort();
                // The child returns its number as exit code: the last eight characters "00000002"
                // read as hexadecimal give 2. An exception gives 101.
                rc = std::stoi(p.substr(p.size() - 8), nullptr, 16);
                char x;
                // Holding on until the byte comes keeps both connections open together, so neither
                // number is free to be given out again.
                c->ReadBuffer(&x, 1); // stays until the listener answers
            } catch (...) {
                rc = 101;
            }
            ::_exit(rc);
        }
        kids.push_back(pid);
    }
    std::vector<std::unique_ptr<TngTransport>> conns;
    for (int i = 0; i < 2 && conns.size() < 2; ++i)
        while (conns.size() < 2) {
            auto s = l->Accept(5000);
            ASSERT_TRUE(s);
            conns.push_back(std::move(s));
        }
    for (auto& s : conns) {
        s->WriteBuffer("k", 1);
        s->Flush();
    }
    // Which child gets which number is left to chance, so the codes are compared as a set; equal
    // numbers would leave it with one element.
    std::set<int> numbers;
    for (pid_t k : kids)
        numbers.insert(WaitChild(k));
    EXPECT_EQ(numbers, (std::set<int>{1, 2}));
}

} // namespace
