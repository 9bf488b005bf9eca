// The stand-in's command line and fault texts.
#include "tests/peer/PeerOptions.h"

#include <gtest/gtest.h>

namespace kastelo::peer
{
namespace
{

// One fault text with the field values expected from it. Fields the text leaves out keep the
// defaults seen in the plain rows: hold 2, chunk 1024, interval 10 and times -1.
struct FaultCase {
    const char* text;
    TPeerFaultKind kind;
    int delay;
    int hold;
    size_t chunk;
    int interval;
    int times;
};

TEST(PeerOptions, FaultTexts)
{
    // A number after a colon fills the field that belongs to the kind, and a number after * sets
    // Times: "hold:3*1" gives HoldCount 3 and Times 1, and "stream:100:5" gives 100 bytes every 5
    // ms.
    const std::vector<FaultCase> cases = {
        {"checksum", TPeerFaultKind::WrongChecksum, 0, 2, 1024, 10, -1},
        {"truncate", TPeerFaultKind::Truncated, 0, 2, 1024, 10, -1},
        {"truncate-close*2", TPeerFaultKind::TruncatedClose, 0, 2, 1024, 10, 2},
        {"delay:250", TPeerFaultKind::Delay, 250, 2, 1024, 10, -1},
        {"hold:3*1", TPeerFaultKind::Hold, 0, 3, 1024, 10, 1},
        {"drop", TPeerFaultKind::Drop, 0, 2, 1024, 10, -1},
        {"close", TPeerFaultKind::CloseOnCall, 0, 2, 1024, 10, -1},
        {"stream:100:5", TPeerFaultKind::Stream, 0, 2, 100, 5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TPeerFault f = ParsePeerFault(c.text);
        EXPECT_EQ(f.Kind, c.kind);
        EXPECT_EQ(f.DelayMs, c.delay);
        EXPECT_EQ(f.HoldCount, c.hold);
        EXPECT_EQ(f.ChunkBytes, c.chunk);
        EXPECT_EQ(f.ChunkIntervalMs, c.interval);
        EXPECT_EQ(f.Times, c.times);
    }
    // Refused are an empty text, a missing or non-numeric value, a negative count, a stream
    // without its interval, an unknown kind and a repeat count that is no number.
    for (const char* bad : {"", "delay", "delay:x", "hold:-1", "stream:5", "nothing", "drop*x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParsePeerFault(bad), EngError);
    }
}

TEST(PeerOptions, CommandLine)
{
    // "=drop" has nothing before the equals sign, so its method name is empty. The fault text
    // behind the sign is kept unparsed, as "delay:5" shows.
    const TPeerOptions o = ParsePeerOptions({"--port", "0", "--user", "u", "--password", "p", "--fault",
                                             "=drop", "--fault", "Echo=delay:5", "--trace"});
    EXPECT_EQ(o.Port, "0");
    EXPECT_TRUE(o.HasAccount);
    EXPECT_TRUE(o.Trace);
    ASSERT_EQ(o.Faults.size(), 2u);
    EXPECT_EQ(o.Faults[0].first, "");
    EXPECT_EQ(o.Faults[1].second, "delay:5");
    // The first element spells out its type so that the element type of the braced list can be
    // deduced.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--host", "192.168.1.1"},
                                                {"--port"},
                                                {"--port", "x"},
                                                {"--password", "p"},
                                                {"--fault", "Echo"},
                                                {"--bogus"}}) {
        EXPECT_THROW(ParsePeerOptions(bad), EngError);
    }
    EXPECT_EQ(ParsePeerOptions({"--host", "::1"}).Host, "::1");
}

TEST(PeerOptions, TraceLine)
{
    TPeerPacketRecord r;
    r.Kind = 4;
    r.Command = 9;
    r.Sequence = 3;
    r.Method = "Echo";
    EXPECT_EQ(PeerTraceLine(r), "recv 4 9 3 Echo");
    // With an empty method name the line must end at the sequence number, without a trailing
    // space.
    r.Method.clear();
    EXPECT_EQ(PeerTraceLine(r), "recv 4 9 3");
}

} // namespace
} // namespace kastelo::peer
