// The browser set-up page as a user uses it, against a fake home tree: the browsers listed with
// version and state, a tick and Apply installs, the self-test's reasons per browser.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "client/main/BrowserSetupFrame.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/MessageText.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempHives.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// Drives the browser set-up form with simulated clicks against a home tree built in a temporary
// directory. The fixture points HOME, XDG_CONFIG_HOME and PATH into that tree before the form
// exists, so detection meets fake browsers there, and puts the old values back afterwards. The
// test then goes in a user's order: read the list, tick and Apply, run the self-test, read the
// details. Later steps depend on the state that Apply left behind.
void WriteFile(const fs::path& P, const std::string& Text, unsigned Mode = 0644)
{
    fs::create_directories(P.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the mode is set
    // on a finished file. A script still open for writing could not be executed.
    std::ofstream(P, std::ios::binary | std::ios::trunc) << Text;
    ::chmod(P.c_str(), Mode);
}

class BrowserSetupFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "PATH"}) {
            const char* old = std::getenv(v);
            // An unset variable is kept as nullopt, distinct from one set to an empty text, so
            // that TearDown can unset it again.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        const fs::path r = dir_.path();
        ::setenv("HOME", (r / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (r / "home/.config").c_str(), 1);
        ::setenv("PATH", (r / "bin").c_str(), 1);
        // PATH holds just this bin directory, so the scripts rely on the absolute /bin/sh and the
        // shell's built-in echo.
        WriteFile(r / "bin/chromium", "#!/bin/sh\necho 'Chromium 120.0.6099.224 built on Debian'\n", 0755);
        WriteFile(r / "bin/firefox-esr", "#!/bin/sh\necho 'Mozilla Firefox 115.6.0esr'\n", 0755);
        // Chrome has a manifest but no program in bin, hence the version "-"; the manifest's path
        // differs from HostPath, hence "Outdated or foreign".
        WriteFile(r / "home/.config/google-chrome/NativeMessagingHosts/com.kastelo.json",
                  R"({"name":"com.kastelo","path":"/opt/other/host","type":"stdio"})");
        // The Flatpak browser is represented by its configuration directory alone.
        fs::create_directories(r / "home/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");
        files_.ClientPath = (r / "opt/kastelo").string();
        files_.HostPath = (r / "opt/nmhost").string();
        files_.ChromePackage = (r / "opt/chrome.crx").string();
        files_.FirefoxPackage = (r / "opt/kastelo_web.xpi").string();
        WriteFile(files_.HostPath, "#!/bin/sh\n", 0755);
        WriteFile(files_.ChromePackage, "crx");
        WriteFile(files_.FirefoxPackage, "xpi");
    }
    void TearDown() override
    {
        for (const auto& [k, v] : saved_)
            v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
        // Checked before the reset, so that a scripted answer left over still fails the test.
        EXPECT_EQ(vcl::TModalSeam::Unanswered(), "");
        vcl::TModalSeam::Reset();
    }
    // The four columns are name, version, state and self-test result. The index must exist,
    // because topLevelItem gives null for -1.
    static QStringList Row(TfrmBrowserSetup& F, int I)
    {
        QStringList out;
        for (int c = 0; c < 4; ++c)
            out << F.lvBrowsers->topLevelItem(I)->text(c);
        return out;
    }
    static int RowOf(TfrmBrowserSetup& F, const QString& Name)
    {
        for (int i = 0; i < F.lvBrowsers->topLevelItemCount(); ++i)
            if (F.lvBrowsers->topLevelItem(i)->text(0) == Name) return i;
        return -1;
    }
    test::TempHives hives_;
    test::TempDir dir_{"kastelo-setup-page"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TIntegrationFiles files_;
};

TEST_F(BrowserSetupFrameTest, TickApplyAndSelfTest)
{
    TBrowserSetupForm form(files_);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TfrmBrowserSetup& f = *form.frmBrowserSetup;
    ASSERT_EQ(f.lvBrowsers->topLevelItemCount(), 4);
    EXPECT_EQ(Row(f, RowOf(f, "Chromium")), (QStringList{"Chromium", "120.0.6099.224", "Not installed", ""}));
    EXPECT_EQ(Row(f, RowOf(f, "Google Chrome")),
              (QStringList{"Google Chrome", "-", "Outdated or foreign", ""}));
    // The "esr" suffix is dropped: "115.6.0esr" is listed as "115.6.0".
    EXPECT_EQ(Row(f, RowOf(f, "Firefox")), (QStringList{"Firefox", "115.6.0", "Not installed", ""}));
    EXPECT_GE(RowOf(f, "Brave (Flatpak)"), 0);

    // Tick Chromium and Brave, Apply: the message names them, the page shows them installed.
    for (const char* name : {"Chromium", "Brave (Flatpak)"}) {
        QTreeWidgetItem* item = f.lvBrowsers->topLevelItem(RowOf(f, name));
        item->setCheckState(0, Qt::Checked);
    }
    std::string message;
    // Queued before the click because Apply shows its message as a modal dialog; the text is read
    // before the dialog is accepted.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        message = test::MessageText(d);
        d.accept();
    });
    QTest::mouseClick(f.btApply, Qt::LeftButton);
    // The message shortens the version to three parts: 120.0.6099.224 becomes 120.0.6099.
    EXPECT_NE(message.find("Chromium 120.0.6099, Brave (Flatpak)."), std::string::npos) << message;
    EXPECT_EQ(Row(f, RowOf(f, "Chromium"))[2], "Installed");
    EXPECT_TRUE(fs::exists(dir_.path() / "home/.config/chromium/NativeMessagingHosts/com.kastelo.json"));

    QTest::mouseClick(f.btSelfTest, Qt::LeftButton);
    EXPECT_EQ(Row(f, RowOf(f, "Chromium"))[3], "Cannot reach the host"); // the browser has not taken it yet
    // Making a row current is what fills the details text checked next.
    f.lvBrowsers->setCurrentItem(f.lvBrowsers->topLevelItem(RowOf(f, "Google Chrome")));
    EXPECT_NE(f.txDetails->toPlainText().indexOf("names another program: /opt/other/host."), -1)
        << f.txDetails->toPlainText().toStdString();
    f.lvBrowsers->setCurrentItem(f.lvBrowsers->topLevelItem(RowOf(f, "Brave (Flatpak)")));
    EXPECT_NE(f.txDetails->toPlainText().indexOf("cannot start a host program outside its sandbox"), -1);
    f.lvBrowsers->setCurrentItem(f.lvBrowsers->topLevelItem(RowOf(f, "Chromium")));
    test::KeepScreenshot(form.grab(), "browser-integration.png");
}

} // namespace
} // namespace kastelo
