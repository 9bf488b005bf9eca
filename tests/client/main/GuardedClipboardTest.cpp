// The guarded clipboard on its own, offscreen with a clock the test moves: what each request
// gets, the monitor window, re-offering after a paste and a clipboard that cannot be taken.
#include "client/main/MainClipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>
#include <stdexcept>

#include "tests/client/ClientHooks.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/WipeProbe.h"

namespace kastelo
{
namespace
{

// The desktop clipboard, except that the next Refusals offers cannot take it over.
class TRefusingClipboard : public vcl::TClipboard
{
public:
    // The number of coming offers to refuse. Each refusal takes one off, so with 5 the next five
    // offers fail and the sixth goes through.
    int Refusals = 0;
    // Counts refused and accepted offers alike, so a test compares it with an earlier reading
    // rather than with zero.
    int Offers = 0;
    bool Offer(vcl::TClipboardOffer* Offer) override
    {
        ++Offers;
        if (Refusals > 0) {
            --Refusals;
            // The raw pointer is taken over even when the offer is refused, so it is freed here
            // and the caller must not touch it afterwards.
            delete Offer;
            return false;
        }
        return vcl::TClipboard::Offer(Offer);
    }
};

// Fetching the text is itself a request to the guard, so a call may use up the value on offer,
// just as a paste in another program would.
std::string Paste()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
}

// Asks only whether text is on offer and does not fetch it, so unlike Paste it can be called
// without using the value up.
bool Offered()
{
    const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    return m && m->hasText();
}

class GuardedClipboardTest : public ::testing::Test
{
protected:
    GuardedClipboardTest()
    {
        auto fake = std::make_unique<TRefusingClipboard>();
        // Taken before the move, which leaves fake empty; the tests set refusals and read the
        // count through this pointer.
        board = fake.get();
        guard = std::make_unique<TGuardedClipboard>(nullptr, std::move(fake));
        guard->OnMonitor = [this] { ++warnings; };
    }
    ~GuardedClipboardTest() override
    {
        // The guard goes before the hooks are reset, so it never outlives the clipboard it was
        // built with.
        guard.reset();
        test::ResetClientHooks(); // the clipboard among them
    }
    // One millisecond beyond the window, so that the next paste counts as the user's. Only the
    // test clock moves; nothing really waits.
    void PastMonitorWindow() { clock.Advance(TGuardedClipboard::MonitorWindowMs + 1); }

    // The clock comes before useClock, which refers to it, and both exist before the constructor
    // body builds the guard, so its timing runs on the test clock from the start.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock useClock{clock};
    TRefusingClipboard* board = nullptr;
    std::unique_ptr<TGuardedClipboard> guard;
    int warnings = 0;
};

TEST_F(GuardedClipboardTest, AClipboardThatCannotBeTakenAtTheCopyRaisesAndKeepsNothing)
{
    // A single refusal is enough because Arm makes one attempt and raises; only the offer after a
    // paste is retried.
    board->Refusals = 1;
    try {
        guard->Arm(SecureString("v4lue"), SecureString("comp"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), TGuardedClipboard::CannotOfferMessage);
    }
    EXPECT_FALSE(guard->Pending());
    EXPECT_FALSE(Offered());
}

TEST_F(GuardedClipboardTest,
       AfterAPasteTheNextValueIsOfferedOnceTheClipboardIsFreeElseDroppedAfterThreeSeconds)
{
    // Free again after five tries: the companion is offered then.
    guard->Arm(SecureString("v4lue"), SecureString("comp"));
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "v4lue");
    board->Refusals = 5;
    // Arm has already made an offer of its own, so the retries are counted from here.
    const int before = board->Offers;
    clock.Advance(5 * TGuardedClipboard::RearmDelayMs);
    EXPECT_EQ(board->Offers - before, 5) << "one try every 100 ms";
    EXPECT_EQ(Paste(), "") << "the pasted value is not handed out again meanwhile";
    EXPECT_TRUE(guard->Pending());
    // The sixth try, 600 ms after the paste, meets no more refusals.
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    EXPECT_TRUE(Offered());
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "comp");

    // Never free: after three seconds the companion is dropped rather than left pending.
    guard->Arm(SecureString("v4lue"), SecureString("comp"));
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "v4lue");
    // Far more than the tries that fit into the limit: one every 100 ms for three seconds makes
    // about 30.
    board->Refusals = 1000;
    // Stops one try short of the limit, 2900 ms after the paste, where the companion must still be
    // waiting; the next step reaches 3000 ms.
    clock.Advance(TGuardedClipboard::RearmLimitMs - TGuardedClipboard::RearmDelayMs);
    EXPECT_TRUE(guard->Pending());
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    EXPECT_FALSE(guard->Pending());
    const int tries = board->Offers;
    clock.Advance(1000);
    EXPECT_EQ(board->Offers, tries) << "the tries stopped";
    EXPECT_EQ(Paste(), "");
}

TEST_F(GuardedClipboardTest, EveryOfferOpensAMonitorWindowButTheUserIsWarnedOncePerCopy)
{
    guard->Arm(SecureString("v4lue"), SecureString("comp"));
    // A request inside the window gets nothing but does not use the value up: the paste after the
    // window still receives it.
    EXPECT_EQ(Paste(), "");
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "v4lue");
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    EXPECT_EQ(Paste(), "") << "the companion's offer has a monitor window of its own";
    // Both offers have had an early request by now. Running the queued events first makes sure
    // that a second warning would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(warnings, 1);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "comp");

    // A new copy warns again.
    guard->Arm(SecureString("v4lue"), SecureString());
    EXPECT_EQ(Paste(), "");
    QCoreApplication::processEvents();
    EXPECT_EQ(warnings, 2);
}

TEST_F(GuardedClipboardTest, WithTheGuardSwitchedOffARequestGetsNothingAndUsesNothingUp)
{
    // Captured by reference, so switching it takes effect at the next request without a new Arm.
    bool on = false;
    guard->Enabled = [&on] { return on; };
    guard->Arm(SecureString("v4lue"), SecureString());
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "");
    on = true;
    EXPECT_EQ(Paste(), "v4lue");
}

TEST_F(GuardedClipboardTest, AnEmptyValueRendersNothingAndItsCompanionIsDropped)
{
    // The empty value still counts as pasted, and that paste ends the whole copy: the companion is
    // not offered even after the re-offer delay.
    guard->Arm(SecureString(), SecureString("comp"));
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "");
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    EXPECT_FALSE(Offered());
    EXPECT_FALSE(guard->Pending());
}

TEST_F(GuardedClipboardTest, TheStorageOfCopiedValuesIsWipedWhenReleased)
{
    // Set up before any value exists, so that the release of each one is seen.
    test::TWipeProbe probe;
    // Long enough to live outside the string object.
    const std::string value(48, 'v'), companion(40, 'c');
    guard->Arm(SecureString(value), SecureString(companion));
    PastMonitorWindow();
    EXPECT_EQ(Paste(), value);
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), companion);
    clock.Advance(TGuardedClipboard::RearmDelayMs);
    // This second copy is never pasted, so the value is also released by way of Forget.
    guard->Arm(SecureString(value), SecureString());
    guard->Forget();
    guard.reset();
    // The clipboard may still hold the last offer; clearing it releases that data before the probe
    // is read.
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    // The string's storage includes the terminating zero, so the value shows up as 49 bytes and
    // the companion as 41; the different lengths tell them apart.
    EXPECT_GE(probe.CountOfSize(value.size() + 1), 2u) << "both copies of the value were released";
    EXPECT_GE(probe.CountOfSize(companion.size() + 1), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

} // namespace
} // namespace kastelo
