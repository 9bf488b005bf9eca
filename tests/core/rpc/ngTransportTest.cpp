/*
 * Tests the byte transport and the packet framing that TngMultiIO puts on top of it. Outgoing
 * bytes may collect in a buffer before they reach SendBuffer; incoming ones pass from RecvBuffer
 * to ReadPacket, which takes a header and then its payload. An in-memory transport makes single
 * sends and malformed input observable, while loopback TCP covers real connections and larger
 * payloads. A transport has to be open before it is read or written, and the tests keep a raw
 * pointer to the one they hand to TngMultiIO.
 */
#include "core/rpc/ngTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "core/rpc/ngMultiIO.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/support/ErrorText.h"
#include "tests/support/TempDir.h"
#include "tests/support/WipeProbe.h"

namespace kastelo
{
namespace
{

// In-memory transport: records every send and serves reads from a queue of bytes.
class FakeTransport : public TngTransport
{
public:
    // One entry per SendBuffer call, while sent joins the bytes of all calls. Together they show
    // both what was sent and in how many pieces.
    std::vector<size_t> sends;
    std::vector<uint8_t> sent;
    std::deque<uint8_t> input;
    int connects = 0;
    int disconnects = 0;

    void Connect() override { ++connects; }
    void Disconnect() override { ++disconnects; }
    void Listen() override {}
    std::unique_ptr<TngTransport> Accept(int) override { return nullptr; }
    // Never waits: it hands over what is queued, up to count bytes, and returns 0 once the queue
    // is empty. Tests therefore queue their input before they read.
    int RecvBuffer(void* buffer, int count) override
    {
        int n = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (n < count && !input.empty()) {
            out[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
    int SendBuffer(const void* buffer, int count) override
    {
        sends.push_back(static_cast<size_t>(count));
        const auto* p = static_cast<const uint8_t*>(buffer);
        sent.insert(sent.end(), p, p + count);
        return count;
    }
    std::unique_ptr<TngTransport> Create() const override { return std::make_unique<FakeTransport>(); }
    bool CanRead(int) override { return !input.empty(); }
    bool CanWrite(int) override { return true; }
};

using test::MessageOf;

TEST(ngTransport, ClosedTransportRefusesReadAndWrite)
{
    FakeTransport t;
    char b[4] = {};
    EXPECT_EQ(MessageOf([&] { t.Read(b, 1); }), "Transport is not open.");
    EXPECT_EQ(MessageOf([&] { t.Write(b, 1); }), "Transport is not open.");
    EXPECT_THROW(t.Read(b, 1), EIOTransportError);
}

TEST(ngTransport, BufferedWritesLeaveAsOneSendUpTo65535Bytes)
{
    FakeTransport t;
    t.Open();
    t.SetBuffered(true);
    // 60000 + 5535 is exactly 65535, the most that may stay buffered, so nothing leaves before
    // Flush.
    std::vector<uint8_t> a(60000, 1), b(5535, 2), c(1, 3);
    t.WriteBuffer(a.data(), static_cast<int64_t>(a.size()));
    t.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    EXPECT_TRUE(t.sends.empty());
    t.Flush();
    EXPECT_EQ(t.sends, (std::vector<size_t>{65535}));
    // Growing beyond 65535 flushes what is buffered first.
    t.WriteBuffer(a.data(), static_cast<int64_t>(a.size()));
    t.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    // This byte would make 65536, so the 65535 waiting bytes are sent first and the new one stays
    // behind until the next Flush.
    t.WriteBuffer(c.data(), 1);
    EXPECT_EQ(t.sends.size(), 2u);
    EXPECT_EQ(t.sends[1], 65535u);
    t.Flush();
    EXPECT_EQ(t.sends[2], 1u);
    // A single write of 65536 bytes or more goes out directly.
    std::vector<uint8_t> big(65536, 4);
    t.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(t.sends.back(), 65536u);
    // Discarding drops the buffer.
    t.WriteBuffer(c.data(), 1);
    // With true the waiting byte is thrown away, so the Flush after it finds nothing and the
    // number of sends stays the same.
    t.Flush(true);
    const size_t count = t.sends.size();
    t.Flush();
    EXPECT_EQ(t.sends.size(), count);
    // Switching buffering off flushes.
    t.WriteBuffer(c.data(), 1);
    t.SetBuffered(false);
    EXPECT_EQ(t.sends.back(), 1u);
}

TEST(ngTransport, ReadLimitCountsFromWhenItWasSet)
{
    FakeTransport t;
    t.Open();
    for (int i = 0; i < 20; ++i)
        t.input.push_back(static_cast<uint8_t>(i));
    // Six bytes fit within the limit of 10; five more would make 11, so the second read is
    // refused.
    t.SetReadLimit(10);
    uint8_t b[16];
    t.ReadBuffer(b, 6);
    try {
        t.ReadBuffer(b, 5);
        FAIL();
    } catch (const EIOTransportError& e) {
        EXPECT_STREQ(e.what(), "Packet is too big.");
    }
    // Zero lifts the limit; otherwise the 14 bytes still queued could not all be read.
    t.SetReadLimit(0);
    t.ReadBuffer(b, 5);
    // The refused read consumed nothing: the next byte is number 6, right after the 0 to 5 read
    // before. That leaves 20 - 6 - 5 = 9 for the read below.
    EXPECT_EQ(b[0], 6);
    // A short read returns what there was; ReadBuffer turns it into a stream read error.
    EXPECT_EQ(t.Read(b, 16), 9);
    EXPECT_EQ(MessageOf([&] { t.ReadBuffer(b, 1); }), "Stream read error");
}

TEST(ngTransport, ClosingReleasesWaitingRequestsAndCallsEvents)
{
    auto* t = new FakeTransport();
    TngMultiIO io(t, 10000);
    io.PumpMode = ngPumpNone;
    int after = 0;
    auto subAfterConnect = t->OnAfterConnect.Subscribe([&](TngTransport&) { ++after; });
    // Connecting adds 1 and disconnecting adds 10, so the final 11 proves that each event fired
    // once although Open and Close are both called twice.
    auto subAfterDisconnect = t->OnAfterDisconnect.Subscribe([&](TngTransport&) { after += 10; });
    t->Open();
    t->Open(); // no change
    EXPECT_EQ(t->connects, 1);
    EXPECT_EQ(after, 1);
    auto waiting =
        std::async(std::launch::async, [&] { return io.SendCommand(ngCmdLogon, 1, true) == nullptr; });
    // Waits until the other thread has registered its request, for at most 5000 short sleeps.
    // Closing before that would leave no waiting request to release.
    for (int i = 0; i < 5000 && io.WaitingCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(io.WaitingCount(), 1u);
    t->Close();
    t->Close();
    EXPECT_TRUE(waiting.get()); // released without a reply
    EXPECT_EQ(io.WaitingCount(), 0u);
    EXPECT_EQ(t->disconnects, 1);
    EXPECT_EQ(after, 11);
}

TEST(ngTransport, ChecksumMismatchClosesWithoutAPacket)
{
    auto* t = new FakeTransport();
    TngMultiIO io(t, 1000);
    t->Open();
    uint8_t h[ngHeaderSize];
    ngEncodeHeader(h, ngKindValue, ngCmdCall, 1, 5);
    // Changing a byte after encoding leaves the header at odds with its checksum.
    h[0] = static_cast<uint8_t>(h[0] + 1);
    t->input.assign(h, h + ngHeaderSize);
    // A bad header gives a null packet instead of an exception, so callers have to test the
    // result.
    EXPECT_EQ(io.ReadPacket(), nullptr);
    EXPECT_FALSE(t->Active());
}

TEST(ngTransport, SendPacketWritesHeaderAndPayloadOnce)
{
    auto* t = new FakeTransport();
    TngMultiIO io(t, 1000);
    t->Open();
    t->SetBuffered(true);
    const uint8_t payload[] = {1, 2, 3};
    io.SendData(ngCmdHello, payload, 3, false);
    io.SendCommand(ngCmdLogon, 77, false);
    // Header and payload leave together as 9 + 3 = 12 bytes, and the command is a header of 9
    // alone. Both go out without a Flush here, even though buffering is on.
    ASSERT_EQ(t->sends, (std::vector<size_t>{12, 9}));
    uint8_t h[ngHeaderSize];
    ngEncodeHeader(h, ngKindRaw, ngCmdHello, 0, 3);
    EXPECT_TRUE(std::equal(h, h + ngHeaderSize, t->sent.begin()));
    // For a value packet the last header field carries the value itself, here 77, where a raw
    // packet has its payload length.
    ngEncodeHeader(h, ngKindValue, ngCmdLogon, 0, 77);
    EXPECT_TRUE(std::equal(h, h + ngHeaderSize, t->sent.begin() + 12));
    // The outgoing limit is checked before anything is sent.
    io.OutgoingLimit = 2;
    EXPECT_EQ(MessageOf([&] { io.SendData(ngCmdHello, payload, 3, false); }), "Packet is too big.");
    EXPECT_EQ(t->sends.size(), 2u);
}

TEST(ngTransport, ReceivedFileNamesAreReducedToTheirBaseName)
{
    auto* t = new FakeTransport();
    TngMultiIO io(t, 1000);
    const test::TempDir dir("ngfile");
    const std::string tmpl = dir.path().string();
    io.TempFolder = tmpl;
    io.FileTransfer = true;
    t->Open();
    // Mixes both kinds of separator, so the name is reduced correctly only if backslashes are
    // treated as separators too.
    const std::string name = "..\\../evil.txt";
    uint8_t h[ngHeaderSize];
    // The length 4 counts only the file data. The name, with its own length byte, comes between
    // header and data and is not included.
    ngEncodeHeader(h, ngKindFile, ngCmdCall, 1, 4);
    t->input.assign(h, h + ngHeaderSize);
    t->input.push_back(static_cast<uint8_t>(name.size()));
    t->input.insert(t->input.end(), name.begin(), name.end());
    t->input.insert(t->input.end(), {'d', 'a', 't', 'a'});
    TngPacketPtr p = io.ReadPacket();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->FileName, tmpl + "/evil.txt");
    // The packet is moved into the call, and what comes back is the path of the received file as
    // text, not its content.
    const Variant v = io.PacketToVariant(std::move(p));
    EXPECT_EQ(VarToStr(v), tmpl + "/evil.txt");
}

TEST(ngTransport, PlainTcpOnLoopback)
{
    TngTCPTransport listener;
    listener.SetHost("127.0.0.1");
    listener.SetPort("0");
    listener.Listen();
    ASSERT_NE(listener.Port(), "0");
    TngTCPTransport client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    // Opening before Accept works in one thread because the system completes the connection while
    // it waits in the listener's queue.
    client.Open();
    auto server = listener.Accept(5000);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Host(), "127.0.0.1");
    EXPECT_TRUE(server->IsLocalPeer());
    client.WriteBuffer("ping", 4);
    client.Flush();
    char b[4];
    server->ReadBuffer(b, 4);
    EXPECT_EQ(std::string(b, 4), "ping");
    EXPECT_TRUE(client.CheckAlive(0));
    // The peer closing shows as code -1.
    server->Close();
    // The close may take a moment to arrive, hence a wait of up to 1000 here where the check above
    // used 0.
    EXPECT_FALSE(client.CheckAlive(1000));
    // Open does nothing on a transport that is already open, so getting a second connection here
    // relies on the failed check having closed the client.
    client.Open();
    server = listener.Accept(5000);
    ASSERT_TRUE(server);
    server->Close();
    try {
        client.ReadBuffer(b, 1);
        FAIL();
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, EIOTransportError::ClosedCode);
    }
    // The failed read has closed the client's side too, without a call to Close.
    EXPECT_FALSE(client.Active());
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

// Two framings over one loopback connection.
struct FramedPair {
    TngTCPTransport listener;
    std::unique_ptr<TngMultiIO> a, b;
    // Both ends belong to the same thread. A test may send on a and then read on b only while the
    // data fits into the socket buffers; larger payloads need a second thread.
    FramedPair()
    {
        listener.SetHost("127.0.0.1");
        listener.SetPort("0");
        listener.Listen();
        auto* ta = new TngTCPTransport();
        ta->SetHost("127.0.0.1");
        ta->SetPort(listener.Port());
        ta->Open();
        a = std::make_unique<TngMultiIO>(ta, 5000);
        // release gives up the accepted transport, so from here on TngMultiIO holds the only
        // pointer to it.
        b = std::make_unique<TngMultiIO>(listener.Accept(5000).release(), 5000);
    }
};

TEST(ngFraming, RawPayloadMemoryFollowsTheBytesThatArrive)
{
    // A header claiming 0x7FFFFFFF bytes, followed by three: nothing near the claim is taken.
    {
        // Created before the framing so that it is already watching when the packet is read.
        test::TWipeProbe probe;
        auto* t = new FakeTransport();
        TngMultiIO io(t, 1000);
        // Zero switches the size check off. The huge claim is then not refused as too big, and the
        // read fails only when the bytes run out.
        io.IncomingLimit = 0;
        t->Open();
        uint8_t h[ngHeaderSize];
        ngEncodeHeader(h, ngKindRaw, ngCmdCall, 1, 0x7FFFFFFF);
        t->input.assign(h, h + ngHeaderSize);
        t->input.insert(t->input.end(), {1, 2, 3});
        EXPECT_EQ(MessageOf([&] { io.ReadPacket(); }), "Stream read error");
        size_t largest = 0;
        for (const auto& b : probe.Blocks())
            largest = std::max(largest, b.Size);
        // The bound is 2 MiB, against a claim of almost 2 GiB, so memory taken from the header's
        // figure alone would be noticed.
        EXPECT_LE(largest, size_t(2) << 20);
    }
    // A payload larger than one step arrives whole.
    FramedPair p;
    p.b->IncomingLimit = 0;
    // The odd 17 bytes make the payload end in a partial piece instead of on a round size.
    std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so pieces that are lost
    // or shifted by a smaller distance show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    // Sending needs its own thread: about 3 MiB may not fit into the socket buffers, and the send
    // could then block until b reads.
    std::thread sender(
        [&] { p.a->SendData(ngCmdCall, big.data(), static_cast<int64_t>(big.size()), false); });
    TngPacketPtr got = p.b->ReadPacket();
    // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a thread
    // that is still joinable ends the program.
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Length, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got->Data.begin(), got->Data.end()));
}

TEST(ngFraming, FilePacketTravelsWithItsBaseName)
{
    const test::TempDir folder("ngfiles");
    const std::string dir = folder.path().string();
    const std::string src = dir + "/source.bin";
    {
        // The inner block closes the file, so all ten bytes are written before SendFile opens it.
        TFileStream f(src, fmCreate);
        f.WriteBuffer("0123456789", 10);
    }
    FramedPair p;
    // A separate folder for received files keeps the copy from meeting the source, which has the
    // same base name.
    const std::string in = dir + "/in";
    std::filesystem::create_directory(in);
    p.b->TempFolder = in;
    p.b->FileTransfer = true;
    p.a->SendFile(ngCmdCall, src, true, 0, false, 4);
    TngPacketPtr got = p.b->ReadPacket();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Kind, ngKindFile);
    EXPECT_EQ(got->Length, 10u);
    EXPECT_EQ(got->Sequence, 4);
    EXPECT_EQ(got->FileName, in + "/source.bin");
    EXPECT_EQ(std::filesystem::file_size(got->FileName), 10u);
    // FreePacket also deletes the received file, so a caller who wants to keep it must not release
    // the packet this way.
    p.b->FreePacket(std::move(got));
    EXPECT_FALSE(std::filesystem::exists(in + "/source.bin"));
    // Without the name the receiver picks a fresh "MIO" file.
    p.a->SendFile(ngCmdCall, src, false, 0, false);
    got = p.b->ReadPacket();
    ASSERT_TRUE(got);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(std::filesystem::path(got->FileName).filename().string().rfind("MIO", 0), 0u);
    // Above the incoming file limit it is refused.
    p.b->IncomingFileLimit = 9;
    p.a->SendFile(ngCmdCall, src, true, 0, false);
    EXPECT_EQ(MessageOf([&] { p.b->ReadPacket(); }), "Packet is too big.");
}

TEST(ngFraming, IncomingLimitOnRawAndVariantPayloads)
{
    // Each case gets a new pair, so a refused packet cannot influence the next one.
    FramedPair p;
    p.b->IncomingLimit = 8;
    const uint8_t nine[9] = {};
    p.a->SendData(ngCmdCall, nine, 9, false);
    EXPECT_EQ(MessageOf([&] { p.b->ReadPacket(); }), "Packet is too big.");
    FramedPair q;
    q.b->IncomingLimit = 16;
    // The text has 33 characters, so it exceeds the limit of 16 whether a character takes one byte
    // or two.
    q.a->SendVariant(ngCmdCall, Variant(u"a text of more than sixteen bytes"), false);
    EXPECT_EQ(MessageOf([&] { q.b->ReadPacket(); }), "Packet is too big.");
    FramedPair r;
    r.a->SendVariant(ngCmdCall, Variant(u"short"), false);
    TngPacketPtr ok = r.b->ReadPacket();
    ASSERT_TRUE(ok);
    EXPECT_EQ(VarToStr(r.b->PacketToVariant(std::move(ok))), "short");
}

} // namespace
} // namespace kastelo
