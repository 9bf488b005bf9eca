/*
 * Checks the password generator down to single random bytes, then works its dialog against
 * settings held in memory. The generator draws from one replaceable byte source, so a helper
 * object installs a scripted or seeded source and removes it again when destroyed; use one helper
 * at a time. Scripted bytes pin exact passwords, and seeded ones check rules over many runs. The
 * dialog generates as soon as it is created and saves its settings when it is destroyed, which is
 * why several tests put the form in a block of its own and read the store afterwards.
 */
#include "client/forms/PasswordGenerator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

#include "client/forms/SPINS.h"
#include "core/settings/MemorySettings.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/Exception.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

// Hands out the scripted bytes in order, then zeros; counts what was taken.
class TScriptedBytes
{
public:
    // The source keeps a pointer to this object, so the object must stay where it is until its
    // destructor has run: do not copy or move it.
    explicit TScriptedBytes(std::vector<uint8_t> bytes) : bytes_(bytes.begin(), bytes.end())
    {
        SetRandomByteSource([this](uint8_t* buf, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                // A script that is too short goes on with zeros. Left() being 0 therefore says
                // that all bytes were used, while only Taken() tells whether more were requested.
                buf[i] = bytes_.empty() ? 0 : bytes_.front();
                if (!bytes_.empty()) bytes_.pop_front();
                ++taken_;
            }
        });
    }
    // Must reset the source, because the installed lambda would otherwise use a destroyed object
    // in the next test.
    ~TScriptedBytes() { SetRandomByteSource(nullptr); }
    size_t Taken() const { return taken_; }
    size_t Left() const { return bytes_.size(); }

private:
    std::deque<uint8_t> bytes_;
    size_t taken_ = 0;
};

// A seeded generator as the byte source (reproducible "random" runs).
class TSeededBytes
{
public:
    explicit TSeededBytes(uint32_t seed) : rng_(seed)
    {
        // The output of std::mt19937 is fixed by the C++ standard, so a seed gives the same bytes
        // on every platform.
        SetRandomByteSource([this](uint8_t* buf, size_t n) {
            for (size_t i = 0; i < n; ++i)
                buf[i] = static_cast<uint8_t>(rng_() & 0xFF);
        });
    }
    ~TSeededBytes() { SetRandomByteSource(nullptr); }

private:
    std::mt19937 rng_;
};

const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", kLower = "abcdefghijklmnopqrstuvwxyz",
                  kDigits = "0123456789", kSymbols = kPwdSymbolChars;

// The custom characters are looked up first because they leave their standard groups: 'q' is group
// 1 by default but 4 when custom contains it. A character found nowhere gives -1, which no
// expected set contains.
int GroupOf(char c, const std::string& custom = "")
{
    if (custom.find(c) != std::string::npos) return 4;
    if (kUpper.find(c) != std::string::npos) return 0;
    if (kLower.find(c) != std::string::npos) return 1;
    if (kDigits.find(c) != std::string::npos) return 2;
    if (kSymbols.find(c) != std::string::npos) return 3;
    return -1;
}

// One table row: the arguments of GeneratePassword, the bytes it will draw and the password they
// must give. Without a template the first byte goes to the group draw and the others to
// characters.
struct TScriptCase {
    const char* name;
    int length;
    uint8_t flags;
    std::string custom, exclude, templ;
    std::vector<uint8_t> bytes;
    std::string expected;
};

class GeneratorScript : public ::testing::TestWithParam<TScriptCase>
{
};

TEST_P(GeneratorScript, GivesTheExactPassword)
{
    const auto& c = GetParam();
    TScriptedBytes bytes(c.bytes);
    // In "rejects_biased_bytes" 0 picks the group, 234 and 255 are thrown away, and 27 mod 26 = 1
    // gives "B". In "three_chars_no_repeat" the exclusion leaves 0, 1 and 2: the bytes after the
    // group draw give '1', '1' again, which is refused, and then '2'.
    EXPECT_EQ(GeneratePassword(c.length, c.flags, c.custom, c.exclude, c.templ), c.expected);
    EXPECT_EQ(bytes.Left(), 0u) << "every scripted byte is used";
}

// Four groups and length 12: a group draw uses r = byte mod 24 (limit 240), a character draw
// byte mod size (limit 234 for 26, 250 for 10, 230 for 23).
INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorScript,
    ::testing::Values(
        // Single group of 26, length 1: r below 1*1, then the character.
        TScriptCase{"single", 1, kPwdUpperCase, "", "", "", {0, 2}, "C"},
        // Bytes at or above the limit are drawn again (234 = 9 * 26).
        TScriptCase{"rejects_biased_bytes", 1, kPwdUpperCase, "", "", "", {0, 234, 255, 27}, "B"},
        // The template's literal, then upper, lower, symbol, custom and digit.
        TScriptCase{"builtin_template",
                    7,
                    kPwdUpperCase | kPwdLowerCase | kPwdDigits | kPwdSymbols,
                    "xy",
                    "",
                    "\"PW\"Aa$C9",
                    // A: 'A'+1, a: 'a'+2, $: symbol 3, C: 'y', 9: '5'
                    {1, 2, 3, 1, 5},
                    "PWBc$y5"},
        // A single group of two characters may repeat.
        TScriptCase{"two_chars_repeat", 3, kPwdDigits, "", "23456789", "", {0, 1, 1, 1}, "111"},
        // A group of three may not: the second '1' is drawn again.
        TScriptCase{"three_chars_no_repeat", 2, kPwdDigits, "", "3456789", "", {0, 1, 1, 2}, "12"},
        // A quote and one letter: the letter, then characters from the combined list.
        TScriptCase{"quote_then_letter", 3, kPwdDigits, "", "", "\"A", {0, 7, 8}, "A78"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TErrorCase {
    const char* name;
    int length;
    uint8_t flags;
    std::string custom, exclude, templ;
    std::string message;
};

class GeneratorErrors : public ::testing::TestWithParam<TErrorCase>
{
};

TEST_P(GeneratorErrors, RaiseTheirMessage)
{
    const auto& c = GetParam();
    // The expected errors do not depend on the bytes drawn, so any fixed seed will do.
    TSeededBytes bytes(7);
    try {
        GeneratePassword(c.length, c.flags, c.custom, c.exclude, c.templ);
        // Reached only when nothing was thrown. Exceptions of other types are not caught below and
        // fail the test through the framework.
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.message);
    }
}

// Flags of 15 request all four standard groups. In "bad_letter_reached_late" the fifth letter, C,
// fails for lack of custom characters before the invalid sixth is looked at. In
// "digits_all_excluded" one requested group left empty is an error, although upper case could fill
// the password.
INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorErrors,
    ::testing::Values(
        TErrorCase{"custom_letter_without_custom", 5, 15, "", "", "C", kCannotGeneratePassword},
        TErrorCase{"bad_template_letter", 5, 15, "", "", "Aab", "Invalid password template: Aab"},
        TErrorCase{"bad_letter_reached_late", 5, 15, "", "", "Aa9$Cx", kCannotGeneratePassword},
        TErrorCase{"digits_all_excluded", 8, kPwdDigits | kPwdUpperCase, "", "0123456789", "",
                   kCannotGeneratePassword},
        TErrorCase{"everything_excluded", 4, kPwdDigits, "", "0123456789", "", kCannotGeneratePassword},
        TErrorCase{"no_group", 4, 0, "", "", "", kCannotGeneratePassword},
        TErrorCase{"template_group_empty", 4, 15, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "A",
                   kCannotGeneratePassword}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Generator, BadTemplateLetterIsOnlyRaisedWhenReached)
{
    TSeededBytes bytes(1);
    // The bad letter lies beyond the password's length.
    EXPECT_EQ(GeneratePassword(2, 15, "", "", "AAx").size(), 2u);
    // One character more than above: position 3 now reaches the 'x'.
    EXPECT_THROW(GeneratePassword(3, 15, "", "", "AAx"), Exception);
}

TEST(Generator, LengthAndEmptyResults)
{
    TSeededBytes bytes(3);
    EXPECT_EQ(GeneratePassword(0, 15, "", "", ""), "");
    // A length of zero or less returns before anything else is checked: neither the missing groups
    // nor the invalid template raises an error.
    EXPECT_EQ(GeneratePassword(-5, 0, "", "", "zzz"), "");
    EXPECT_EQ(GeneratePassword(20, 15, "", "", "").size(), 20u);
    EXPECT_EQ(GeneratePassword(999, 15, "", "", "").size(), 999u);
}

TEST(Generator, EveryGroupAppearsWhenTheLengthAllows)
{
    TSeededBytes bytes(11);
    // The second password of each run has length 4 + run % 9, so the lengths from 4 to 12 are each
    // covered at least 33 times.
    for (int run = 0; run < 300; ++run) {
        // Length 3 with four groups: three characters from three different groups.
        const std::string three = GeneratePassword(3, 15, "", "", "");
        ASSERT_EQ(three.size(), 3u);
        std::set<int> groups{GroupOf(three[0]), GroupOf(three[1]), GroupOf(three[2])};
        EXPECT_EQ(groups.size(), 3u) << three;
        // Length 4 or more: every group at least once.
        const std::string pw = GeneratePassword(4 + run % 9, 15, "", "", "");
        std::set<int> all;
        for (char c : pw)
            all.insert(GroupOf(c));
        // Comparing the whole set also catches a character from outside the four groups, which
        // would add -1.
        EXPECT_EQ(all, (std::set<int>{0, 1, 2, 3})) << pw;
    }
}

TEST(Generator, TemplateFillsTheRestFromTheGroupsNotYetCounted)
{
    TSeededBytes bytes(5);
    for (int run = 0; run < 200; ++run) {
        // The five template letters fix positions 0 to 4, which leaves 8 - 5 = 3 positions for the
        // generator to fill.
        const std::string pw = GeneratePassword(8, 15, "", "", "AA9$$");
        ASSERT_EQ(pw.size(), 8u);
        EXPECT_EQ(GroupOf(pw[0]), 0);
        EXPECT_EQ(GroupOf(pw[1]), 0);
        EXPECT_EQ(GroupOf(pw[2]), 2);
        EXPECT_EQ(GroupOf(pw[3]), 3);
        EXPECT_EQ(GroupOf(pw[4]), 3);
        // Template characters count for the first group, so the last three positions are
        // forced into lower case, digits and symbols, one each.
        std::set<int> rest{GroupOf(pw[5]), GroupOf(pw[6]), GroupOf(pw[7])};
        EXPECT_EQ(rest, (std::set<int>{1, 2, 3})) << pw;
    }
}

// Custom characters that are all excluded raise no error as long as other groups can supply the
// password, as the case with '#' in both lists shows.
TEST(Generator, CustomCharactersLeaveTheirStandardGroups)
{
    TSeededBytes bytes(9);
    // "qqZ": a custom group of q and Z; neither is drawn from lower or upper case.
    std::map<char, int> seen;
    for (int run = 0; run < 300; ++run)
        for (char c : GeneratePassword(10, kPwdUpperCase | kPwdLowerCase, "qqZ", "", ""))
            ++seen[c];
    EXPECT_GT(seen['q'], 0);
    EXPECT_GT(seen['Z'], 0);
    // Only the custom group supplies them: one of two characters, about half each of its draws.
    const std::string onlyCustom = GeneratePassword(50, 0, "qqZ", "", "");
    for (char c : onlyCustom)
        EXPECT_TRUE(c == 'q' || c == 'Z') << c;
    // Excluded characters never appear, not even through the custom group.
    for (char c : GeneratePassword(200, 15, "#", "#aA0~", ""))
        EXPECT_TRUE(c != 'a' && c != 'A' && c != '0' && c != '~' && c != '#') << c;
    // Non-ASCII custom characters stay whole.
    const std::string umlauts = GeneratePassword(6, 0, "\xC3\xA4\xC3\xB6", "", "");
    // The length counts characters, not bytes: six characters of two UTF-8 bytes each make 12.
    EXPECT_EQ(umlauts.size(), 12u);
}

TEST(Generator, DrawsEveryCharacterOfAGroupEquallyOften)
{
    TSeededBytes bytes(2024);
    std::map<char, int> counts;
    // 2600 * 100 = 260000 draws over 26 letters give 10000 expected for each, and the 4 percent
    // allowed below is 400 either way.
    const int calls = 2600, length = 100;
    for (int i = 0; i < calls; ++i)
        for (char c : GeneratePassword(length, kPwdUpperCase, "", "", ""))
            ++counts[c];
    // Checked first, because a letter that was never drawn has no entry in the map and the loop
    // below would not notice it.
    ASSERT_EQ(counts.size(), 26u);
    const double expected = static_cast<double>(calls) * length / 26;
    // A plain remainder of a byte would give the first 22 letters about 10/9 of the others.
    int low = INT32_MAX, high = 0;
    for (const auto& [c, n] : counts) {
        EXPECT_NEAR(n, expected, expected * 0.04) << c;
        low = std::min(low, n);
        high = std::max(high, n);
    }
    // The skewed ratio would be 10/9, about 1.11, so a limit of 1.07 tells it apart from ordinary
    // scatter.
    EXPECT_LT(static_cast<double>(high) / low, 1.07);
}

TEST(Generator, TheProgramsSourceGivesDifferentPasswords)
{
    // Puts the program's own source in place. Two equal passwords of 32 characters are too
    // unlikely to make the check unreliable.
    SetRandomByteSource(nullptr);
    const std::string a = GeneratePassword(32, 15, "", "", ""), b = GeneratePassword(32, 15, "", "", "");
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(Generator, RandomBelowCoversLargeRanges)
{
    TScriptedBytes bytes({0x01, 0x02});
    // A range above 256 needs more than one byte. The first byte drawn is the high one: 0x0102 =
    // 258, which is below 1000 and stays as it is, whereas the other order would give 513.
    EXPECT_EQ(RandomBelow(1000), 0x0102u % 1000);
    EXPECT_EQ(bytes.Taken(), 2u);
}

// ---------------------------------------------------------------------------------------------

// The generator's section as the store holds it.
class TSavedSection
{
public:
    explicit TSavedSection(TCustomSettings& store) : store_(store) {}
    int64_t ReadInteger(const char* name, int64_t def) { return ReadSectionInteger(Open(), name, def); }
    bool ReadBool(const char* name, bool def) { return ReadSectionBool(Open(), name, def); }
    std::string ReadString(const char* name, const std::string& def)
    {
        return ReadSectionString(Open(), name, def);
    }
    bool ValueExists(const char* name) { return Open().ValueExists(name); }
    void WriteInteger(const char* name, int64_t value) { Write(name, Variant(value)); }
    void WriteString(const char* name, const std::string& value) { Write(name, Variant(value)); }

private:
    TSettingsSection& Open()
    {
        // Opened anew for each access, so one TSavedSection can be kept across several dialogs and
        // still read what the latest one saved.
        store_.OpenSection(TPasswordGeneratorForm::kSection);
        return store_.Section();
    }
    void Write(const char* name, const Variant& value)
    {
        Open().WriteValue(name, value);
        // Writing changes the open section; saving it puts the value where the next dialog will
        // load it from.
        store_.SaveCurrentSection();
    }
    TCustomSettings& store_;
};

// The test framework builds a new fixture for each test, so settings and random sequence start
// afresh. Forms are locals of the test body and are gone before the store they save to.
struct TDialogFixture : ::testing::Test {
    TMemorySettings store;
    TSeededBytes bytes{42};
    std::unique_ptr<TPasswordGeneratorForm> Create()
    {
        return vcl::CreateForm<TPasswordGeneratorForm>(nullptr, &store);
    }
    TSavedSection Saved() { return TSavedSection(store); }
    // Runs after the test body, so it also covers messages raised while the forms were being
    // destroyed.
    void TearDown() override { test::ExpectAllDialogsAnswered(); }
};

TEST_F(TDialogFixture, DefaultsGenerateAtOnceAndOkFollowsThePassword)
{
    auto f = Create();
    EXPECT_EQ(f->windowTitle(), "Password generator");
    EXPECT_EQ(f->edPwdLen->text(), "12");
    EXPECT_TRUE(f->cbLowCase->isChecked() && f->cbUpCase->isChecked() && f->cbDigits->isChecked() &&
                f->cbSpecial->isChecked());
    ASSERT_EQ(f->cbPwdTemplate->count(), 2);
    EXPECT_EQ(f->cbPwdTemplate->itemText(0), "\"PW\"Aa$C9");
    EXPECT_EQ(f->cbPwdTemplate->itemText(1), "AA9$$");
    EXPECT_EQ(f->cbPwdTemplate->currentText(), "");
    // No button was pressed: creating the form has already generated a password of the default
    // length.
    EXPECT_EQ(f->edGenPassword->text().size(), 12);
    EXPECT_TRUE(f->btOk->isEnabled());
    f->edGenPassword->clear();
    // The OK button follows the text of the password edit, whoever changes it.
    EXPECT_FALSE(f->btOk->isEnabled());
}

TEST_F(TDialogFixture, LengthZeroDisablesGenerate)
{
    auto f = Create();
    f->show();
    f->edPwdLen->setText("0");
    EXPECT_FALSE(f->btGenerate->isEnabled());
    f->edPwdLen->setText("x");
    EXPECT_FALSE(f->btGenerate->isEnabled());
    f->edPwdLen->setText("5");
    EXPECT_TRUE(f->btGenerate->isEnabled());
    // A valid length generates at once, without a click on btGenerate.
    EXPECT_EQ(f->edGenPassword->text().size(), 5);
}

TEST_F(TDialogFixture, AtLeastOneGroupStaysRequested)
{
    auto f = Create();
    f->show();
    // Three of the four groups are switched off, which leaves lower case as the only one.
    for (QCheckBox* box : {f->cbUpCase, f->cbDigits, f->cbSpecial})
        QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(f->cbLowCase->isChecked());
    QTest::mouseClick(f->cbLowCase, Qt::LeftButton);
    EXPECT_TRUE(f->cbLowCase->isChecked()) << "the last group cannot be switched off";
    // With custom characters it can; clearing them brings lower case back.
    QTest::keyClicks(f->edCustomChars, "xy");
    QTest::mouseClick(f->cbLowCase, Qt::LeftButton);
    EXPECT_FALSE(f->cbLowCase->isChecked());
    // Switching off the last standard group has already generated a new password, now from the
    // custom characters alone.
    for (QChar c : f->edGenPassword->text())
        EXPECT_TRUE(c == 'x' || c == 'y');
    f->edCustomChars->selectAll();
    QTest::keyClick(f->edCustomChars, Qt::Key_Backspace);
    EXPECT_TRUE(f->cbLowCase->isChecked());
}

TEST_F(TDialogFixture, ErrorsEmptyThePasswordAndAreShown)
{
    auto f = Create();
    f->show();
    std::string shown;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = d.findChild<QPlainTextEdit*>("MsgText")->toPlainText().toStdString();
        d.done(IDOK);
    });
    // Changing the template generates at once, so the answer had to be registered first. 'A' is
    // valid and 'x' is not, and the length of 12 reaches it.
    f->cbPwdTemplate->setEditText("Ax");
    EXPECT_EQ(shown, "Invalid password template: Ax");
    EXPECT_TRUE(f->edGenPassword->text().isEmpty());
    EXPECT_FALSE(f->btOk->isEnabled());
    test::ExpectAllDialogsAnswered();
}

TEST_F(TDialogFixture, SettingsRoundTripWithTheLastTemplateFirst)
{
    {
        // The form is never confirmed with OK. Leaving the block destroys it, and that alone saves
        // the settings read below.
        auto f = Create();
        f->edPwdLen->SetValue(20);
        f->cbSpecial->setChecked(false);
        f->edCustomChars->setText("#+");
        f->edExcludeChars->setText("0O");
        f->cbPwdTemplate->setEditText("  AA9$$  ");
    }
    auto s = Saved();
    EXPECT_EQ(s.ReadInteger("Length", 0), 20);
    EXPECT_FALSE(s.ReadBool("Special", true));
    EXPECT_EQ(s.ReadString("CustomChars", ""), "#+");
    EXPECT_EQ(s.ReadString("ExcludeChars", ""), "0O");
    // Still 2: without its blanks the typed template equals a listed one, which moves to the front
    // instead of being added twice. The text itself is saved with its blanks.
    EXPECT_EQ(s.ReadInteger("TemplatesCount", -1), 2);
    EXPECT_EQ(s.ReadString("Template", ""), "  AA9$$  ");
    EXPECT_EQ(s.ReadString("Template0", ""), "AA9$$");
    EXPECT_EQ(s.ReadString("Template1", ""), "\"PW\"Aa$C9");
    {
        // The template is used as typed: its blanks are no template letters.
        std::string shown;
        // Registered before Create(), because the saved template is loaded and used during
        // creation and the message appears there.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            shown = d.findChild<QPlainTextEdit*>("MsgText")->toPlainText().toStdString();
            d.done(IDOK);
        });
        auto f = Create();
        EXPECT_EQ(shown, "Invalid password template:   AA9$$  ");
        EXPECT_EQ(f->edPwdLen->text(), "20");
        EXPECT_FALSE(f->cbSpecial->isChecked());
        ASSERT_EQ(f->cbPwdTemplate->count(), 2);
        EXPECT_EQ(f->cbPwdTemplate->itemText(0), "AA9$$");
        // A new template joins the list at the front.
        f->cbPwdTemplate->setEditText("aaaa");
    }
    EXPECT_EQ(s.ReadInteger("TemplatesCount", -1), 3);
    EXPECT_EQ(s.ReadString("Template0", ""), "aaaa");
    EXPECT_EQ(s.ReadString("Template1", ""), "AA9$$");
    EXPECT_EQ(s.ReadString("Template2", ""), "\"PW\"Aa$C9");
}

TEST_F(TDialogFixture, AnEmptyTemplateListKeepsTheTemplateEmpty)
{
    // A stored count of 0 means an empty list. With no count stored, as in the defaults test, the
    // dialog offers its two built-in templates.
    Saved().WriteInteger("TemplatesCount", 0);
    {
        auto f = Create();
        EXPECT_EQ(f->cbPwdTemplate->count(), 0);
        EXPECT_EQ(f->edGenPassword->text().size(), 12);
    }
    // The default of -1 tells a stored 0 from a missing value.
    EXPECT_EQ(Saved().ReadInteger("TemplatesCount", -1), 0);
    EXPECT_EQ(Saved().ReadString("Template", "x"), "");
    EXPECT_FALSE(Saved().ValueExists("Template0"));
    // An empty text with a list takes the list's first entry.
    Saved().WriteInteger("TemplatesCount", 1);
    Saved().WriteString("Template0", "9999");
    {
        // Creating and destroying the form is the whole step: it loads the settings and saves them
        // again. The list's only entry must not be added a second time.
        auto f = Create();
    }
    EXPECT_EQ(Saved().ReadString("Template0", ""), "9999");
    EXPECT_EQ(Saved().ReadInteger("TemplatesCount", -1), 1);
}

TEST_F(TDialogFixture, StandaloneUseHasOneCloseButton)
{
    auto f = Create();
    f->SetStandalone();
    // The form is not shown here, so isVisible() would be false for every button. isVisibleTo()
    // tells whether the button would appear with the form.
    EXPECT_FALSE(f->btOk->isVisibleTo(f.get()));
    EXPECT_EQ(f->btCancel->text(), "OK");
    EXPECT_TRUE(f->btCancel->isDefault());
}

TEST_F(TDialogFixture, ShownModallyTheCallerTakesThePassword)
{
    auto f = Create();
    std::string pw;
    // Runs inside ShowModal() and receives a plain QDialog, so the controls are found by their
    // object names. The click on btOk is what ends ShowModal().
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* gen = d.findChild<QPushButton*>("btGenerate");
        QTest::mouseClick(gen, Qt::LeftButton);
        pw = d.findChild<QLineEdit*>("edGenPassword")->text().toStdString();
        QTest::mouseClick(d.findChild<QPushButton*>("btOk"), Qt::LeftButton);
    });
    EXPECT_EQ(f->ShowModal(), QDialog::Accepted);
    // Closing hides the form but does not destroy it, so the caller can still read the password
    // from the edit.
    EXPECT_EQ(f->edGenPassword->text().toStdString(), pw);
    EXPECT_EQ(pw.size(), 12u);
    test::ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo
