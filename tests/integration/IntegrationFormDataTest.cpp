/*
 * Tests how a form and its fields are turned into a byte stream and back, and the helpers that
 * work on forms, path parts, URLs and screen coordinates. Streams are compared with bytes put
 * together by hand, so the layout is fixed independently of the code that writes it; older
 * versions, cut streams and impossible lengths are then fed to the loader. The remaining tests
 * cover clearing, searching, scaling and sorting, URL scores from tables of cases, and conversion
 * between logical and physical coordinates with a fake monitor provider.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "integration/IntegrationBase.h"
#include "integration/IntegrationFormData.h"
#include "platform/rtl/CodePage.h"

using namespace kastelo;

namespace
{

// Little-endian building blocks for hand-made streams.
struct TBytes {
    std::string S;
    TBytes& I32(int32_t V)
    {
        // The low byte goes out first, and the cast to char drops the higher bits. Shifting an
        // unsigned copy keeps negative values well defined: -4 becomes FC FF FF FF.
        for (int i = 0; i < 4; ++i)
            S += static_cast<char>(static_cast<uint32_t>(V) >> (8 * i));
        return *this;
    }
    TBytes& U8(uint8_t V)
    {
        S += static_cast<char>(V);
        return *this;
    }
    TBytes& U64(uint64_t V)
    {
        for (int i = 0; i < 8; ++i)
            S += static_cast<char>(V >> (8 * i));
        return *this;
    }
    TBytes& Str(const std::string& T)
    {
        // A string is its byte length as int32 followed by the bytes, with no terminator, so "p"
        // takes 5 bytes and "" takes 4.
        I32(static_cast<int32_t>(T.size()));
        S += T;
        return *this;
    }
    TBytes& Rect(int32_t L, int32_t T, int32_t R, int32_t B) { return I32(L).I32(T).I32(R).I32(B); }
};

// Between them the three fields hold a negative coordinate, a two-byte character, line breaks,
// both field flags and a list, so a loader that mishandles one of these shows up in the
// comparisons.
void FillSample(TBasicFormData& F)
{
    F.Path = "example.com/login";
    F.Window = 0x1122334455667788ull;
    F.Source = 1;
    F.Bounds = {10, 20, 1010, 820};
    F.Title = "Log in";
    F.URL = "https://example.com/login?next=%2F";
    F.FocusedId = "user";
    F.AutoAction = true;
    F.RuleMatched = true;
    TFormFieldInfo* u = F.AddField();
    u->Id = "user";
    u->Text = "alice";
    u->Bounds = {1, 2, 3, 4};
    TFormFieldInfo* p = F.AddField();
    p->Id = "pass";
    p->Text = "s3cr\xC3\xABt\r\nline two";
    p->IsPassword = true;
    p->IsReadOnly = true;
    p->Bounds = {-5, 6, 7, 8};
    TFormFieldInfo* l = F.AddField();
    l->Id = "country";
    l->IsList = true;
    l->Text = "Norway";
    l->ListValues = "Norway\r\nSweden";
}

TEST(FormDataStream, LayoutByteByByte)
{
    TBasicFormData f;
    f.Path = "p";
    f.Window = 0x0102030405060708ull;
    f.Source = 2;
    f.Bounds = {1, 2, 3, 4};
    f.Title = "t";
    f.URL = "u";
    f.FocusedId = "";
    f.AutoAction = true;
    f.RuleMatched = true;
    TFormFieldInfo* x = f.AddField();
    x->Id = "id";
    x->Text = "v";
    x->IsPassword = true;
    x->Bounds = {5, 6, 7, 8};
    x->IsList = true;
    x->ListValues = "a";
    // The header with the field count takes 55 bytes and the field 43, 98 together. The second
    // string of a field is ReservedText, and the int32 after its text is written as 0. The
    // rectangles differ, so values put in the wrong place show up.
    const std::string expected = TBytes{}
                                     .I32(0x7FFFFFFF)
                                     .U8(25)
                                     .Str("p")
                                     .U64(0x0102030405060708ull)
                                     .U8(2)
                                     .Rect(1, 2, 3, 4)
                                     .Str("t")
                                     .Str("u")
                                     .Str("")
                                     .U8(1)
                                     .U8(1)
                                     .I32(1)
                                     .Str("id")
                                     .Str("")
                                     .Str("v")
                                     .I32(0)
                                     .U8(1)
                                     .U8(0)
                                     .Rect(5, 6, 7, 8)
                                     .U8(1)
                                     .Str("a")
                                     .S;
    EXPECT_EQ(f.SaveToString(), expected);
}

TEST(FormDataStream, RoundTripKeepsEveryStreamedValue)
{
    TBasicFormData a;
    FillSample(a);
    // ProgramPath is not part of the stream, so the loaded form ends up with an empty one.
    a.ProgramPath = "/usr/bin/prog";
    const std::string s = a.SaveToString();
    TBasicFormData b;
    b.LoadFromString(s);
    // Equal bytes alone would not reveal a value that saving leaves out, hence the single
    // comparisons after it.
    EXPECT_EQ(b.SaveToString(), s);
    EXPECT_EQ(b.Path, a.Path);
    EXPECT_EQ(b.Window, a.Window);
    EXPECT_EQ(b.Bounds, a.Bounds);
    ASSERT_EQ(b.Count(), 3);
    EXPECT_EQ(b.GetField(1)->Text, a.GetField(1)->Text);
    EXPECT_TRUE(b.GetField(1)->IsPassword);
    EXPECT_TRUE(b.GetField(1)->IsReadOnly);
    EXPECT_EQ(b.GetField(1)->Bounds, (TFormRect{-5, 6, 7, 8}));
    EXPECT_EQ(b.GetField(2)->ListValues, "Norway\r\nSweden");
    // Each field points back to the form that holds it; after a load that must be b, not the form
    // that was saved.
    EXPECT_EQ(b.GetField(0)->Owner, &b);
    EXPECT_EQ(b.ProgramPath, "");
}

// Streams of older versions and without the marker.
TEST(FormDataStream, OlderVersions)
{
    struct Case {
        const char* Name;
        std::string Stream;
        bool RuleMatched;
        int Fields;
    };
    // b is taken by value and the deduced return type is a plain TBytes, so the chained reference
    // is copied out and does not dangle. The last byte is AutoAction.
    const auto body = [](TBytes b) {
        return b.Str("path").U64(5).U8(0).Rect(0, 0, 9, 9).Str("T").Str("U").Str("f").U8(1);
    };
    // The int32 after the text is 77, where saving writes 0: the loader reads past it without
    // complaint.
    const auto field = [](TBytes b) {
        return b.Str("a").Str("junk").Str("x").I32(77).U8(0).U8(0).Rect(1, 1, 2, 2).U8(0).Str("");
    };
    // Without the marker the first int32 is 4, the length of "path", so the loader can tell that
    // no version byte follows. In the version 13 stream a RuleMatched byte stands before the field
    // count. A negative count loads as no fields and is not an error.
    const Case cases[] = {
        // No marker: version 0; the int32 after AutoAction is the field count.
        {"no marker", field(body(TBytes{}).I32(1)).S, false, 1},
        // Version 12 carries no RuleMatched byte either.
        {"version 12", field(body(TBytes{}.I32(0x7FFFFFFF).U8(12)).I32(1)).S, false, 1},
        {"version 13", field(body(TBytes{}.I32(0x7FFFFFFF).U8(13)).U8(1).I32(1)).S, true, 1},
        {"negative count", body(TBytes{}.I32(0x7FFFFFFF).U8(25)).U8(0).I32(-4).S, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBasicFormData f;
        f.RuleMatched = true; // from an earlier form: must not survive an older stream
        ASSERT_NO_THROW(f.LoadFromString(c.Stream));
        EXPECT_EQ(f.Path, "path");
        EXPECT_EQ(f.Window, 5u);
        EXPECT_EQ(f.FocusedId, "f");
        EXPECT_TRUE(f.AutoAction);
        EXPECT_EQ(f.RuleMatched, c.RuleMatched);
        ASSERT_EQ(f.Count(), c.Fields);
        if (c.Fields) {
            EXPECT_EQ(f.GetField(0)->Text, "x");
            EXPECT_EQ(f.GetField(0)->ReservedText, "junk");
        }
    }
}

TEST(FormDataStream, TruncatedAndHostileStreamsFailWithTheReadError)
{
    TBasicFormData good;
    FillSample(good);
    const std::string s = good.SaveToString();
    // Every proper prefix fails, and what was read before the failure stays.
    for (size_t n = 0; n < s.size(); ++n) {
        TBasicFormData f;
        try {
            f.LoadFromString(std::string_view(s).substr(0, n));
            ADD_FAILURE() << "prefix of " << n << " bytes was accepted";
        } catch (const EReadError& e) {
            EXPECT_STREQ(e.what(), "Stream read error");
        }
        // Path is complete after 4 + 1 + 4 + 17 = 26 bytes, so a prefix longer than 100 must have
        // delivered it.
        if (n > 100) {
            EXPECT_EQ(f.Path, good.Path);
        }
    }
    struct Case {
        const char* Name;
        std::string Stream;
    };
    // Lengths and counts must be held against the bytes that are left: the second case claims a
    // path of 5 bytes and has 4, the field text claims 1 << 30 and has none.
    const Case hostile[] = {
        {"huge path length", TBytes{}.I32(0x7FFFFFFF).U8(25).I32(0x7FFFFFF0).Str("abc").S},
        {"path length beyond the end", TBytes{}.I32(0x7FFFFFFF).U8(25).I32(5).S + "abcd"},
        {"huge field count", TBytes{}
                                 .I32(0x7FFFFFFF)
                                 .U8(25)
                                 .Str("")
                                 .U64(0)
                                 .U8(0)
                                 .Rect(0, 0, 0, 0)
                                 .Str("")
                                 .Str("")
                                 .Str("")
                                 .U8(0)
                                 .U8(0)
                                 .I32(0x7FFFFFFF)
                                 .S},
        {"field text beyond the end", TBytes{}
                                          .I32(0x7FFFFFFF)
                                          .U8(25)
                                          .Str("")
                                          .U64(0)
                                          .U8(0)
                                          .Rect(0, 0, 0, 0)
                                          .Str("")
                                          .Str("")
                                          .Str("")
                                          .U8(0)
                                          .U8(0)
                                          .I32(1)
                                          .Str("id")
                                          .Str("")
                                          .I32(1 << 30)
                                          .S},
        {"empty", ""},
    };
    for (const Case& c : hostile) {
        SCOPED_TRACE(c.Name);
        TBasicFormData f;
        EXPECT_THROW(f.LoadFromString(c.Stream), EReadError);
        // One field at most exists afterwards, even with a claimed count of 0x7FFFFFFF, so fields
        // are added as they are read and not ahead by the count.
        EXPECT_LE(f.Count(), 1);
    }
}

TEST(FormDataStream, LongTextsAreCutAt4000BytesOnACharacterBoundary)
{
    TBasicFormData f;
    TFormFieldInfo* x = f.AddField();
    x->Text = std::string(5000, 'a');
    TFormFieldInfo* y = f.AddField();
    y->Text = std::string(3999, 'b') + "\xC3\xA9" + "tail"; // the 4000th byte starts a character
    TBasicFormData g;
    g.LoadFromString(f.SaveToString());
    EXPECT_EQ(g.GetField(0)->Text, std::string(4000, 'a'));
    // Keeping 4000 bytes would leave C3 without its A9, so the character is dropped whole and 3999
    // bytes remain.
    EXPECT_EQ(g.GetField(1)->Text, std::string(3999, 'b'));
}

TEST(FormDataStream, ServerFormUsesTheCodePage)
{
    TBasicFormData f;
    f.Title = "Caf\xC3\xA9";
    const std::string s = f.SaveToString(1252);
    // In code page 1252 the last letter is the single byte E9, so the title takes 4 bytes instead
    // of the 5 it has in UTF-8.
    EXPECT_NE(s.find("Caf\xE9"), std::string::npos);
    TBasicFormData g;
    // The loader is given the code page used for saving, and the text in memory is UTF-8 again.
    g.LoadFromString(s, 1252);
    EXPECT_EQ(g.Title, "Caf\xC3\xA9");
    f.Title = "\xD0\x96"; // Cyrillic: not in 1252, refused rather than turned into "?"
    EXPECT_THROW(f.SaveToString(1252), ECodePageError);
}

TEST(FormDataObject, ClearKeepsBoundsRuleMatchedSourceAndProgramPath)
{
    TBasicFormData f;
    FillSample(f);
    f.ProgramPath = "/bin/x";
    f.Physical = true;
    f.Properties = std::make_unique<TStringList>();
    f.Properties->Add("zoomed=1");
    // Clear is no full reset: code that reuses a form must itself set the values that are kept.
    // The loader, for instance, has to put RuleMatched back to false for older streams, as the
    // OlderVersions test checks.
    f.Clear();
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.URL, "");
    EXPECT_EQ(f.Path, "");
    EXPECT_EQ(f.Title, "");
    EXPECT_EQ(f.FocusedId, "");
    EXPECT_FALSE(f.AutoAction);
    EXPECT_EQ(f.Window, 0u);
    EXPECT_FALSE(f.Physical);
    // The list is released, not just emptied, so it has to be created again before the next use.
    EXPECT_EQ(f.Properties, nullptr);
    EXPECT_EQ(f.Bounds, (TFormRect{10, 20, 1010, 820}));
    EXPECT_TRUE(f.RuleMatched);
    EXPECT_EQ(f.Source, 1);
    EXPECT_EQ(f.ProgramPath, "/bin/x");
}

TEST(FormDataObject, FindFieldIgnoresCaseAndTakesTheFirst)
{
    TBasicFormData f;
    f.AddField()->Id = "user";
    f.AddField()->Id = "USER";
    f.AddField()->Id = "\xC3\x84rger"; // Ärger
    EXPECT_EQ(f.FindField("USER"), f.GetField(0));
    // Case is ignored outside ASCII too: the stored C3 84 matches C3 A4.
    EXPECT_EQ(f.FindField("\xC3\xA4RGER"), f.GetField(2));
    // A miss gives null, so the result must be checked unless the field is known to exist.
    EXPECT_EQ(f.FindField("nobody"), nullptr);
}

TEST(FormDataObject, ScaleRoundsHalvesToEvenAndLeavesTheFormBounds)
{
    TBasicFormData f;
    f.Bounds = {1, 3, 5, 7};
    TFormFieldInfo* x = f.AddField();
    x->Bounds = {1, 3, 5, 7};
    f.Scale(0.5f); // 0.5, 1.5, 2.5, 3.5
    // Halves go to the even neighbour, giving 0, 2, 2 and 4; rounding halves up would give 1, 2, 3
    // and 4.
    EXPECT_EQ(x->Bounds, (TFormRect{0, 2, 2, 4}));
    // Scale leaves the form's own rectangle alone, whereas ToPhysical converts it along with the
    // fields.
    EXPECT_EQ(f.Bounds, (TFormRect{1, 3, 5, 7}));
    f.Scale(1.0f);
    EXPECT_EQ(x->Bounds, (TFormRect{0, 2, 2, 4}));
    x->Bounds = {2000000000, -2000000000, 0, 0};
    // 2000000000 times 4 is 8000000000, and converting a float of that size straight to int32 is
    // undefined in C++.
    f.Scale(4.0f); // beyond int32: held at the limits
    EXPECT_EQ(x->Bounds.Left, INT32_MAX);
    EXPECT_EQ(x->Bounds.Top, INT32_MIN);
}

TEST(FormDataObject, SortByPosition)
{
    TBasicFormData f;
    const TFormRect r[] = {{50, 10, 0, 0}, {5, 30, 0, 0}, {1, 10, 0, 0}};
    for (const TFormRect& b : r)
        f.AddField()->Bounds = b;
    // Top decides first and Left breaks ties: the fields at Top 10 come out with Left 1 and 50,
    // then the one at Top 30, although its Left is just 5.
    f.SortByPosition();
    EXPECT_EQ(f.GetField(0)->Bounds.Left, 1);
    EXPECT_EQ(f.GetField(1)->Bounds.Left, 50);
    EXPECT_EQ(f.GetField(2)->Bounds.Left, 5);
}

TEST(PathPartEscaping, RoundTrip)
{
    // Each of the four special characters becomes % and a letter. Escaping % itself as %E is what
    // makes the result reversible.
    EXPECT_EQ(EscapePathPart("a.b/c#d%e"), "a%Nb%Oc%Cd%Ee");
    EXPECT_EQ(UnescapePathPart("a%Nb%Oc%Cd%Ee"), "a.b/c#d%e");
    // A lone % at the end has no letter to decode and is kept.
    EXPECT_EQ(UnescapePathPart("abc%"), "abc%");
    EXPECT_EQ(EscapePathPart(""), "");
    EXPECT_EQ(UnescapePathPart(EscapePathPart("%%..//##")), "%%..//##");
}

TEST(CompareUrls, Table)
{
    struct Case {
        const char* A;
        const char* B;
        bool Exact;
        int32_t Score;
    };
    // A score is not a percentage: matching parameters add to it, so the second pair reaches 145,
    // with their order and case ignored. The pair that scores 90 drops to 0 once Exact is set. The
    // 83 for host/a/b/c against host/a/x fits 80 for the host plus 10 / 3, rounded down, for one
    // shared segment of three. Differing session ids leave the score at 100.
    const Case cases[] = {
        {"https://example.com/login", "https://example.com/login", false, 100},
        {"https://example.com/login?a=1&b=2", "HTTPS://Example.com/Login?B=2&a=1", false, 145},
        {"http://www.example.com/login", "https://example.com/login", false, 90},
        {"http://www.example.com/login", "https://example.com/login", true, 0},
        {"https://www1.site.com/a", "https://www2.site.com/a", false, 95},
        {"https://host/a/b/c", "https://host/a/x", false, 83},
        {"host/a/b/c?x=1&y=2", "host/a/b/d?y=2", false, 108},
        {"https://one.com/a?x=1", "https://two.com/a?x=1", false, 5},
        {"ftp://one.com/a?x=1", "https://two.com/a?x=1", false, 0},
        {"", "", false, 100},
        {"https://host", "https://host/", false, 80}, // same host, one segment each: 80 + 0
        {"https://host/a;jsessionid=1", "https://host/a;jsessionid=2", false, 100},
        {"https://host/a?", "https://host/a?x", false, 100},
        {"https://host//a", "https://host//b", false, 80 + 10 / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.A) + " | " + c.B);
        EXPECT_EQ(CompareUrls(c.A, c.B, c.Exact), c.Score);
    }
}

TEST(CompareUrls, NormalizeHostPair)
{
    struct Case {
        const char* A;
        const char* B;
        const char* OutA;
        const char* OutB;
    };
    const Case cases[] = {
        {"mail1.example.com/x", "mail2.example.com/x", "example.com/x", "example.com/x"},
        {"www.example.com/x", "example.com/x", "example.com/x", "example.com/x"},
        {"www.example.com", "www.other.org", "example.com", "other.org"},
        {".a.example.com", "b.example.com", "a.example.com", "b.example.com"},
        {"1.example.com", "2.example.com", "example.com", "example.com"},
        {".1.a.com", ".2.a.com", "1.a.com", "2.a.com"}, // a dot at position 1 is no numbered label
        {"web.example.com", "example.com/www.a.b", "web.example.com", "example.com/www.a.b"},
    };
    for (const Case& c : cases) {
        // The function changes its arguments in place, so each case works on copies.
        std::string a = c.A, b = c.B;
        NormalizeHostPair(a, b);
        EXPECT_EQ(a, c.OutA) << c.A;
        EXPECT_EQ(b, c.OutB) << c.B;
    }
}

class FakeMonitors : public TMonitorProvider
{
public:
    // Window 77 is on monitor 1; other windows get 0, meaning no monitor.
    uint64_t MonitorFromWindow(uint64_t Window) override { return Window == 77 ? 1 : 0; }
    bool GetMonitorRect(uint64_t, TFormRect& R) override
    {
        R = {0, 0, 1000, 800};
        return true;
    }
    bool LogicalToPhysicalPoint(uint64_t, int32_t& X, int32_t& Y) override
    {
        // With Num 3 the width 1000 becomes 1500, a factor of 1.5. Num 2 gives a factor of 1, and
        // Num 0 a physical width of 0.
        X = X * Num / 2;
        Y = Y * Num / 2;
        return true;
    }
    int Num = 3; // physical = 1.5 x logical
};

TEST(Coordinates, ToPhysicalAndBack)
{
    FakeMonitors monitors;
    // The provider is shared by the whole process while monitors is local, so it must be replaced
    // by null before the test ends.
    TMonitorProvider::SetCurrent(&monitors);
    TFormData f;
    f.Window = 77;
    f.Bounds = {100, 200, 300, 400};
    TFormFieldInfo* x = f.AddField();
    x->Bounds = {10, 20, 30, 41};
    f.ToPhysical();
    EXPECT_TRUE(f.Physical);
    EXPECT_EQ(f.Bounds, (TFormRect{150, 300, 450, 600}));
    EXPECT_EQ(x->Bounds, (TFormRect{15, 30, 45, 62})); // 61.5 -> 62
    // The Physical flag prevents scaling twice; a second pass would turn 150 into 225.
    f.ToPhysical();                                    // already physical: nothing
    EXPECT_EQ(f.Bounds, (TFormRect{150, 300, 450, 600}));
    f.ToLogical();
    EXPECT_FALSE(f.Physical);
    EXPECT_EQ(f.Bounds, (TFormRect{100, 200, 300, 400}));
    // 62 / 1.5 is 41.33, which rounds to 41, so the earlier rounding up is undone on the way back.
    EXPECT_EQ(x->Bounds, (TFormRect{10, 20, 30, 41}));

    // Factor 1: only the flag changes. A monitor whose physical width is 0 is not divided by.
    monitors.Num = 2;
    f.ToPhysical();
    EXPECT_TRUE(f.Physical);
    EXPECT_EQ(f.Bounds, (TFormRect{100, 200, 300, 400}));
    monitors.Num = 0;
    // A factor of 0 would collapse the coordinates and leave nothing to divide by on the way back,
    // so 1 is used instead.
    EXPECT_EQ(TMonitorCoordConverter(77).Factor, 1.0f);
    TMonitorProvider::SetCurrent(nullptr);

    // Without monitors every conversion is the identity; no window: nothing at all.
    TFormData g;
    g.Window = 77;
    g.Bounds = {1, 2, 3, 4};
    g.ToPhysical();
    // The flag changes even when the numbers do not, so it tells which state was asked for, not
    // whether a monitor was found.
    EXPECT_TRUE(g.Physical);
    EXPECT_EQ(g.Bounds, (TFormRect{1, 2, 3, 4}));
    TFormData none;
    none.ToPhysical();
    // With no window set, the conversion stops before the flag is touched.
    EXPECT_FALSE(none.Physical);
}

} // namespace
