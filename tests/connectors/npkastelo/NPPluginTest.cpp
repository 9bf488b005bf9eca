// The plug-in framework with classes of the test's own, in the same small browser: the class
// list, the instance's calls, the scriptable object and the value conversions.
#include <gtest/gtest.h>

#include "connectors/npkastelo/NPPlugin.h"
#include "tests/connectors/npkastelo/NPHost.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

// Writes one letter per window notification, in the order they arrive, so a test can compare a
// whole sequence as a single string. The Create function set in SetUp makes this type for each of
// the three classes, and the casts in the Count accessors and in Plugin() depend on that.
class TTestPlugin : public TPlugin
{
public:
    TTestPlugin(const TPluginClass& Class, NPP Instance, const std::string& MimeType, uint16_t Mode,
                const std::vector<std::string>& Names, const std::vector<std::string>& Values)
        : TPlugin(Class, Instance, MimeType, Mode, Names, Values)
    {
    }
    void DetachWindow() override { Calls += "D"; }
    void AttachWindow() override { Calls += "A"; }
    void WindowChanged() override { Calls += "C"; }
    std::string Calls;
    // Starts as a number, so the property test can show it coming out as text. It later holds a
    // page object, and with it a reference that must be given up.
    Variant Count = Variant(static_cast<int32_t>(42));
};

TPluginClass MakeClass(const std::string& Name)
{
    // Create stays unset here, because it has to capture the address of the final class object;
    // SetUp fills it in.
    TPluginClass c;
    c.Name = Name;
    TPublishedMember echo;
    echo.Name = "Echo";
    // High is the index of the last argument, not the count. A call with {1, v} has High 1 and
    // returns v; a call without arguments has a negative High, leaves Result alone and reaches the
    // script as void.
    echo.Method = [](TPlugin&, std::vector<Variant>& Args, int High, Variant& Result) {
        if (High >= 0) Result = Args[static_cast<size_t>(High)];
    };
    TPublishedMember fail;
    fail.Name = "Fail";
    fail.Method = [](TPlugin&, std::vector<Variant>&, int, Variant&) { throw Exception("broken"); };
    TPublishedMember count;
    count.Name = "Count";
    count.Get = [](TPlugin& Self) { return static_cast<TTestPlugin&>(Self).Count; };
    count.Set = [](TPlugin& Self, const Variant& V) { static_cast<TTestPlugin&>(Self).Count = V; };
    c.Members = {echo, fail, count};
    return c;
}

// The class list keeps the addresses of these objects, and the tests compare against them, so they
// live at namespace scope and outlast each fixture.
TPluginClass firstClass = MakeClass("First");
TPluginClass secondClass = MakeClass("Second");
TPluginClass anyClass = MakeClass("Any");

class NPPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pointer is captured by value because the loop variable is gone by the time an
        // instance is made. The refused type throws whichever class is chosen, which gives the
        // tests a way into the error path of NPP_New.
        for (TPluginClass* c : {&firstClass, &secondClass, &anyClass})
            c->Create = [c](NPP I, const std::string& T, uint16_t M, const std::vector<std::string>& N,
                            const std::vector<std::string>& V) -> std::unique_ptr<TPlugin> {
                if (T == "application/x-refused") throw Exception("refused");
                return std::make_unique<TTestPlugin>(*c, I, T, M, N, V);
            };
        Plugins().Clear();
        // The order matters: a later registration wins, so the class that takes every type goes
        // first and is used only when no other class matches.
        RegisterPlugin(&anyClass, "");
        // Both separators are mixed with empty pieces on purpose. The pieces are dropped, leaving
        // three types; an empty one kept in the list would change the MimeTypes the test compares.
        RegisterPlugin(&firstClass, "application/x-first;;application/x-test|application/x-refused|");
        // Overlaps with a type of the first class, but in other letter case, so one lookup checks
        // both the order of registration and the case rule.
        RegisterPlugin(&secondClass, "application/x-TEST");
        // The reporter captures nothing and writes to a static list, which therefore outlives a
        // single test and has to be emptied for the next.
        SetPluginErrorReporter([](const std::string& Text) { reported.push_back(Text); });
        reported.clear();
        host_.GetEntryPoints = PluginGetEntryPoints;
        host_.InitializeFn = PluginInitialize;
        host_.ShutdownFn = PluginShutdown;
        ASSERT_EQ(host_.Initialize(), NPERR_NO_ERROR);
    }
    void TearDown() override
    {
        // Some tests destroy their instance themselves. The leak check comes after the instance,
        // the scriptable object and the library have let go, as anything they still held would
        // count as a leak.
        if (host_.InstanceLive) {
            EXPECT_EQ(host_.DestroyInstance(), NPERR_NO_ERROR);
        }
        host_.ReleaseScriptable();
        host_.Shutdown();
        EXPECT_EQ(host_.Leaks(), std::vector<std::string>());
        SetPluginErrorReporter(nullptr);
        Plugins().Clear();
    }
    // The cast from pdata is unchecked, so call this only while an instance is live.
    TTestPlugin& Plugin() { return *static_cast<TTestPlugin*>(host_.Instance.pdata); }

    static std::vector<std::string> reported;
    TNPHost host_;
};
std::vector<std::string> NPPluginTest::reported;

TEST_F(NPPluginTest, TheClassOfAType)
{
    EXPECT_EQ(Plugins().Count(), 3u);
    ASSERT_NE(Plugins().FindPlugin("application/x-first"), nullptr);
    EXPECT_EQ(
        Plugins().FindPlugin("application/x-first")->MimeTypes,
        (std::vector<std::string>{"application/x-first", "application/x-test", "application/x-refused"}));
    // The last registered class wins; letters compare ignoring case; an empty list takes every type.
    EXPECT_EQ(Plugins().FindPlugin("APPLICATION/X-TEST")->PluginClass, &secondClass);
    EXPECT_EQ(Plugins().FindPlugin("application/x-first")->PluginClass, &firstClass);
    EXPECT_EQ(Plugins().FindPlugin("text/html")->PluginClass, &anyClass);
    EXPECT_THROW(RegisterPlugin(nullptr, "a/b"), Exception);

    // Both the first and the second class list this type; the second was registered later and gets
    // the instance. The instance keeps the type as the page spelled it.
    ASSERT_EQ(host_.NewInstance("application/x-test", {{"src", "x"}, {"width", "0"}}), NPERR_NO_ERROR);
    EXPECT_EQ(Plugin().Class.Name, "Second");
    EXPECT_EQ(Plugin().MimeType, "application/x-test");
    EXPECT_EQ(Plugin().ArgNames, (std::vector<std::string>{"src", "width"}));
    EXPECT_EQ(Plugin().ArgValues, (std::vector<std::string>{"x", "0"}));
    EXPECT_EQ(host_.DestroyInstance(), NPERR_NO_ERROR);

    // An error while creating: reported, and the generic error.
    EXPECT_EQ(host_.NewInstance("application/x-refused", {}), NPERR_GENERIC_ERROR);
    EXPECT_EQ(reported, std::vector<std::string>{"Error in NPP_New(): refused"});
    // With the list empty, even the class for every type is gone, so creation fails without a
    // class to ask.
    Plugins().Clear();
    EXPECT_EQ(host_.NewInstance("application/x-test", {}), NPERR_GENERIC_ERROR);
}

TEST_F(NPPluginTest, WindowCalls)
{
    ASSERT_EQ(host_.NewInstance("application/x-first", {}), NPERR_NO_ERROR);
    EXPECT_EQ(host_.SetWindow(reinterpret_cast<void*>(7)), NPERR_NO_ERROR);
    EXPECT_EQ(host_.SetWindow(reinterpret_cast<void*>(7)), NPERR_NO_ERROR);
    EXPECT_EQ(host_.SetWindow(reinterpret_cast<void*>(9)), NPERR_NO_ERROR);
    // The first handle gives DAC, the same handle again only C, and the new handle 9 another DAC.
    EXPECT_EQ(Plugin().Calls, "DACCDAC");
    EXPECT_EQ(Plugin().Window, 9u);
    // A null window structure, not a structure with a null handle, also resets the stored window
    // to zero.
    EXPECT_EQ(host_.PluginFuncs.setwindow(&host_.Instance, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(Plugin().Window, 0u);
}

TEST_F(NPPluginTest, ScriptsCallTheClassMembers)
{
    TPage page(host_, "https://example.org/");
    host_.Window = page.Window;
    ASSERT_EQ(host_.NewInstance("application/x-first", {}), NPERR_NO_ERROR);
    // Every value comes back as it went in, objects included.
    for (const TJsValue& v : {TJsValue("text"), TJsValue(""), TJsValue(7), TJsValue(2.5), TJsValue(true),
                              TJsValue::Null(), TJsValue(page.Document), TJsValue("\xC3\xA9t\xC3\xA9")}) {
        TJsValue result;
        // The member is registered as Echo, so this also shows that names match in any letter
        // case. The leading 1 puts v at index 1, which proves that High points at the last
        // argument.
        EXPECT_TRUE(host_.Call("echo", {1, v}, &result));
        EXPECT_EQ(result.Type, v.Type);
        EXPECT_EQ(result.String, v.String);
        EXPECT_EQ(result.Int, v.Int);
        EXPECT_EQ(result.Object, v.Object);
    }
    TJsValue none;
    EXPECT_TRUE(host_.Call("Echo", {}, &none));
    EXPECT_EQ(none.Type, NPVariantType_Void);
    // Text that is no UTF-8 arrives with replacement characters.
    TJsValue bad;
    EXPECT_TRUE(host_.Call("Echo", {"a\xFF"}, &bad));
    // The byte FF can't occur in UTF-8 and turns into U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(bad.String, "a\xEF\xBF\xBD");
    EXPECT_TRUE(host_.Exceptions.empty());

    // A member that raises: the page's exception, and the call counts as answered.
    EXPECT_TRUE(host_.Call("Fail", {}));
    EXPECT_EQ(host_.Exceptions, std::vector<std::string>{"broken"});
    host_.Exceptions.clear();
    // An unknown name returns false and sets no exception, which tells it apart from a known
    // member that raises.
    EXPECT_FALSE(host_.Call("Missing", {}));
    EXPECT_TRUE(host_.Exceptions.empty());

    // Properties: read as text, written as a value.
    NPObject* o = host_.Scriptable();
    const NPIdentifier count = host_.BrowserFuncs.getstringidentifier("count");
    EXPECT_TRUE(o->_class->hasProperty(o, count));
    // Methods aren't properties, so Echo is denied here although it can be called.
    EXPECT_FALSE(o->_class->hasProperty(o, host_.BrowserFuncs.getstringidentifier("Echo")));
    NPVariant v;
    ASSERT_TRUE(o->_class->getProperty(o, count, &v));
    // Count holds the integer 42, yet the script receives a string, which the caller must release.
    EXPECT_EQ(host_.FromNPVariant(v).String, "42");
    host_.BrowserFuncs.releasevariantvalue(&v);
    host_.ToNPVariant(TJsValue(page.Body), v);
    EXPECT_TRUE(o->_class->setProperty(o, count, &v));
    // Drops the reference made for the call, so the count of 2 below is the page's own plus the
    // one in Count.
    host_.BrowserFuncs.releasevariantvalue(&v);
    EXPECT_TRUE(Plugin().Count.IsObject());
    // The plug-in's copy holds the page's object until it lets it go.
    EXPECT_EQ(page.Body->Header.referenceCount, 2u);
    Plugin().Count = Variant();
    EXPECT_EQ(page.Body->Header.referenceCount, 1u);
    EXPECT_FALSE(o->_class->removeProperty(o, count));
    EXPECT_FALSE(o->_class->invokeDefault(o, nullptr, 0, &v));
}

TEST_F(NPPluginTest, Conversions)
{
    ASSERT_EQ(host_.NewInstance("application/x-first", {}), NPERR_NO_ERROR);
    // A text of no characters still has its NUL.
    NPVariant v;
    VariantToNPVariant(Variant(""), v);
    ASSERT_EQ(v.type, NPVariantType_String);
    EXPECT_EQ(v.value.stringValue.UTF8Length, 0u);
    ASSERT_NE(v.value.stringValue.UTF8Characters, nullptr);
    EXPECT_EQ(v.value.stringValue.UTF8Characters[0], '\0');
    host_.BrowserFuncs.releasevariantvalue(&v);
    // The unsigned byte widens to 200; read as signed it would be -56.
    VariantToNPVariant(Variant(static_cast<uint8_t>(200)), v);
    EXPECT_EQ(v.type, NPVariantType_Int32);
    EXPECT_EQ(v.value.intValue, 200);
    VariantToNPVariant(Variant(1.5f), v);
    EXPECT_EQ(v.type, NPVariantType_Double);

    // Returns the text of the exception, or an empty text if F raised nothing, so an expected ""
    // below means success.
    const auto message = [](const std::function<void()>& F) {
        try {
            F();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message([&] { VariantToNPVariant(Variant(int64_t(5)), v); }), "Unsupported variant type: 20");
    // One character over the limit, the shortest text that is refused.
    EXPECT_EQ(message([&] { VariantToNPVariant(Variant(std::string(kMaxScriptText + 1, 'x')), v); }),
              kScriptTextTooLong);
    NPVariant object;
    object.type = NPVariantType_Object;
    object.value.objectValue = &host_.NewObject("thing")->Header;
    Variant out;
    EXPECT_EQ(message([&] { NPVariantToVariant(object, nullptr, out); }),
              "Failed to create a browser object. Plugin parameter was not specified.");
    // The flag allows an empty value: an empty variant with true gives an empty reference, while
    // null with false raises. A number raises even with true.
    EXPECT_EQ(message([&] { VariantToObject(Variant::Null(), false); }),
              "Can't create an object from a NULL variant.");
    EXPECT_EQ(message([&] { VariantToObject(Variant(int32_t(1)), true); }), "Variant is not an object.");
    EXPECT_FALSE(VariantToObject(Variant(), true));

    // A wrapper's references are the object's references.
    NPVariantToVariant(object, &Plugin(), out);
    EXPECT_EQ(object.value.objectValue->referenceCount, 2u);
    {
        TBrowserRef ref = VariantToObject(out, false);
        EXPECT_EQ(object.value.objectValue->referenceCount, 3u);
        // A property the object lacks raises nothing; a get that the browser reports as failed
        // does.
        EXPECT_EQ(message([&] { ref->GetProperty("missing").Clear(); }), "");
        THostObject::Of(object.value.objectValue)->FailingGets.insert("x");
        EXPECT_EQ(message([&] { ref->GetProperty("x"); }), "Failed to get property 'x'.");
        EXPECT_EQ(message([&] { ref->Invoke("go", {}); }), "Call to method 'go' failed.");
        EXPECT_EQ(message([&] { ref->InvokeDefault({}); }), "Call to default method failed.");
        EXPECT_EQ(message([&] { ref->Evaluate("1;"); }), "Evaluate failed.");
        EXPECT_EQ(message([&] { ref->RemoveProperty("x"); }), "");
    }
    out.Clear();
    EXPECT_EQ(object.value.objectValue->referenceCount, 1u);
}

TEST(NPPlugin, BrowserKinds)
{
    // The order of the checks matters, since this text also names Chrome and Gecko, and Chrome's
    // own text contains Gecko. The match is case-sensitive: "like gecko" falls through to bkOther.
    EXPECT_EQ(BrowserKindOf("Opera/9.80 (Windows NT 6.1) Presto Chrome Gecko"), bkOpera);
    EXPECT_EQ(BrowserKindOf("Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0"), bkChrome);
    EXPECT_EQ(BrowserKindOf("Mozilla/5.0 (X11; rv:52.0) Gecko/20100101 Firefox/52.0"), bkGecko);
    EXPECT_EQ(BrowserKindOf("Mozilla/5.0 like gecko"), bkOther);
    EXPECT_EQ(BrowserKindOf(""), bkOther);
}

} // namespace
