/*
 * Takes a plugin instance through its work: reading settings from the registry, accepting or
 * refusing actions, starting the client, answering the client's messages and reporting a fault.
 * TTestPlugin plays the browser page and counts how often the base class asks for the form, so a
 * refused request shows as an unchanged count. A shell script plays the client and reports through
 * a fifo how it was started. The plugin reads its settings when it is constructed, so a test
 * writes registry values first or calls for a reload afterwards.
 */
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iehelper/FaultMapping.h"
#include "iehelper/IntegrationPlugin.h"
#include "platform/win/Messages.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "platform/win/Registry.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

void WriteValue(HKEY Root, const char* Key, const char* Name, const std::string& Value)
{
    TRegistry reg;
    reg.SetRootKey(Root);
    // A failed ASSERT returns from this helper only; the calling test goes on without the value.
    ASSERT_TRUE(reg.OpenKey(Key, true));
    reg.WriteString(Name, Value);
}

void WriteInt(HKEY Root, const char* Key, const char* Name, int32_t Value)
{
    TRegistry reg;
    reg.SetRootKey(Root);
    ASSERT_TRUE(reg.OpenKey(Key, true));
    reg.WriteInteger(Name, Value);
}

// A page with one form; counts what the base asked of it.
class TTestPlugin : public TIntegrationPlugin
{
public:
    // While this constructor runs, virtual calls made by Start reach the overrides of this class,
    // not those of a class derived from it such as TFaultingPlugin.
    explicit TTestPlugin(bool Active = true) : active_(Active) { Start(); }
    int Reads = 0;
    int Fills = 0;
    std::string PasswordText;
    std::string FilledUser;

protected:
    void GetFormData(TFormData& F) override
    {
        ++Reads;
        F.URL = "https://example.org/";
        TFormFieldInfo* u = F.AddField();
        u->Id = "user";
        TFormFieldInfo* p = F.AddField();
        p->Id = "pass";
        p->IsPassword = true;
        // Empty unless a test sets it, which is the case the automatic save test relies on.
        p->Text = PasswordText;
    }
    void FillForm(TFormData& F) override
    {
        ++Fills;
        if (TFormFieldInfo* u = F.FindField("user")) FilledUser = u->Text;
    }
    bool IsActive() override { return active_; }

private:
    bool active_;
};

class PluginActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetIntSettings();
        InitIntegration(false);
        exe_ = (env_.Path() / "client.sh").string();
        report_ = (env_.Path() / "report").string();
        // With a fifo the reader blocks until the script opens it and gets end of file when the
        // last writer closes it, so ReadReport needs no polling.
        ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0);
        // The script writes its arguments, working directory, the targets of descriptors 0 and 1,
        // whether descriptor 50 is open, and whether it leads its session. It looks under /proc/$$
        // because inside $(...) descriptor 1 is the pipe of the substitution, not the script's own
        // output. The stream is a temporary, closed at the end of the statement; a file still open
        // for writing could not be executed.
        std::ofstream(exe_)
            << "#!/bin/sh\nexec 3>" << report_
            << "\necho \"$@\" >&3; pwd >&3; o=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$o\" >&3;"
               " [ -e /proc/$$/fd/50 ] && echo leaked >&3 || echo clean >&3;"
               " [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo leader >&3\n";
        ::chmod(exe_.c_str(), 0700);
        // An empty IntExe counts as no client and disables the plugin, so the path must be there
        // before a test constructs one.
        WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", exe_);
        messages_.clear();
        SetPluginMessageBox([this](const std::string& T, bool) { messages_.push_back(T); });
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture and the clock is a local variable of a test, so
        // neither may stay registered.
        SetPluginMessageBox(nullptr);
        TClock::SetCurrent(nullptr);
        ResetIntSettings();
    }
    std::vector<std::string> ReadReport()
    {
        std::ifstream in(report_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    TIntegrationEnv env_;
    TempHives hives_;
    std::string exe_, report_;
    std::vector<std::string> messages_;
};

TEST_F(PluginActionTest, Settings)
{
    const struct {
        const char* Name;
        std::function<void()> Setup;
        bool Enabled;
        int32_t Fill, Save, Update;
    } cases[] = {
        {"defaults", [] {}, true, 2, 2, 0},
        {"user values as decimal strings",
         [] {
             WriteValue(HKEY_CURRENT_USER, kClientKey, "AutoFormFill", "0");
             WriteInt(HKEY_CURRENT_USER, kClientKey, "AutoFormUpdate", 1);
         },
         true, 0, 2, 1},
        {"policy defaults, then policies over the user's values",
         [] {
             // DefAutoFormSave replaces the built-in 2, as the user set no value of his own. For
             // AutoFormFill the machine policy 0 beats the user's 1, and for AutoFormUpdate the
             // user's policy 3 beats the machine's 4, which gives 0, 0, 3.
             WriteInt(HKEY_LOCAL_MACHINE, kPluginPolicyKey, "DefAutoFormSave", 0);
             WriteInt(HKEY_CURRENT_USER, kClientKey, "AutoFormFill", 1);
             WriteInt(HKEY_LOCAL_MACHINE, kPluginPolicyKey, "AutoFormFill", 0);
             WriteInt(HKEY_CURRENT_USER, kPluginPolicyKey, "AutoFormUpdate", 3);
             WriteInt(HKEY_LOCAL_MACHINE, kPluginPolicyKey, "AutoFormUpdate", 4);
         },
         true, 0, 0, 3},
        {"disabled by the machine policy",
         [] { WriteInt(HKEY_LOCAL_MACHINE, kPluginPolicyKey, "DisableFormFill", 1); }, false, 2, 2, 0},
        {"no client configured", [] { WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", ""); }, false, 2, 2,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Fresh hives keep one case's values from the next. IntExe is therefore written again, and
        // before Setup, because the last case overwrites it with an empty string.
        TempHives hives;
        WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", exe_);
        c.Setup();
        TLoadSettingsData d;
        ReadIntSettings(d);
        // The caller owns the descriptor it gets; a negative value means there is none.
        if (d.RulesFd >= 0) ::close(d.RulesFd);
        EXPECT_EQ(d.Enabled, c.Enabled);
        EXPECT_EQ(d.AutoFormFill, c.Fill);
        EXPECT_EQ(d.AutoFormSave, c.Save);
        EXPECT_EQ(d.AutoFormUpdate, c.Update);
    }
}

TEST_F(PluginActionTest, DisabledIntegration)
{
    WriteInt(HKEY_LOCAL_MACHINE, kPluginPolicyKey, "DisableFormFill", 1);
    TTestPlugin p;
    EXPECT_FALSE(p.Enabled);
    p.DoAction(imSaveForm);
    p.DoAction(imAutoFill);
    // Two refused actions give one message between them, and neither reads the form.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Kastelo integration has been disabled by a system administrator.");
    EXPECT_EQ(p.Reads, 0);
}

TEST_F(PluginActionTest, OnlyTheSixActions)
{
    TTestPlugin p;
    ASSERT_TRUE(p.Enabled);
    for (int a : {0, 7, 8, 10, 12, 101, -1}) {
        SCOPED_TRACE(a);
        EXPECT_THROW(p.DoAction(a), EIntegrationError);
    }
    // The exception has to come before the page is asked for its form.
    EXPECT_EQ(p.Reads, 0);
}

TEST_F(PluginActionTest, StartsTheClientWithoutTheBrowsersPipes)
{
    TSharedClock clock;
    TClock::SetCurrent(&clock);
    // A descriptor inherited by this process, as the browser's pipes are by a host.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 50 is the number the script looks for. A descriptor made by dup2 has no close-on-exec flag,
    // so it would reach the client unless the launch closes it.
    ASSERT_EQ(::dup2(fds[0], 50), 50);
    TTestPlugin p;
    std::vector<std::string> report;
    // The script writes into the fifo, which the test reads while DoAction waits for the client.
    std::thread reader([&] {
        report = ReadReport();
        // Time moves on only after the report was read to its end, so the wait cannot run out
        // before the script has finished writing.
        clock.Advance(kActionWaitTimeout); // the client never answers
    });
    p.DoAction(imOpenApp); // no client window: started; the wait ends on the test's clock
    // The reader fills report from its own thread, so it must have ended before the checks below.
    reader.join();
    ::close(50);
    ::close(fds[0]);
    ::close(fds[1]);
    // The script writes the last line only when it leads its own session, so a client left in this
    // session would give five lines.
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[0], "-IntAction:4");
    EXPECT_EQ(report[1], env_.Path().string());
    EXPECT_EQ(report[2], "/dev/null");
    EXPECT_EQ(report[3], "/dev/null");
    EXPECT_EQ(report[4], "clean");
    EXPECT_EQ(report[5], "leader");
    EXPECT_EQ(p.Reads, 0); // action 4 reads no form
}

TEST_F(PluginActionTest, MissingClientProgram)
{
    // The path is set but leads to no file. Construction accepts that; the error comes when the
    // action tries to start the program.
    WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", (env_.Path() / "gone").string());
    TTestPlugin p;
    try {
        p.DoAction(imOpenApp);
        ADD_FAILURE() << "no error";
    } catch (const EIntegrationError& e) {
        EXPECT_STREQ(e.what(), "Main application executable is not configured properly.");
    }
}

TEST_F(PluginActionTest, AutomaticSaveNeedsAFilledPassword)
{
    TTestPlugin p;
    p.DoAction(imAutoSave);
    EXPECT_EQ(p.Reads, 1);
    TMappedIntegrationData m;
    EXPECT_EQ(m->DataLength(), 0); // nothing handed to the client
}

TEST_F(PluginActionTest, ClientRequestsForAnotherBrowserAreIgnored)
{
    TTestPlugin p;
    p.BrowserWindow = static_cast<HWND>(-1);
    // The test process itself plays the browser, so the endpoint created below counts as a browser
    // window.
    p.BrowserPid = GetCurrentProcessId();
    auto other = TMessageEndpoint::Create("Other", false, nullptr);
    const uint32_t msg = IntegrationMessage();
    const pid_t child = StartChild([] {
        auto ep = TMessageEndpoint::Create("Foreign", false, nullptr);
        return static_cast<int>(ep->Handle() != 0 ? 0 : 1);
    });
    EXPECT_EQ(WaitChild(child), 0);
    TMessage m;
    m.Msg = msg;
    m.WParam = imGetFormData;
    m.LParam = static_cast<int64_t>(0x7FFFFFF000000001ull); // a window of no process of ours
    // A refused request returns 1 just like a served one, so only Reads tells them apart.
    EXPECT_EQ(p.WndProc(m), 1);
    EXPECT_EQ(p.Reads, 0);
    m.LParam = static_cast<int64_t>(other->Handle()); // a window of the browser process
    EXPECT_EQ(p.WndProc(m), 1);
    EXPECT_EQ(p.Reads, 1);
}

} // namespace

TEST_F(PluginActionTest, SettingsMessageThatSwitchesTheInstanceOff)
{
    const uint32_t msg = IntegrationMessage();
    TTestPlugin p;
    ASSERT_TRUE(p.Enabled);
    // The record is for the process that owns the message window.
    TPluginInstanceRecord record;
    ASSERT_TRUE(FindPluginInstance(GetCurrentProcessId(), p.InstanceId, &record));
    // Kept as a plain value, since MsgWindow is gone when the old handle is checked.
    const HWND first = p.MsgWindow->Handle();
    EXPECT_EQ(GetWindowThreadProcessId(first), record.ProcessId);

    // Posted to the instance's own window; a second message waits behind it.
    WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", "");
    // Handling the first message removes the window while the second is still queued for it, and
    // the pump has to get through that.
    ASSERT_TRUE(PostMessage(first, msg, imSettingsChanged, 0));
    ASSERT_TRUE(PostMessage(first, msg, imSettingsChanged, 0));
    p.PumpMessages();
    EXPECT_FALSE(p.Enabled);
    EXPECT_FALSE(p.MsgWindow);
    EXPECT_FALSE(IsWindow(first));
    // Searching with id 0 shows that the process has no record left at all.
    EXPECT_FALSE(FindPluginInstance(GetCurrentProcessId(), 0, nullptr));

    // Switched on again; the client's broadcast reaches the new window and switches it off.
    WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", exe_);
    // Writing the registry alone does not switch the instance on; the settings have to be read
    // again, which also creates a new window.
    p.ReloadSettings();
    ASSERT_TRUE(p.Enabled);
    WriteValue(HKEY_CURRENT_USER, kClientKey, "IntExe", "");
    // A count of 1 means that just the new window was reached and nothing of the old one is left.
    EXPECT_EQ(BroadcastMessage(msg, imSettingsChanged, 0), 1);
    p.PumpMessages();
    EXPECT_FALSE(p.Enabled);
    EXPECT_FALSE(p.MsgWindow);
}

// A page whose reading faults inside the library's code.
class TFaultingPlugin : public TTestPlugin
{
protected:
    // A sanitizer would catch the bad store first and report it in its own way, but the test needs
    // the real processor fault.
    __attribute__((noinline, no_sanitize("address", "undefined"))) void GetFormData(TFormData&) override
    {
        // Address 0x10 lies in the first page, which is normally unmapped. The pointer is volatile
        // so that the compiler cannot reason about the constant address.
        int* volatile p = reinterpret_cast<int*>(0x10);
        *p = 1;
    }
};

TEST_F(PluginActionTest, AFaultWhileServingTheClientIsReportedToIt)
{
    // Runs in a child because the fault handler applies to the whole process and an unhandled
    // fault would end it. A failed check inside the child would not reach the parent's test
    // result, so the exit code says which step failed: 1 the return value, 2 the error text, 3 the
    // event.
    EXPECT_EQ(RunChild([] {
                  InstallFaultHandler();
                  TFaultingPlugin p;
                  TMessage m;
                  m.Msg = IntegrationMessage();
                  m.WParam = imGetFormData;
                  m.LParam = -1;
                  if (p.WndProc(m) != 1) return 1;
                  TMappedIntegrationData block;
                  if (block->ErrorText() != "Access violation") return 2;
                  return IntegrationAppEvent() && IntegrationAppEvent()->IsSet() ? 0 : 3;
              }),
              0);
}
