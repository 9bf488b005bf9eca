// The plug-in library loaded into a small browser of our own: its entry points, its script
// methods, reading and filling pages through the fake client, and pages that misbehave. Every
// test ends with the check that the plug-in gave back every reference and every block of memory.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/win/Registry.h"
#include "tests/connectors/FakeClient.h"
#include "tests/connectors/npkastelo/NPHost.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

const char* const kMime = "application/x-kastelo-plugin";
const char* const kGeckoAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
// Has to equal the script the plug-in evaluates character for character, because the host finds
// scripts by their exact text.
const char* const kSelectedTab = "window.top.getBrowser().selectedBrowser.contentWindow;";

std::string Value(THostObject* E, const char* Name = "value")
{
    // A property that is missing or not a text gives "". The lookup adds a missing one to the
    // element as void. It reads the stored value directly, past getters and the spoiled reads.
    return E->Props[Name].String;
}

// Gives each test a plug-in that is loaded and initialized but has no instance yet; Embed makes
// one for a page. The fake client runs in a child process and reports through a log file, since
// its memory is not shared with the test. TearDown undoes everything in order and fails the test
// if anything was left behind.
class NPKasteloTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo\\Client", true));
        reg.WriteString("IntExe", "/bin/true");
        reg.CloseKey();
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo\\Client\\IntMenu", true));
        // Only two captions are stored, so that ScriptMethods can see both cases: a caption from
        // the registry for actions 1 and 2, and the page's own text for action 3.
        reg.WriteString("SaveForm", "Save with Kastelo");
        reg.WriteString("FillForm", "Fill with Kastelo");
        reg.CloseKey();
        log_ = (env_.Path() / "client.log").string();
        host_ = std::make_unique<TNPHost>();
        ASSERT_TRUE(host_->Load(NPKASTELO_LIBRARY)) << host_->Error;
        ASSERT_EQ(host_->Initialize(), NPERR_NO_ERROR);
    }
    void TearDown() override
    {
        // Some tests destroy the instance themselves, and it must not be destroyed twice.
        if (host_->InstanceLive) {
            EXPECT_EQ(host_->DestroyInstance(), NPERR_NO_ERROR);
        }
        host_->ReleaseScriptable();
        host_->Shutdown();
        // Has to come after the steps above, each of which may give references back, and before
        // the reset, which frees whatever is left and would hide it.
        EXPECT_EQ(host_->Leaks(), std::vector<std::string>());
        host_.reset();
        StopClient();
    }

    // The plug-in embedded in the page (or in Window when given).
    NPObject* Embed(TPage& Page, THostObject* Window = nullptr)
    {
        // Set before the instance is made, so that the plug-in finds the window however early it
        // asks.
        host_->Window = Window ? Window : Page.Window;
        EXPECT_EQ(host_->NewInstance(kMime, {{"type", kMime}, {"id", "kastelo"}, {"hidden", "true"}}),
                  NPERR_NO_ERROR);
        EXPECT_EQ(host_->SetWindow(reinterpret_cast<void*>(0x3a00007)), NPERR_NO_ERROR);
        // The host keeps the reference to this object, so a test must not release it.
        return host_->Scriptable();
    }

    void StartClient(std::map<std::string, std::string> Values)
    {
        client_ = StartChild([this, Values] {
            TFakeClient c(Values, log_);
            // Sent only when the client has been constructed. The parent waits for it in Receive
            // below, so no test calls the plug-in before the client is there.
            ready_.Send();
            // The child only looks whether the signal has come and does not take it out of the
            // pipe; it looks again after each turn of serving.
            while (!stop_.Ready())
                c.Serve(20);
            return 0;
        });
        ready_.Receive();
    }
    void StopClient()
    {
        // Makes a second call harmless, so TearDown can call this whether or not a test started or
        // stopped a client.
        if (client_ <= 0) return;
        stop_.Send();
        EXPECT_EQ(WaitChild(client_), 0);
        // Takes back the signal that the child saw but did not read. Left in the pipe, it would
        // stop the next client of the same test at once, and APageThatMisbehaves starts one for
        // each case.
        stop_.Receive();
        client_ = -1;
    }
    std::vector<json> ClientLog()
    {
        std::vector<json> out;
        // One JSON object to a line, one line for each request. If the file does not exist the
        // loop ends at once, and the empty list means the client was never asked.
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }

    TIntegrationEnv env_;
    TempHives hives_;
    std::string log_;
    std::unique_ptr<TNPHost> host_;
    // Holds -1 while no child is running.
    pid_t client_ = -1;
    TSignalPipe ready_, stop_;
};

TEST_F(NPKasteloTest, EntryPoints)
{
    TNPHost& h = *host_;
    EXPECT_EQ(h.GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs table{};
    // Marks to show what GetEntryPoints touches: size and event must keep these values, while
    // javaClass must be cleared.
    table.size = 1234;
    table.event = reinterpret_cast<NPP_HandleEventProcPtr>(0x77);
    table.javaClass = reinterpret_cast<void*>(0x55);
    ASSERT_EQ(h.GetEntryPoints(&table), NPERR_NO_ERROR);
    EXPECT_EQ(table.version, 19);
    EXPECT_EQ(table.size, 1234);
    EXPECT_EQ(table.event, reinterpret_cast<NPP_HandleEventProcPtr>(0x77));
    EXPECT_EQ(table.javaClass, nullptr);
    EXPECT_EQ(table.urlnotify, nullptr);
    for (const void* entry :
         {(void*)table.newp, (void*)table.destroy, (void*)table.setwindow, (void*)table.newstream,
          (void*)table.destroystream, (void*)table.asfile, (void*)table.writeready, (void*)table.write,
          (void*)table.print, (void*)table.getvalue, (void*)table.setvalue})
        EXPECT_NE(entry, nullptr);

    EXPECT_EQ(h.InitializeFn(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPNetscapeFuncs browser = h.BrowserFuncs;
    // Major version 1 in the high byte, which the plug-in must refuse.
    browser.version = 0x0100;
    EXPECT_EQ(h.InitializeFn(&browser), NPERR_INCOMPATIBLE_VERSION_ERROR);
    // A refused Initialize must not have filled in anything.
    EXPECT_EQ(table.urlnotify, nullptr);
    // A table too short for the calls the plug-in makes, or with one of them missing.
    browser = h.BrowserFuncs;
    // Ends the table just before setexception, so by its size that call is not there, although the
    // pointer behind it is still set.
    browser.size = offsetof(NPNetscapeFuncs, setexception);
    EXPECT_EQ(h.InitializeFn(&browser), NPERR_INVALID_FUNCTABLE_ERROR);
    browser = h.BrowserFuncs;
    browser.evaluate = nullptr;
    EXPECT_EQ(h.InitializeFn(&browser), NPERR_INVALID_FUNCTABLE_ERROR);
    // Minor version 9 and up: the saved plug-in table gets urlnotify.
    browser = h.BrowserFuncs;
    // Major version 0, minor version 9.
    browser.version = 0x0009;
    EXPECT_EQ(h.InitializeFn(&browser), NPERR_NO_ERROR);
    // The plug-in keeps the address it got from GetEntryPoints and writes to it during Initialize.
    // It still knows this local table, which is why the host's own tables are put back before the
    // test goes on.
    EXPECT_NE(table.urlnotify, nullptr);

    // Back to the host's own tables.
    ASSERT_EQ(h.Initialize(), NPERR_NO_ERROR);
    // Without an instance the entries must answer and not crash. The answers differ: errors for
    // the values and the window, but success for destroy.
    EXPECT_EQ(h.PluginFuncs.getvalue(nullptr, NPPVpluginScriptableNPObject, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(h.PluginFuncs.setvalue(nullptr, NPNVWindowNPObject, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(h.PluginFuncs.destroy(nullptr, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(h.PluginFuncs.setwindow(nullptr, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(h.PluginFuncs.writeready(nullptr, nullptr), 1);

    // The filler is registered for every type.
    TPage page(h, "https://example.org/");
    // Embed is not used here, so the window has to be set by hand.
    h.Window = page.Window;
    ASSERT_EQ(h.NewInstance("application/x-something-else", {}), NPERR_NO_ERROR);
    EXPECT_NE(h.Instance.pdata, nullptr);
    NPObject* unused = nullptr;
    // A variable other than the scriptable object is refused, even with a live instance.
    EXPECT_EQ(h.PluginFuncs.getvalue(&h.Instance, static_cast<NPPVariable>(1), &unused), NPERR_GENERIC_ERROR);
    EXPECT_EQ(h.PluginFuncs.setvalue(&h.Instance, NPNVWindowNPObject, nullptr), NPERR_NO_ERROR);
    // With a live instance the answer is 0, where the same call without one gave 1 above.
    EXPECT_EQ(h.PluginFuncs.writeready(&h.Instance, nullptr), 0);
    EXPECT_EQ(h.SetWindow(nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(h.DestroyInstance(), NPERR_NO_ERROR);
    EXPECT_EQ(h.Instance.pdata, nullptr);
}

TEST_F(NPKasteloTest, ScriptMethods)
{
    TPage page(*host_, "https://example.org/");
    ASSERT_NE(Embed(page), nullptr);
    TNPHost& h = *host_;
    EXPECT_TRUE(h.HasMethod("DoAction"));
    // Method names are matched without regard to case.
    EXPECT_TRUE(h.HasMethod("getmenucaption"));
    EXPECT_FALSE(h.HasMethod("Quit"));
    // An unknown method: no exception, the call is not answered.
    EXPECT_FALSE(h.Call("Quit", {}));
    EXPECT_TRUE(h.Exceptions.empty());

    // Each row is a call of GetMenuCaption. Only exactly two arguments give a text. Numbers 1 and
    // 2, also as a double, find the stored caption; an index without one, or one that is no
    // number, gives back the second argument. A wrong number of arguments gives void, and still no
    // exception.
    const struct {
        std::vector<TJsValue> Args;
        NPVariantType Type;
        std::string Text;
    } captions[] = {
        {{1}, NPVariantType_Void, ""},
        {{1, "Save"}, NPVariantType_String, "Save with Kastelo"},
        {{2.0, "Fill"}, NPVariantType_String, "Fill with Kastelo"},
        {{3, "Generate"}, NPVariantType_String, "Generate"}, // no such value
        {{4, "Other"}, NPVariantType_String, "Other"},
        {{"x", "Bad index"}, NPVariantType_String, "Bad index"},
        {{1, "a", "b"}, NPVariantType_Void, ""},
    };
    for (const auto& c : captions) {
        SCOPED_TRACE(c.Text);
        TJsValue result;
        EXPECT_TRUE(h.Call("GetMenuCaption", c.Args, &result));
        EXPECT_EQ(result.Type, c.Type);
        EXPECT_EQ(result.String, c.Text);
    }
    EXPECT_TRUE(h.Exceptions.empty());

    // Only the six user actions can be asked for; the others are the page's exception.
    EXPECT_TRUE(h.Call("DoAction", {}));
    EXPECT_TRUE(h.Exceptions.empty());
    // The values 0 and 7 lie just outside the six actions. The call itself is still answered with
    // true: the refusal reaches the page as an exception, not as a failed call.
    for (int action : {0, 7, 10, 101}) {
        h.Exceptions.clear();
        EXPECT_TRUE(h.Call("DoAction", {action}));
        EXPECT_EQ(h.Exceptions,
                  std::vector<std::string>{"Invalid integration action " + std::to_string(action) + "."});
    }
    // An automatic action on a page without a document raises nothing in the page.
    h.Exceptions.clear();
    // Action 5 stays silent here, whereas action 2 on a page without a document raises "No active
    // document." in APageThatMisbehaves.
    page.Window->Props.erase("document");
    EXPECT_TRUE(h.Call("SetActiveWindow", {}));
    EXPECT_TRUE(h.Call("DoAction", {5}));
    EXPECT_TRUE(h.Exceptions.empty());
}

TEST_F(NPKasteloTest, ScriptCallsAfterTheInstanceIsGone)
{
    TPage page(*host_, "https://example.org/");
    ASSERT_NE(Embed(page), nullptr);
    // The host fetched the scriptable object in Embed and still holds it, so the calls below reach
    // the plug-in through an object whose instance is gone.
    EXPECT_EQ(host_->DestroyInstance(), NPERR_NO_ERROR);
    // The page still holds the object: its calls do nothing.
    EXPECT_FALSE(host_->HasMethod("DoAction"));
    EXPECT_FALSE(host_->Call("DoAction", {1}));
    EXPECT_TRUE(host_->Exceptions.empty());
}

// One DoAction(2) reads the page, asks the client and writes the answer back. The client offers a
// value for the read-only, the disabled and the unmatched field as well, so those staying
// unchanged is the plug-in's decision and not a lack of data.
TEST_F(NPKasteloTest, FillThroughTheClient)
{
    StartClient({{"user", "alice"},
                 {"pass", "s3cr\xC3\xA9t"},
                 {"realm", "other"},
                 {"code", "123"},
                 {"country", "norway"},
                 {"note", "hello"},
                 {"size", "XXL"}});
    TPage page(*host_, "https://example.org/login?next=%2F", "Sign in");
    THostObject* form = page.AddForm("login");
    THostObject* user = page.AddInput(form, "text", "user", "user");
    THostObject* pass = page.AddInput(form, "password", "pass", "pass");
    THostObject* realm = page.AddInput(form, "text", "realm", "realm", "corp");
    realm->Props["readOnly"] = true;
    // The type is in upper case, and the field must still be reported among the texts.
    THostObject* code = page.AddInput(form, "TEL", "code", "code");
    code->Props["disabled"] = true;
    THostObject* remember = page.AddInput(form, "checkbox", "remember", "remember", "on");
    // The client answers "norway" and the option is "Norway", so the match must ignore case; the
    // selection moves from 0 to 1.
    THostObject* country = page.AddSelect(form, "country", {"Denmark", "Norway"}, 0);
    THostObject* note = page.AddTextArea(form, "note", "");
    // Starts at "M", index 1, so that the -1 expected below can only come from the fill with
    // "XXL".
    THostObject* size = page.AddSelect(form, "size", {"S", "M"}, 1);
    // Focus is on the password field, which the client must be told as FocusedId.
    page.Document->Props["activeElement"] = pass;
    ASSERT_NE(Embed(page), nullptr);

    EXPECT_TRUE(host_->Call("DoAction", {2}));
    EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
    EXPECT_EQ(Value(user), "alice");
    EXPECT_EQ(Value(pass), "s3cr\xC3\xA9t");
    EXPECT_EQ(country->Props["selectedIndex"].Int, 1);
    EXPECT_EQ(Value(note), "hello");
    for (THostObject* e : {user, pass, country, note})
        EXPECT_EQ(e->Events, std::vector<std::string>{"change"});
    // Read-only and disabled fields, and inputs that hold no text, are left alone.
    EXPECT_EQ(Value(realm), "corp");
    EXPECT_EQ(Value(code), "");
    EXPECT_EQ(Value(remember), "on");
    for (THostObject* e : {realm, code, remember})
        EXPECT_TRUE(e->Events.empty());
    // A value that no option has: nothing is selected, and no change is announced.
    EXPECT_EQ(size->Props["selectedIndex"].Int, -1);
    EXPECT_TRUE(size->Events.empty());

    const auto log = ClientLog();
    // The read and the fill share one request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["action"], 2);
    EXPECT_EQ(log[0]["URL"], "https://example.org/login?next=%2F");
    // The path leaves out the scheme and the query, which the URL keeps.
    EXPECT_EQ(log[0]["Path"], "example.org/login");
    EXPECT_EQ(log[0]["Title"], "Sign in");
    EXPECT_EQ(log[0]["FocusedId"], "pass");
    // The values as they were before the fill. A select is reported by the text of its option, not
    // by its index, and the checkbox is missing altogether.
    EXPECT_EQ(
        log[0]["Fields"],
        json::parse(
            R"({"user":"","pass":"","realm":"corp","code":"","country":"Denmark","note":"","size":"M"})"));
    // A password has "p", a read-only or disabled field "r", a select "l", and a plain text field
    // nothing.
    EXPECT_EQ(
        log[0]["Flags"],
        json::parse(R"({"user":"","pass":"p","realm":"r","code":"r","country":"l","note":"","size":"l"})"));
}

TEST_F(NPKasteloTest, IdentifiersOfTheSaveAndTheFill)
{
    // The keys show how a field is named: form and field joined by a dot, a position among the
    // inputs when there is no name, and the names of the frames in front, separated by slashes.
    StartClient({{"a.login", "A"}, {"b.login", "B"}, {"@input:3", "third"}, {"outer/inner/deep", "D"}});
    TPage page(*host_, "https://example.org/", "");
    // This form has only a name and the next one only an id; either must serve as the first part
    // of the field's identifier.
    THostObject* a = page.AddInput(page.AddForm("", "a"), "text", "", "login", "x");
    THostObject* b = page.AddInput(page.AddForm("b"), "email", "", "login");
    // Two unnamed inputs that look the same: each keeps its own place.
    THostObject* first = page.AddInput(nullptr, "text", "");
    // Inputs are counted from 0 over the whole document, those in forms included: a is 0, b is 1,
    // first is 2 and second is 3. The client's "@input:3" must therefore reach this one and leave
    // first empty.
    THostObject* second = page.AddInput(nullptr, "text", "");
    // Hidden ones are not read: no size, display none, or a hidden ancestor.
    page.AddInput(nullptr, "text", "nosize")->Props["offsetWidth"] = 0;
    page.AddInput(nullptr, "text", "gone")->Display = "none";
    THostObject* hiddenForm = page.AddForm("hidden");
    // The input inside stays visible by its own style, so it can be left out only if the plug-in
    // looks at its ancestors.
    hiddenForm->Visibility = "hidden";
    page.AddInput(hiddenForm, "text", "inhidden");
    // Two frames, one inside the other, so that the identifier needs both names:
    // "outer/inner/deep".
    TPage& outer = page.AddFrame("iframe", "outer", "https://example.org/outer.html");
    TPage& inner = outer.AddFrame("iframe", "inner", "https://example.org/inner.html");
    THostObject* deep = inner.AddInput(nullptr, "password", "deep");
    ASSERT_NE(Embed(page), nullptr);

    EXPECT_TRUE(host_->Call("DoAction", {1}));
    EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
    auto log = ClientLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["action"], 1);
    EXPECT_EQ(log[0]["Title"], "https://example.org/"); // no title: the address
    EXPECT_EQ(log[0]["Path"], "example.org");
    EXPECT_EQ(
        log[0]["Fields"],
        json::parse(R"({"a.login":"x","b.login":"","@input:2":"","@input:3":"","outer/inner/deep":""})"));
    // The hidden form's ancestors were marked on the page.
    EXPECT_EQ(hiddenForm->Props["kastelo_visible"].Type, NPVariantType_Bool);
    // The mark holds the result of the visibility check, false for this form.
    EXPECT_FALSE(hiddenForm->Props["kastelo_visible"].Bool);

    // The same page is read a second time, now with the marks of the first read on it; the
    // identifiers must come out the same for the values to arrive.
    EXPECT_TRUE(host_->Call("DoAction", {2}));
    EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
    EXPECT_EQ(Value(a), "A");
    EXPECT_EQ(Value(b), "B");
    EXPECT_EQ(Value(first), "");
    EXPECT_EQ(Value(second), "third");
    EXPECT_EQ(Value(deep), "D");
}

TEST_F(NPKasteloTest, AtMostTwoHundredFieldsADocument)
{
    StartClient({});
    TPage page(*host_, "file://localhost/home/user/login.html#top", "Local");
    // Makes f0 to f249, of which f0 to f199 are read.
    for (int i = 0; i < 250; ++i)
        page.AddInput(nullptr, "text", "f" + std::to_string(i));
    page.AddSelect(nullptr, "list", {"a"}, 0);
    // The frame has a document of its own and so a count of its own: 200 fields from the page and
    // 1 from here make the 201 expected below.
    TPage& frame = page.AddFrame("frame", "side", "file:///home/user/side.html");
    frame.AddTextArea(nullptr, "memo", "text");
    ASSERT_NE(Embed(page), nullptr);
    EXPECT_TRUE(host_->Call("DoAction", {1}));
    EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
    const auto log = ClientLog();
    ASSERT_EQ(log.size(), 1u);
    // The host name "localhost" is dropped from the address, while the fragment stays.
    EXPECT_EQ(log[0]["URL"], "file:///home/user/login.html#top");
    // A file's path is given with backslashes, without the leading slash and without the fragment.
    EXPECT_EQ(log[0]["Path"], "home\\user\\login.html");
    const json& fields = log[0]["Fields"];
    EXPECT_EQ(fields.size(), 201u);
    EXPECT_TRUE(fields.contains("f199"));
    EXPECT_FALSE(fields.contains("f200"));
    // The select came after the limit was used up, so the limit holds over all kinds of fields
    // together.
    EXPECT_FALSE(fields.contains("list"));
    EXPECT_EQ(fields["side/memo"], "text");
}

TEST_F(NPKasteloTest, GeckoReadsTheSelectedTab)
{
    StartClient({});
    host_->UserAgent = kGeckoAgent;
    // The plug-in is embedded in this window of the browser itself; the page to be read is another
    // one, which it has to find through the script.
    TPage chrome(*host_, "chrome://browser/content/browser.xhtml", "Browser");
    TPage page(*host_, "https://mail.example.com:8443/inbox/?folder=1#top", "Mail");
    THostObject* content = host_->NewObject("content window");
    // The script answers a wrapper, and the page's real window hangs below it under this name.
    content->Props["wrappedJSObject"] = page.Window;
    host_->Scripts[kSelectedTab] = [content](TJsValue& Result) {
        Result = content;
        return true;
    };
    page.Window->Props["devicePixelRatio"] = 1.5;
    page.Window->Props["mozInnerScreenX"] = 100.0;
    page.Window->Props["mozInnerScreenY"] = 50.0;
    // The page claims another site: the address decides.
    page.Document->Props["domain"] = "bank.example";
    page.AddInput(page.AddForm("f"), "text", "user");
    ASSERT_NE(Embed(chrome), nullptr);
    EXPECT_TRUE(host_->Call("DoAction", {1}));
    EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
    const auto log = ClientLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["Title"], "Mail");
    // The port, the query and the fragment are left out, and the false domain set above has no
    // effect.
    EXPECT_EQ(log[0]["Path"], "mail.example.com/inbox/");
    // Zoom 150 %, the page's origin on the screen at (150, 75).
    EXPECT_EQ(log[0]["Bounds"]["user"], json::parse("[165,150,345,180]"));
}

TEST_F(NPKasteloTest, TheFillGoesOnlyToThePageThatWasRead)
{
    StartClient({{"user", "alice"}});
    TPage first(*host_, "https://example.org/login");
    first.AddInput(nullptr, "text", "user");
    TPage second(*host_, "https://evil.example/login");
    THostObject* other = second.AddInput(nullptr, "text", "user");
    ASSERT_NE(Embed(first), nullptr);
    // The page read is the first; when the client's answer comes, the second is showing.
    first.Document->Getters["title"] = [&first, &second] {
        // Reading the title swaps the document in the middle of the plug-in's work. This getter
        // stands before the stored title, so the plug-in runs into it without any change to the
        // page's other properties.
        first.Window->Props["document"] = second.Document;
        return TJsValue("Sign in");
    };
    EXPECT_TRUE(host_->Call("DoAction", {2}));
    // The client was asked, so the first page had been read; the two values below stay empty
    // because the fill was held back, not because the request failed.
    EXPECT_EQ(ClientLog().size(), 1u);
    EXPECT_EQ(Value(other), "");
    EXPECT_TRUE(other->Events.empty());
    EXPECT_EQ(Value(first.Elements[0]), "");
}

TEST_F(NPKasteloTest, AFaultInThePlugInIsThePagesException)
{
    TPage page(*host_, "https://example.org/login");
    // The read of "value" gives a text at an address that cannot be read, so the plug-in faults
    // inside its own code when it uses it.
    page.AddInput(nullptr, "text", "user", "user")->BadTexts.insert("value");
    ASSERT_NE(Embed(page), nullptr);
    // In a child, so that a fault the guard misses cannot end the test run.
    const pid_t child = ::fork();
    // The child reports by its exit code, with 0 for success; if several checks fail, the last one
    // wins. Its copy of the host is thrown away with it, so the checks in TearDown see only the
    // parent's host, which never made the call.
    if (child == 0) {
        int rc = 0;
        if (!host_->Call("DoAction", {1})) rc = 1;
        if (host_->Exceptions != std::vector<std::string>{"Access violation"}) rc = 2;
        // The browser lives on, and the plug-in still answers.
        TJsValue caption;
        // Shows that the plug-in is still usable after the fault, and not only that it returned.
        if (!host_->Call("GetMenuCaption", {4, "Other"}, &caption) || caption.String != "Other") rc = 3;
        ::_exit(rc);
    }
    EXPECT_EQ(WaitChild(child), 0);
}

// Each case spoils one thing on a sound page and then asks for a fill. Either exactly one
// exception comes out, the page stays as it was and the client hears nothing, or the plug-in copes
// and sends its request. The leak check runs for each case, because failing midway is where
// references are easily lost.
TEST_F(NPKasteloTest, APageThatMisbehaves)
{
    const struct {
        const char* Name;
        std::function<void(TNPHost&, TPage&, THostObject* User)> Spoil;
        // A "*" stands for exactly one exception with any text.
        std::string Exception; // empty: none, and the fill goes on
    } cases[] = {
        {"a property read fails", [](TNPHost&, TPage&, THostObject* U) { U->FailingGets.insert("value"); },
         "Failed to get property 'value'."},
        {"a method call fails",
         [](TNPHost&, TPage& P, THostObject*) {
             P.Document->Methods["getElementsByTagName"] = [](const std::vector<TJsValue>&, TJsValue&) {
                 return false;
             };
         },
         "Call to method 'getElementsByTagName' failed."},
        {"the type is an object", [](TNPHost&, TPage& P, THostObject* U) { U->Props["type"] = P.Body; }, "*"},
        {"a size is a word", [](TNPHost&, TPage&, THostObject* U) { U->Props["offsetWidth"] = "wide"; }, "*"},
        {"a huge value",
         [](TNPHost&, TPage&, THostObject* U) { U->Props["value"] = std::string(2 << 20, 'x'); },
         "A text of the page is too long."},
        {"a value of no known type", [](TNPHost&, TPage&, THostObject* U) { U->RawTypes["value"] = 42; },
         "Unsupported NPvariant type: 42"},
        {"an endless number", [](TNPHost&, TPage&, THostObject* U) { U->Props["offsetLeft"] = 1e300; },
         "A number of the page is out of range."},
        {"no document", [](TNPHost&, TPage& P, THostObject*) { P.Window->Props.erase("document"); },
         "No active document."},
        {"the location is a number",
         [](TNPHost&, TPage& P, THostObject*) { P.Document->Props["location"] = 5; },
         "Variant is not an object."},
        {"no window object", [](TNPHost& H, TPage&, THostObject*) { H.Window = nullptr; },
         "Error getting a browser window object: 1"},
        // These the reader survives; the fill then goes on.
        {"a collection claims two billion items",
         [](TNPHost& H, TPage& P, THostObject*) {
             THostObject* many = H.NewObject("collection");
             // The largest 32-bit signed number. The items are all null, so a reader that trusted
             // the length would go through some two billion calls.
             many->Props["length"] = 2147483647;
             many->Methods["item"] = [](const std::vector<TJsValue>&, TJsValue& R) {
                 R = TJsValue::Null();
                 return true;
             };
             // The original method is copied before it is replaced. The new one passes other tags
             // on to this copy, so selects and text areas are still found.
             const THostMethod byTag = P.Document->Methods["getElementsByTagName"];
             P.Document->Methods["getElementsByTagName"] = [byTag, many](const std::vector<TJsValue>& A,
                                                                         TJsValue& R) {
                 if (!A.empty() && A[0].String == "input") {
                     R = many;
                     return true;
                 }
                 return byTag(A, R);
             };
         },
         ""},
        {"parents in a circle",
         [](TNPHost&, TPage& P, THostObject* U) {
             // Makes two loops: the input is its own offsetParent, which affects adding up its
             // position, and its form has the input as parent, which affects the walk over its
             // ancestors.
             U->Props["offsetParent"] = U;
             P.Forms[0]->Props["parentNode"] = U;
         },
         ""},
        {"a frame that shows its own page",
         [](TNPHost&, TPage& P, THostObject*) { P.Elements.back()->Props["contentDocument"] = P.Document; },
         ""},
        {"text that is no UTF-8",
         [](TNPHost&, TPage&, THostObject* U) { U->Props["value"] = "\xFF\xFEtyped"; }, ""},
        {"missing properties",
         [](TNPHost&, TPage& P, THostObject* U) {
             // Each of these then reads as void and not as a failure, because the host answers
             // true for a property it does not have.
             for (const char* p : {"readOnly", "disabled", "form", "ownerDocument", "offsetParent"})
                 U->Props.erase(p);
             P.Document->Props.erase("title");
             P.Document->Props.erase("activeElement");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The new host is built before the old one is destroyed. The old one shuts the plug-in
        // down in its destructor, so Load and Initialize must come after this line.
        host_ = std::make_unique<TNPHost>();
        ASSERT_TRUE(host_->Load(NPKASTELO_LIBRARY));
        ASSERT_EQ(host_->Initialize(), NPERR_NO_ERROR);
        // Removes the lines of the case before, so that the log counts this case alone.
        std::remove(log_.c_str());
        StartClient({{"user", "alice"}});
        {
            TPage page(*host_, "https://example.org/login");
            THostObject* user = page.AddInput(page.AddForm("login"), "text", "user", "user", "typed");
            // Must stay the last element added, because one case finds the frame with
            // Elements.back().
            page.AddFrame("iframe", "side", "https://example.org/side.html");
            ASSERT_NE(Embed(page), nullptr);
            // Done after Embed, so the instance starts on a sound page and the fault meets only
            // the action.
            c.Spoil(*host_, page, user);
            // Taken after the spoiling, since some cases change the value themselves.
            const std::string before = Value(user);
            // True in every case: errors go to the page as exceptions, while the call counts as
            // answered.
            EXPECT_TRUE(host_->Call("DoAction", {2}));
            if (c.Exception.empty()) {
                EXPECT_EQ(host_->Exceptions, std::vector<std::string>());
                EXPECT_EQ(ClientLog().size(), 1u);
            } else {
                ASSERT_EQ(host_->Exceptions.size(), 1u);
                if (c.Exception != "*") {
                    EXPECT_EQ(host_->Exceptions[0], c.Exception);
                }
                // The page is left alone and the client was never asked.
                EXPECT_EQ(Value(user), before);
                EXPECT_TRUE(user->Events.empty());
                EXPECT_TRUE(ClientLog().empty());
            }
            // The same steps as in TearDown, made here while the page still exists. For the last
            // host TearDown repeats them without effect.
            EXPECT_EQ(host_->DestroyInstance(), NPERR_NO_ERROR);
            host_->ReleaseScriptable();
            host_->Shutdown();
            EXPECT_EQ(host_->Leaks(), std::vector<std::string>());
        }
        // Each case needs a client of its own, and this also leaves the stop pipe empty for the
        // next one.
        StopClient();
    }
}

} // namespace
