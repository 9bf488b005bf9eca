/*
 * Checks how waiting requests get their numbers and how a reply finds its request. Entries are
 * numbered within their command when they enter a TngWaitList; Release then matches by command and
 * number, hands over the packet and sets the entry's event. The list works on the caller's own
 * entries, so the tests look at those after the call. A separate test covers the layout and
 * checksum of the packet header.
 */
#include <gtest/gtest.h>

#include <deque>

#include "core/rpc/ngMultiIO.h"

namespace kastelo
{
namespace
{

// A deque, because adding at its end leaves references to existing items valid. The list changes
// these very objects, and the tests hold on to the references. Command is set before Enter, which
// numbers by command.
struct Entries {
    std::deque<TngWaitEntry> items;
    TngWaitEntry& Add(TngWaitList& list, uint16_t command)
    {
        items.emplace_back();
        items.back().Command = command;
        list.Enter(items.back());
        return items.back();
    }
};

TEST(ngWaitList, NumbersStartAtOneAndArePerCommand)
{
    TngWaitList list;
    Entries e;
    EXPECT_EQ(e.Add(list, 9).Sequence, 1);
    EXPECT_EQ(e.Add(list, 9).Sequence, 2);
    EXPECT_EQ(e.Add(list, 5).Sequence, 1);
    EXPECT_EQ(e.Add(list, 9).Sequence, 3);
}

TEST(ngWaitList, NextIsOneAboveTheHighestInUse)
{
    TngWaitList list;
    Entries e;
    TngWaitEntry& a = e.Add(list, 9);
    e.Add(list, 9);
    e.Add(list, 9); // 1, 2, 3
    // Number 1 is free now but isn't reused: the next is the highest in use, 3, plus one.
    list.Remove(a);
    EXPECT_EQ(e.Add(list, 9).Sequence, 4);
}

TEST(ngWaitList, WrapsToSmallestFreeAndOverflows)
{
    TngWaitList list;
    Entries e;
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(e.Add(list, 9).Sequence, i);
    TngWaitEntry extra;
    extra.Command = 9;
    try {
        list.Enter(extra);
        FAIL() << "no overflow";
    } catch (const EngError& ex) {
        EXPECT_STREQ(ex.what(), "Wait list overflow.");
    }
    // Free 7 and 3: with 255 in use the smallest free number is taken.
    list.Remove(e.items[6]);
    list.Remove(e.items[2]);
    EXPECT_EQ(e.Add(list, 9).Sequence, 3);
    EXPECT_EQ(e.Add(list, 9).Sequence, 7);
    // Another command is unaffected.
    EXPECT_EQ(e.Add(list, 10).Sequence, 1);
    // With 255 gone the highest in use is 254: the next is 255 again.
    list.Remove(e.items[254]);
    EXPECT_EQ(e.Add(list, 9).Sequence, 255);
}

TEST(ngWaitList, ReleaseMatchesCommandAndSequence)
{
    TngWaitList list;
    Entries e;
    TngWaitEntry& a = e.Add(list, 9); // 1
    TngWaitEntry& b = e.Add(list, 9); // 2
    TngWaitEntry& c = e.Add(list, 4); // 1
    auto packet = std::make_unique<TngPacket>();
    packet->Command = 9;
    packet->Sequence = 2;
    // The packet moves into the entry's Reply, which leaves the caller's pointer empty.
    EXPECT_EQ(list.Release(9, 2, packet).size(), 1u);
    EXPECT_FALSE(packet);
    EXPECT_TRUE(b.Event.IsSet());
    ASSERT_TRUE(b.Reply);
    EXPECT_EQ(b.Reply->Sequence, 2);
    EXPECT_FALSE(a.Event.IsSet());
    // Unknown sequence: nothing released, the packet stays with the caller.
    packet = std::make_unique<TngPacket>();
    EXPECT_TRUE(list.Release(9, 77, packet).empty());
    EXPECT_TRUE(packet);
    // Sequence 0 matches any request of the command.
    EXPECT_EQ(list.Release(4, 0, packet).size(), 1u);
    EXPECT_TRUE(c.Event.IsSet());
    // Command 0 releases everything without a reply.
    TngPacketPtr none;
    // One entry remains by now, since b and c were released above.
    EXPECT_EQ(list.Release(0, 0, none).size(), 1u);
    EXPECT_TRUE(a.Event.IsSet());
    EXPECT_FALSE(a.Reply);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(ngWaitList, ActivityMarks)
{
    TngWaitList list;
    Entries e;
    TngWaitEntry& a = e.Add(list, 9);
    TngWaitEntry& b = e.Add(list, 9);
    list.MarkActive(9, 2);
    EXPECT_FALSE(a.Active);
    EXPECT_TRUE(b.Active);
    list.MarkAllActive();
    EXPECT_TRUE(a.Active);
}

TEST(ngHeader, ChecksumIsSumOfHeaderBytes)
{
    uint8_t h[ngHeaderSize];
    ngEncodeHeader(h, 4, 0x0109, 0xFE, 0x01020304);
    EXPECT_EQ(h[1], 4);
    EXPECT_EQ(h[2], 0x09);
    EXPECT_EQ(h[3], 0x01);
    EXPECT_EQ(h[4], 0xFE);
    EXPECT_EQ(h[5], 0x04);
    EXPECT_EQ(h[8], 0x01);
    // The sum is 278, or 0x116; the checksum byte keeps 0x16. Byte 0 itself isn't part of the sum.
    EXPECT_EQ(h[0], static_cast<uint8_t>(4 + 9 + 1 + 0xFE + 4 + 3 + 2 + 1));
}

} // namespace
} // namespace kastelo
