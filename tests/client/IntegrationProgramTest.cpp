// The kastelo program as a separate process on the integration channel: nmhost, driven with the
// extension's framed messages, reaches the logged-on program, which fills the page from the
// stand-in's sample record.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "core/rpc/ngMultiIO.h"
#include "core/ssl/SslUtils.h"
#include "iehelper/IntegrationPlugin.h"
#include "integration/BrowserSetup.h"
#include "integration/IntegrationBase.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/ProgramProcess.h"
#include "tests/connectors/HostPipe.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::BinaryDir;
using test::Eventually;

// The program with its errors shown, ended as a user's session would end it (SIGTERM).
class TProgram : public test::TProgram
{
public:
    explicit TProgram(std::vector<std::string> Args, const std::string& Output = "/dev/null")
        : test::TProgram(std::move(Args), BinaryDir() + "/client/kastelo", Output, true, SIGTERM)
    {
    }
};

json BankPage()
{
    auto item = [](const char* Id, bool Password) {
        json i = {
            {"Id", Id}, {"Text", ""}, {"Bounds", {{"Left", 0}, {"Top", 0}, {"Right", 100}, {"Bottom", 20}}}};
        if (Password) i["IsPassword"] = true;
        return i;
    };
    return {{"Path", "bank.example/logon"},
            {"URL", "https://bank.example/logon"},
            {"Title", "Online banking"},
            {"FocusedId", "user"},
            {"Bounds", {{"Left", 0}, {"Top", 0}, {"Right", 800}, {"Bottom", 600}}},
            {"Items", json::array({item("user", false), item("pass", true)})}};
}

TEST(IntegrationProgramTest, TheLoggedOnProgramFillsTheBrowsersPage)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::TClientEnvironment env;
    ASSERT_TRUE(LoadOpenSSL());
    const auto cert = test::MakeTestCertificate(env.Root().string());
    test::TSessionPeer peer({"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile}, "127.0.0.1",
                            true);
    env.WriteOptions(env.UserIniFile("kastelo"),
                     {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", BinaryDir() + "/client/kastelo");
    }
    TProgram program({"-user:alice", "-password:alice-pass"});
    ASSERT_GT(program.Pid(), 0);
    ASSERT_TRUE(Eventually([&] {
        return !peer.CallsOf("GetFormFillInfoVersions").empty() || !peer.ReceivedOf(ngCmdLogon).empty();
    })) << "the program logged on";

    test::THostPipe host(NMHOST_PROGRAM, {"chrome-extension://test/"});
    host.Send(json{{"act", 2}, {"TabId", 7}, {"FormData", BankPage()}}.dump());
    // The host asks the page for its form (again when the program was still opening its main page
    // and asks once it shows), and then hands the values to it.
    json fill;
    for (int i = 0; i < 10 && fill.is_null(); ++i) {
        const auto m = host.Receive();
        ASSERT_TRUE(m) << "the host ended early";
        const json msg = json::parse(*m);
        ASSERT_NE(msg["act"], -1) << msg.dump();
        if (msg["act"] == 7)
            host.Send(json{{"act", 7}, {"TabId", 7}, {"FormData", BankPage()}}.dump());
        else if (msg["act"] == 2)
            fill = msg;
    }
    ASSERT_FALSE(fill.is_null());
    host.Send(R"({"act":2,"TabId":7})");
    json values = json::object();
    for (const auto& i : fill["FormData"]["Items"])
        values[i["Id"].get<std::string>()] = i["Text"];
    EXPECT_EQ(values, json::parse(R"({"user":"alice","pass":"b4nk-S3cret"})"));
    EXPECT_EQ(peer.CallsOf("FormFill").size(), 1u);
    host.Send(R"({"act":0})");
    EXPECT_EQ(host.Wait(), 0);
}

// A component that finds no client starts the program with "-IntAction:2"; when the program runs
// already, that second start passes the action on and ends, and the running one fills the form the
// component left in the block.
TEST(IntegrationProgramTest, ASecondStartWithAnActionHandsItToTheRunningProgram)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::TClientEnvironment env;
    ASSERT_TRUE(LoadOpenSSL());
    const auto cert = test::MakeTestCertificate(env.Root().string());
    // The main window's first load is slow: the action arrives during it, and is served after it,
    // when the second start that passed it on has long ended.
    test::TSessionPeer peer({"--sample", "--fault", "GetDatabases=delay:3000", "--tls-cert", cert.CertFile,
                             "--tls-key", cert.KeyFile},
                            "127.0.0.1", true);
    env.WriteOptions(env.UserIniFile("kastelo"),
                     {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
    TProgram program({"-user:alice", "-password:alice-pass"});
    ASSERT_TRUE(Eventually([&] { return !peer.ReceivedOf(ngCmdLogon).empty(); })) << "logged on";

    // This test plays the component: an instance record, its window, the page's form in the block.
    InitIntegration(false);
    const int32_t instance = RegisterPluginInstance(0);
    ASSERT_GT(instance, 0);
    std::string user, pass;
    bool filled = false;
    HWND own = 0;
    const auto writeForm = [&] {
        TFormData f;
        f.Path = "bank.example/logon";
        f.URL = "https://bank.example/logon";
        f.SenderWindow = own;
        f.AddField()->Id = "user";
        TFormFieldInfo* p = f.AddField();
        p->Id = "pass";
        p->IsPassword = true;
        return WriteFormDataToBlock(f);
    };
    auto window = TMessageEndpoint::Create("IntMsgWindow", true, [&](const TMessage& M) -> int64_t {
        if (M.Msg != IntegrationMessage()) return 0;
        if (M.WParam == imGetFormData) {
            // Asked again when the program had still to open its main page.
            writeForm();
            return 1;
        }
        if (M.WParam != imFillForm) return 0;
        TFormData f;
        if (ReadFormDataFromBlock(f)) {
            if (auto* u = f.FindField("user")) user = u->Text;
            if (auto* p = f.FindField("pass")) pass = p->Text;
            filled = true;
        }
        IntegrationAppEvent()->SetEvent();
        return 1;
    });
    own = window->Handle();
    ASSERT_TRUE(writeForm());
    TProgram second({"-IntAction:2"});
    EXPECT_EQ(second.Wait(), 0) << "the second start ends after passing the action on";
    for (int i = 0; i < 200 && !filled; ++i)
        window->WaitAndProcess(100);
    EXPECT_TRUE(filled);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(pass, "b4nk-S3cret");
    window.reset();
    UnregisterPluginInstance(instance);
    CloseIntegrationObjects();
}

std::string ReadText(const fs::path& P)
{
    std::ifstream in(P);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The set-up switches end the program without its window: "test" reports each browser with its
// reasons, "off" removes the program's own manifest and leaves another program's.
TEST(IntegrationProgramTest, SetUpSwitches)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::TClientEnvironment env;
    const fs::path home = env.Root() / "home";
    const fs::path chromium = env.Root() / "config" / "chromium";
    const fs::path chrome = env.Root() / "config" / "google-chrome";
    fs::create_directories(chromium / "NativeMessagingHosts");
    fs::create_directories(chrome / "NativeMessagingHosts");
    const std::string ours = BinaryDir() + "/bin/nmhost";
    std::ofstream(chromium / "NativeMessagingHosts" / "com.kastelo.json")
        << json{{"name", "com.kastelo"}, {"path", fs::canonical(ours).string()}, {"type", "stdio"}}.dump();
    std::ofstream(chrome / "NativeMessagingHosts" / "com.kastelo.json")
        << R"({"name":"com.kastelo","path":"/opt/other/host","type":"stdio"})";
    const std::string out = (env.Root() / "out.txt").string();
    {
        TProgram test({"-integration:test"}, out);
        EXPECT_EQ(test.Wait(), 0);
    }
    const std::string report = ReadText(out);
    EXPECT_NE(report.find("Google Chrome: cannot reach the host.\n  The manifest "), std::string::npos)
        << report;
    EXPECT_NE(report.find("names another program: /opt/other/host."), std::string::npos) << report;
    EXPECT_NE(report.find("The extension " + std::string(kChromeExtensionId) + " is not installed"),
              std::string::npos)
        << report;
    {
        TProgram off({"/Integration:OFF"}, out);
        EXPECT_EQ(off.Wait(), 0);
    }
    EXPECT_FALSE(fs::exists(chromium / "NativeMessagingHosts" / "com.kastelo.json"));
    EXPECT_TRUE(fs::exists(chrome / "NativeMessagingHosts" / "com.kastelo.json"));
}

} // namespace
} // namespace kastelo
