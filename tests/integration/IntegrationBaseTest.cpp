/*
 * Tests the shared memory block through which plug-in processes and a host pass forms to each
 * other, with the lock, events and window messages around it. A fixture opens the integration
 * objects before each test and offers a lock-free view of the raw bytes, so results are checked
 * both through the functions and at fixed offsets. A written form stays pending until a reader
 * takes it or 3000 ms pass. Tests with several processes order their steps with signal pipes;
 * tests about time put a fake or shared clock in place, which stands still until the test or a
 * ticker thread moves it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "integration/IntegrationBase.h"
#include "platform/win/DesktopSeams.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/FakeClock.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

// env_ is built before SetUp runs and, being declared first, is destroyed after raw_, so the
// cached view is closed while the environment still stands.
class IntegrationBaseTest : public ::testing::Test
{
protected:
    void SetUp() override { InitIntegration(false); }

    // The block as another process sees it, without the lock.
    TIntegrationBlock Raw()
    {
        // The view is opened on first use and kept, so pointers taken from Raw().Bytes() outlive
        // the temporary block object. A test that replaces the mapping has to reset raw_ as well,
        // or Raw() goes on showing the old one.
        if (!raw_) raw_ = TFileMapping::Open(kIntegrationDataName, kIntegrationBlockSize);
        return TIntegrationBlock(raw_->Data());
    }

    static std::string ExceptionText(const std::function<void()>& F)
    {
        try {
            F();
        } catch (const std::exception& e) {
            return e.what();
        }
        // A fixed text when nothing is thrown lets one comparison check both that F raised and
        // what it said.
        return "(no exception)";
    }

    // Moves the fake clock on in the background until Done.
    static std::thread Ticker(TFakeClock& Clock, std::atomic<bool>& Done, uint64_t Step = 50)
    {
        // Clock and Done are captured by reference, so the caller must set Done and join the
        // thread before either goes out of scope. With the default step of 50, a wait of 3000 fake
        // milliseconds takes 60 rounds, at least 120 ms of real time.
        return std::thread([&Clock, &Done, Step] {
            while (!Done) {
                Clock.Advance(Step);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    TIntegrationEnv env_;
    std::unique_ptr<TFileMapping> raw_;
};

// The content depends on the two arguments alone, so a parent and its child can each build the
// form and compare bytes without passing it along.
std::unique_ptr<TFormData> SampleForm(int Fields, int TextLength)
{
    auto form = std::make_unique<TFormData>();
    TFormData& f = *form;
    f.Path = "example.com/login";
    f.URL = "https://example.com/login";
    f.Title = "Log in";
    f.Window = 0x42;
    for (int i = 0; i < Fields; ++i) {
        TFormFieldInfo* x = f.AddField();
        x->Id = "field" + std::to_string(i);
        x->Text.clear();
        // Whole lines are added until the length is reached, and the excess is cut off. Field 499
        // with length 120 gets ten lines of 12 bytes and no cut; length 5 leaves just "line ".
        for (int j = 0; x->Text.size() < static_cast<size_t>(TextLength); ++j)
            x->Text += "line " + std::to_string(i) + "." + std::to_string(j) + "\r\n";
        x->Text.resize(static_cast<size_t>(TextLength));
        // Fields 3, 10, 17 and so on become password fields, so a form of four or more fields
        // carries both kinds.
        x->IsPassword = i % 7 == 3;
        x->Bounds = {i, i * 2, i * 3, i * 4};
    }
    return form;
}

TEST_F(IntegrationBaseTest, NewBlockHasVersionAndNothingElse)
{
    TIntegrationBlock b = Raw();
    EXPECT_EQ(b.Version(), 25);
    // Byte 0 holds the version, which is why the zero check starts at 1.
    for (size_t i = 1; i < kIntegrationBlockSize; ++i)
        ASSERT_EQ(b.Bytes()[i], 0) << i;
    EXPECT_NE(IntegrationMessage(), 0u);
    EXPECT_EQ(IntegrationMessage(), RegisterWindowMessage("kastelo_IntMessage"));
}

TEST_F(IntegrationBaseTest, WriteFillsTheFieldsAtTheirOffsets)
{
    // The clock value is wider than 32 bits and the block keeps the low half, so 0x1234567890 is
    // stored as tick 0x34567890.
    TFakeClock clock(0x1234567890ull);
    TScopedClock scoped(clock);
    // An old error is put in and the event is reset, so that the write has to clear the one and
    // set the other.
    SetIntegrationError("old error");
    IntegrationEvent()->ResetEvent();
    auto form = SampleForm(3, 20);
    TFormData& f = *form;
    f.SenderWindow = 0xAABBCCDD11223344ull;
    ASSERT_TRUE(WriteFormDataToBlock(f));
    EXPECT_TRUE(IntegrationEvent()->IsSet());
    const std::string s = f.SaveToString();
    const uint8_t* p = Raw().Bytes();
    int32_t len;
    // memcpy is needed because these offsets are not aligned for the types. Length takes 4 bytes
    // at 593, sender 8 at 597 and tick 4 at 605, which puts the stream at 609.
    std::memcpy(&len, p + 593, 4);
    EXPECT_EQ(len, static_cast<int32_t>(s.size()));
    uint64_t sender;
    std::memcpy(&sender, p + 597, 8);
    EXPECT_EQ(sender, 0xAABBCCDD11223344ull);
    uint32_t tick;
    std::memcpy(&tick, p + 605, 4);
    EXPECT_EQ(tick, 0x34567890u);
    EXPECT_EQ(std::memcmp(p + 609, s.data(), s.size()), 0);
    EXPECT_EQ(p[17], 0); // the error text is cleared by a write

    TFormData g;
    ASSERT_TRUE(ReadFormDataFromBlock(g));
    EXPECT_EQ(g.SaveToString(), s);
    EXPECT_EQ(g.SenderWindow, 0xAABBCCDD11223344ull); // all 8 bytes
    // A read wipes the header fields along with the stream, so nothing of the form remains from
    // the length onwards. p still points into the view that raw_ keeps open.
    for (size_t i = 593; i < kIntegrationBlockSize; ++i)
        ASSERT_EQ(p[i], 0) << i;
}

TEST_F(IntegrationBaseTest, UnreadDataBlocksWritesFor3000Ms)
{
    TFakeClock clock(1000000);
    TScopedClock scoped(clock);
    auto a = SampleForm(1, 5), b = SampleForm(2, 5);
    ASSERT_TRUE(WriteFormDataToBlock(*a));
    clock.Advance(2999);
    EXPECT_FALSE(WriteFormDataToBlock(*b));
    // The limit is inclusive: at exactly 3000 ms the pending form gives way.
    clock.Advance(1);
    EXPECT_TRUE(WriteFormDataToBlock(*b));
    TFormData got;
    ASSERT_TRUE(ReadFormDataFromBlock(got));
    // Two fields mean that the second form replaced the first.
    EXPECT_EQ(got.Count(), 2);
    // Once read, a new write is taken at once.
    EXPECT_TRUE(WriteFormDataToBlock(*a));
}

TEST_F(IntegrationBaseTest, PendingAreaRules)
{
    // The block lives in a plain vector here, so the pending-area functions run without mapping,
    // lock or clock; the tick is passed in as the last argument.
    std::vector<uint8_t> bytes(kIntegrationBlockSize, 0);
    TIntegrationBlock b(bytes.data());
    b.SetVersion(25);
    const std::string exact(kMaxPendingData, 'x'), over(kMaxPendingData + 1, 'y');
    // A form one byte too long is refused as a whole, not cut to fit.
    EXPECT_FALSE(IntegrationBlock::WritePending(b, over, 1, 100));
    EXPECT_EQ(b.DataLength(), 0);
    // Tick 100 is less than 3000 after the zero data time, so this write goes through because the
    // length is 0, not because of age.
    EXPECT_TRUE(IntegrationBlock::WritePending(b, exact, 1, 100));
    EXPECT_EQ(b.DataLength(), kMaxPendingData);
    // The tick wraps: 0xFFFFFF00 to 0x00000AB7 is 2999 ms.
    b.SetDataTime(0xFFFFFF00u);
    EXPECT_FALSE(IntegrationBlock::WritePending(b, "z", 1, 0xAB7u));
    // 0x100 + 0xAB8 is 256 + 2744 = 3000, which an unsigned 32-bit difference yields in spite of
    // the wrap; a difference taken in signed 64 bits would be negative.
    EXPECT_TRUE(IntegrationBlock::WritePending(b, "z", 1, 0xAB8u));
    EXPECT_EQ(b.DataLength(), 1);

    // A shorter form replacing an unread longer one leaves nothing of the longer one behind.
    EXPECT_TRUE(IntegrationBlock::WritePending(b, std::string(1000, 'L'), 1, 0x10000u));
    EXPECT_TRUE(IntegrationBlock::WritePending(b, "ss", 1, 0x10000u + 3000));
    // Bytes 0 and 1 hold the new text; bytes 2 to 999 held the old one and must be zero again.
    for (size_t i = 2; i < static_cast<size_t>(kMaxPendingData); ++i)
        ASSERT_EQ(b.PendingData()[i], 0) << i;
    // An old length out of range: the whole area is cleared before the new form goes in.
    b.SetDataLength(-5);
    // With length -5 the extent of the old form is unknown. A mark in the last byte shows whether
    // the clearing reaches the end of the area.
    b.PendingData()[kMaxPendingData - 1] = 7;
    EXPECT_TRUE(IntegrationBlock::WritePending(b, "t", 1, 0x20000u));
    EXPECT_EQ(b.PendingData()[kMaxPendingData - 1], 0);

    b.SetDataLength(kMaxPendingData);
    TPendingForm taken = IntegrationBlock::TakePending(b);
    EXPECT_TRUE(taken.Present);
    EXPECT_EQ(taken.Stream.size(), static_cast<size_t>(kMaxPendingData));
    // A length outside 1 to kMaxPendingData counts as nothing pending, yet the take still zeroes
    // length and area, so the bad value does not stay behind.
    for (int32_t bad : {0, -1, kMaxPendingData + 1, INT32_MIN}) {
        b.SetDataLength(bad);
        b.PendingData()[5] = 9;
        EXPECT_FALSE(IntegrationBlock::TakePending(b).Present) << bad;
        EXPECT_EQ(b.DataLength(), 0);
        EXPECT_EQ(b.PendingData()[5], 0);
    }
}

TEST_F(IntegrationBaseTest, ReadWithABadLengthStillClearsAndSignals)
{
    for (int32_t bad : {0, -1, kMaxPendingData + 1}) {
        {
            // The inner scope gives the block back before the read is made.
            TMappedIntegrationData m;
            m->SetDataLength(bad);
            m->SetDataSender(99);
            m->PendingData()[0] = 1;
        }
        IntegrationEvent()->ResetEvent();
        TFormData f;
        // A title set beforehand shows that the form is left alone, not even emptied, when there
        // is no stream to load.
        f.Title = "untouched";
        EXPECT_FALSE(ReadFormDataFromBlock(f)) << bad;
        EXPECT_EQ(f.Title, "untouched");
        // The event is set even though no form came out, because the read still emptied the area.
        EXPECT_TRUE(IntegrationEvent()->IsSet());
        EXPECT_EQ(Raw().DataLength(), 0);
        EXPECT_EQ(Raw().DataSender(), 0u);
        EXPECT_EQ(Raw().PendingData()[0], 0);
    }
}

TEST_F(IntegrationBaseTest, HostileStreamInTheBlockFailsWithTheReadError)
{
    {
        TMappedIntegrationData m;
        // Low byte first, these are the marker 0x7FFFFFFF, version 25 and a path length of
        // 0x7FFFFFF0 with no text after it, so parsing fails at the first string.
        const uint8_t stream[] = {0xFF, 0xFF, 0xFF, 0x7F, 25, 0xF0, 0xFF, 0xFF, 0x7F};
        std::memcpy(m->PendingData(), stream, sizeof stream);
        m->SetDataLength(sizeof stream);
    }
    TFormData f;
    EXPECT_EQ(ExceptionText([&] { ReadFormDataFromBlock(f); }), "Stream read error");
    EXPECT_EQ(Raw().DataLength(), 0); // consumed all the same
    // The lock must be given back after the exception too, or other processes would be shut out.
    EXPECT_EQ(IntegrationLockDepth(), 0);
}

TEST_F(IntegrationBaseTest, ErrorTextIsCutAndRaisedOnce)
{
    // Of the 300 bytes 255 are kept, the most that the length byte at offset 17 can express. The
    // different first letter makes a copy that begins at the wrong place compare unequal.
    std::string text(300, 'e');
    text[0] = 'E';
    SetIntegrationError(text);
    EXPECT_EQ(Raw().Bytes()[17], 255);
    TFormData f;
    EXPECT_EQ(ExceptionText([&] { ReadFormDataFromBlock(f); }), text.substr(0, 255));
    // Raising the error has also removed it, so a second check finds none.
    EXPECT_NO_THROW(CheckIntegrationError());
    // A character is never cut in half: 127 two-byte characters and one more.
    std::string wide;
    for (int i = 0; i < 128; ++i)
        wide += "\xC3\xA9";
    // The text is 256 bytes long. A cut at 255 would keep half of the last character, so it goes
    // back to 254.
    SetIntegrationError(wide);
    EXPECT_EQ(Raw().Bytes()[17], 254);
    EXPECT_EQ(ExceptionText([] { CheckIntegrationError(); }), wide.substr(0, 254));
}

TEST_F(IntegrationBaseTest, AnotherVersionRaisesAndChangesNothing)
{
    // Raw() sets the version directly, since the ordinary calls refuse the block once it is 24.
    Raw().SetVersion(24);
    Raw().SetClientWindow(5);
    // The snapshot is taken after both changes, so the comparison at the end shows that none of
    // the refused calls wrote a byte.
    const std::vector<uint8_t> before(Raw().Bytes(), Raw().Bytes() + kIntegrationBlockSize);
    const std::string expected =
        "Incompatible Kastelo integration version.\r\nYou need to reinstall the integration.";
    EXPECT_EQ(ExceptionText([] { MapIntegrationData(); }), expected);
    auto f = SampleForm(1, 1);
    EXPECT_EQ(ExceptionText([&] { WriteFormDataToBlock(*f); }), expected);
    EXPECT_EQ(ExceptionText([&] { ReadFormDataFromBlock(*f); }), expected);
    EXPECT_EQ(ExceptionText([] { SetIntegrationError("x"); }), expected);
    EXPECT_EQ(ExceptionText([] { FindPluginInstance(1, 0, nullptr); }), expected);
    EXPECT_EQ(std::vector<uint8_t>(Raw().Bytes(), Raw().Bytes() + kIntegrationBlockSize), before);
    EXPECT_EQ(IntegrationLockDepth(), 0); // every failure gave the lock back
}

TEST_F(IntegrationBaseTest, NotInited)
{
    CloseIntegrationObjects();
    EXPECT_EQ(ExceptionText([] { CheckIntegrationInited(); }), "Integration not inited.");
    // With false as its first argument LockIntegration reports a timeout by returning false, but
    // missing initialisation still raises.
    EXPECT_EQ(ExceptionText([] { LockIntegration(false, 0); }), "Integration not inited.");
    EXPECT_EQ(ExceptionText([] { MapIntegrationData(); }), "Integration not inited.");
}

TEST_F(IntegrationBaseTest, SecondOpenerKeepsTheBlock)
{
    {
        TMappedIntegrationData m;
        m->SetClientWindow(0x1234);
        // The values are InstanceId, ProcessId and UseCount in that order; the child looks for
        // UseCount 9 in slot 3.
        m->SetInstance(3, {7, 8, 9});
    }
    EXPECT_EQ(RunChild([] {
                  TMappedIntegrationData m;
                  return m->ClientWindow() == 0x1234 && m->Instance(3).UseCount == 9 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(Raw().ClientWindow(), 0x1234u);
}

TEST_F(IntegrationBaseTest, BlockOfAnotherVersionIsRenewedOnlyWhenNobodyUsesIt)
{
    CloseIntegrationObjects();
    raw_.reset();
    // Left by processes that ended: nobody holds it, so it counts as absent and is made anew.
    EXPECT_EQ(RunChild([] {
                  // The child maps without calling InitIntegration although the parent has closed
                  // its objects, so RunChild has to provide open ones in the child.
                  TMappedIntegrationData m;
                  m->SetVersion(24);
                  return 0;
              }),
              0);
    InitIntegration(false);
    // Mapping takes the lock, so it is paired with an unmap.
    EXPECT_NO_THROW({
        MapIntegrationData();
        UnmapIntegrationData();
    });
    EXPECT_EQ(Raw().Version(), 25);

    // Held by a live process: it stays as it is, and every access says so.
    CloseIntegrationObjects();
    // The view opened by the check above is dropped too, so that from here on the child is the one
    // holding the block.
    raw_.reset();
    TSignalPipe ready, done;
    const pid_t holder = StartChild([&] {
        {
            TMappedIntegrationData m;
            m->SetVersion(24);
        }
        ready.Send();
        // The child has to stay alive until the checks are done. If it ended earlier, the block
        // would count as absent and InitIntegration would renew it with version 25.
        done.Receive();
        return 0;
    });
    ready.Receive();
    // InitIntegration itself does not raise on the foreign version; the refusal comes with the
    // mapping.
    InitIntegration(false);
    EXPECT_NE(ExceptionText([] { MapIntegrationData(); }).find("Incompatible"), std::string::npos);
    EXPECT_EQ(Raw().Version(), 24);
    done.Send();
    EXPECT_EQ(WaitChild(holder), 0);
}

TEST_F(IntegrationBaseTest, AnOpenerBetweenCreationAndSetUpNeitherFailsNorIsWiped)
{
    CloseIntegrationObjects();
    const std::string path = TNamedObject::PathOf(kIntegrationDataName, TFileMapping::Kind);
    ::unlink(path.c_str());
    // The creator has made the mapping (all zeros) but not given it its version yet.
    TSignalPipe created, opened, done;
    const pid_t creator = StartChild([&] {
        // The child drops the objects it came up with, so that its own Create call can make a new
        // mapping. If Create still finds one, the child ends with 1.
        CloseIntegrationObjects();
        auto fresh = TFileMapping::Create(kIntegrationDataName, kIntegrationBlockSize);
        if (fresh->Existed()) return 1;
        created.Send();
        // Waiting here keeps the block half made, mapped but with version 0, while the parent
        // opens it.
        opened.Receive();
        // Now the creator finishes its start-up: the block the opener set up stays as it is.
        InitIntegration(false);
        TMappedIntegrationData m;
        // If the creator's late InitIntegration wiped the block, the value sent back would be 0
        // instead of 0x77.
        done.Send(m->ClientWindow());
        return 0;
    });
    created.Receive();
    // This opener finds zeros where the version belongs and sets the block up itself.
    InitIntegration(false);
    {
        TMappedIntegrationData m;
        EXPECT_EQ(m->Version(), 25);
        m->SetClientWindow(0x77);
    }
    opened.Send();
    EXPECT_EQ(done.Receive(), 0x77u);
    EXPECT_EQ(WaitChild(creator), 0);
}

TEST_F(IntegrationBaseTest, MappingOfAnotherSizeIsRefused)
{
    CloseIntegrationObjects();
    const std::string path = TNamedObject::PathOf(kIntegrationDataName, TFileMapping::Kind);
    ::unlink(path.c_str());
    TSignalPipe ready, done;
    const pid_t squatter = StartChild([&] {
        CloseIntegrationObjects();
        // A live mapping of 100 bytes holds the name for as long as the child waits on done.
        auto small = TFileMapping::Create(kIntegrationDataName, 100);
        ready.Send();
        done.Receive();
        return 0;
    });
    ready.Receive();
    // The size mismatch does not raise here; it shows at the next mapping, which finds the
    // integration not opened.
    InitIntegration(false);
    EXPECT_EQ(ExceptionText([] { MapIntegrationData(); }), "Integration not inited.");
    done.Send();
    EXPECT_EQ(WaitChild(squatter), 0);
}

TEST_F(IntegrationBaseTest, LockTimeoutFollowsTheClock)
{
    TSignalPipe locked, release;
    const pid_t owner = StartChild([&] {
        LockIntegration(true);
        locked.Send();
        release.Receive();
        UnlockIntegration();
        return 0;
    });
    locked.Receive();
    TFakeClock clock;
    TScopedClock scoped(clock);
    std::atomic<bool> done{false};
    const uint64_t start = clock.TickCount64();
    uint64_t end = 0;
    std::string message;
    // The wait needs a thread of its own because the fake clock stands still until the ticker
    // moves it. message and end are plain variables, read after join, which orders the accesses.
    std::thread waiter([&] {
        message = ExceptionText([] { LockIntegration(true); });
        end = clock.TickCount64();
        done = true;
    });
    std::thread ticker = Ticker(clock, done);
    waiter.join();
    ticker.join();
    EXPECT_EQ(message, "Unable to set integration lock.");
    EXPECT_GE(end - start, 3000u);
    // With true a timeout raises; with false it is returned as false.
    EXPECT_FALSE(LockIntegration(false, 0));
    release.Send();
    EXPECT_EQ(WaitChild(owner), 0);
    // The child has unlocked and ended by now, so this succeeds without a ticker to move the
    // clock.
    EXPECT_TRUE(LockIntegration(false, 3000));
    UnlockIntegration();
}

TEST_F(IntegrationBaseTest, OwnerKilledWhileHoldingTheLockLeavesTheChannelUsable)
{
    TSignalPipe locked;
    const pid_t plugin = StartChild([&] {
        // Mapping takes the lock and the child never unmaps, so it dies as the owner.
        TIntegrationBlock b = MapIntegrationData();
        // Killed half way through a write: the length is there, the stream is not.
        b.SetDataLength(500);
        std::memset(b.PendingData(), 0xEE, 100);
        locked.Send();
        for (;;)
            ::pause();
        return 0;
    });
    locked.Receive();
    ::kill(plugin, SIGKILL);
    // WaitChild reports death by a signal as the negated signal number.
    EXPECT_EQ(WaitChild(plugin), -SIGKILL);
    // Taking over from a dead owner also clears the pending area, so the write further down need
    // not wait out 3000 ms behind the 500 bytes announced.
    EXPECT_TRUE(LockIntegration(false, 3000));
    // What the dead owner left pending is dropped.
    EXPECT_EQ(Raw().DataLength(), 0);
    EXPECT_EQ(Raw().PendingData()[0], 0);
    UnlockIntegration();
    auto f = SampleForm(4, 10);
    TFormData g;
    EXPECT_TRUE(WriteFormDataToBlock(*f));
    EXPECT_TRUE(ReadFormDataFromBlock(g));
    EXPECT_EQ(g.SaveToString(), f->SaveToString());
}

TEST_F(IntegrationBaseTest, FormOf500FieldsCrossesProcessesByteForByte)
{
    const auto expected = SampleForm(500, 120);
    const std::string bytes = expected->SaveToString();
    // The sample must fit the pending area, otherwise the child's write would be refused.
    ASSERT_LE(bytes.size(), static_cast<size_t>(kMaxPendingData));
    EXPECT_EQ(RunChild([] {
                  auto f = SampleForm(500, 120);
                  // The sender window travels in the block header, not in the stream: the bytes
                  // still equal those of a form without this value, and 77 arrives separately.
                  f->SenderWindow = 77;
                  return WriteFormDataToBlock(*f) ? 0 : 1;
              }),
              0);
    TFormData got;
    ASSERT_TRUE(ReadFormDataFromBlock(got));
    EXPECT_EQ(got.SaveToString(), bytes);
    ASSERT_EQ(got.Count(), 500);
    EXPECT_EQ(got.GetField(499)->Text, expected->GetField(499)->Text);
    EXPECT_NE(got.GetField(499)->Text.find("\r\n"), std::string::npos);
    EXPECT_EQ(got.SenderWindow, 77u);
}

TEST_F(IntegrationBaseTest, UnreadFormOfAProcessThatClosesIsCleared)
{
    // Written by a child's window and never read: cleared when the child closes its handles.
    EXPECT_EQ(RunChild([] {
                  auto ep = TMessageEndpoint::Create("IntMsgWindow", false, nullptr);
                  auto f = SampleForm(2, 10);
                  // This handle ties the pending form to the child, which is how closing can tell
                  // that the form is its own.
                  f->SenderWindow = ep->Handle();
                  if (!WriteFormDataToBlock(*f)) return 1;
                  CloseIntegrationObjects();
                  return 0;
              }),
              0);
    EXPECT_EQ(Raw().DataLength(), 0);
    EXPECT_EQ(Raw().PendingData()[0], 0);
    // Another process's form stays for its reader.
    auto f = SampleForm(1, 1);
    f->SenderWindow = 0x0000000100000001ull;
    ASSERT_TRUE(WriteFormDataToBlock(*f));
    EXPECT_EQ(RunChild([] {
                  CloseIntegrationObjects();
                  return 0;
              }),
              0);
    EXPECT_NE(Raw().DataLength(), 0);
}

TEST_F(IntegrationBaseTest, FindPluginInstance)
{
    const uint64_t self = GetCurrentProcessId();
    {
        TMappedIntegrationData m;
        m->SetInstance(2, {1, self, 1});
        m->SetInstance(5, {1, 0x7FFFFFF0u, 1}); // a process that does not exist
    }
    TPluginInstanceRecord r;
    // A zero argument means that the field is not compared, but two zeros find nothing instead of
    // the first record.
    EXPECT_FALSE(FindPluginInstance(0, 0, &r));
    EXPECT_TRUE(FindPluginInstance(self, 0, &r));
    EXPECT_EQ(r.InstanceId, 1);
    EXPECT_TRUE(FindPluginInstance(0, 1, &r));
    EXPECT_EQ(r.ProcessId, self);
    // The record is in slot 5, but its process does not exist, so it is not returned.
    EXPECT_FALSE(FindPluginInstance(0x7FFFFFF0u, 0, &r));
    EXPECT_FALSE(FindPluginInstance(self, 2, &r)); // both given: both must match
    // The record pointer is optional; null just asks whether there is a match.
    EXPECT_TRUE(FindPluginInstance(self, 1, nullptr));
}

TEST_F(IntegrationBaseTest, PingClientWindow)
{
    // PingClientWindow works on a block that is already mapped, and the mapping lasts for the
    // whole exchange with the client.
    const auto ping = [] {
        TMappedIntegrationData m;
        return PingClientWindow(m.Block());
    };
    EXPECT_FALSE(ping());

    // A live client in another process answers 12.
    TSignalPipe ready, done;
    const uint32_t msg = IntegrationMessage();
    const pid_t client = StartChild([&] {
        auto ep = TMessageEndpoint::Create("TKasteloMain", true, [msg](const TMessage& m) {
            return m.Msg == msg && m.WParam == 12 ? 12 : 1;
        });
        {
            TMappedIntegrationData m;
            m->SetClientWindow(ep->Handle());
            m->SetClientProcessId(GetCurrentProcessId());
        }
        ready.Send();
        // 500 rounds of 20 ms limit the child's life to about ten seconds of idle waiting, should
        // the test not get to kill it.
        for (int i = 0; i < 500; ++i)
            ep->WaitAndProcess(20);
        return 0;
    });
    ready.Receive();
    EXPECT_TRUE(ping());
    // The handle is kept because a failed ping erases it from the block and the last part has to
    // put it back.
    const HWND wnd = Raw().ClientWindow();
    EXPECT_EQ(Raw().ClientProcessId(), static_cast<uint64_t>(client));

    // A window that is not the recorded process's is not trusted.
    Raw().SetClientProcessId(GetCurrentProcessId());
    EXPECT_FALSE(ping());
    EXPECT_EQ(Raw().ClientWindow(), 0u);
    EXPECT_EQ(Raw().ClientProcessId(), 0u);

    // The client ended: both fields are cleared, so the next caller sees no client.
    Raw().SetClientWindow(wnd);
    Raw().SetClientProcessId(static_cast<uint64_t>(client));
    ::kill(client, SIGKILL);
    // The child is waited for before the ping, so its process is gone and not just about to end.
    WaitChild(client);
    EXPECT_FALSE(ping());
    EXPECT_EQ(Raw().ClientWindow(), 0u);
    EXPECT_EQ(Raw().ClientProcessId(), 0u);
}

TEST_F(IntegrationBaseTest, PingOfAHungClientEndsAfterItsBound)
{
    auto hung = TMessageEndpoint::Create("TKasteloMain", true, nullptr); // never served
    // Window and process id agree here, so the ping gets past the ownership check and has to wait
    // for an answer that does not come.
    Raw().SetClientWindow(hung->Handle());
    Raw().SetClientProcessId(GetCurrentProcessId());
    TFakeClock clock;
    TScopedClock scoped(clock);
    std::atomic<bool> done{false};
    bool alive = true;
    uint64_t took = 0;
    std::thread pinger([&] {
        const uint64_t start = clock.TickCount64();
        TMappedIntegrationData m;
        alive = PingClientWindow(m.Block());
        took = clock.TickCount64() - start;
        done = true;
    });
    std::thread ticker = Ticker(clock, done, 20);
    pinger.join();
    ticker.join();
    EXPECT_FALSE(alive);
    EXPECT_GE(took, kPingTimeout);
    // The block stays mapped during the ping, so the ping's bound must be shorter than the time
    // others wait for the lock; otherwise a hung client would make them fail.
    EXPECT_LT(took, kIntegrationLockTimeout);
    EXPECT_EQ(Raw().ClientWindow(), 0u);
}

// Records the process ids passed to it and grants each request, so the test sees them without a
// real foreground change.
class RecordingForeground : public TForegroundSeam
{
public:
    bool AllowSetForegroundWindow(uint32_t Pid) override
    {
        Pids.push_back(Pid);
        return true;
    }
    std::vector<uint32_t> Pids;
};

TEST_F(IntegrationBaseTest, ForegroundRightGoesThroughTheSeam)
{
    RecordingForeground seam;
    TForegroundSeam::SetCurrent(&seam);
    AllowForegroundFor(4242, false);
    AllowForegroundFor(4343, true);
    // The seam is a local object, so it must be taken out before the test returns.
    TForegroundSeam::SetCurrent(nullptr);
    EXPECT_EQ(seam.Pids, (std::vector<uint32_t>{4242, 4343}));
}

// Two plug-in processes and the host: requests, answers, events and the 3000 ms rule, on one
// clock that all three share.
TEST_F(IntegrationBaseTest, TwoPluginsAndTheHostExchangeThroughTheBlock)
{
    // The clock is set up before the children start, so that both plug-ins see the time the test
    // advances.
    TSharedClock clock;
    TScopedClock scoped(clock);
    const uint32_t msg = IntegrationMessage();
    std::vector<std::string> log;
    std::vector<TMessage> requests;

    // The host's window answers the alive check at once and queues fill requests (code 2), which
    // the test serves when it chooses.
    auto host = TMessageEndpoint::Create("TKasteloMain", true, [&](const TMessage& m) -> int64_t {
        if (m.Msg == msg && m.WParam == imPing) return imPing;
        if (m.Msg == msg && m.WParam == imFillForm && m.LParam == -1) requests.push_back(m);
        return 1;
    });
    const auto serve = [&](const TMessage& m) {
        TFormData f;
        if (!ReadFormDataFromBlock(f)) {
            log.push_back("nothing pending");
            return;
        }
        // Only the window of the process that asked, and one registered in the table, is served.
        const uint32_t owner = GetWindowThreadProcessId(f.SenderWindow);
        // The sender pid comes with the message and the window from the block, so a form is
        // refused when the request came from a process other than the window's owner.
        if (owner != m.SenderPid || !FindPluginInstance(owner, 0, nullptr)) {
            log.push_back("refused");
            return;
        }
        log.push_back("fill " + f.Title);
        f.FindField("pass")->Text = "secret-for-" + f.Title;
        // The reply window is saved before SenderWindow is overwritten with the host's own handle.
        const HWND reply = f.SenderWindow;
        f.SenderWindow = host->Handle();
        // The read above has just emptied the area, so the 3000 ms rule does not hold this write
        // back.
        if (!WriteFormDataToBlock(f)) log.push_back("write refused");
        PostMessage(reply, msg, imFillForm, -1);
    };
    {
        TMappedIntegrationData m;
        m->SetClientWindow(host->Handle());
        m->SetClientProcessId(GetCurrentProcessId());
    }
    // Pumps the host's window until Done.
    const auto pumpUntil = [&](const std::function<bool()>& Done) {
        // At most 2000 rounds of 5 ms: a missing report fails the test after about ten seconds
        // instead of hanging it.
        for (int i = 0; i < 2000 && !Done(); ++i)
            host->WaitAndProcess(5);
        return Done();
    };

    // A plug-in: on each command it tries to write its form; it reports 1 when the write was
    // refused, 2 when it went in (it then asks the host and waits for the filled form).
    const auto plugin = [&](const std::string& name, const TSignalPipe& commands,
                            const TSignalPipe& reports) {
        return StartChild([&, name] {
            {
                TMappedIntegrationData m;
                // Slots are numbered from 1, and process id 0 marks a free one. Search and entry
                // happen under one mapping, so A and B cannot take the same slot.
                for (int i = 1; i <= kMaxPluginInstances; ++i)
                    if (m->Instance(i).ProcessId == 0) {
                        m->SetInstance(i, {1, GetCurrentProcessId(), 1});
                        break;
                    }
            }
            std::string filled;
            auto ep = TMessageEndpoint::Create("IntMsgWindow", false, [&](const TMessage& m) -> int64_t {
                if (m.Msg == msg && m.WParam == imFillForm) {
                    TFormData back;
                    // Reading the answer also empties the block, which lets the other plug-in
                    // write. The event is set either way; a read without a form leaves filled
                    // empty.
                    if (ReadFormDataFromBlock(back)) filled = back.FindField("pass")->Text;
                    IntegrationAppEvent()->SetEvent();
                }
                return 1;
            });
            for (;;) {
                // The exit codes tell failures apart: 20 no command, 10 no live host, 13 request
                // not posted, 14 no event, 15 wrong answer.
                if (commands.Receive() == 0) return 20;
                {
                    TMappedIntegrationData m;
                    // The answer comes from the host's window in the test process, which must
                    // therefore be pumping messages at this moment.
                    if (!PingClientWindow(m.Block())) return 10;
                }
                TFormData f;
                f.Title = name;
                f.AddField()->Id = "user";
                f.AddField()->Id = "pass";
                f.SenderWindow = ep->Handle();
                if (!WriteFormDataToBlock(f)) {
                    reports.Send(1);
                    continue;
                }
                // The reset makes sure that the wait further down is ended by the answer to this
                // request, not by an earlier signal.
                IntegrationAppEvent()->ResetEvent();
                HWND client;
                {
                    TMappedIntegrationData m;
                    client = m->ClientWindow();
                }
                if (!PostMessage(client, msg, imFillForm, -1)) return 13;
                reports.Send(2);
                // The handler runs inside WaitAndProcess, so filled changes within this loop and
                // needs no synchronisation.
                for (int i = 0; i < 2000 && filled.empty(); ++i)
                    ep->WaitAndProcess(5);
                if (!WaitIntegrationEvent(*IntegrationAppEvent(), 10000)) return 14;
                return filled == "secret-for-" + name ? 0 : 15;
            }
        });
    };
    TSignalPipe toA, fromA, toB, fromB;
    const pid_t a = plugin("A", toA, fromA);
    const pid_t b = plugin("B", toB, fromB);
    const auto report = [&](const TSignalPipe& from) {
        uint64_t r = 0;
        // Waiting for a report keeps the host's window served. A plain Receive would block, and
        // the plug-in's ping would go unanswered.
        pumpUntil([&] { return from.Ready() && (r = from.Receive()) != 0; });
        return r;
    };

    toA.Send();
    EXPECT_EQ(report(fromA), 2u);
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }));
    // A's form is unread: B is refused now and 2999 ms later; the shared clock says so.
    toB.Send();
    EXPECT_EQ(report(fromB), 1u);
    clock.Advance(2999);
    toB.Send();
    EXPECT_EQ(report(fromB), 1u);
    // The host serves A; A reads its answer, which frees the block for B.
    serve(requests[0]);
    // Blocking is possible here because A is past its ping and needs nothing more from the host's
    // window.
    EXPECT_EQ(WaitChild(a), 0);
    EXPECT_EQ(Raw().DataLength(), 0);
    // No clock step is needed before this command: the area is empty, so age does not matter.
    toB.Send();
    EXPECT_EQ(report(fromB), 2u);
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2; }));
    serve(requests[1]);
    EXPECT_EQ(WaitChild(b), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"fill A", "fill B"}));
}

TEST_F(IntegrationBaseTest, UnreadDataOfAnotherProcessIsReplacedAfter3000Ms)
{
    TSharedClock clock;
    TScopedClock scoped(clock);
    // The child has ended by the time the parent writes, yet its form holds the area for the full
    // 3000 ms. The tick it stored is compared with the parent's time, so both must read one clock.
    EXPECT_EQ(RunChild([] {
                  auto f = SampleForm(1, 3);
                  f->Title = "first";
                  return WriteFormDataToBlock(*f) ? 0 : 1;
              }),
              0);
    auto second = SampleForm(2, 3);
    second->Title = "second";
    clock.Advance(2999);
    EXPECT_FALSE(WriteFormDataToBlock(*second));
    clock.Advance(1);
    EXPECT_TRUE(WriteFormDataToBlock(*second));
    TFormData got;
    ASSERT_TRUE(ReadFormDataFromBlock(got));
    EXPECT_EQ(got.Title, "second");
}

} // namespace
