#include <gtest/gtest.h>

#include "iehelper/IntegrationPlugin.h"
#include "integration/IntegrationApp.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "tests/integration/IntegrationTestUtil.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

TEST(SiteListTest, Matching)
{
    const struct {
        std::vector<std::string> List;
        std::string Path;
        bool Match;
    } cases[] = {
        {{"bank.example"}, "www.Bank.Example/logon", true}, // a plain item anywhere, ignoring case
        {{"bank.example"}, "example.org/bank", false},
        {{"\"bank.example/logon\""}, "BANK.example/logon", true}, // a quoted item is the whole path
        {{"\"bank.example/logon\""}, "bank.example/logon/more", false},
        {{"\"bank.example/logon\""}, "x.bank.example/logon", false},
        {{"*.example/logon"}, "bank.example/logon", true}, // a pattern covers the whole path
        {{"*.example/logon"}, "bank.example/logon2", false},
        {{"bank.exampl?/*"}, "bank.examplx/", true},
        {{"bank.exampl?/*"}, "bank.exampl/", false},
        {{"*"}, "", true},
        {{""}, "anything", false}, // an empty item matches nothing
        {{}, "anything", false},
        {{"other", "", "thing"}, "anything", true}, // the first match of the list decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(MatchesSiteList(c.List, c.Path), c.Match);
    }
    EXPECT_TRUE(WildcardMatch("abc", "a*c"));
    EXPECT_TRUE(WildcardMatch("ac", "a*c"));
    EXPECT_FALSE(WildcardMatch("ab", "a*c"));
    EXPECT_TRUE(WildcardMatch("aXbYc", "a*b*c"));
    EXPECT_FALSE(WildcardMatch("abcd", "a?c"));
}

TEST(SiteListTest, CommandLineAction)
{
    EXPECT_EQ(GetCommandLineAction({"kastelo"}), 0);
    EXPECT_EQ(GetCommandLineAction({"kastelo", "-IntAction:2"}), 2);
    EXPECT_EQ(GetCommandLineAction({"kastelo", " -intaction:x "}), 4); // not a number: open the client
    EXPECT_EQ(GetCommandLineAction({"kastelo", "/IntAction:2"}), 0);   // only with "-"
}

// An application that records the forms it is asked to fill.
class TRecordingApp : public TIntegrationApp
{
public:
    std::vector<std::string> Filled;

protected:
    bool FillForm(TFormData& F) override
    {
        Filled.push_back(F.Path);
        return false;
    }
};

class IntegrationAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(app_.Init());
        ep_ = TMessageEndpoint::Create("TMainForm", true, [this](const TMessage& M) {
            int64_t r = 0;
            app_.HandleMessage(M, r);
            return r;
        });
        app_.AttachMainWindow(ep_->Handle());
    }
    // A browser-side component in a child process: registers an instance, writes a form naming
    // its own window, and posts the fill to the client from Poster (itself, or a second child).
    void Component(bool PostItself, bool Register)
    {
        TSignalPipe ready, done;
        const HWND client = ep_->Handle();
        const pid_t a = StartChild([&, client] {
            const int32_t id = Register ? RegisterPluginInstance(0) : 0;
            auto own =
                TMessageEndpoint::Create("IntMsgWindow", true, [](const TMessage&) { return int64_t(1); });
            TFormData f;
            f.Path = "bank.example/logon";
            f.SenderWindow = own->Handle();
            if (!WriteFormDataToBlock(f)) return 2;
            if (PostItself)
                PostMessage(client, IntegrationMessage(), imFillForm, -1);
            else
                ready.Send(own->Handle());
            done.Receive();
            if (id > 0) UnregisterPluginInstance(id);
            return 0;
        });
        if (!PostItself) {
            ready.Receive();
            // Another process of the same user posts the action for the form that names A's window.
            EXPECT_EQ(RunChild([client] {
                          return PostMessage(client, IntegrationMessage(), imFillForm, -1) ? 0 : 3;
                      }),
                      0);
        }
        TNamedEvent* released = IntegrationAppEvent();
        released->ResetEvent();
        // The action ends by releasing the component, whether it was served or refused.
        while (released->Wait(0) != wrSignaled)
            ep_->WaitAndProcess(50);
        done.Send();
        EXPECT_EQ(WaitChild(a), 0);
    }
    TIntegrationEnv env_;
    TRecordingApp app_;
    std::unique_ptr<TMessageEndpoint> ep_;
};

TEST_F(IntegrationAppTest, OnlyTheInstanceThatPostedTheActionIsServed)
{
    Component(true, true);
    EXPECT_EQ(app_.Filled, std::vector<std::string>{"bank.example/logon"});
    app_.Filled.clear();
    Component(false, true); // the form names a window of another process than the poster
    EXPECT_TRUE(app_.Filled.empty());
    Component(true, false); // a process without an instance record
    EXPECT_TRUE(app_.Filled.empty());
}

} // namespace
