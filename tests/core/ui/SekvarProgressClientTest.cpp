/*
 * Checks that a progress window started with a TSekvarProgressClient hooks itself into the
 * session's OnProgress, and lets go of it again when it finishes.
 */
#include "core/ui/SekvarProgressClient.h"

#include <QLabel>
#include <gtest/gtest.h>

#include "core/session/SekvarClient.h"
#include "core/ui/ProgressForm.h"
#include "platform/vcl/UiClock.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

TEST(SekvarProgressClient, ProgressWindowDrivesTheSessionClient)
{
    // A manual clock replaces the real one before the window starts, so three seconds can pass
    // without waiting.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock scoped(clock);
    TSekvarClient session;
    TSekvarProgressClient client(session);
    auto& p = StartProgress("Transfer", &client, 100);
    ASSERT_TRUE(session.OnProgress);
    session.OnProgress("file.bin", 1, 40);
    EXPECT_EQ(p.txPercent->property("text").toString(), "40.0%");
    clock.Advance(3000);
    session.OnProgress("file.bin", 0, 10);
    EXPECT_TRUE(p.isVisible());
    // PumpMode is 2 while the window is up and must return to 1 on Finish.
    EXPECT_EQ(session.PumpMode, 2);
    p.Finish();
    EXPECT_EQ(session.PumpMode, 1);
    EXPECT_FALSE(session.OnProgress);
    FreeProgressWindow();
}

} // namespace
} // namespace kastelo
