// The record editor on a real X11 display (a private Xvfb server): a protected value shown with
// "Show" and selected with the mouse never reaches the PRIMARY selection, which a second process
// reads as another program's middle-click paste would. Skipped, with the reason, when Xvfb
// cannot start.
#include "tests/client/editor/RecordEditorFixture.h"

#include <QClipboard>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdlib>

#include "platform/vcl/Screen.h"
#include "tests/support/X11TestApp.h"

namespace kastelo
{
namespace
{

::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new test::TX11Environment);

class RecordEditorX11Test : public RecordEditorTest
{
protected:
    void SetUp() override
    {
        if (!test::TX11Environment::Reason().empty())
            GTEST_SKIP() << "no X11 display: " << test::TX11Environment::Reason();
        RecordEditorTest::SetUp();
    }
    void TearDown() override
    {
        if (test::TX11Environment::Reason().empty()) RecordEditorTest::TearDown();
    }
    // Another program reads the PRIMARY selection while this one serves it from its event loop.
    static std::string ReadPrimary()
    {
        QProcess reader;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        reader.setProcessEnvironment(e);
        reader.setProgram(KASTELO_CLIPBOARD_READER);
        reader.setArguments({"primary"});
        QSignalSpy done(&reader, &QProcess::finished);
        reader.start();
        EXPECT_TRUE(done.wait(30000)) << "the reader did not finish";
        EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
        return reader.readAllStandardOutput().toStdString();
    }
};

TEST_F(RecordEditorX11Test, AShownPasswordSelectedWithTheMouseNeverReachesThePrimarySelection)
{
    ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
    LogOn();
    Select("Web accounts");
    GoTo("Bank");
    std::string password;
    OnEditor([&](TAddRecordForm& f) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
        TEditFieldData& pw = Entry(f, "Password");
        auto* show = qobject_cast<QCheckBox*>(pw.Companion);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        QLineEdit* ed = Edit(f, "Password");
        password = ed->text().toStdString();
        ASSERT_FALSE(password.empty());
        // A drag over the whole text, a double click on it, and Shift+End from its start.
        const int y = ed->height() / 2;
        QTest::mousePress(ed, Qt::LeftButton, {}, QPoint(2, y));
        QTest::mouseMove(ed, QPoint(ed->width() - 2, y));
        QTest::mouseRelease(ed, Qt::LeftButton, {}, QPoint(ed->width() - 2, y));
        EXPECT_EQ(ed->selectedText().toStdString(), password) << "the user selected the password";
        EXPECT_EQ(ReadPrimary(), "") << "after a drag";
        QTest::mouseDClick(ed, Qt::LeftButton, {}, QPoint(4, y));
        EXPECT_FALSE(ed->selectedText().isEmpty());
        EXPECT_EQ(ReadPrimary(), "") << "after a double click";
        QTest::keyClick(ed, Qt::Key_Home);
        QTest::keyClick(ed, Qt::Key_End, Qt::ShiftModifier);
        EXPECT_EQ(ed->selectedText().toStdString(), password);
        EXPECT_EQ(ReadPrimary(), "") << "after Shift+End";
        // Text of an ordinary field still goes there.
        auto* title = qobject_cast<QLineEdit*>(f.TitleEditor());
        title->setFocus();
        const int ty = title->height() / 2;
        QTest::mousePress(title, Qt::LeftButton, {}, QPoint(2, ty));
        QTest::mouseMove(title, QPoint(title->width() - 2, ty));
        QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(title->width() - 2, ty));
        ASSERT_EQ(title->selectedText(), "Bank");
        EXPECT_EQ(ReadPrimary(), "Bank") << "an ordinary field's selection is offered";
        f.reject();
    });
    form->acEditRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
    EXPECT_NE(ReadPrimary(), password) << "after the editor closed";
}

} // namespace
} // namespace kastelo
