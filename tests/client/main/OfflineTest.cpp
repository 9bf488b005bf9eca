// Offline copies end to end: the main window synchronises them with the stand-in, logs on to
// them through a local server when the stand-in is gone, and uploads what was changed there.
#include "tests/client/main/MainWindowFixture.h"

#include <QComboBox>
#include <QListWidget>
#include <QStackedWidget>
#include <QToolButton>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/PortableInstaller.h"
#include "admin/PortableWizard.h"
#include "client/editor/FolderProps.h"
#include "client/forms/DBEdit.h"
#include "client/main/Options.h"
#include "core/settings/RunMode.h"
#include "core/ui/CustomOptionsForm.h"
#include "platform/db/ClientDataSet.h"
#include "tests/client/ProgramProcess.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerOffline.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{
namespace fs = std::filesystem;
using test::PlainLines;

// This id is both the entry in the Databases setting and the base name of the copied file.
const std::string kMainDb = peer::TPeerModel::SampleId("main");

// A file that is missing or cannot be opened gives an empty string, so callers that compare
// contents first make sure there are some.
std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows of a stand-in table written with --data, keyed by their first column.
std::map<std::string, std::string> TableRows(const fs::path& file)
{
    std::map<std::string, std::string> rows;
    const std::string bytes = ReadBytes(file);
    // A missing table looks the same as an empty one, so a comparison of two results proves
    // something only if one is known to have rows.
    if (bytes.empty()) return rows;
    TClientDataSet t;
    t.LoadPacket(TDataPacket::Read(bytes));
    for (t.First(); !t.Eof(); t.Next()) {
        std::string row;
        for (int i = 0; i < t.FieldCount(); ++i)
            row += t.Fields(i).AsString() + "\t";
        // The first column has to be unique within the table, since a repeated value would replace
        // the earlier row.
        rows[t.Fields(0).AsString()] = row;
    }
    return rows;
}

// Returns true only if the program could be started and exited with 0; an end by signal counts as
// failure. No shell is involved, so paths with spaces arrive as single arguments.
bool RunCommand(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the call; the list must end with the
    // null pointer added below.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OfflineTest : public test::MainWindowFixture
{
protected:
    OfflineTest() { peerArgs = {"--data", ServerData().string()}; }
    void BeforeStart() override { fs::create_directories(ServerData()); }
    fs::path ServerData() { return env.Root() / "server-data"; }
    // Each user has a folder of their own below the offline root; the tests here use the one for
    // alice.
    fs::path Copy() { return fs::path(OfflineDataRoot()) / "alice"; }
    fs::path CopyFile() { return Copy() / "dbs" / (kMainDb + ".fdb"); }

    // Offline access to "Main database" for alice, without automatic runs.
    void EnableOffline()
    {
        TCustomSettings& s = AppSettings();
        s.OpenSection("Offline\\alice");
        s.Section().WriteValue("Enabled", Variant(true));
        s.Section().WriteValue("Databases", Variant(kMainDb));
        // An interval of 0 means no scheduled runs, so nothing synchronises unless the test asks
        // for it or ForceSync is set.
        s.Section().WriteValue("SyncInterval", Variant(int32_t(0)));
        s.SaveCurrentSection();
    }
    // Gives an empty Variant both for a missing section and for a missing value, so IsEmpty() is
    // the test for a setting that was removed.
    Variant OfflineValue(const char* name)
    {
        TCustomSettings& s = AppSettings();
        if (!s.OpenSection("Offline\\alice")) return Variant();
        return s.Section().ReadValueDef(name, Variant());
    }
    // "Update offline data" (Ctrl+F9) with its outcome's message answered; returns that message.
    std::string UpdateOfflineData()
    {
        std::string text;
        // Armed before the key press because the message appears while the wait below is
        // processing events; text has to stay alive until then.
        AnswerMessage(text, "OK");
        Activate();
        QTest::keyClick(form.get(), Qt::Key_F9, Qt::ControlModifier);
        // A run started by the command has ended once Installer is released. The wait keeps the
        // event loop going, which lets the run advance.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form->Installer; }, 60000))
            << "the run ends: "
            << (form->Installer ? form->Installer->StepText() + " / " + form->Installer->FatalError : "");
        return text;
    }
    void LogOff()
    {
        Activate();
        QTest::keyClick(form.get(), Qt::Key_F8, Qt::ControlModifier);
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_EQ(form->pages->currentWidget(), form->pgLogon);
    }
    // The stand-in again, on its port and with its data, after Kill.
    void RestartPeer()
    {
        // The client goes on using the address it knows, so the new process needs the same port
        // and certificate. The old object is destroyed first, which leaves the port free for its
        // successor.
        const std::string port = peer->Port;
        peer.reset();
        std::vector<std::string> args{"--sample",   "--data",      ServerData().string(), "--port",    port,
                                      "--tls-cert", cert.CertFile, "--tls-key",           cert.KeyFile};
        peer = std::make_unique<test::TSessionPeer>(args, "127.0.0.1", true);
        ASSERT_EQ(peer->Port, port);
    }
    // Renames a folder through its properties (Alt+Enter).
    void RenameFolder(const std::string& from, const std::string& to)
    {
        if (TFolderNode* db = Find("Main database")) db->setExpanded(true);
        TFolderNode* n = Find(from);
        ASSERT_NE(n, nullptr) << from;
        Click(n);
        bool opened = false;
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            // Casting to a reference throws if some other dialog opens, so the test cannot type
            // into the wrong window.
            auto& f = dynamic_cast<TFolderPropsForm&>(d);
            opened = true;
            f.edFolderName->setFocus();
            f.edFolderName->selectAll();
            QTest::keyClicks(f.edFolderName, QString::fromStdString(to));
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
        QTest::keyClick(Tree(), Qt::Key_Return, Qt::AltModifier);
        // If the key press opens no dialog the handler never runs, and this flag is what reveals
        // it.
        ASSERT_TRUE(opened);
        // The tree may take up the new name a little after the dialog closes, hence a wait of up
        // to 10 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Find(to) != nullptr; }, 10000)) << to;
    }
    std::string Caption() { return form->windowTitle().toStdString(); }
};

TEST_F(OfflineTest, TheCopyServesAnOfflineLogonAndItsEditIsUploadedAtTheNextRun)
{
    EnableOffline();
    LogOnAs("alice", "alice-pass");
    EXPECT_EQ(form->OfflineDatabases, kMainDb);
    EXPECT_EQ(form->NextSyncTime, 0) << "without an interval only the command synchronises";

    EXPECT_EQ(UpdateOfflineData(), "Offline data has been updated.");
    EXPECT_TRUE(fs::exists(CopyFile()));
    EXPECT_TRUE(fs::exists(Copy() / "server"));
    EXPECT_TRUE(fs::exists(Copy() / "server.ini"));
    EXPECT_FALSE(fs::exists(Copy() / "dbs" / (peer::TPeerModel::SampleId("archive") + ".fdb")))
        << "only the chosen database is copied";
    EXPECT_NE(VarToDateTime(OfflineValue("LastSync")), 0.0);
    EXPECT_EQ(VarToStr(OfflineValue("User")), "alice");

    // The server is gone: the logon goes to the copy.
    ASSERT_NO_FATAL_FAILURE(LogOff());
    // The server is stopped only after the logoff, so it is the next logon that finds it gone, not
    // a running session.
    peer->Kill();
    LogOnAs("alice", "alice-pass");
    EXPECT_TRUE(OfflineMode);
    EXPECT_EQ(Caption(), "Kastelo (Offline)");
    ASSERT_NE(Find("Main database"), nullptr);
    // Only the main database was chosen for copying, so the other one cannot show up offline.
    EXPECT_EQ(Find("Archive"), nullptr);
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    EXPECT_TRUE(Records().Locate("record_title", Variant("Bank"))) << "the copied records show";
    // The flag is already set here, before any edit: logging on to the copy is enough to request a
    // run later.
    EXPECT_TRUE(VarToBool(OfflineValue("ForceSync")));
    ASSERT_NO_FATAL_FAILURE(RenameFolder("Servers", "Servers (edited offline)"));
    ASSERT_NO_FATAL_FAILURE(LogOff());
    EXPECT_FALSE(OfflineMode);
    EXPECT_EQ(Caption(), "Kastelo");

    // What the server held before the edit came back.
    const char* const tables[] = {"databases",   "folders",      "sections", "fields",
                                  "records",     "field_values", "files",    "images",
                                  "permissions", "ff_data",      "ff_fields"};
    // Taken while the server is down, so the files hold its state without the offline rename and
    // cannot change during reading.
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* t : tables)
        before[t] = TableRows(ServerData() / (std::string(t) + ".dat"));
    // Guards the comparison at the end, which would pass without checking anything if the tables
    // had been read as empty.
    ASSERT_FALSE(before["records"].empty());
    ASSERT_NO_FATAL_FAILURE(RestartPeer());
    LogOnAs("alice", "alice-pass");
    EXPECT_EQ(Caption(), "Kastelo");
    EXPECT_EQ(form->NextSyncTime, 1.0) << "work on the copy asks for a run at once";
    // The tick starts it; the window shows the outcome on the indicator.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Installer && form->Installer->Finished(); }, 60000));
    // A run started by the timer opens no message. It keeps Installer after finishing and waits
    // for a click on the indicator, unlike the command, whose end releases it.
    EXPECT_EQ(form->pbSync->toolTip().toStdString(), "Offline data has been updated.")
        << form->Installer->FatalError;
    std::string text;
    AnswerMessage(text, "OK");
    QTest::mouseClick(form->pbSync, Qt::LeftButton);
    EXPECT_EQ(text, "Offline data has been updated.\n\nSynchronization results:\n   Updates: 1");
    EXPECT_FALSE(form->Installer) << "the click removes the indicator";
    EXPECT_TRUE(OfflineValue("ForceSync").IsEmpty()) << "done: no run is forced any longer";

    // The server tells the window's session of the change; the tree shows the uploaded name.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            if (TFolderNode* db = Find("Main database")) db->setExpanded(true);
            return Find("Servers (edited offline)") != nullptr;
        },
        10000));
    peer->Control().CallNoParams("Peer.Model.Flush");
    const std::string servers = peer::TPeerModel::SampleId("servers");
    for (const char* t : tables) {
        const auto after = TableRows(ServerData() / (std::string(t) + ".dat"));
        // Equal counts, together with every earlier id being found again, mean that no row was
        // added or lost.
        EXPECT_EQ(after.size(), before[t].size()) << t;
        for (const auto& [id, row] : before[t]) {
            const auto found = after.find(id);
            ASSERT_NE(found, after.end()) << t << " " << id << " is still there";
            // The renamed folder is the one row allowed to differ, and only its new name is
            // checked; every other row must match in full.
            if (std::string(t) == "folders" && id == servers)
                EXPECT_NE(found->second.find("Servers (edited offline)"), std::string::npos) << found->second;
            else
                EXPECT_EQ(found->second, row) << t << " " << id << " is unchanged";
        }
    }
}

// When the next automatic run is due, as the logon computes it from the offline settings.
TEST_F(OfflineTest, TheScheduleFollowsTheSettings)
{
    // Dates are counted in days: if Now() were 100.75, this would be 100 - 1 + 10/24 = 99.4167,
    // and four hours later 99.5833.
    const double yesterday10 = std::floor(Now()) - 1 + 10.0 / 24;
    struct TCase {
        const char* Name;
        int Interval;
        double LastSync;
        bool Force;
        double Expected;
    };
    // Due times are day counts too: 0 means nothing is due, while 1.0 is a date long past and so
    // due at once. A set ForceSync gives 1.0 even with no interval.
    const TCase cases[] = {
        {"no interval: only the command", 0, yesterday10, false, 0},
        {"every 4 hours after yesterday 10:00", 4, yesterday10, false, yesterday10 + 4.0 / 24},
        {"never synchronised", 4, 0, false, 1.0},
        {"work on the copy forces a run", 0, yesterday10, true, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EnableOffline();
        TCustomSettings& s = AppSettings();
        s.OpenSection("Offline\\alice");
        s.Section().WriteValue("SyncInterval", Variant(int32_t(c.Interval)));
        s.Section().WriteValue("LastSync", Variant::FromDate(c.LastSync));
        // Both branches act on the value, so a flag set for one case cannot carry over into the
        // next.
        if (c.Force)
            s.Section().WriteValue("ForceSync", Variant(true));
        else
            s.Section().DeleteValue("ForceSync");
        s.SaveCurrentSection();
        // Three of the four cases give a due time in the past, and a tick after the logon would
        // start a run and disturb the values checked below.
        form->TickTimer->Stop(); // the test looks before any run starts
        LogOnAs("alice", "alice-pass");
        // The expected time comes from floating-point fractions of a day; 1e-9 of a day is less
        // than a tenth of a millisecond.
        EXPECT_NEAR(form->NextSyncTime, c.Expected, 1e-9);
        EXPECT_EQ(form->OfflineDatabases, kMainDb);
        ASSERT_NO_FATAL_FAILURE(LogOff());
        EXPECT_EQ(form->NextSyncTime, 0) << "nothing is due while logged off";
        // Restarted only after the logoff, when nothing is due any more.
        form->TickTimer->Start();
    }
}

// Without offline databases "Update offline data" opens the options on their page; with none of
// the chosen databases left on the server the run fails and the choice is removed.
TEST_F(OfflineTest, UpdateWithoutDatabasesOpensTheOptionsAndGoneDatabasesAreForgotten)
{
    LogOnAs("alice", "alice-pass");
    std::string page;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TCustomOptionsForm&>(d);
        // The page has to be read before the dialog is rejected; rejecting it leaves the offline
        // settings without a database.
        page = f.Pages->currentWidget()->objectName().toStdString();
        d.reject();
    });
    Activate();
    QTest::keyClick(form.get(), Qt::Key_F9, Qt::ControlModifier);
    EXPECT_EQ(page, "pgOffline");
    EXPECT_FALSE(form->Installer) << "nothing runs";

    ASSERT_NO_FATAL_FAILURE(LogOff());
    EnableOffline();
    TCustomSettings& s = AppSettings();
    s.OpenSection("Offline\\alice");
    // An id that matches no database on the server, so the selection is empty once the missing
    // ones have been dropped.
    s.Section().WriteValue("Databases", Variant("GONEGONEGONEGONEGONEGONEGO"));
    s.SaveCurrentSection();
    LogOnAs("alice", "alice-pass");
    EXPECT_EQ(UpdateOfflineData(),
              "An error has occurred while updating offline data.\n\nNo databases selected.");
    EXPECT_TRUE(OfflineValue("Databases").IsEmpty()) << "the choice is removed";
    EXPECT_EQ(form->OfflineDatabases, "");
}

// A run that fails leaves the copy of the previous run as it was, and usable; the outcome says why.
TEST_F(OfflineTest, AFailedRunKeepsThePreviousCopyAndSaysWhy)
{
    EnableOffline();
    LogOnAs("alice", "alice-pass");
    ASSERT_EQ(UpdateOfflineData(), "Offline data has been updated.");
    // The bytes and the time of this good run are the reference for every failing case below.
    const std::string copy = ReadBytes(CopyFile());
    const double lastSync = VarToDateTime(OfflineValue("LastSync"));
    ASSERT_FALSE(copy.empty());

    // Every failing case, each after something changed on the server.
    struct TCase {
        // Arrange sets up the failure just before the run and Undo removes it right after. Both
        // capture local variables by reference, so they are valid only within this test.
        const char* Name;
        std::function<void()> Arrange;
        std::function<void()> Undo;
        std::string Expected;
    };
    const fs::path dbs = Copy() / "dbs";
    // Permission bits do not hold back the root user, so the read-only case needs a mount there.
    const bool root = ::geteuid() == 0;
    bool mounted = false;
    const std::vector<TCase> cases = {
        {"the server fails half-way",
         [&] {
             peer->Control().Call("Peer.Offline.Fault", {Variant("GetPortable"), Variant(int32_t(0))});
         },
         [] {}, peer::TPeerOffline::FaultMessage},
        {"a file arrives incomplete",
         [&] {
             // Here the transfer ends early instead of raising an error, so the client has to
             // notice the difference in size by itself.
             peer->Control().Call("Peer.Offline.Fault", {Variant("GetPortable.short"), Variant(int32_t(0))});
         },
         [] {}, "bytes instead of"},
        {"the destination is read-only",
         [&] {
             // Two steps are needed: the folder is first bound onto itself, and the remount then
             // makes that binding read-only without touching the rest of the file system.
             if (root)
                 mounted = RunCommand({"mount", "--bind", dbs.string(), dbs.string()}) &&
                           RunCommand({"mount", "-o", "remount,bind,ro", dbs.string()});
             else
                 fs::permissions(dbs, fs::perms::owner_read | fs::perms::owner_exec);
         },
         [&] {
             if (mounted) RunCommand({"umount", dbs.string()});
             fs::permissions(dbs, fs::perms::owner_all);
         },
         "Cannot write '" + CopyFile().string() + "'"},
        {"a server file name leaves the folder",
         [&] {
             peer->Control().Call("Peer.Offline.AddFile",
                                  {Variant("../../escaped.txt"), Variant(""), VarByteArrayOf("outside")});
         },
         [] {}, "The server sent an unsafe file name: '../../escaped.txt'."},
    };
    // Follows the folder's present name, because each case renames it again. The server thus
    // differs from the copy every time, and a copy replaced by mistake would not match the saved
    // bytes.
    std::string current = "Servers";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);

        const std::string renamed = "Servers " + std::string(c.Name);
        ASSERT_NO_FATAL_FAILURE(RenameFolder(current, renamed));
        current = renamed;
        c.Arrange();
        if (std::string(c.Name) == "the destination is read-only" && root && !mounted) {
            // Permission bits do not stop this user, and no read-only mount could be made here.
            std::cerr << "skipped: " << c.Name << " (no read-only mount for this user)\n";
            c.Undo();
            continue;
        }
        const std::string text = UpdateOfflineData();
        // Comes before the checks, so the folder is writable again whatever they find.
        c.Undo();
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(text.rfind("An error has occurred while updating offline data.\n\n", 0), 0u) << text;
        EXPECT_NE(text.find(c.Expected), std::string::npos) << text;
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary file.
        EXPECT_TRUE(ReadBytes(CopyFile()) == copy) << "the previous copy is kept";
        EXPECT_EQ(VarToDateTime(OfflineValue("LastSync")), lastSync) << "nothing is recorded";
        for (const auto& e : fs::directory_iterator(dbs))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos)
                << "no partial copy is left";
    }
    EXPECT_FALSE(fs::exists(fs::path(LocalDataFolder()).parent_path() / "escaped.txt"));
    // The copy lies in the "alice" folder below the offline root, so two steps up from it lead to
    // the parent of that root, where the file would have landed.
    EXPECT_FALSE(fs::exists(fs::path(OfflineDataRoot()).parent_path() / "escaped.txt"));

    // The kept copy still serves an offline logon, with the data of the good run.
    ASSERT_NO_FATAL_FAILURE(LogOff());
    peer->Kill();
    LogOnAs("alice", "alice-pass");
    EXPECT_EQ(Caption(), "Kastelo (Offline)");
    EXPECT_NE(Find("Servers"), nullptr);
    // This name was given on the server after the good run, so the kept copy must not know it.
    EXPECT_EQ(Find("Servers the server fails half-way"), nullptr);
    ASSERT_NO_FATAL_FAILURE(LogOff());
}

// Without the right "Portable mode" on any database the wizard does not open.
TEST_F(OfflineTest, WithoutThePortableRightTheWizardSaysSo)
{
    LogOnAs("bob", "bob-pass");
    std::string text;
    // The message takes the place of the wizard, so its answer is armed before the menu item is
    // chosen.
    AnswerMessage(text, "OK");
    Choose(form->miTools, form->acPortableVersion);
    EXPECT_EQ(text, TPortableWizardForm::NoPermissionsText);
}

// "Create portable version...": the wizard fills a folder from which the program starts in portable
// mode, with another home folder, against its own local server.
TEST_F(OfflineTest, APortableFolderRunsAgainstItsOwnLocalServer)
{
    LogOnAs("alice", "alice-pass");
    // The running executable is the test itself, so the client program to be installed is named
    // explicitly.
    form->PortableProgramFile = test::BinaryDir() + "/client/kastelo";
    const fs::path stick = env.Root() / "stick" / "Kastelo 2026";
    // The wizard takes a device and a folder below it. With "/" as the device, the folder is typed
    // without its leading slash.
    const std::string relative = fs::path(stick).relative_path().string(); // below "/"
    std::string finalText;
    bool ran = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& w = dynamic_cast<TPortableWizardForm&>(d);
        ran = true;
        EXPECT_EQ(w.Pages->currentWidget(), w.pgWelcome);
        QTest::mouseClick(w.btNext, Qt::LeftButton);
        ASSERT_EQ(w.Pages->currentWidget(), w.pgDestination);
        // The root folder is looked up in the device list only after this box is ticked; the next
        // assertion stops the handler if it is not offered.
        test::ClickCheckBox(w.cbShowAll);
        const int root = w.cbDevice->findData("/");
        ASSERT_GE(root, 0) << "every folder can be chosen";
        w.cbDevice->setCurrentIndex(root);
        w.edDestFolder->setFocus();
        w.edDestFolder->selectAll();
        QTest::keyClicks(w.edDestFolder, QString::fromStdString(relative));
        QTest::mouseClick(w.btNext, Qt::LeftButton);
        ASSERT_EQ(w.Pages->currentWidget(), w.pgDatabases);
        EXPECT_FALSE(w.cbSyncDB->isEnabled()) << "nothing is installed there yet";
        ASSERT_EQ(w.lstDatabases->count(), 2);
        for (int i = 0; i < w.lstDatabases->count(); ++i) {
            QListWidgetItem* item = w.lstDatabases->item(i);
            // Sets both items explicitly, so the result does not depend on what the wizard ticks
            // by default.
            item->setCheckState(item->text() == "Main database" ? Qt::Checked : Qt::Unchecked);
        }
        QTest::mouseClick(w.btNext, Qt::LeftButton); // installs
        EXPECT_EQ(w.Failure, "");
        EXPECT_EQ(w.txPageName->text().toStdString(), "Install complete");
        // Read before the last click on Next, which closes the wizard.
        finalText = w.txInstall->text().toStdString();
        QTest::mouseClick(w.btNext, Qt::LeftButton);
    });
    Choose(form->miTools, form->acPortableVersion);
    ASSERT_TRUE(ran);
    EXPECT_NE(finalText.find("A portable version of Kastelo has been successfully installed to /."),
              std::string::npos)
        << finalText;
    EXPECT_NE(finalText.find("log on using 'alice' user name"), std::string::npos) << finalText;

    const fs::path data = stick / TPortableInstaller::DataFolderName;
    EXPECT_TRUE(fs::exists(stick / "kastelo"));
    EXPECT_TRUE(fs::exists(stick / TPortableInstaller::RequirementsFileName));
    EXPECT_TRUE(fs::exists(data / "server"));
    EXPECT_TRUE(fs::exists(data / "dbs" / (kMainDb + ".fdb")));
    EXPECT_FALSE(fs::exists(data / "dbs" / (peer::TPeerModel::SampleId("archive") + ".fdb")));
    // Returns what follows "Port=S" in the installed settings file, or an empty string if the file
    // or the line is missing; the length check below catches that.
    auto portOf = [&] {
        std::string port;
        std::ifstream ini(data / TPortableInstaller::SettingsFileName);
        std::string line;
        while (std::getline(ini, line))
            if (line.rfind("Port=S", 0) == 0) port = line.substr(6);
        return port;
    };
    const std::string port = portOf();
    ASSERT_EQ(port.size(), 26u) << "a channel of its own";
    TCustomSettings& s = AppSettings();
    ASSERT_TRUE(s.OpenSection(TPortableWizardForm::SectionName));
    // These stored choices are what the quick install further down works from.
    EXPECT_EQ(VarToStr(s.Section().ReadValueDef("Device", Variant())), "/");
    EXPECT_EQ(VarToStr(s.Section().ReadValueDef("DestFolder", Variant())), relative);
    EXPECT_EQ(VarToStr(s.Section().ReadValueDef("Databases", Variant())), kMainDb);

    // Quick install (F9) refreshes it with the remembered choices: straight to the installation,
    // synchronising with the writable copy there first; the channel stays.
    ran = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& w = dynamic_cast<TPortableWizardForm&>(d);
        ran = true;
        // With usable remembered choices the wizard goes ahead by itself, so this handler clicks
        // nothing until the last page is shown.
        EXPECT_TRUE(w.RememberedChoicesApply());
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.txPageName->text() == "Install complete"; }, 60000));
        EXPECT_TRUE(w.cbSyncDB->isEnabled()) << "a writable installation is there";
        EXPECT_EQ(w.Failure, "");
        QTest::mouseClick(w.btNext, Qt::LeftButton);
    });
    Activate();
    QTest::keyClick(form.get(), Qt::Key_F9);
    ASSERT_TRUE(ran);
    // The refresh must keep the channel of the first installation, although it writes to the same
    // folder again.
    EXPECT_EQ(portOf(), port);
    EXPECT_EQ(peer->CallsOf("GetPortable").size(), 3u)
        << "once for the new installation; the refresh brings the program files up to date before it "
           "synchronises, then fetches the databases";

    // Started from the folder by a user whose home is elsewhere, with the server gone and this
    // program closed (a running instance would take the start over).
    peer->Kill();
    form.reset();
    SetProgramSettings(nullptr);
    // From here on form and dm are null, so the rest of the test can work only with the installed
    // folder and its own server.
    dm.reset();
    const fs::path otherHome = env.Root() / "other-home";
    fs::create_directories(otherHome);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(name);
        // The old values are kept because a child process takes its environment from this one: the
        // variables are changed here and put back as soon as the program has been started.
        saved.emplace_back(name, v ? v : "");
        ::setenv(name, (otherHome / name).c_str(), 1);
    }
    // The channel is part of the mutex name, so its existence shows that the server of this very
    // installation is running, and later that it has stopped.
    const std::string serverMutex = TDM::ServerMutexPrefix + port;
    {
        test::TProgram program({"-user:alice", "-password:alice-pass"}, (stick / "kastelo").string(),
                               (env.Root() / "portable.log").string(), true);
        for (const auto& [name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        ASSERT_TRUE(test::Eventually([&] { return TNamedMutex::Exists(serverMutex); }))
            << "its local server runs: " << ReadBytes(env.Root() / "portable.log");
        // The program's session on its local server.
        TSekvarClient local(TSekvarClient::ModeLocal);
        // Uses the channel read from the installed settings, so this client reaches the server in
        // the portable folder and no other.
        local.SetPort(port);
        int connections = 0;
        std::string lastError;
        EXPECT_TRUE(test::Eventually([&] {
            try {
                // Eventually repeats this block, so a session that is already logged on is kept
                // and not opened again.
                if (!local.IsLoggedOn()) {
                    local.SetConnected(true);
                    local.LogonOrRaise("alice", "alice-pass");
                }
                TClientDataSet c;
                c.SetData(local.Call("GetConnections", {}));
                connections = c.RecordCount();
                // The test's own session is one of the connections, so at least two are needed to
                // show that the program has logged on as well.
                return connections >= 2;
            } catch (const std::exception& e) {
                // The server may exist before it accepts a logon, so an error only means another
                // try; the last one is kept for the failure message.
                lastError = e.what();
                return false;
            }
        })) << connections
            << " connections; " << lastError;
        // Ends the test's own session before the program is asked to quit.
        local.SetConnected(false);
        // A second start with -quit hands the request to the running instance; both processes must
        // then end with exit code 0.
        test::TProgram quit({"-quit"}, (stick / "kastelo").string());
        EXPECT_EQ(quit.Wait(), 0);
        EXPECT_EQ(program.Wait(), 0);
    }
    EXPECT_FALSE(TNamedMutex::Exists(serverMutex)) << "the local server stopped with the program";
}

} // namespace
} // namespace kastelo
