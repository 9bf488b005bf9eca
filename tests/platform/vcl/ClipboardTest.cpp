// The clipboard layer in process (offscreen): what an offer hands out and when, and what the
// program takes back from the clipboard.
#include "platform/vcl/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

#include "tests/support/QtTestApp.h"

namespace kastelo::vcl
{
namespace
{

QClipboard& Board()
{
    return *QGuiApplication::clipboard();
}

// An offer that counts its renders and hands out Value (when Count says so).
struct TCountingRender {
    int Calls = 0;
    std::string Value = "s3cret";
    bool Count = true;
    // The callback keeps a pointer to this object, which must therefore outlive the offer. The
    // tests declare it before the TClipboard, whose destruction takes the offer back first.
    TClipboardOffer* Make()
    {
        return new TClipboardOffer([this](SecureString& Text) {
            ++Calls;
            Text = Value;
            return Count;
        });
    }
};

class ClipboardTest : public ::testing::Test
{
protected:
    // The clipboard belongs to the whole process, so leftovers would reach the next test. The test
    // body's locals are already destroyed when this runs.
    void TearDown() override { Board().clear(QClipboard::Clipboard); }
};

TEST_F(ClipboardTest, ListingFormatsAndTheHintNeverRenderAndOnePasteRendersOnce)
{
    TCountingRender r;
    TClipboard clip;
    ASSERT_TRUE(clip.Offer(r.Make()));
    // The pointer refers to the offer as the clipboard holds it; the format queries below go to it
    // directly, and Calls proves that they do not invoke the render callback.
    const QMimeData* data = Board().mimeData(QClipboard::Clipboard);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->formats().contains("text/plain"));
    EXPECT_TRUE(data->hasText());
    EXPECT_TRUE(data->hasFormat(TClipboardOffer::PasswordHintFormat));
    EXPECT_EQ(data->data(TClipboardOffer::PasswordHintFormat), QByteArray("secret"));
    EXPECT_FALSE(data->hasFormat("text/html"));
    EXPECT_EQ(r.Calls, 0) << "asking what is offered hands nothing out";

    // Only the request that rendered gets the text: every request is a paste of its own, in
    // either form.
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "s3cret");
    // Reading through the mime data and through the clipboard's text reaches the same offer, which
    // is used up after one successful render. Calls therefore stays at 1.
    EXPECT_EQ(data->data("text/plain"), QByteArray()) << "a second request gets nothing";
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
    EXPECT_EQ(r.Calls, 1);
    ASSERT_NE(clip.CurrentOffer(), nullptr);
    EXPECT_TRUE(clip.CurrentOffer()->Rendered());

    clip.CurrentOffer()->Spend();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "") << "a spent offer hands out nothing";
    EXPECT_EQ(r.Calls, 1);
}

TEST_F(ClipboardTest, ARequestThatGetsNothingLeavesTheOfferUnused)
{
    TCountingRender r;
    // The callback still fills Text but returns false, so the text is not handed out and the offer
    // is not marked as rendered. The second request can then render, which brings Calls to 2.
    r.Count = false;
    TClipboard clip;
    ASSERT_TRUE(clip.Offer(r.Make()));
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
    EXPECT_FALSE(clip.CurrentOffer()->Rendered());
    r.Count = true;
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "s3cret") << "the next request renders again";
    EXPECT_EQ(r.Calls, 2);
}

TEST_F(ClipboardTest, WithdrawTakesBackOnlyWhatThisObjectPutThere)
{
    TCountingRender r;
    TClipboard clip;
    ASSERT_TRUE(clip.Offer(r.Make()));
    clip.Withdraw();
    EXPECT_EQ(clip.CurrentOffer(), nullptr);
    const QMimeData* now = Board().mimeData(QClipboard::Clipboard);
    // Either no mime data or mime data without formats counts as an empty clipboard.
    EXPECT_TRUE(!now || now->formats().isEmpty());
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
    EXPECT_EQ(r.Calls, 0);

    // Another program's (or command's) text put there after the offer stays.
    ASSERT_TRUE(clip.Offer(r.Make()));
    // The new text displaces the offer, and CurrentOffer turns null at once. Withdraw then finds
    // nothing of its own and must not clear the board.
    Board().setText("someone else's", QClipboard::Clipboard);
    EXPECT_EQ(clip.CurrentOffer(), nullptr);
    clip.Withdraw();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "someone else's");

    // Ordinary text of ours is left too; secret text is taken back.
    clip.SetText("plain", false);
    clip.Withdraw();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "plain");
    clip.SetText("p4ss", true);
    EXPECT_EQ(Board().mimeData(QClipboard::Clipboard)->data(TClipboardOffer::PasswordHintFormat),
              QByteArray("secret"));
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "p4ss") << "plain data pastes as often as asked";
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "p4ss");
    clip.Withdraw();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
}

TEST_F(ClipboardTest, DestroyingTheClipboardObjectTakesBackItsOffer)
{
    TCountingRender r;
    auto clip = std::make_unique<TClipboard>();
    ASSERT_TRUE(clip->Offer(r.Make()));
    // The destructor has to withdraw without asking for the text, so the clipboard ends up empty
    // while Calls stays at 0.
    clip.reset();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
    EXPECT_EQ(r.Calls, 0) << "nothing was rendered on the way out";
}

TEST_F(ClipboardTest, AnOfferIsTakenBackWhenTheApplicationIsAboutToQuit)
{
    TCountingRender r;
    TClipboard clip;
    ASSERT_TRUE(clip.Offer(r.Make()));
    // The zero-delay timer fires only once exec() runs the loop. The clipboard object is still
    // alive after exec() returns, so the offer must have been withdrawn by the quit itself and not
    // by the destructor.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_EQ(clip.CurrentOffer(), nullptr);
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
    EXPECT_EQ(r.Calls, 0);
}

TEST_F(ClipboardTest, ClearEmptiesWhateverTheClipboardHolds)
{
    // This text is set past TClipboard. Clear is static and empties the board whoever filled it,
    // unlike Withdraw.
    Board().setText("foreign", QClipboard::Clipboard);
    TClipboard::Clear();
    EXPECT_EQ(Board().text(QClipboard::Clipboard), "");
}

} // namespace
} // namespace kastelo::vcl
