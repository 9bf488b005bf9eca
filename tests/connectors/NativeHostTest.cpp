/*
 * Plays the browser against the native messaging host and checks what comes back. NativeHostTest
 * runs the host as a program through THostPipe, with a fake client in a child process where one is
 * needed, while InnerWaitTest runs TNativeHost on a thread over two pipes with a clock moved by
 * hand; the last test calls the message builders directly. Many tests send act 13 as a marker: its
 * menu reply arriving next shows that the earlier messages were read and caused no other output.
 * Registry values and client files are set up before the host starts.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "connectors/nmhost/NativeHost.h"
#include "connectors/nmhost/NativeMessages.h"
#include "platform/win/Registry.h"
#include "tests/connectors/FakeClient.h"
#include "tests/connectors/HostPipe.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

// Builds a valid FormData object around the given items. Tests that need a faulty page change one
// member of the result, so the error can come from that member alone.
json Page(const json& Items)
{
    return {
        {"Path", "example.org/login"}, {"URL", "https://example.org/login"},
        {"Title", "Sign in"},          {"Bounds", {{"Left", 0}, {"Top", 0}, {"Right", 800}, {"Bottom", 600}}},
        {"FocusedId", "user"},         {"Items", Items}};
}

// The two flags are written only when true, so ordinary items also show that the host accepts
// their absence.
json Item(const std::string& Id, const std::string& Text, bool Password = false, bool ReadOnly = false)
{
    json i = {
        {"Id", Id}, {"Text", Text}, {"Bounds", {{"Left", 10}, {"Top", 20}, {"Right", 200}, {"Bottom", 40}}}};
    if (Password) i["IsPassword"] = true;
    if (ReadOnly) i["IsReadOnly"] = true;
    return i;
}

// The order counts: tests reach the user name as item 0, the password as item 1 and the read-only
// realm as item 2.
json LoginForm()
{
    return Page(json::array({Item("user", ""), Item("pass", "", true), Item("realm", "corp", false, true)}));
}

// Holds the temporary registry and the optional fake client for tests that run the host as a
// separate program. A test calls StartClient before it creates the host, or UnstartableClient when
// the attempt to start a client is itself what it watches for.
class NativeHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", "/bin/true");
        reg.CloseKey();
        ASSERT_TRUE(reg.OpenKey(kIntMenuKey, true));
        reg.WriteString("SaveForm", "Save with Kastelo");
        reg.WriteString("FillForm", "Fill with Kastelo");
        reg.CloseKey();
        log_ = (env_.Path() / "client.log").string();
    }
    // Also ends the client when a failed assertion has left the test early.
    void TearDown() override { StopClient(); }

    // Runs the fake client in a child with the values it fills in, keyed by field Id, and returns
    // once the child has reported that the client exists. Without that wait the host could look
    // for a client that is not there yet.
    void StartClient()
    {
        client_ = StartChild([this] {
            TFakeClient c({{"user", "alice"}, {"pass", "s3cr\xC3\xA9t"}}, log_);
            ready_.Send();
            // The stop pipe is looked at between short turns of serving, so a stop request is
            // noticed soon after the current turn.
            while (!stop_.Ready())
                c.Serve(20);
            return 0;
        });
        ready_.Receive();
    }
    void StopClient()
    {
        // Makes a second call, or one without a client, do nothing; client_ goes back to -1 once
        // the child has been waited for.
        if (client_ <= 0) return;
        stop_.Send();
        EXPECT_EQ(WaitChild(client_), 0);
        client_ = -1;
    }
    // The log holds one JSON object per line, in the order of the client's requests. A log that
    // was never created gives an empty list, so callers check the size before they index it.
    std::vector<json> ClientLog()
    {
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // A timeout or the end of the output becomes a null value. Looking up a member in it gives
    // null or throws, depending on constness, and the test fails in both cases.
    static json Next(THostPipe& H)
    {
        auto m = H.Receive();
        if (!m) return json();
        return json::parse(*m);
    }
    // Every message up to the end of the host's output.
    static std::vector<json> Rest(THostPipe& H)
    {
        // Receive also gives up after its default 20 s, so a host that hangs ends this loop too;
        // the Wait that callers make next is what confirms the exit.
        std::vector<json> out;
        while (auto m = H.Receive())
            out.push_back(json::parse(*m));
        return out;
    }
    // A client program that cannot be started: each attempt is answered with its error at once.
    void UnstartableClient()
    {
        // The file exists but has no execute permission, so starting it fails with EACCES, for
        // root as well. The stream is a temporary and closes the file before its mode is changed.
        const std::string exe = (env_.Path() / "client").string();
        std::ofstream(exe) << "not a program\n";
        ::chmod(exe.c_str(), 0644);
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", exe);
    }
    // Counts the replies that report a failed start. The act is compared first because other
    // messages need not have FormData; a fatal message does not match, since its act is the string
    // "-1" and not the number.
    static int StartErrors(const std::vector<json>& Messages)
    {
        int n = 0;
        for (const json& m : Messages)
            if (m["act"] == -1 &&
                m["FormData"]["Error"].get<std::string>().rfind("Unable to execute", 0) == 0)
                ++n;
        return n;
    }

    TIntegrationEnv env_;
    TempHives hives_;
    std::string log_;
    pid_t client_ = -1;
    // Both pipes exist before the child is started, so parent and child hold the same ones: ready_
    // carries the child's report and stop_ the parent's request.
    TSignalPipe ready_, stop_;
};

TEST_F(NativeHostTest, MenuRequestAndQuit)
{
    THostPipe host(NMHOST_PROGRAM, {"chrome-extension://abc/"});
    host.Send(R"({"act":13,"ver":25})");
    const json menu = Next(host);
    EXPECT_EQ(menu["act"], 13);
    EXPECT_EQ(menu["ver"], 25);
    // The first two texts are the ones SetUp stored, with save before fill.
    EXPECT_EQ(menu["Menu"], json::array({"Save with Kastelo", "Fill with Kastelo", ""}));
    host.Send(R"({"act":0})");
    EXPECT_FALSE(host.Receive(5000)); // no reply, end of output
    EXPECT_EQ(host.Wait(), 0);
}

// Sends one faulty message after another and expects one error for each, with the exact text. The
// errors carry no TabId, because these messages named no tab or were rejected before one could be
// used.
TEST_F(NativeHostTest, BadMessagesGetAnErrorAndTheHostGoesOn)
{
    const json bounds = {{"Left", 1}, {"Top", 2}, {"Right", 3}, {"Bottom", 4}};
    // The three pages below differ from a valid one in a single member each: a fractional
    // coordinate, a missing rectangle, and a string where a boolean belongs.
    json fractional = Page(json::array({Item("a", "b")}));
    fractional["Items"][0]["Bounds"]["Left"] = 1.5;
    json noBounds = Page(json::array({Item("a", "b")}));
    noBounds["Items"][0].erase("Bounds");
    json wrongBool = Page(json::array({Item("a", "b")}));
    wrongBool["Items"][0]["IsPassword"] = "yes";
    // The rows go from the outside in: first the JSON text, then the type and range of act, then
    // its meaning, then FormData. Act 7 is refused here because no wait is running; during a wait
    // the same number carries the page's form.
    const struct {
        std::string Text;
        std::string Error;
    } cases[] = {
        {"[1,2]", "Invalid JSON object."},
        {"{\"act\":", "Invalid JSON object."},
        {"{} trailing", "Invalid JSON object."},
        {R"({"TabId":3})", "Missing member \"act\" in the message."},
        {R"({"act":"1"})", "Member \"act\" in the message must be an integer."},
        {R"({"act":99999999999})", "Member \"act\" in the message is out of range."},
        {R"({"act":10})", "Invalid integration action 10."},
        {R"({"act":7})", "Invalid integration action 7."},
        {R"({"act":101})", "Invalid integration action 101."},
        {R"({"act":-1})", "Invalid integration action -1."},
        {json{{"act", 1}, {"FormData", {{"Path", "x"}}}}.dump(), "Missing member \"URL\" in FormData."},
        {json{{"act", 1}, {"FormData", fractional}}.dump(), "Member \"Left\" in Bounds must be an integer."},
        {json{{"act", 1}, {"FormData", noBounds}}.dump(), "Missing member \"Bounds\" in an item."},
        {json{{"act", 1}, {"FormData", wrongBool}}.dump(),
         "Member \"IsPassword\" in an item must be a boolean."},
        {json{{"act", 1}, {"FormData", 5}}.dump(), "Member \"FormData\" must be an object."},
    };
    // One host takes the whole table, so a host that ended or lost its place in the stream after
    // an error would fail the next row.
    THostPipe host(NMHOST_PROGRAM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        host.Send(c.Text);
        const json reply = Next(host);
        EXPECT_EQ(reply["act"], -1);
        EXPECT_EQ(reply["FormData"]["Error"], c.Error);
        EXPECT_FALSE(reply.contains("TabId"));
    }
    // Errors of the automatic acts are not reported: the next reply is the menu.
    host.Send(json{{"act", 5}, {"FormData", {{"Path", "x"}}}}.dump());
    // The same fractional page was reported under act 1 above; under act 6 it has to stay silent.
    host.Send(json{{"act", 6}, {"FormData", fractional}}.dump());
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13);
    // Invalid UTF-8 becomes "?" and the message is still read.
    host.Send("{\"act\":13,\"ver\":\"\xFF\xFE\"}");
    EXPECT_EQ(Next(host)["act"], 13);
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
}

// Each block starts a host of its own and ends it in a different way. The exit code is 0 even
// after a fatal message; the block that sends a signal expects kSignalExitCode.
TEST_F(NativeHostTest, EndOfTheChannel)
{
    {
        // A frame of length 0 ends the host.
        THostPipe host(NMHOST_PROGRAM);
        // Four zero bytes are a complete length field with the value 0, with no body after it.
        host.SendRaw(std::string(4, '\0'));
        EXPECT_FALSE(host.Receive(5000));
        EXPECT_EQ(host.Wait(), 0);
    }
    {
        // End of input, with half a length read.
        THostPipe host(NMHOST_PROGRAM);
        host.SendRaw("\x05\x00");
        host.CloseInput();
        EXPECT_FALSE(host.Receive(5000));
        EXPECT_EQ(host.Wait(), 0);
    }
    {
        // A length far beyond what a browser sends is never allocated: one fatal message.
        THostPipe host(NMHOST_PROGRAM);
        // Read as little-endian, the bytes give 0x7FFFFFFF, or 2147483647, while a single body
        // byte follows. The input stays open, so the host has to decide from the length alone.
        host.SendRaw(std::string("\xFF\xFF\xFF\x7F", 4) + "{");
        const json fatal = Next(host);
        // Fatal messages have act as a string and Error at the top level; ordinary errors have the
        // number -1 and put Error inside FormData.
        EXPECT_EQ(fatal["act"], "-1");
        EXPECT_EQ(fatal["Error"], "The browser's message is too long.");
        EXPECT_FALSE(host.Receive(5000));
        EXPECT_EQ(host.Wait(), 0);
    }
    {
        // A body shorter than its length: fatal.
        THostPipe host(NMHOST_PROGRAM);
        // The length promises 16 bytes and 7 follow. The explicit count of 4 keeps the zero bytes,
        // at which a plain C string would stop.
        host.SendRaw(std::string("\x10\x00\x00\x00", 4) + "{\"act\":");
        host.CloseInput();
        EXPECT_EQ(Next(host)["Error"], "The browser's message ended early.");
        EXPECT_EQ(host.Wait(), 0);
    }
    {
        THostPipe host(NMHOST_PROGRAM);
        host.Send(R"({"act":13})");
        // The reply shows that the host is past its start-up, so the signal meets its main loop.
        EXPECT_EQ(Next(host)["act"], 13); // running
        host.Signal(SIGTERM);
        EXPECT_FALSE(host.Receive(5000));
        EXPECT_EQ(host.Wait(), kSignalExitCode);
    }
    {
        // A bad switch: exactly one fatal message, the quote escaped by the JSON writer.
        THostPipe host(NMHOST_PROGRAM, {"--parent-process-id=12\"x"});
        // The raw text is kept because parsing would remove the backslash that the next check
        // looks for.
        const auto text = host.Receive();
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(R"(12\"x)"), std::string::npos);
        const json fatal = json::parse(*text);
        EXPECT_EQ(fatal["act"], "-1");
        EXPECT_EQ(fatal["Error"], "'12\"x' is not a valid integer value");
        EXPECT_FALSE(host.Receive(5000));
        EXPECT_EQ(host.Wait(), 0);
    }
}

// Follows one fill through its whole path: the request, the host's question to the tab, the page's
// form, the client, and the values sent back to the tab.
TEST_F(NativeHostTest, FillThroughTheClient)
{
    StartClient();
    THostPipe host(NMHOST_PROGRAM);
    host.Send(json{{"act", 2}, {"TabId", 7}, {"FormData", LoginForm()}}.dump());
    // The host asks the tab for its form.
    json ask = Next(host);
    EXPECT_EQ(ask["act"], 7);
    EXPECT_EQ(ask["TabId"], 7);
    // The question holds no field list: the page is expected to supply it in its answer.
    EXPECT_FALSE(ask["FormData"].contains("Items"));
    EXPECT_FALSE(ask["FormData"].contains("AutoAction"));
    host.Send(json{{"act", 7}, {"TabId", 7}, {"FormData", LoginForm()}}.dump());
    // The client filled it: the values go to the same tab; the read-only field is not sent.
    json fill = Next(host);
    EXPECT_EQ(fill["act"], 2);
    EXPECT_EQ(fill["TabId"], 7);
    EXPECT_EQ(fill["FormData"]["Items"],
              json::parse(
                  R"([{"Id":"user","Text":"alice"},{"Id":"pass","Text":"s3cr\u00e9t","IsPassword":true}])"));
    // After the fill, an act 2 from the same tab starts no second one. Otherwise the next reply
    // would be another question with act 7, and the client's log would have two entries.
    host.Send(R"({"act":2,"TabId":7})");
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13);
    host.Send(R"({"act":0})");
    EXPECT_EQ(host.Wait(), 0);
    const auto log = ClientLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["action"], 2);
    EXPECT_EQ(log[0]["URL"], "https://example.org/login");
    // The log shows the form as it reached the client, before filling, and here the read-only
    // realm is included.
    EXPECT_EQ(log[0]["Fields"], json::parse(R"({"user":"","pass":"","realm":"corp"})"));
}

// Shows that a wait for one tab's form does not stop the host from reading: some messages are
// answered at once, some are queued and some are dropped.
TEST_F(NativeHostTest, SaveAndRequestsDuringAWait)
{
    StartClient();
    THostPipe host(NMHOST_PROGRAM);
    host.Send(json{{"act", 1}, {"TabId", 3}}.dump());
    EXPECT_EQ(Next(host)["act"], 7);
    // While the host waits for tab 3: the menu is answered, a request of tab 4 waits its turn, and
    // an answer of tab 4 is not taken for tab 3's.
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13);
    host.Send(json{{"act", 1}, {"TabId", 4}}.dump());
    // The page's form of tab 4, which nobody asked for yet, is passed over.
    host.Send(json{{"act", 7}, {"TabId", 4}, {"FormData", Page(json::array({Item("x", "y")}))}}.dump());
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13);
    // The typed values differ from the blank login form, so finding them in the log proves that
    // the answer itself was passed to the client.
    json filled = LoginForm();
    filled["Items"][0]["Text"] = "bob";
    filled["Items"][1]["Text"] = "pw";
    host.Send(json{{"act", 7}, {"TabId", 3}, {"FormData", filled}}.dump());
    // Now tab 4's request runs.
    json ask = Next(host);
    EXPECT_EQ(ask["act"], 7);
    EXPECT_EQ(ask["TabId"], 4);
    // The field q sets this form apart from the one with x that tab 4 sent too early; the last
    // check relies on that difference.
    host.Send(json{{"act", 7}, {"TabId", 4}, {"FormData", Page(json::array({Item("q", "x")}))}}.dump());
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13); // a save sends nothing back
    host.Send(R"({"act":0})");
    EXPECT_EQ(host.Wait(), 0);
    const auto log = ClientLog();
    // Two entries, with tab 3 first: the queued request ran after the one it had waited for.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["action"], 1);
    EXPECT_EQ(log[0]["Fields"]["user"], "bob");
    EXPECT_EQ(log[0]["Fields"]["pass"], "pw");
    EXPECT_EQ(log[1]["Fields"], json::parse(R"({"q":"x"})"));
}

TEST_F(NativeHostTest, TheIntegrationsMessagesGoToTheBrowser)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientKey, true));
    reg.WriteString("IntExe", "");
    THostPipe host(NMHOST_PROGRAM);
    host.Send(json{{"act", 1}, {"TabId", 6}}.dump());
    const json reply = Next(host);
    // This error comes from the integration and not from the message parser, so it is addressed to
    // the tab that asked.
    EXPECT_EQ(reply["act"], -1);
    EXPECT_EQ(reply["TabId"], 6);
    EXPECT_EQ(reply["FormData"]["Error"], "Kastelo integration has been disabled by a system administrator.");
    // The automatic acts stay silent: the next reply is the menu.
    host.Send(json{{"act", 5}, {"TabId", 6}}.dump());
    host.Send(R"({"act":13})");
    EXPECT_EQ(Next(host)["act"], 13);
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(NativeHostTest, AClientThatCannotStartIsNamedWithTheSystemsReason)
{
    UnstartableClient();
    THostPipe host(NMHOST_PROGRAM);
    // Act 4 needs no form from the page, so the first reply is already the failed start and not a
    // question with act 7.
    host.Send(json{{"act", 4}, {"TabId", 9}}.dump());
    const json reply = Next(host);
    EXPECT_EQ(reply["act"], -1);
    EXPECT_EQ(reply["FormData"]["Error"],
              "Unable to execute \"" + (env_.Path() / "client").string() + "\".\r\n" + std::strerror(EACCES));
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(NativeHostTest, NothingStartsOnceTheBrowserHasGone)
{
    // This client turns each attempt to start it into an error message, so a count of zero errors
    // later means that no attempt was made.
    UnstartableClient();
    const struct {
        const char* Name;
        int Signal; // 0: the input ends
        int Exit;
    } cases[] = {
        {"end of input", 0, 0}, {"SIGTERM", SIGTERM, kSignalExitCode}, {"SIGINT", SIGINT, kSignalExitCode}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THostPipe host(NMHOST_PROGRAM);
        // A save waits for tab 3's form; two requests wait behind it.
        host.Send(json{{"act", 1}, {"TabId", 3}}.dump());
        // The question proves that the host is now inside its wait for tab 3; the requests that
        // follow are therefore queued and not run.
        EXPECT_EQ(Next(host)["act"], 7);
        host.Send(json{{"act", 4}, {"TabId", 3}}.dump());
        host.Send(json{{"act", 4}, {"TabId", 5}}.dump());
        host.Send(R"({"act":13})");
        EXPECT_EQ(Next(host)["act"], 13); // both requests were read
        if (c.Signal != 0)
            host.Signal(c.Signal);
        else
            host.CloseInput();
        // Neither the running action nor the queued ones try to start the client.
        EXPECT_EQ(StartErrors(Rest(host)), 0);
        // Rest has already read the output to its end, so the host cannot be held up by a full
        // pipe while it is waited for.
        EXPECT_EQ(host.Wait(), c.Exit);
    }
}

// Checks both limits of the queue, the number of requests and their total size, while the host
// waits for a form that is not sent.
TEST_F(NativeHostTest, TheQueueDuringAWaitIsBounded)
{
    UnstartableClient();
    {
        THostPipe host(NMHOST_PROGRAM);
        host.Send(json{{"act", 1}, {"TabId", 1}}.dump());
        EXPECT_EQ(Next(host)["act"], 7);
        // With a limit of N, tabs 100 to 99+N fill the queue, and tabs 100+N and 101+N are the two
        // that get refused.
        const int total = static_cast<int>(kMaxQueuedRequests) + 2;
        for (int tab = 100; tab < 100 + total; ++tab)
            host.Send(json{{"act", 4}, {"TabId", tab}}.dump());
        // The two beyond the limit are answered at once, with their tabs.
        for (int tab = 100 + total - 2; tab < 100 + total; ++tab) {
            const json reply = Next(host);
            EXPECT_EQ(reply["act"], -1);
            EXPECT_EQ(reply["TabId"], tab);
            EXPECT_EQ(reply["FormData"]["Error"], kTooManyRequests);
        }
        host.CloseInput();
        // The queued requests are dropped when the input ends; if they were run, each would leave
        // a start error here.
        EXPECT_EQ(StartErrors(Rest(host)), 0);
        EXPECT_EQ(host.Wait(), 0);
    }
    {
        // The bytes count as well: two large requests fit, the third does not.
        THostPipe host(NMHOST_PROGRAM);
        host.Send(json{{"act", 1}, {"TabId", 1}}.dump());
        EXPECT_EQ(Next(host)["act"], 7);
        // The text around the padding is 28 bytes, so each request is about 72 bytes under half
        // the limit. Two together stay some 144 bytes below it, and the third goes far over.
        const std::string pad(kMaxQueuedBytes / 2 - 100, 'x');
        for (int tab = 1; tab <= 3; ++tab)
            host.Send(json{{"act", 4}, {"TabId", tab}, {"pad", pad}}.dump());
        const json reply = Next(host);
        // The refusal names tab 3, which shows that the first two were accepted without a reply.
        EXPECT_EQ(reply["TabId"], 3);
        EXPECT_EQ(reply["FormData"]["Error"], kTooManyRequests);
        host.CloseInput();
        EXPECT_EQ(StartErrors(Rest(host)), 0);
        EXPECT_EQ(host.Wait(), 0);
    }
}

// Uses a named pipe to learn when the client script has started, and whether it is started a
// second time.
TEST_F(NativeHostTest, TheWaitForTheClientEndsWithTheInput)
{
    // A client that starts and never answers: the host would wait for it for 10 s.
    const std::string report = (env_.Path() / "started").string();
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    // Opened before the script exists: a non-blocking open for reading succeeds without a writer,
    // and the script then finds a reader in place.
    const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string exe = (env_.Path() / "client.sh").string();
    // The script opens the pipe for reading and writing, which does not block on Linux, reports
    // once and ends without answering the host.
    std::ofstream(exe) << "#!/bin/sh\nexec 3<>" << report << "\necho started >&3\n";
    ::chmod(exe.c_str(), 0700);
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", exe);
    }
    // Returns what was written to the pipe within the given time. Nothing written, or a pipe whose
    // writers have gone, gives an empty string.
    const auto starts = [&](int TimeoutMs) {
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, TimeoutMs) <= 0) return std::string();
        char buf[256];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    THostPipe host(NMHOST_PROGRAM);
    host.Send(json{{"act", 4}, {"TabId", 2}}.dump());
    // Once this text is here, the host has started the client and the request is under way, so the
    // next one has to wait behind it.
    EXPECT_EQ(starts(20000), "started\n");
    // The host waits for the client; the browser sends one more request and leaves.
    host.Send(json{{"act", 4}, {"TabId", 2}}.dump());
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(starts(0), ""); // the second request was not run
    ::close(reader);
}

// The host reads these frames inside its wait for tab 3, so the failure has to end the wait as
// well as the program.
TEST_F(NativeHostTest, ABrokenFrameEndsTheHostInsideAWait)
{
    // One byte over the limit, the smallest length that has to be refused.
    const uint32_t big = static_cast<uint32_t>(kMaxIncomingMessage) + 1;
    const std::string menu = R"({"act":13})";
    std::string menuFrame(4, '\0');
    // The menu text is 10 bytes long, so the lowest length byte is enough and the other three stay
    // zero.
    menuFrame[0] = static_cast<char>(menu.size());
    menuFrame += menu;
    const struct {
        const char* Name;
        std::string Bytes;
        bool Close;
        const char* Error;
    } cases[] = {
        // A length out of range, with what looks like a frame inside its body.
        {"too long", std::string(reinterpret_cast<const char*>(&big), 4) + menuFrame, true,
         "The browser's message is too long."},
        {"cut short", std::string("\x10\x00\x00\x00", 4) + "{\"act\":", true,
         "The browser's message ended early."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THostPipe host(NMHOST_PROGRAM);
        host.Send(json{{"act", 1}, {"TabId", 3}}.dump());
        EXPECT_EQ(Next(host)["act"], 7);
        host.SendRaw(c.Bytes);
        if (c.Close) host.CloseInput();
        const json fatal = Next(host);
        EXPECT_EQ(fatal["act"], "-1");
        EXPECT_EQ(fatal["Error"], c.Error);
        // A host that skipped the bad length and read on would find the complete menu frame and
        // answer it.
        EXPECT_TRUE(Rest(host).empty()); // nothing after it: the menu inside was not answered
        EXPECT_EQ(host.Wait(), 0);
    }
}

// The host in this process over pipes, on a clock the test moves.
class InnerWaitTest : public ::testing::Test
{
protected:
    // Clock, registry and pipes are in place before the host and its integration object are made.
    // The host reads from toHost_ and writes to fromHost_; the test holds the opposite ends.
    void SetUp() override
    {
        ASSERT_EQ(::pipe(toHost_), 0);
        ASSERT_EQ(::pipe(fromHost_), 0);
        TClock::SetCurrent(&clock_);
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", "/bin/true");
        host_ = std::make_unique<TNativeHost>(toHost_[0], fromHost_[1]);
        // The integration object as the host has it, so that requests read during a wait meet
        // the real dispatcher.
        InitIntegration(false);
        ResetIntSettings();
        host_->HostIntegration = std::make_unique<TNativeHostIntegration>(*host_, 0);
        // With the integration disabled, the tests below would not be meeting the dispatcher they
        // are meant for.
        ASSERT_TRUE(host_->HostIntegration->Enabled);
    }
    void TearDown() override
    {
        // The host goes first because it uses the pipes and the clock. The current clock is then
        // unset, since clock_ is a member and ends with the fixture.
        host_.reset();
        ResetIntSettings();
        TClock::SetCurrent(nullptr);
        for (int fd : {toHost_[0], toHost_[1], fromHost_[0], fromHost_[1]})
            ::close(fd);
    }
    // Writes length and text in one call. The length is copied in the machine's byte order, which
    // has to be little-endian to match the framing.
    void Send(const std::string& Text)
    {
        const uint32_t n = static_cast<uint32_t>(Text.size());
        std::string frame(reinterpret_cast<const char*>(&n), 4);
        frame += Text;
        ASSERT_EQ(::write(toHost_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    // Reads one frame and blocks without a time limit, so it belongs where a reply is certain to
    // come. A closed pipe gives a null value.
    json Receive()
    {
        uint32_t n = 0;
        if (::read(fromHost_[0], &n, 4) != 4) return json();
        std::string text(n, '\0');
        size_t got = 0;
        // A pipe may deliver a long body in several pieces.
        while (got < n) {
            const ssize_t r = ::read(fromHost_[0], text.data() + got, n - got);
            if (r <= 0) return json();
            got += static_cast<size_t>(r);
        }
        return json::parse(text);
    }

    TIntegrationEnv env_;
    TempHives hives_;
    TSharedClock clock_;
    int toHost_[2]{}, fromHost_[2]{};
    std::unique_ptr<TNativeHost> host_;
};

TEST_F(InnerWaitTest, EachMessageRestartsTheLimit)
{
    TBasicFormData data;
    data.Title = "kept";
    // The value -1 means that the wait is still running; ProcessMessages returns 1 for an answer
    // and 0 when it ends without one. It is atomic because two threads use it.
    std::atomic<int> result{-1};
    // ProcessMessages blocks, so it gets a thread of its own while the test plays the browser and
    // moves the clock. The 9 is the tab whose answer is awaited.
    std::thread waiter(
        [&] { result = host_->ProcessMessages(naGetFormData, kBrowserAnswerTimeout, &data, 9); });
    clock_.Advance(2000);
    Send(R"({"act":13})");
    // Reading the reply before the clock moves again makes sure that this message was handled at
    // 2000 ms and not later.
    EXPECT_EQ(Receive()["act"], 13);
    clock_.Advance(2000); // 4000 ms since the start, 2000 since the last message
    Send(R"({"act":13})");
    EXPECT_EQ(Receive()["act"], 13);
    EXPECT_EQ(result, -1);
    // The waiter may take its next start time a moment after the answer went out: the clock
    // moves on in steps until the limit has passed for it, however late it looked.
    clock_.Advance(kBrowserAnswerTimeout);
    // Bounded at 2000 rounds of 5 ms, about 10 s of real time, in which the clock gains up to
    // 200000 ms.
    for (int i = 0; i < 2000 && result == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        clock_.Advance(100);
    }
    // The join comes before data is read, because the waiter holds a pointer to it until it
    // returns.
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(data.Title, "kept"); // messages read during the wait did not touch the caller's form
}

TEST_F(InnerWaitTest, AnswerOfTheAwaitedTab)
{
    TBasicFormData data;
    std::atomic<int> result{-1};
    std::thread waiter(
        [&] { result = host_->ProcessMessages(naGetFormData, kBrowserAnswerTimeout, &data, 9); });
    // A form from tab 8 comes first and has no items. Had it been taken, the count of 3 and the
    // URL checked below would not match.
    Send(json{{"act", 7}, {"TabId", 8}, {"FormData", Page(json::array())}}.dump());
    json form = LoginForm();
    // A member outside the known set is kept in Properties as text, with true becoming "1".
    form["zoomed"] = true;
    Send(json{{"act", 7}, {"TabId", 9}, {"FormData", form}}.dump());
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(data.URL, "https://example.org/login");
    ASSERT_EQ(data.Count(), 3);
    EXPECT_TRUE(data.GetField(1)->IsPassword);
    EXPECT_TRUE(data.GetField(2)->IsReadOnly);
    EXPECT_EQ(data.GetField(0)->Bounds, (TFormRect{10, 20, 200, 40}));
    EXPECT_EQ(data.Properties->Values("zoomed"), "1");
    // The form's Window takes the number of the tab that answered.
    EXPECT_EQ(data.Window, 9u);
}

TEST_F(InnerWaitTest, AnErrorEndsAnInnerWait)
{
    TBasicFormData data;
    std::atomic<int> result{-1};
    std::thread waiter(
        [&] { result = host_->ProcessMessages(naGetFormData, kBrowserAnswerTimeout, &data, 0); });
    // Neither the wait nor the message names a tab, and Path has the wrong type. The clock is not
    // moved in this test, so the 0 comes from the error and not from the time limit.
    Send(json{{"act", 7}, {"FormData", {{"Path", 1}}}}.dump());
    EXPECT_EQ(Receive()["FormData"]["Error"], "Member \"Path\" in FormData must be a string.");
    waiter.join();
    EXPECT_EQ(result, 0);
}

TEST(NativeMessages, FormDataMessage)
{
    TBasicFormData form;
    // A form with no fields gives an empty FormData under act 7, and tab 0 means that no TabId is
    // written.
    EXPECT_EQ(json::parse(BuildFormDataMessage(7, &form, 0)), json::parse(R"({"act":7,"FormData":{}})"));
    TFormFieldInfo* ro = form.AddField();
    ro->Id = "ro";
    ro->IsReadOnly = true;
    form.AutoAction = true;
    // The read-only field is left out, yet Items is present as an empty list; tab 5 and AutoAction
    // now appear.
    EXPECT_EQ(json::parse(BuildFormDataMessage(2, &form, 5)),
              json::parse(R"({"act":2,"TabId":5,"FormData":{"Items":[],"AutoAction":true}})"));
    TFormFieldInfo* list = form.AddField();
    list->Id = "l";
    list->Text = "b";
    list->IsList = true;
    EXPECT_EQ(json::parse(BuildFormDataMessage(2, &form, 0))["FormData"]["Items"],
              json::parse(R"([{"Id":"l","Text":"b","IsList":true}])"));
    // No form at all leaves FormData out, unlike the empty form at the start.
    EXPECT_EQ(json::parse(BuildFormDataMessage(2, nullptr, 0)), json::parse(R"({"act":2})"));
    // Control characters and quotes stay valid JSON in every error text.
    const std::string nasty = "a\"b\\c\r\nd\x01";
    EXPECT_EQ(json::parse(BuildErrorMessage(nasty))["FormData"]["Error"], nasty);
    EXPECT_EQ(json::parse(BuildFatalErrorMessage(nasty))["Error"], nasty);
    // Nothing over the browser's limit is sent.
    TFormFieldInfo* big = form.AddField();
    big->Id = "big";
    for (int i = 0; i < 300; ++i) {
        TFormFieldInfo* f = form.AddField();
        f->Id = "f" + std::to_string(i);
        f->Text = std::string(4000, 'x');
    }
    // The fields hold 300 times 4000 characters, 1.2 million in all. The message is not cut short:
    // an error with act -1 takes its place.
    const std::string text = BuildFormDataMessage(2, &form, 1);
    EXPECT_LE(text.size(), kMaxOutgoingMessage);
    EXPECT_EQ(json::parse(text)["act"], -1);
}

} // namespace
