#include "core/rpc/ngClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/StrCipher.h"
#include "core/rpc/ngVariantStream.h"
#include "core/transport/ngTCPTransport.h"
#include "platform/rtl/CodePage.h"
#include "tests/peer/PeerServer.h"
#include "tests/support/ErrorText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/WipeProbe.h"

namespace kastelo
{
namespace
{

using peer::TPeerConnection;
using peer::TPeerFault;
using peer::TPeerFaultKind;
using peer::TPeerServer;

using test::MessageOf;

// Runs main-thread work until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeout = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Nothing sets this event, so each wait ends with work to do or after 20 ms, and the condition
    // is tested again at least that often when the queue is quiet.
    TngEvent never;
    // The condition is tested before the clock, so a result that comes in during the last wait
    // still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ngMain::WaitEventOrWork(never, 20, ngPumpAll);
        ngMain::ProcessMessages(ngPumpAll);
    }
    return true;
}

// The free stack below a caller, seen through frames as large as the 128 KiB that a wipe covers
// (called from the same frame, they lie where the wipe's frames lie). Depths count from the top.
constexpr size_t StackProbeSize = 131000;
constexpr uint8_t StackMark = 0xA5;

// Leaves the mark at the depths [from, to), as deeper work on this stack would leave its data.
__attribute__((noinline)) void MarkFreeStack(size_t from, size_t to)
{
    // Volatile keeps the compiler from dropping stores that nothing in this function reads. Depth
    // 0 is the highest address, index 130999, because the stack grows downwards.
    volatile uint8_t frame[StackProbeSize];
    for (size_t d = from; d < to; ++d)
        frame[StackProbeSize - 1 - d] = StackMark;
    // The empty statement takes the frame's address and claims to touch memory, so the array has
    // to exist in full at this point.
    asm volatile("" : : "r"(frame) : "memory");
}

// The depths in [1 KiB, 127 KiB) where a run of 16 marks begins (a few at most; a single byte
// may hold the mark's value by chance, as in a return address between the wipe's frames).
__attribute__((noinline)) std::vector<size_t> MarkedDepths()
{
    // The array is not initialised, because what earlier calls left there is what gets examined.
    // It has the same size as the one in MarkFreeStack, so that equal depths mean equal addresses
    // when both are called from one frame.
    volatile uint8_t frame[StackProbeSize];
    std::vector<size_t> out;
    size_t run = 0;
    for (size_t d = 1024; d < 127 * 1024 && out.size() < 4; ++d) {
        // A byte other than the mark starts the count afresh, so only unbroken runs are found.
        run = frame[StackProbeSize - 1 - d] == StackMark ? run + 1 : 0;
        // Testing for exactly 16 records a long run once. Marks at depths 1024 to 4095 reach 16 at
        // depth 1039, and 1039 - 15 gives the start, 1024.
        if (run == 16) out.push_back(d - 15);
    }
    asm volatile("" : : "r"(frame) : "memory");
    return out;
}

std::vector<uint8_t> ErrorPacket(const std::string& message, int code, uint16_t command, uint8_t sequence)
{
    return peer::PeerErrorPacket(message, code, command, sequence);
}

// Plain TCP on the loopback interface.
TngTCPTransport* Loopback(const std::string& port)
{
    auto* t = new TngTCPTransport();
    t->SetHost("127.0.0.1");
    t->SetPort(port);
    return t;
}

// The credential as a session client sends it.
std::string Enciphered(const std::string& password)
{
    // Logon expects the password already enciphered; the logon test below shows that plain text is
    // refused with result 1.
    return EncryptStr(password, TPassphraseKind::Credentials);
}

class ngClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Echo returns its parameters as an array, so element 0 of the result is the first
        // parameter and a call without parameters yields an array of 0 elements.
        server.AddMethod("Echo",
                         [](TPeerConnection&, const std::vector<Variant>& p) { return VarArrayOf(p); });
        server.Start();
    }
    void TearDown() override
    {
        // The client goes first, so that its closing and the end of its listener happen while the
        // server still runs.
        client.reset();
        server.Stop();
    }

    // Makes a new client, connects it and returns a reference that is valid until the next Connect
    // or client.reset(). A listenerMode of 0 gives a client without a listener thread, whose
    // calling thread reads the connection itself.
    TngClient& Connect(int replyTimeout = 10000, uint8_t listenerMode = 1)
    {
        client = std::make_unique<TngClient>(Loopback(server.Port()), listenerMode, replyTimeout);
        // The name must be set before connecting, since the handshake sends it in the identity
        // record.
        client->ApplicationName = "RpcTest";
        client->SetConnected(true);
        return *client;
    }

    // Picks the recorded client calls of one method, in the order they were recorded. Answers to
    // server calls carry other commands and are left out, so the size is the number of calls that
    // reached the server.
    std::vector<peer::TPeerPacketRecord> Calls(const std::string& method)
    {
        std::vector<peer::TPeerPacketRecord> out;
        for (auto& r : server.Received())
            if (r.Command == ngCmdCall && r.Method == method) out.push_back(r);
        return out;
    }

    // Declared before the client, so it is destroyed after it.
    TPeerServer server;
    std::unique_ptr<TngClient> client;
};

TEST_F(ngClientTest, HandshakeSendsHelloAndIdentity)
{
    Connect();
    auto rec = server.Received();
    // This has to be an ASSERT, because the lines below index the first two records and would read
    // past the end if the test went on.
    ASSERT_GE(rec.size(), 2u);
    EXPECT_EQ(rec[0].Command, ngCmdHello);
    EXPECT_EQ(rec[0].Kind, ngKindRaw);
    EXPECT_EQ(rec[0].Raw, (std::vector<uint8_t>{1, 0, 11, 0, 0, 0}));
    EXPECT_EQ(rec[1].Command, ngCmdIdentity);
    ASSERT_EQ(rec[1].Raw.size(), 337u);
    const TngIdentityRecord id = ParseIdentityRecord(rec[1].Raw.data(), rec[1].Raw.size());
    EXPECT_EQ(id.ApplicationName, "RpcTest");
    // The identity record is expected to carry the computer name cut to 255 characters, so the
    // comparison cuts the local name in the same way.
    EXPECT_EQ(id.ComputerName, ngComputerName().substr(0, 255));
    EXPECT_FALSE(id.ComputerName.empty());
}

TEST_F(ngClientTest, LogonAttachAndLongUserName)
{
    // The long name has to survive whole: it is compared with LogonName and with element 5 of the
    // server's own information further down.
    const std::string user(120, 'u');
    server.SetAccount(user, "secret");
    server.RequireLogon = true;
    TngClient& c = Connect();
    // The server refuses the service before a logon, yet the connection stays open, as the logons
    // on the same client show.
    EXPECT_EQ(MessageOf([&] { c.AttachService("SekvarSvc"); }), "Not logged on.");
    // A wrong password is reported by the result 1, not by an exception, and a further attempt may
    // follow on the same connection.
    EXPECT_EQ(c.Logon(user, Enciphered("wrong")), 1);
    EXPECT_EQ(c.Logon(user, "secret"), 1); // the stand-in deciphers what it receives
    EXPECT_EQ(c.Logon(user, Enciphered("secret")), 0);
    EXPECT_EQ(c.LogonName(), user);
    c.AttachService("SekvarSvc");
    // Without this flag the loop would also pass if no logon packet had been recorded. The record
    // size is checked for the failed logons as well, so it must not vary with the password.
    bool found = false;
    for (const auto& r : server.Received()) {
        if (r.Command == ngCmdLogon) {
            EXPECT_EQ(r.Raw.size(), 353u);
            EXPECT_EQ(r.Raw[202], 20);
            found = true;
        }
        if (r.Command == ngCmdAttach) {
            EXPECT_EQ(r.Raw.size(), 22u);
        }
    }
    EXPECT_TRUE(found);
    const Variant info = c.CallNoParams("GetServerInfo");
    ASSERT_TRUE(info.IsArray());
    EXPECT_GE(info.ElementCount(), 13u);
    EXPECT_EQ(VarToStr(info.GetElementAt(5)), user);
}

TEST_F(ngClientTest, LogonTextOutsideTheCodePageIsRefused)
{
    TngClient& c = Connect();
    // The password holds a euro sign and a Cyrillic letter. The conversion has to fail before
    // anything is sent, which the loop below confirms by finding no logon packet.
    EXPECT_THROW(c.Logon("user", "pass\u20ac\u0416"), ECodePageError);
    for (const auto& r : server.Received()) {
        EXPECT_NE(r.Command, ngCmdLogon);
    }
}

TEST_F(ngClientTest, CallFormsAndResults)
{
    TngClient& c = Connect();
    const Variant r = c.Call("Echo", {Variant(int32_t(5)), Variant(u"five")});
    ASSERT_TRUE(r.IsArray());
    EXPECT_EQ(VarToInt(r.GetElementAt(0)), 5);
    EXPECT_EQ(VarToStr(r.GetElementAt(1)), "five");
    // A single value is sent as it is, not wrapped in an array, and the server hands it to the
    // method as its one parameter. That is why Echo answers with one element here while the
    // recorded Params below is a plain integer.
    EXPECT_EQ(c.CallWithParam("Echo", Variant(int32_t(9))).ElementCount(), 1u);
    EXPECT_EQ(c.CallNoParams("Echo").ElementCount(), 0u);
    // Without a wanted reply the call returns at once with Unassigned.
    EXPECT_TRUE(c.Call("Echo", {Variant(int32_t(1))}, false).IsEmpty());
    // The call without a reply can return before the server has read it. Without this wait the
    // count of four calls below would be a race.
    ASSERT_TRUE(server.WaitForPacket(
        [](const peer::TPeerPacketRecord& p) { return p.Command == ngCmdCall && !p.WantReply; }));
    const auto calls = Calls("Echo");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(ngIsVariantArray(calls[0].Params));
    EXPECT_EQ(calls[1].Params.VarType(), varInteger); // the whole parameter value
    EXPECT_TRUE(calls[2].Params.IsEmpty());
    EXPECT_TRUE(calls[0].WantReply);
    EXPECT_EQ(calls[0].Kind, ngKindVariant);
    // For a Variant packet the length field holds this fixed constant, not the size of the
    // payload.
    EXPECT_EQ(calls[0].Length, ngVariantLengthField);
}

TEST_F(ngClientTest, ErrorReplyBecomesECIOError)
{
    // The return type has to be written out, because a body that only throws would make the lambda
    // return void.
    server.AddMethod("Fail", [](TPeerConnection&, const std::vector<Variant>&) -> Variant {
        throw peer::EPeerError("It broke.", 7);
    });
    TngClient& c = Connect();
    try {
        c.CallNoParams("Fail");
        // Reached only if the call returned normally, which would mean the error reply had been
        // taken for a result.
        FAIL();
    } catch (const ECIOError& e) {
        EXPECT_STREQ(e.what(), "It broke.");
        EXPECT_EQ(e.ErrorCode, 7);
    }
    EXPECT_EQ(MessageOf([&] { c.CallNoParams("Nope"); }), "Method Nope was not found.");
    // The connection stays usable.
    EXPECT_EQ(c.Call("Echo", {Variant(int32_t(1))}).ElementCount(), 1u);
}

TEST_F(ngClientTest, ChecksumOffByOneClosesAndDeliversNothing)
{
    std::atomic<int> unhandled{0};
    TPeerFault f;
    f.Kind = TPeerFaultKind::WrongChecksum;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    c.OnDoError = [&](const std::exception&) { ++unhandled; };
    // The caller is told that the connection closed, not that a checksum was wrong.
    EXPECT_EQ(MessageOf([&] { c.CallNoParams("Echo"); }),
              "The connection has been closed by the remote peer.");
    EXPECT_FALSE(c.IsConnected());
    // An error posted for the main thread would be delivered here, so the count read afterwards is
    // final.
    ngMain::ProcessMessages(ngPumpAll);
    EXPECT_EQ(unhandled.load(), 0);
}

// A reply made by hand for one call. It is a function of the sequence number because the client
// matches replies to calls by that number, which is known only once the call has arrived.
struct ReplyCase {
    const char* name;
    std::function<std::vector<uint8_t>(uint8_t)> reply;
    const char* message; // null: the result is the integer 12345
};

TEST_F(ngClientTest, ReplyKinds)
{
    test::TempDir temp;
    const std::vector<ReplyCase> cases = {
        {"kind 3", [](uint8_t s) { return peer::PeerPacketBytes(ngKindValue, ngCmdCall, s, 12345); },
         nullptr},
        {"empty kind 1", [](uint8_t s) { return peer::PeerPacketBytes(ngKindRaw, ngCmdCall, s, 0); },
         "Data packet can't be converted to variant (1)."},
        {"file packet",
         [](uint8_t s) {
             // The name's five characters follow their length byte, and the last three bytes match
             // the declared length 3. The packet is thus well formed, and the refusal is due to
             // its kind.
             return peer::PeerPacketBytes(ngKindFile, ngCmdCall, s, 3, {5, 'e', 'v', 'i', 'l', '!', 1, 2, 3});
         },
         "File transfer is disabled on receiving side."},
        {"text length 2^31",
         [](uint8_t s) {
             // After the two type bytes come the four length bytes 0, 0, 0, 0x80 in little-endian
             // order, which is 2^31, one more than a signed 32-bit number can hold. No text
             // follows, so the length itself has to be refused.
             return peer::PeerPacketBytes(ngKindVariant, ngCmdCall, s, 16, {8, 0, 0, 0, 0, 0x80});
         },
         "Invalid length."},
        {"101 dimensions",
         [](uint8_t s) {
             // The type bytes are followed by the number of dimensions, 101, and no bounds at all,
             // so the count must be rejected before any bound is read.
             return peer::PeerPacketBytes(ngKindVariant, ngCmdCall, s, 16, {0x11, 0x20, 101, 0});
         },
         "Too many array bounds."},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        TPeerFault f;
        f.Kind = TPeerFaultKind::Raw;
        f.RawReply = rc.reply;
        server.SetFault("Echo", f);
        // Each case gets a new connection, because a refused reply may have ended the previous
        // one.
        TngClient& c = Connect();
        c.TempFolder = temp.path().string();
        c.IncomingLimit = 0; // the wire's own bounds hold without a limit
        if (!rc.message) {
            EXPECT_EQ(VarToInt(c.CallNoParams("Echo")), 12345);
        } else {
            EXPECT_EQ(MessageOf([&] { c.CallNoParams("Echo"); }), rc.message);
        }
    }
    // Checked after all cases, so neither the refused file packet nor any other reply may have
    // left a file behind.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(ngClientTest, ReplyClaimingMoreThanTheReplyLimitIsRefusedAtOnce)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Raw;
    f.RawReply = [](uint8_t s) {
        // The header claims 2^31 - 1 bytes while only three follow, so a client that waited for
        // the rest would run into its time-out.
        return peer::PeerPacketBytes(ngKindRaw, ngCmdCall, s, 0x7FFFFFFF, {1, 2, 3});
    };
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageOf([&] { c.CallNoParams("Echo"); }), "Packet is too big.");
    // Refused on the header, not after waiting for the claimed bytes (the I/O timeout is 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // A real reply larger than one read step still arrives whole.
    server.ClearFaults();
    f.RawReply = [](uint8_t s) {
        // The size is 4 << 20 = 4194304 bytes, sent in full this time, so the default limit must
        // let it through.
        return peer::PeerPacketBytes(ngKindRaw, ngCmdCall, s, 4 << 20, std::vector<uint8_t>(4 << 20, 9));
    };
    server.SetFault("Echo", f);
    // This replaces the first client, so c must not be used from here on.
    TngClient& d = Connect(); // the refused packet ended the connection
    EXPECT_EQ(VarToBytes(d.CallNoParams("Echo")).size(), size_t(4) << 20);
}

TEST_F(ngClientTest, StandInRefusesAPacketClaimingMoreThanItsLimit)
{
    TngClient& c = Connect();
    // The probe has to exist before the packet is sent, as the blocks it lists are the evidence
    // for the size check at the end.
    test::TWipeProbe probe;
    const auto bytes = peer::PeerPacketBytes(ngKindRaw, ngCmdCall, 1, 0x7FFFFFFF, {1, 2, 3});
    // The bytes go straight to the transport, past the client's own packet writing, since the
    // client would not build a header that claims more than it sends.
    c.Transport()->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    c.Transport()->Flush();
    // The stand-in drops the connection on the header, before any memory for the claim is taken.
    EXPECT_TRUE(PumpUntil([&] { return !c.IsConnected(); }, 4000));
    size_t largest = 0;
    for (const auto& b : probe.Blocks())
        largest = std::max(largest, b.Size);
    // Taking memory for the claim would show up as a block of nearly 2 GiB, far above this bound
    // of 2 MiB.
    EXPECT_LT(largest, size_t(2) << 20);
}

TEST_F(ngClientTest, OutgoingLimitCountsTheSerialisedRequest)
{
    TngClient& c = Connect();
    c.OutgoingLimit = 65536;
    // Request: array header 12, name 2 + 4 + 4, parameter 12 + n, flag 4: 38 + n bytes.
    std::vector<uint8_t> data(65536 - 38, 0xAB);
    // With 65498 data bytes the request is 65498 + 38 = 65536 bytes, exactly the limit. One more
    // byte gives 65537 and must be refused, so the limit itself is still allowed.
    const Variant fits = VarByteArrayOf(std::span<const uint8_t>(data));
    data.push_back(0xCD);
    const Variant over = VarByteArrayOf(std::span<const uint8_t>(data));
    EXPECT_EQ(ngSerialisedSize(VarArrayOf({Variant("Echo"), fits, Variant(true)}), c.StreamOptions()), 65536);
    EXPECT_EQ(c.CallWithParam("Echo", fits).ElementCount(), fits.ElementCount());
    EXPECT_EQ(MessageOf([&] { c.CallWithParam("Echo", over); }), "Packet is too big.");
    // A refused request must leave the connection usable, which this small call shows.
    c.CallWithParam("Echo", Variant(int32_t(1)));
    const auto calls = Calls("Echo");
    // Two calls, not three: the oversized one was refused before it was sent.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].Params.VarType(), varInteger);
}

TEST_F(ngClientTest, TwoThreadsGetTheirOwnRepliesInReverseOrder)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Hold;
    // The server keeps replies back until two calls have come in, so neither thread can finish
    // before both are waiting.
    f.HoldCount = 2;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    auto worker = std::async(std::launch::async,
                             [&] { return VarToInt(c.Call("Echo", {Variant(int32_t(1))}).GetElementAt(0)); });
    // Without this wait either call could be sent first, and the sequence numbers checked at the
    // end would not be fixed.
    ASSERT_TRUE(server.WaitForCall("Echo"));
    // This second call fills the hold and releases both replies. Each call has its own parameter,
    // 1 or 2, so a mixed-up reply would be noticed.
    const int mine = VarToInt(c.Call("Echo", {Variant(int32_t(2))}).GetElementAt(0));
    EXPECT_EQ(mine, 2);
    EXPECT_EQ(worker.get(), 1);
    const auto calls = Calls("Echo");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Sequence, 1);
    EXPECT_EQ(calls[1].Sequence, 2);
}

TEST_F(ngClientTest, ErrorReplyFailsOnlyTheCallWithThatSequence)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Hold;
    f.HoldCount = 3;
    // Each normal reply carries its own sequence number as the value, so the result shows which
    // reply a call was given. Only number 3 is answered with an error.
    f.RawReply = [](uint8_t s) {
        if (s == 3) return ErrorPacket("Third failed.", 5, ngCmdCall, 3);
        return peer::PeerPacketBytes(ngKindValue, ngCmdCall, s, s);
    };
    server.SetFault("Seq", f);
    server.AddMethod("Seq", [](TPeerConnection&, const std::vector<Variant>&) { return Variant(); });
    TngClient& c = Connect();
    auto call = [&] {
        return std::async(std::launch::async, [&] {
            try {
                return std::to_string(VarToInt(c.CallNoParams("Seq")));
            } catch (const ECIOError& e) {
                return std::string(e.what()) + "/" + std::to_string(e.ErrorCode);
            }
        });
    };
    auto a = call();
    // Waiting for each call to arrive before starting the next puts them on the wire as 1, 2 and
    // 3. The third releases the hold.
    ASSERT_TRUE(server.WaitForPacket([](auto& r) { return r.Method == "Seq" && r.Sequence == 1; }));
    auto b = call();
    ASSERT_TRUE(server.WaitForPacket([](auto& r) { return r.Method == "Seq" && r.Sequence == 2; }));
    auto d = call();
    std::vector<std::string> got = {a.get(), b.get(), d.get()};
    // The results are compared as a set: two values and one error, each exactly once.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "Third failed./5"}));
}

TEST_F(ngClientTest, StreamingReplyOutlivesTheTimeout)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Stream;
    f.ChunkBytes = 2000;
    f.ChunkIntervalMs = 40;
    server.SetFault("Echo", f);
    // The reply timeout of 600 ms is shorter than the whole transfer but much longer than the 40
    // ms between chunks, so the call survives only if arriving data keeps it alive.
    TngClient& c = Connect(600);
    std::vector<uint8_t> data(50000, 1); // 25 chunks, 40 ms apart: 1 s in all
    const auto start = std::chrono::steady_clock::now();
    const Variant r = c.Call("Echo", {VarByteArrayOf(std::span<const uint8_t>(data))});
    // Shows that the reply really took longer than the timeout. Without this a fast transfer would
    // pass and prove nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(VarToBytes(r.GetElementAt(0)).size(), data.size());
}

TEST_F(ngClientTest, SilentPeerEndsInReplyTimeout)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Drop;
    server.SetFault("Echo", f);
    TngClient& c = Connect(120000);
    // The fake clock takes over only after Connect, so the handshake still runs on real time. The
    // clock is declared before the object that installs it and therefore outlives it.
    test::TFakeClock clock;
    test::TScopedClock scoped(clock);
    struct TimeoutCase {
        int timeout; // 0: the client's reply timeout
        const char* message;
    };
    // The message gives whole seconds, rounded down: 120000 ms is 120 seconds and 300 ms is 0.
    for (const TimeoutCase& tc : {TimeoutCase{0, "Server reply timeout (120 seconds)."},
                                  TimeoutCase{300, "Server reply timeout (0 seconds)."}}) {
        SCOPED_TRACE(tc.timeout);
        // Otherwise WaitForCall in the second round would be satisfied by the call recorded in the
        // first.
        server.ClearReceived();
        auto call = std::async(std::launch::async,
                               [&] { return MessageOf([&] { c.CallNoParams("Echo", true, tc.timeout); }); });
        ASSERT_TRUE(server.WaitForCall("Echo"));
        // The clock may move only once the call is waiting on it; time advanced earlier might not
        // count towards its timeout.
        ASSERT_TRUE(clock.WaitForWaiters(1));
        // One millisecond short of the timeout the call still waits.
        clock.Advance((tc.timeout ? tc.timeout : 120000) - 1);
        // These 50 ms are real time and give a call that ends too early the chance to show it.
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        clock.Advance(1);
        const bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The future returned by std::async blocks in its destructor until the call is over.
        // Closing the transport keeps a failed test from hanging there.
        if (!ended) c.Transport()->Close(); // releases the call
        ASSERT_TRUE(ended);
        EXPECT_EQ(call.get(), tc.message);
    }
    // A reply timeout fails just that call: the connection stays open and no waiting entry is left
    // behind.
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(c.WaitingCount(), 0u);
}

TEST_F(ngClientTest, ServerCallRunsOnMainThreadInsideItsWaitAndCallsBack)
{
    TngClient& c = Connect();
    std::atomic<bool> ranOnMain{false};
    std::atomic<int> nested{0};
    c.RegisterMethod(
        "DbDataChanged",
        [&](TngClient& cl, const std::vector<Variant>& p, Variant*) {
            EXPECT_EQ(p.size(), 3u);
            EXPECT_FALSE(ngMain::IsMainThread()); // stored on the listener thread
            // The listener thread blocks here until the main thread has run the work. The main
            // thread is inside its own call to Trigger at that moment, so that wait has to run
            // posted work or both sides would stall.
            cl.RunInMainThread([&] {
                ranOnMain = ngMain::IsMainThread();
                // This call goes out while Trigger is still unanswered, so two calls of the main
                // thread are open at once and each must get its own reply.
                nested = VarToInt(cl.Call("Echo", {Variant(int32_t(42))}).GetElementAt(0));
            });
        },
        3, false);
    server.AddMethod("Trigger", [](TPeerConnection& conn, const std::vector<Variant>&) {
        const auto r = conn.CallClient("DbDataChanged",
                                       VarArrayOf({Variant(u"db"), Variant::Null(), Variant(int32_t(1))}));
        return Variant(r.Answered && !r.IsError);
    });
    // The main thread calls Trigger, the server calls DbDataChanged, the listener passes the work
    // to the main thread, that work calls Echo, and only then are the server call and Trigger
    // answered in turn.
    EXPECT_TRUE(VarToBool(c.CallNoParams("Trigger")));
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(nested.load(), 42);
    // The answer to the server call is command 10 with the call's sequence number.
    bool answered = false;
    for (const auto& r : server.Received())
        if (r.Command == ngCmdServerCall && r.Kind == ngKindVariant) answered = r.Value.IsEmpty();
    EXPECT_TRUE(answered);
}

// A call from the server that the client must refuse, with the exact text it has to answer. The
// parameters come from a function, so the value is made when the case runs.
struct ServerCallCase {
    const char* name;
    std::string method;
    std::function<Variant()> params;
    const char* message;
};

TEST_F(ngClientTest, BadServerCallsAreAnsweredWithCommand12)
{
    TngClient& c = Connect();
    c.RegisterMethod(
        "Two",
        [](TngClient&, const std::vector<Variant>& p, Variant* r) {
            *r = Variant(VarToInt(p[0]) + VarToInt(p[1]));
        },
        2, true);
    c.RegisterMethod(
        "Raise", [](TngClient&, const std::vector<Variant>&, Variant*) { throw EngError("Not now.", 9); }, 0,
        false);
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    // A correct call first shows that Two works: 2 + 3 = 5. The refusals that follow are therefore
    // due to how they call it.
    const auto ok = conn->CallClient("Two", VarArrayOf({Variant(int32_t(2)), Variant(int32_t(3))}));
    ASSERT_TRUE(ok.Answered);
    EXPECT_FALSE(ok.IsError);
    EXPECT_EQ(VarToInt(ok.Result), 5);

    const std::vector<ServerCallCase> cases = {
        {"unregistered", "Missing", [] { return Variant(); }, "Method Missing was not found."},
        {"wrong count", "Two", [] { return VarArrayOf({Variant(int32_t(1))}); },
         "Method Two requires 2 parameters (1 were passed)."},
        {"single value", "Two", [] { return Variant(int32_t(1)); },
         "Method Two requires 2 parameters (1 were passed)."},
        {"non-Variant array", "Two",
         [] {
             // The array has two elements, which would be the right number, but they are plain
             // integers. The element type alone makes the client refuse it.
             return VarArrayCreate({0, 1}, varInteger);
         },
         "Only varVariant array is supported."},
    };
    for (const auto& sc : cases) {
        SCOPED_TRACE(sc.name);
        const auto r = conn->CallClient(sc.method, sc.params());
        ASSERT_TRUE(r.Answered);
        EXPECT_TRUE(r.IsError);
        EXPECT_EQ(r.ErrorMessage, sc.message);
        // Errors the client raises itself carry code 0, while the exception thrown by Raise below
        // passes on its own code 9.
        EXPECT_EQ(r.ErrorCode, 0);
    }
    const auto raised = conn->CallClient("Raise", Variant());
    EXPECT_EQ(raised.ErrorMessage, "Not now.");
    EXPECT_EQ(raised.ErrorCode, 9);
    for (const auto& r : server.Received())
        if (r.Command == ngCmdServerCallError) {
            // An error answer to a server call is sent with sequence number 0.
            EXPECT_EQ(r.Sequence, 0);
        }
}

TEST_F(ngClientTest, PingIsAnsweredWithValueOne)
{
    Connect();
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    // The client has no call open here, so the answer comes from its listener alone.
    EXPECT_EQ(conn->Ping(), 1);
}

TEST_F(ngClientTest, UnmatchedErrorReplyReachesDoErrorOnMainThread)
{
    TngClient& c = Connect();
    // A plain string is enough, because the handler and the loop that tests it both run on the
    // main thread.
    std::string seen;
    bool onMain = false;
    c.OnDoError = [&](const std::exception& e) {
        seen = e.what();
        onMain = ngMain::IsMainThread();
    };
    // No call is open and 77 belongs to none, so the error has no caller to go to and is handed to
    // OnDoError.
    server.LastConnection()->SendRaw(ErrorPacket("Nobody asked.", 3, ngCmdCall, 77));
    EXPECT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "Nobody asked.");
    EXPECT_TRUE(onMain);
}

TEST_F(ngClientTest, UnaddressedErrorIsLeftForTheMainThread)
{
    // The error reply names no waiting call and arrives just before the worker's reply.
    server.AddMethod("Late", [](TPeerConnection& conn, const std::vector<Variant>&) {
        // Sent before the method returns, so the stray error lies ahead of the real reply on the
        // same connection.
        conn.SendErrorReply(ngCmdCall, 77, "Nobody asked.", 3);
        return Variant(int32_t(5));
    });
    TngClient& c = Connect();
    std::string seen;
    c.OnDoError = [&](const std::exception& e) { seen = e.what(); };
    auto worker = std::async(std::launch::async, [&] {
        return MessageOf([&] { EXPECT_EQ(VarToInt(c.CallNoParams("Late")), 5); });
    });
    // The worker must neither fail with the stray error nor handle it. The error stays queued
    // until the main thread pumps below.
    EXPECT_EQ(worker.get(), "no error");
    EXPECT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "Nobody asked.");
}

TEST_F(ngClientTest, WithoutListenerAnErrorReplyFailsTheCallWithItsText)
{
    const std::vector<ReplyCase> cases = {
        {"error reply", [](uint8_t s) { return ErrorPacket("It broke.", 7, ngCmdCall, s); }, "It broke."},
        {"error reply without an array",
         [](uint8_t s) {
             // The packet carries the error command, but its payload is the integer 1 and not the
             // array an error reply is made of. The next case has no Variant at all.
             return peer::PeerPacketBytes(ngKindVariant, ngCmdError, s, ngVariantLengthField,
                                          peer::PeerVariantBytes(Variant(int32_t(1))));
         },
         "Invalid error reply."},
        {"error reply as raw bytes",
         [](uint8_t s) {
             return peer::PeerPacketBytes(ngKindRaw, ngCmdError, s, 2, {1, 2});
         },
         "Invalid error reply."},
    };
    std::vector<std::string> unhandled;
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        TPeerFault f;
        f.Kind = TPeerFaultKind::Raw;
        f.RawReply = rc.reply;
        server.SetFault("Echo", f);
        // In mode 0 the calling thread reads the reply itself, so this covers a different path
        // from the earlier error reply test.
        TngClient& c = Connect(5000, 0);
        c.OnDoError = [&](const std::exception& e) { unhandled.push_back(e.what()); };
        EXPECT_EQ(MessageOf([&] { c.CallNoParams("Echo"); }), rc.message);
        // The connection stays usable.
        server.ClearFaults();
        EXPECT_EQ(c.Call("Echo", {Variant(int32_t(1))}).ElementCount(), 1u);
    }
    // The caller already received each error as an exception, so OnDoError must not report it a
    // second time.
    EXPECT_TRUE(unhandled.empty());
}

// A transport that fails as told.
class FailingTransport : public TngTransport
{
public:
    // Scripted results for reading and writing. Without a function set, a read yields 0 bytes and
    // a write accepts everything, so a case needs to script only the side that fails.
    std::function<int()> OnRecv;
    std::function<int()> OnSend;
    void Connect() override {}
    void Disconnect() override {}
    void Listen() override {}
    std::unique_ptr<TngTransport> Accept(int) override { return nullptr; }
    int RecvBuffer(void*, int) override { return OnRecv ? OnRecv() : 0; }
    int SendBuffer(const void*, int count) override { return OnSend ? OnSend() : count; }
    std::unique_ptr<TngTransport> Create() const override { return nullptr; }
    bool CanRead(int) override { return true; }
    bool CanWrite(int) override { return true; }
};

TEST(ngClientTransport, FailuresSayWhatHappened)
{
    struct FailureCase {
        const char* name;
        std::function<int()> recv, send;
        const char* message;
    };
    // The code -1 marks the peer's closing and is turned into the common text, replacing the "-".
    // An error without that code keeps its own text, even when it has the same exception type.
    const std::vector<FailureCase> cases = {
        {"peer closed while sending", nullptr, []() -> int { throw EIOTransportError("-", -1); },
         "The connection has been closed by the remote peer."},
        {"peer closed while reading", []() -> int { throw EIOTransportError("-", -1); }, nullptr,
         "The connection has been closed by the remote peer."},
        {"damaged input", []() -> int { throw Exception("FIFO Engine: Invalid memory buffer state."); },
         nullptr, "FIFO Engine: Invalid memory buffer state."},
        {"damaged output", nullptr,
         []() -> int { throw EIOTransportError("FIFO Engine: Invalid memory buffer state."); },
         "FIFO Engine: Invalid memory buffer state."},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        auto* t = new FailingTransport();
        t->OnRecv = fc.recv;
        t->OnSend = fc.send;
        TngClient c(t, 0, 5000);
        // The transport is opened directly because SetConnected would run the handshake and meet
        // the scripted failure before the call does.
        t->Open();
        EXPECT_EQ(MessageOf([&] { c.CallNoParams("Echo"); }), fc.message);
        // Holds for every case: after any transport failure, while sending or reading, the client
        // counts as disconnected.
        EXPECT_FALSE(c.IsConnected());
    }
}

TEST_F(ngClientTest, DisconnectWhileACallWaits)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Drop;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    auto worker = std::async(std::launch::async, [&] { return MessageOf([&] { c.CallNoParams("Echo"); }); });
    // The call must have reached the server before the disconnect, otherwise it might fail for not
    // being connected and not while waiting.
    ASSERT_TRUE(server.WaitForCall("Echo"));
    c.SetConnected(false);
    EXPECT_EQ(worker.get(), "The connection has been closed by the remote peer.");
    // A default thread id means that no listener thread exists any more.
    EXPECT_EQ(c.ListenerThreadId(), std::thread::id());
    // It connects again with a fresh listener.
    server.ClearFaults();
    c.SetConnected(true);
    EXPECT_EQ(c.Call("Echo", {Variant(int32_t(3))}).ElementCount(), 1u);
}

TEST_F(ngClientTest, PeerClosingMidCallFailsTheCall)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::TruncatedClose;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    const std::string m = MessageOf([&] { c.Call("Echo", {Variant(u"some text to cut")}); });
    // Two texts are accepted, one for a closed connection and one for a stream that ends inside
    // the reply.
    EXPECT_TRUE(m == "The connection has been closed by the remote peer." || m == "Stream read error") << m;
    EXPECT_FALSE(c.IsConnected());
}

TEST_F(ngClientTest, WorkPostedForAFreedClientNeverReachesIt)
{
    TngClient& c = Connect();
    std::atomic<int> notified{0};
    c.OnNotify = [&](int, intptr_t) { ++notified; };
    // Posting from another thread and joining it ensures that the notification is queued before
    // the client is destroyed. The main thread has not pumped in between, so it is still pending.
    std::thread([&] { c.PostNotify(1, 0); }).join();
    client.reset();
    // The queued work gets its chance only now, after the client is gone. Running the handler
    // would touch a destroyed object, so the work has to be dropped.
    ngMain::ProcessMessages(ngPumpAll);
    EXPECT_EQ(notified.load(), 0);
}

TEST_F(ngClientTest, NotifyRunsOnMainThread)
{
    TngClient& c = Connect();
    std::atomic<int> code{0};
    // A call on the wrong thread stores -1, which ends the wait but fails the comparison. As 0
    // means not yet called, the posted code must not be 0.
    c.OnNotify = [&](int n, intptr_t) { code = ngMain::IsMainThread() ? n : -1; };
    std::thread([&] { c.PostNotify(5, 0); }).join();
    EXPECT_TRUE(PumpUntil([&] { return code.load() != 0; }));
    EXPECT_EQ(code.load(), 5);
}

TEST_F(ngClientTest, PeerThatClosesAtOnce)
{
    TngTCPTransport listener;
    listener.SetHost("127.0.0.1");
    listener.SetPort("0");
    listener.Listen();
    std::thread closer([&] {
        auto t = listener.Accept(5000);
        if (t) t->Close();
    });
    // Port 0 lets the system choose a free port, so the number can be read only after Listen. The
    // fixture's own server plays no part in this test.
    TngClient c(Loopback(listener.Port()), 1, 5000);
    // The peer accepts and closes without a word, so connecting itself has to fail instead of
    // leaving a client that looks connected.
    EXPECT_EQ(MessageOf([&] { c.SetConnected(true); }), "The connection has been closed by the remote peer.");
    closer.join();
    EXPECT_FALSE(c.IsConnected());
}

TEST_F(ngClientTest, ReconnectWhileTheOldListenerWaitsForTheMainThread)
{
    TngClient& c = Connect();
    TngEvent entered;
    std::atomic<bool> ran{false};
    c.RegisterMethod(
        "UpdateConnections",
        [&](TngClient& cl, const std::vector<Variant>&, Variant*) {
            // Set just before the listener blocks in RunInMainThread. The main thread only waits
            // on this event and does not pump, so the posted work cannot have run yet.
            entered.Set();
            cl.RunInMainThread([&] { ran = true; });
        },
        0, false);
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    // The peer calls; the main thread is not pumping meanwhile.
    std::thread([&] {
        // SendVariant is used because CallClient waits for an answer, and none can come while the
        // listener is blocked.
        conn->SendVariant(ngCmdServerCall, VarArrayOf({Variant("UpdateConnections"), Variant()}), false);
    }).join();
    ASSERT_TRUE(entered.WaitFor(5000));
    // The connection breaks under the blocked listener (as when another thread's send fails).
    c.Transport()->Close();
    // Reconnecting has to end the old listener, which itself waits for the main thread that is
    // busy here. The pending work must be given up, not run, or the join would not return.
    c.SetConnected(true); // joins the old listener without deadlock
    EXPECT_TRUE(c.IsConnected());
    // Work that belonged to the broken connection must not run on the new one.
    EXPECT_FALSE(ran);
    EXPECT_EQ(c.Call("Echo", {Variant(int32_t(1))}).ElementCount(), 1u);
}

TEST_F(ngClientTest, WithoutListenerTheCallerReadsAndServesServerCalls)
{
    TngClient& c = Connect(10000, 0);
    EXPECT_EQ(c.ListenerThreadId(), std::thread::id());
    c.RegisterMethod(
        "Twice",
        [](TngClient&, const std::vector<Variant>& p, Variant* r) { *r = Variant(2 * VarToInt(p[0])); }, 1,
        true);
    server.AddMethod("Trigger", [](TPeerConnection& conn, const std::vector<Variant>&) {
        return conn.CallClient("Twice", Variant(int32_t(4))).Result;
    });
    // While it waits for Trigger's reply, the calling thread reads the server's call to Twice,
    // runs the handler itself and sends back 2 * 4 = 8, which Trigger then returns.
    EXPECT_EQ(VarToInt(c.CallNoParams("Trigger")), 8);
    EXPECT_EQ(c.Call("Echo", {Variant(int32_t(1))}).ElementCount(), 1u);
}

TEST_F(ngClientTest, DestroyedWhileTheListenerWaitsForTheMainThread)
{
    TngClient& c = Connect();
    TngEvent entered;
    std::atomic<bool> ran{false};
    c.RegisterMethod(
        "DbDataChanged",
        [&](TngClient& cl, const std::vector<Variant>&, Variant*) {
            entered.Set();
            cl.RunInMainThread([&] { ran = true; });
        },
        3, false);
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    // The server's call runs on its own thread with a limit of 5 s, because the client is
    // destroyed before a normal answer can be sent.
    auto answer = std::async(std::launch::async, [&] {
        return conn->CallClient("DbDataChanged", VarArrayOf({Variant(1), Variant(2), Variant(3)}), 5000);
    });
    ASSERT_TRUE(entered.WaitFor(5000));
    client.reset(); // closes, runs the listener's pending work (skipped), joins
    EXPECT_FALSE(ran);
    answer.get();
    // Pumping once more shows that the skipped work is not still queued for a client that no
    // longer exists.
    ngMain::ProcessMessages(ngPumpAll);
    EXPECT_FALSE(ran);
}

// A calling thread that is the only one waiting reads the connection itself. What it reads for
// others and for the listener must still reach them.

TEST_F(ngClientTest, ServerCallReadByACallingThreadRunsOnTheListener)
{
    TngClient& c = Connect();
    std::atomic<bool> onListener{false};
    std::atomic<int> nested{0};
    c.RegisterMethod(
        "Twice",
        [&](TngClient& cl, const std::vector<Variant>& p, Variant* r) {
            // The handler's thread is compared with the listener's, since the worker waiting for
            // Trigger may be the one that reads the server call and must then pass it on, not run
            // it.
            onListener = std::this_thread::get_id() == cl.ListenerThreadId();
            // A call of the handler's own, made while the worker still waits for its reply.
            nested = VarToInt(cl.Call("Echo", {Variant(int32_t(9))}).GetElementAt(0));
            *r = Variant(2 * VarToInt(p[0]));
        },
        1, true);
    server.AddMethod("Trigger", [](TPeerConnection& conn, const std::vector<Variant>&) {
        return conn.CallClient("Twice", Variant(int32_t(4))).Result;
    });
    // The call is made on a worker, not on the main thread, so that the waiting thread can read
    // the connection for itself.
    auto worker = std::async(std::launch::async, [&] { return VarToInt(c.CallNoParams("Trigger")); });
    EXPECT_EQ(worker.get(), 8);
    EXPECT_TRUE(onListener);
    EXPECT_EQ(nested.load(), 9);
    // Counts both the worker's call and the handler's nested one: neither may leave an entry
    // behind.
    EXPECT_EQ(c.WaitingCount(), 0u);
}

TEST_F(ngClientTest, ServerCallRightBehindTheReplyIsNotLost)
{
    // The reply and a server call leave in one write, so that they arrive together.
    const TngVariantStreamOptions opts;
    TPeerFault f;
    f.Kind = TPeerFaultKind::Raw;
    // Two complete packets in one buffer: the reply with the value 5, then a server call to Note
    // with the parameter 6. A thread that stops reading after its own reply may already have
    // received the second one.
    f.RawReply = [&](uint8_t s) {
        auto bytes = peer::PeerPacketBytes(ngKindVariant, ngCmdCall, s, ngVariantLengthField,
                                           ngVariantToBytes(Variant(int32_t(5)), opts));
        const auto call = peer::PeerPacketBytes(
            ngKindVariant, ngCmdServerCall, 1, ngVariantLengthField,
            ngVariantToBytes(VarArrayOf({Variant(u"Note"), VarArrayOf({Variant(int32_t(6))})}), opts));
        bytes.insert(bytes.end(), call.begin(), call.end());
        return bytes;
    };
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    std::atomic<int> noted{0};
    std::atomic<bool> onListener{false};
    c.RegisterMethod(
        "Note",
        [&](TngClient& cl, const std::vector<Variant>& p, Variant*) {
            onListener = std::this_thread::get_id() == cl.ListenerThreadId();
            noted = VarToInt(p[0]);
        },
        1, false);
    auto worker = std::async(std::launch::async, [&] { return VarToInt(c.CallNoParams("Echo")); });
    EXPECT_EQ(worker.get(), 5);
    // The server call may be handled after the worker has its reply, so the test has to wait for
    // it.
    EXPECT_TRUE(PumpUntil([&] { return noted.load() != 0; }));
    EXPECT_EQ(noted.load(), 6);
    EXPECT_TRUE(onListener);
    // The listener reads on afterwards.
    server.ClearFaults();
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Ping(), 1);
}

TEST_F(ngClientTest, ManyThreadsCallingWhileTheServerCallsBackGetTheirOwnReplies)
{
    TngClient& c = Connect();
    std::atomic<int> callbacks{0};
    std::atomic<bool> offListener{false};
    c.RegisterMethod(
        "Tick",
        [&](TngClient& cl, const std::vector<Variant>&, Variant* r) {
            // The flag is only ever set to true, so a single callback on the wrong thread among
            // all of them is enough to fail the test.
            if (std::this_thread::get_id() != cl.ListenerThreadId()) offListener = true;
            *r = Variant(int32_t(++callbacks));
        },
        0, true);
    // Every second call makes the server call the client back before it answers.
    server.AddMethod("EchoTick", [](TPeerConnection& conn, const std::vector<Variant>& p) {
        // The second parameter is the call's index, so indexes 0, 2, 4 and so on trigger a
        // callback.
        if (VarToInt(p[1]) % 2 == 0 && !conn.CallClient("Tick", Variant()).Answered)
            throw peer::EPeerError("No answer to the server call.", 1);
        return VarArrayOf(p);
    });
    constexpr int Threads = 4, Calls = 60;
    std::vector<std::future<std::string>> workers;
    for (int t = 0; t < Threads; ++t)
        workers.push_back(std::async(std::launch::async, [&c, t] {
            for (int i = 0; i < Calls; ++i) {
                const Variant r = c.Call("EchoTick", {Variant(int32_t(t)), Variant(int32_t(i))});
                // The pair of thread number and index is unique to one call, so any reply given to
                // the wrong caller is caught.
                if (VarToInt(r.GetElementAt(0)) != t || VarToInt(r.GetElementAt(1)) != i)
                    return "thread " + std::to_string(t) + " call " + std::to_string(i) +
                           " got another reply";
            }
            return std::string("ok");
        }));
    for (auto& w : workers)
        EXPECT_EQ(w.get(), "ok");
    // Each of the 4 threads makes 60 calls, 30 of them with an even index, which gives 240 / 2 =
    // 120 callbacks.
    EXPECT_EQ(callbacks.load(), Threads * Calls / 2);
    EXPECT_FALSE(offListener);
    EXPECT_EQ(c.WaitingCount(), 0u);
}

// Main-thread work that runs while the main thread reads its own reply may call the server and,
// holding the read turn, read the first call's reply on the way: the first call ends at once then.
TEST_F(ngClientTest, AReplyReadByANestedCallOnTheMainThreadEndsTheOuterWait)
{
    // The 60 s timeout is far longer than the 10 s the poster waits, so an outer call that misses
    // its reply is seen as stalled and is not hidden by a timeout.
    TngClient& c = Connect(60000);
    std::promise<void> started;
    // A shared future can be copied, as the server's stored method requires; a plain future could
    // only be moved.
    std::shared_future<void> startedF = started.get_future().share();
    // The reply comes only once the nested work runs, so that the nested call is the one to read it.
    server.AddMethod("Slow", [startedF](TPeerConnection&, const std::vector<Variant>& p) {
        // The limit of 20 s keeps the server's thread from hanging if the nested work never
        // starts.
        startedF.wait_for(std::chrono::seconds(20));
        return VarArrayOf(p);
    });
    std::atomic<int> nested{0};
    std::mutex m;
    std::condition_variable cv;
    bool outerDone = false, stalled = false;
    std::thread poster([&] {
        // The nested work may be posted only once Slow has arrived, so that the main thread is
        // already inside the outer call when it runs.
        ASSERT_TRUE(server.WaitForPacket([](auto& r) { return r.Method == "Slow"; }));
        c.RunInMainThread([&] {
            // Releasing Slow first and calling Echo next makes both replies arrive during the
            // nested call, which therefore reads the outer call's reply on the way to its own.
            started.set_value();
            nested = VarToInt(c.Call("Echo", {Variant(int32_t(42))}).GetElementAt(0));
        });
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return outerDone; })) {
            // The outer call would wait for its time-out: the connection is closed to end it.
            stalled = true;
            // The lock is released before closing, because the main thread needs it to set
            // outerDone once its call ends.
            lock.unlock();
            server.CloseConnections();
        }
    });
    const std::string message = MessageOf([&] {
        const Variant r = c.Call("Slow", {Variant(int32_t(7))});
        EXPECT_EQ(VarToInt(r.GetElementAt(0)), 7);
    });
    {
        // Setting the flag under the lock keeps the poster from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        outerDone = true;
    }
    cv.notify_all();
    poster.join();
    EXPECT_EQ(message, "no error");
    EXPECT_EQ(nested.load(), 42);
    EXPECT_FALSE(stalled) << "the outer call went on waiting after its reply was read";
}

TEST_F(ngClientTest, DisconnectWhileOneThreadReadsForAnother)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Drop;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    auto call = [&] {
        return std::async(std::launch::async, [&] { return MessageOf([&] { c.CallNoParams("Echo"); }); });
    };
    auto first = call();
    // The first call is known to be on its way before the second starts, so one of them can be
    // reading the connection while the other waits for it.
    ASSERT_TRUE(server.WaitForPacket([](auto& r) { return r.Method == "Echo" && r.Sequence == 1; }));
    auto second = call();
    ASSERT_TRUE(server.WaitForPacket([](auto& r) { return r.Method == "Echo" && r.Sequence == 2; }));
    // Both have to end: the thread that reads, and the one that relies on it and would otherwise
    // have nobody left to wake it.
    c.SetConnected(false);
    EXPECT_EQ(first.get(), "The connection has been closed by the remote peer.");
    EXPECT_EQ(second.get(), "The connection has been closed by the remote peer.");
    EXPECT_EQ(c.ListenerThreadId(), std::thread::id());
    EXPECT_EQ(c.WaitingCount(), 0u);
    server.ClearFaults();
    c.SetConnected(true);
    EXPECT_EQ(c.Call("Echo", {Variant(int32_t(3))}).ElementCount(), 1u);
}

TEST_F(ngClientTest, ReplyTimeoutOfACallingThreadThatReadsForItself)
{
    TPeerFault f;
    f.Kind = TPeerFaultKind::Drop;
    // Only the first Echo is dropped, so the next call on the same connection is answered without
    // clearing the fault.
    f.Times = 1;
    server.SetFault("Echo", f);
    TngClient& c = Connect();
    auto worker =
        std::async(std::launch::async, [&] { return MessageOf([&] { c.CallNoParams("Echo", true, 300); }); });
    // The 300 ms appear as 0 because the message gives whole seconds.
    EXPECT_EQ(worker.get(), "Server reply timeout (0 seconds).");
    EXPECT_EQ(c.WaitingCount(), 0u);
    // The turn went back: the next call and a server call both get through.
    auto next = std::async(std::launch::async, [&] { return c.Call("Echo", {Variant(int32_t(4))}); });
    EXPECT_EQ(VarToInt(next.get().GetElementAt(0)), 4);
    auto conn = server.LastConnection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Ping(), 1);
}

TEST_F(ngClientTest, StandInWithoutItsTraceAnswersAndKeepsNothing)
{
    // Both switches are set before Connect, so the handshake packets are not kept either.
    server.KeepReceived = false;
    std::mutex tracedLock;
    std::vector<std::string> traced;
    server.OnPacket = [&](const peer::TPeerPacketRecord& r) {
        // The callback runs on the connection's thread while the test reads the list on its own,
        // so both take the lock.
        std::lock_guard<std::mutex> guard(tracedLock);
        if (r.Command == ngCmdCall) traced.push_back(r.Method);
    };
    TngClient& c = Connect();
    EXPECT_EQ(VarToStr(c.Call("Echo", {Variant(u"one")}).GetElementAt(0)), "one");
    EXPECT_EQ(MessageOf([&] { c.CallNoParams("Nope"); }), "Method Nope was not found.");
    EXPECT_TRUE(server.Received().empty());
    // The trace callback still sees every packet (read on the connection's thread, which
    // answered before the reply came back).
    std::lock_guard<std::mutex> guard(tracedLock);
    // Nope is listed although it failed: the trace sees a packet whether or not its method exists.
    EXPECT_EQ(traced, (std::vector<std::string>{"Echo", "Nope"}));
}

// Data anywhere in the 128 KiB of free stack below the caller is wiped.
TEST(ngClientWipe, DataAnywhereInTheFreeStackIsWipedAfterACall)
{
    struct Case {
        size_t From, To;
    };
    // Near the caller, right below the part always written, in the middle, near the end (a run
    // of 300 bytes: a frame's worth, as deeper calls leave).
    const Case cases[] = {{1024, 4096},
                          {17 * 1024, 17 * 1024 + 64},
                          {40000, 41000},
                          {70000, 70300},
                          {126 * 1024, 126 * 1024 + 300}};
    for (const Case& c : cases) {
        // Clears what earlier code left on the stack, so that marks found later can come only from
        // the calls below.
        TngClient::WipeStack();
        MarkFreeStack(c.From, c.To);
        TngClient::WipeStack();
        // MarkedDepths looks from depth 1024 up to 130048. The deepest case ends at 126 * 1024 +
        // 300 = 129324, so all the cases lie inside the range it can see.
        EXPECT_EQ(MarkedDepths(), std::vector<size_t>{}) << c.From;
        // Also after a wipe that found the stack clean, and with the part nearest the caller used.
        MarkFreeStack(c.From, c.To);
        // A second stretch close to the caller, from 2048 to 3072, must not make the wipe stop
        // there and miss the deeper marks.
        MarkFreeStack(2048, 3072);
        TngClient::WipeStack();
        EXPECT_EQ(MarkedDepths(), std::vector<size_t>{}) << c.From;
    }
}

TEST_F(ngClientTest, ACallWipesWhatDeeperWorkLeftOnTheFreeStack)
{
    TngClient& c = Connect();
    // A first call leaves the free stack clean; work between calls then uses it deep down.
    EXPECT_EQ(c.Call("Echo", {Variant(u"secret")}).ElementCount(), 1u);
    // The two stretches lie far apart, so clearing only the one nearer the caller would be
    // noticed. Marking and checking are both done from the test's own frame, which keeps the
    // depths comparable.
    MarkFreeStack(30000, 30400);
    MarkFreeStack(100000, 100400);
    EXPECT_EQ(c.Call("Echo", {Variant(u"secret")}).ElementCount(), 1u);
    EXPECT_EQ(MarkedDepths(), std::vector<size_t>{});
    // A call that fails wipes as well.
    MarkFreeStack(30000, 30400);
    MarkFreeStack(100000, 100400);
    // The call leaves by an exception here, so the wipe must not depend on a normal return.
    EXPECT_EQ(MessageOf([&] { c.Call("Nope", {Variant(u"secret")}); }), "Method Nope was not found.");
    EXPECT_EQ(MarkedDepths(), std::vector<size_t>{});
}

} // namespace
} // namespace kastelo
