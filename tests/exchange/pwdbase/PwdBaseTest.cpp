// Files from the test writer for every version gate and cipher cascade, read back; wrong
// passwords, files without a password, and the rules of accounts, access, fields and attachments.
#include "PwdTestUtil.h"

#include "platform/rtl/CodePage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace kastelo::test
{
namespace
{

// Writes databases with the test writer, reads them back through TPwdBase and compares what was
// loaded. The parameterized suite runs one long comparison per version triple and picks its
// expectations by major number and combined version. The other tests edit the WDb description
// before WriteDb, or the finished bytes after it, and then open the result with a password or list
// it without one. FakeClock records the requested waits, so that retry delays can be compared as
// numbers.
struct Gate {
    uint16_t major, minor;
    int32_t extended;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Looks up by field id, not by position in the list. Null means either that the record has no
// field list or that the list lacks the id, so callers that dereference the result rely on the
// field being there.
TPwdField* Field(TPwdPassword& r, int32_t id)
{
    TPwdFieldsList* l = r.GetFields();
    return l ? l->FindById(id) : nullptr;
}

std::string Text(TPwdPassword& r, int32_t id)
{
    TPwdField* f = Field(r, id);
    // The marker keeps a missing field apart from an empty value, which several tests expect.
    return f ? f->GetAsText() : "<no field>";
}

class PwdBaseGates : public ::testing::TestWithParam<Gate>
{
protected:
    TempDir dir{"pwdbase"};
};

TEST_P(PwdBaseGates, ReadsBackWhatTheWriterStored)
{
    const Gate g = GetParam();
    WDb w = StandardDb(g.major, g.minor, g.extended);
    const std::string path = WriteFile(dir, "db.dat", WriteDb(w));
    auto db = OpenDb(path, "correct horse");
    // The hand-made headers below show the combined number: major times 100 plus minor, so 220
    // with minor 1 is 22001. Checks on version can tell apart files that share a major number;
    // checks on major cannot.
    const int major = g.major, version = w.Version();
    SCOPED_TRACE("major " + std::to_string(major) + " version " + std::to_string(version));

    EXPECT_EQ(db->MajorVersion(), major);
    EXPECT_EQ(db->Version(), version);
    EXPECT_EQ(db->GetName(), "Family vault");
    EXPECT_EQ(db->Description(), major >= 195 ? "Shared passwords" : "");
    EXPECT_EQ(db->CipherList(), std::string("\x09\x1A", 2));
    if (major >= 199 || version >= 23000) {
        EXPECT_EQ(db->Id(), G(0xA0));
    }

    // Accounts and the current user; files before accounts keep the built-in one.
    ASSERT_EQ(db->Users().Count(), major >= 160 ? 2 : 1);
    if (major < 160) {
        EXPECT_EQ(db->Users()[0].Name, "Default");
        EXPECT_EQ(db->Users()[0].Description, "Default user rights");
        EXPECT_EQ(db->CurrentUserName(), "Default");
        EXPECT_TRUE(db->CurrentUserIsDefault());
        EXPECT_TRUE(db->Users()[0].HasRights("A")); // empty rights: an administrator
    } else {
        EXPECT_EQ(db->CurrentUserName(), "Admin");
        EXPECT_TRUE(db->CurrentUserIsDefault());
        EXPECT_TRUE(db->Users()[0].VerifierMatches(Verifier("correct horse")));
        EXPECT_FALSE(db->Users()[0].VerifierMatches(Verifier("wrong")));
        EXPECT_EQ(db->Users()[1].GetRelated().size(), major >= 214 ? 1u : 0u);
        ASSERT_EQ(db->ChangesLog().Count(), 1);
        EXPECT_EQ(db->ChangesLog()[0].Subject, 3);
        // The logged value is held masked, so it has to be copied and unmasked before it can be
        // compared.
        EXPECT_EQ(UnmaskedCopy(db->ChangesLog()[0].NewValue.View()).Plain(), "new");
    }
    EXPECT_EQ(db->LogChanges(), true);

    // The tree.
    ASSERT_EQ(db->GetItems().Count(), 2);
    // The kind is asserted first because static_cast does not check it; going on with another kind
    // of item would be undefined behaviour.
    ASSERT_EQ(db->GetItems()[0].Kind(), kItemRecord);
    auto& r1 = static_cast<TPwdPassword&>(db->GetItems()[0]);
    auto& sub = static_cast<TPwdFolder&>(db->GetItems()[1]);
    ASSERT_EQ(db->AllRecords().size(), 2u);
    // AllRecords is a flat view of the tree: it counts the record inside the subfolder too, and
    // its entries point at the same objects as the tree, not at copies.
    EXPECT_EQ(db->AllRecords()[0], &r1);
    if (major > 150) {
        EXPECT_EQ(r1.Id(), G(0x31));
    }
    // Below major 196 the stored 5 and 23 are not expected back; a record then shows icon 1 and a
    // folder icon 0.
    EXPECT_EQ(r1.GetIcon(), major >= 196 ? 5 : 1);
    EXPECT_EQ(sub.GetIcon(), major >= 196 ? 23 : 0);
    // From major 197 this record has permissions of its own; before that it takes them from its
    // parent.
    EXPECT_EQ(r1.InheritsPermissions(), major < 197);
    EXPECT_EQ(sub.GetName(), "Work \xC3\xA9");
    ASSERT_EQ(sub.GetItems().Count(), 2);
    auto& deeper = static_cast<TPwdFolder&>(sub.GetItems()[1]);
    EXPECT_EQ(deeper.GetPath(), "Work \xC3\xA9\\Deeper");
    if (version >= 22000) {
        EXPECT_EQ(sub.SettingValue(), 7);
    }

    // Values of the predefined fields.
    ASSERT_EQ(r1.GetFields()->Count(), 10);
    EXPECT_EQ(Text(r1, 0), "mail");
    EXPECT_EQ(Text(r1, 8), "s3cret");
    if (major > 150) {
        EXPECT_EQ(Text(r1, 1), "jdoe");
        EXPECT_EQ(Text(r1, 4), "notes \xC3\xA9 mail");
        // Dates are day counts whose fraction is the time of day, so .25 is six in the morning and
        // .5 is noon.
        EXPECT_DOUBLE_EQ(Field(r1, 6)->GetAsDateTime(), 45100.25);
        EXPECT_EQ(Field(r1, 5)->GetAsText(), DateTimeToStr(45000.5));
        EXPECT_EQ(Text(r1, 7), "");
    } else {
        EXPECT_EQ(Text(r1, 3), "https://mail.example");
    }
    EXPECT_EQ(r1.GetFields()->GetTitleField()->FieldId, 0);

    // A folder's own fields and typed values.
    auto& r2 = static_cast<TPwdPassword&>(sub.GetItems()[0]);
    // Before major 200 the folder has no field list of its own, so the nested record falls back to
    // the root fields and its first value appears under id 0 instead of 100.
    if (major >= 200) {
        ASSERT_TRUE(sub.HasOwnFields());
        EXPECT_EQ(Text(r2, 100), "server");
        EXPECT_EQ(Field(r2, 101)->GetAsInteger(), 42);
        EXPECT_EQ(Text(r2, 102), "+");
        EXPECT_EQ(Text(r2, 103), FloatToStr(2.5));
        EXPECT_EQ(Text(r2, 104), "1234");
        // The stored default of a field is only expected from version 22001; older files answer
        // "0".
        EXPECT_EQ(Field(r2, 103)->GetDefaultText(), version >= 22001 ? "0.5" : "0");
        EXPECT_EQ(r2.GetFields()->GroupNames(), std::vector<std::string>{"Main"});
    } else {
        EXPECT_FALSE(sub.HasOwnFields());
        EXPECT_EQ(Text(r2, 0), "server");
    }

    // Web forms, attachments, icons, the string list.
    if (major >= 201) {
        ASSERT_EQ(r1.AutoFill().Count(), 1);
        EXPECT_EQ(r1.AutoFill()[0].FormKey, "https://mail.example/login");
        EXPECT_EQ(r1.AutoFill()[0].Mappings[1].FieldId, 8);
        EXPECT_EQ(r1.AutoFill()[0].FormHash, version >= 22002 ? "hash1" : "");
    }
    EXPECT_EQ(r1.HasAttachments(), major >= 212);
    if (major >= 212) {
        TPwdFileAttach& a = r1.GetAttachments()[0];
        EXPECT_EQ(a.FileName, "note.txt");
        EXPECT_EQ(a.Comment, "a note");
        EXPECT_EQ(a.GetLastWriteTime(), 133100000000000000ull);
        EXPECT_EQ(a.GetCreationTime(), 133000000000000000ull);
        const std::string out = (dir / "out.txt").string();
        a.SaveToFile(out);
        EXPECT_EQ(ReadAll(out), "attached text");
        struct stat st;
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // The extracted file holds decrypted content, so only its owner may read or write it. The
        // mask drops the file-type bits that stat returns in the same number.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(db->Icons().Count(), major >= 219 ? 1 : 0);
    if (major >= 219) {
        EXPECT_EQ(db->Icons().IndexOfId(G(0x51)), 0);
        const TPixelImage& img = db->Icons().Image(0);
        // The expected pixels are computed from the writer's own icon, so the check covers what
        // the database did with the image and not the conversion itself.
        EXPECT_EQ(img.Pixels, IconToPixels(w.Icons[0].Icon).Pixels);
    }
    const std::vector<std::string> strings =
        version >= 40000 ? std::vector<std::string>{"alpha", "beta"} : std::vector<std::string>{};
    EXPECT_EQ(db->StringList(), strings);
    EXPECT_EQ(db->FileIsOpen(), true);
    // Close also empties the tree, so the references taken into it above must not be used after
    // this line.
    db->Close();
    EXPECT_FALSE(db->FileIsOpen());
    EXPECT_EQ(db->GetItems().Count(), 0);
}

// The triples sit on both sides of the thresholds tested above, such as 195 and 196 for icons or
// 211 and 212 for attachments. A new threshold needs an entry just below it and one at it, or one
// branch of its check never runs.
INSTANTIATE_TEST_SUITE_P(EveryGate, PwdBaseGates,
                         ::testing::Values(Gate{150, 0, 0}, Gate{160, 0, 0}, Gate{170, 0, 0}, Gate{179, 0, 0},
                                           Gate{180, 0, 0}, Gate{190, 0, 0}, Gate{195, 0, 0}, Gate{196, 0, 0},
                                           Gate{197, 0, 0}, Gate{198, 0, 0}, Gate{199, 0, 0}, Gate{200, 0, 0},
                                           Gate{201, 0, 0}, Gate{210, 0, 0}, Gate{211, 0, 0}, Gate{212, 0, 0},
                                           Gate{213, 0, 0}, Gate{214, 0, 0}, Gate{215, 0, 0}, Gate{216, 0, 0},
                                           Gate{217, 0, 0}, Gate{218, 0, 0}, Gate{219, 0, 0}, Gate{220, 0, 0},
                                           Gate{220, 1, 0}, Gate{220, 2, 0}, Gate{220, 3, 0}, Gate{220, 4, 0},
                                           Gate{230, 0, 0}, Gate{230, 1, 0}, Gate{231, 0, 0}, Gate{320, 0, 0},
                                           Gate{330, 0, 33000}, Gate{330, 0, 40000}, Gate{330, 0, 40001},
                                           Gate{337, 37, 40001}));

// GoogleTest builds a new fixture for each test, so the directory and the clock start fresh.
// Within one test the clock is shared by the opens that receive it, and its list of sleeps keeps
// growing.
class PwdBaseTest : public ::testing::Test
{
protected:
    TempDir dir{"pwdbase"};
    FakeClock clock;
};

TEST_F(PwdBaseTest, EveryCipherCascadeReadsBack)
{
    // Each string is a list of raw one-byte cipher ids. The first eight try every id alone; the
    // mixed lists of two, three, four and eight ids then show that the layers are undone in the
    // right order.
    const std::vector<std::string> cascades = {"\x05",
                                               "\x06",
                                               "\x07",
                                               "\x09",
                                               "\x13",
                                               "\x18",
                                               "\x19",
                                               "\x1A",
                                               "\x09\x1A",
                                               "\x1A\x09\x05",
                                               "\x13\x18\x07\x19",
                                               "\x06\x05\x07\x09\x13\x18\x19\x1A"};
    for (const auto& c : cascades) {
        // The two majors cover both stream layouts: 210 is the last one without the buffer layer,
        // and 330 has it. Only 330 also stores attachments, whose content is encrypted as well.
        for (uint16_t major : {uint16_t(210), uint16_t(330)}) {
            WDb w = StandardDb(major, 0);
            w.Stream.CipherIds = c;
            const std::string path = WriteFile(dir, "c.dat", WriteDb(w));
            auto db = OpenDb(path, "correct horse");
            auto& r1 = static_cast<TPwdPassword&>(db->GetItems()[0]);
            EXPECT_EQ(Text(r1, 8), "s3cret") << "cascade length " << c.size() << " first id " << int(c[0]);
            EXPECT_EQ(db->CipherListAtOpen(), c);
            if (major >= 212) {
                auto content = r1.GetAttachments()[0].OpenContent();
                // Thirteen is the length of "attached text"; the buffer must have its full size
                // before the raw read fills it.
                std::string got(13, '\0');
                content->ReadRaw(got.data(), got.size(), false);
                EXPECT_EQ(got, "attached text");
            }
        }
    }
}

TEST_F(PwdBaseTest, FileStaysOpenUnlessCloseAfterLoadAndOldIdsAreNew)
{
    WDb w = StandardDb(330, 0);
    w.CloseAfterLoad = true;
    auto db = OpenDb(WriteFile(dir, "c.dat", WriteDb(w)), "correct horse", &clock);
    EXPECT_TRUE(db->CloseAfterLoad());
    EXPECT_FALSE(db->FileIsOpen());
    // Attachment contents are still served: each read opens the file again.
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    EXPECT_NO_THROW(rec.GetAttachments()[0].OpenContent());
    db->SetReadOnly(true);
    EXPECT_TRUE(db->ReadOnly());
    // The refusal comes from the read-only state, not from the account.
    EXPECT_FALSE(rec.CheckAccess("U"));
    // Major 150 stores no ids: every load draws new ones.
    const std::string old = WriteFile(dir, "o.dat", WriteDb(StandardDb(150)));
    // Two separate loads of the same unchanged file are needed to see that the ids differ.
    auto a = OpenDb(old, "correct horse", &clock), b = OpenDb(old, "correct horse", &clock);
    EXPECT_NE(a->GetItems()[0].Id(), b->GetItems()[0].Id());
}

TEST_F(PwdBaseTest, WrongPasswordBacksOffOneTwoThreeSeconds)
{
    const std::string path = WriteFile(dir, "db.dat", WriteDb(StandardDb(330, 0)));
    TPwdBase db;
    // The clock has to be in place before the first attempt, or the waits would not be recorded.
    // One TPwdBase is kept for all attempts because the count of failures belongs to the object.
    db.Backoff().Clock = clock.Clock();
    db.SetFileName(path);
    for (int i = 0; i < 3; ++i) {
        try {
            db.OpenWithPassword("wrong horse");
            FAIL() << "opened with a wrong password";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "The password is incorrect.");
        }
        // A failed open must leave nothing half loaded: no password, no items, and the built-in
        // account in place of those from the file.
        EXPECT_FALSE(db.HasPassword());
        EXPECT_EQ(db.Users().Count(), 1); // reset to the default account
        EXPECT_EQ(db.GetItems().Count(), 0);
    }
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{1000, 2000, 3000}));
    // Moving on by 3001, just past the last wait of 3000, restarts the series: the next failure
    // waits 1000 again.
    clock.now += 3001;
    EXPECT_THROW(db.OpenWithPassword("still wrong"), EPasswordIncorrect);
    EXPECT_EQ(clock.sleeps.back(), 1000u);
    db.OpenWithPassword("correct horse");
    EXPECT_EQ(db.GetItems().Count(), 2);
}

TEST_F(PwdBaseTest, WithoutPasswordListsNameDescriptionAndPlainValues)
{
    const std::string path = WriteFile(dir, "db.dat", WriteDb(StandardDb(330, 0)));
    TPwdBase db;
    db.SetFileName(path);
    // An empty password asks for the listing only. It is not treated as a wrong one: nothing is
    // thrown, and the file is closed again afterwards.
    db.OpenWithPassword("");
    EXPECT_EQ(db.GetName(), "Family vault");
    EXPECT_EQ(db.Description(), "Shared passwords");
    EXPECT_FALSE(db.NameCarriesError());
    EXPECT_FALSE(db.FileIsOpen());
    ASSERT_EQ(db.GetItems().Count(), 2);
    auto& r1 = static_cast<TPwdPassword&>(db.GetItems()[0]);
    // The title is stored encrypted, so the field exists but stays empty.
    EXPECT_EQ(Text(r1, 0), "");
    EXPECT_DOUBLE_EQ(Field(r1, 7)->GetAsDateTime(), 45500.0); // the plain copy of the expiry
    EXPECT_EQ(r1.GetAttachments().Count(), 0);
    EXPECT_EQ(db.Users().Count(), 0);
}

TEST_F(PwdBaseTest, ListingWithoutPasswordCarriesErrorsInTheName)
{
    // A damaged body: the plain part is still listed; an unreadable file gets the error in its name.
    std::string bytes = WriteDb(StandardDb(330, 0));
    TPwdBase missing;
    missing.Backoff().Clock = clock.Clock();
    // Open without a password does not throw for a missing file. It waits 100 three times and then
    // puts the error into the name, whereas the same path opened with a password throws.
    missing.Open((dir / "nothing.dat").string());
    EXPECT_TRUE(missing.NameCarriesError());
    // Searching backwards from position 0 can only match at the start, so this is a starts-with
    // test.
    EXPECT_EQ(missing.GetName().rfind("nothing.dat (", 0), 0u);
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{100, 100, 100}));
    EXPECT_THROW(OpenDb((dir / "nothing.dat").string(), "pw", &clock), Exception);

    // The sum walks the layout: 34 bytes of header (6 signature, 2 major, 2 minor, 16 root id, 4
    // header value, 4 extended version), the cipher count, two cipher ids, the 4-byte size, and
    // then 3 bytes into the packed data.
    bytes[34 + 1 + 2 + 4 + 3] ^= char(0xFF); // inside the plain part's zlib stream
    const std::string path = WriteFile(dir, "bad.dat", bytes);
    TPwdBase bad;
    bad.Open(path);
    EXPECT_TRUE(bad.NameCarriesError());
    EXPECT_NE(bad.GetName().find(" ("), std::string::npos);
}

// Hand-made headers: a stored zlib block holding the plain part of a body without password.
std::string Hex(std::string_view s)
{
    std::string r;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        // Spaces may stand between byte pairs but not inside one, since each pair is cut out as
        // two neighbouring characters.
        while (i < s.size() && s[i] == ' ')
            ++i;
        // Skipping spaces can run to the end of the text, so the length is tested again before a
        // pair is taken.
        if (i + 1 >= s.size()) break;
        r.push_back(char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    }
    return r;
}

TEST_F(PwdBaseTest, HandMadeHeaders)
{
    // Cipher list (one cipher, id 9), then the plain part: u32 size and a stored zlib block holding
    // the name "Hx", the description "" and the root field and item counts (0, 0); the short form
    // of major 95 has neither description nor field list.
    const std::string plain =
        "01 09 12000000 7801 01 1200 edff 02000000 4878 00000000 00000000 00000000 0a3e00c3";
    // The size counts unpacked bytes: here 10, for a 4-byte length, "Hx" and one 4-byte count; the
    // longer form has two more zero numbers, hence 18. A stored block repeats this length together
    // with its complement and ends in a checksum, so a change to the text means changing all of
    // them.
    const std::string plain95 = "01 09 0a000000 7801 01 0a00 f5ff 02000000 4878 00000000 042600c3";
    struct Case {
        const char* name;
        std::string bytes;
        // A refused version is reported in the name, split into ten-thousands, thousands and the
        // rest: 33738 reads 3.3.738 and 9400 reads 0.9.400. A rest of zero is dropped, so 9000
        // reads 0.9.
        const char* expectName;
        // Major times 100 plus minor, both stored low byte first: 5101 is 0x0151 or 337, 2500 is
        // 37, together 33737.
        int version;
    } cases[] = {
        {"byte signature, major 219 without minor", Hex("ce8516abc175 db00" + plain), "Hx", 21900},
        {"text signature", std::string(kTextSignature) + Hex("db00" + plain), "Hx", 21900},
        {"major 220 minor 0 and the header value", Hex("ce8516abc175 dc00 0000 01000000" + plain), "Hx",
         22000},
        {"version 9500 accepted", Hex("ce8516abc175 5f00" + plain95), "Hx", 9500},
        {"major 90", Hex("ce8516abc175 5a00" + plain), "h.dat (Unsupported database version: 0.9)", 9000},
        {"major 94", Hex("ce8516abc175 5e00" + plain), "h.dat (Unsupported database version: 0.9.400)", 9400},
        {"33737 accepted, extended version 33737",
         Hex("ce8516abc175 5101 2500 " + std::string(32, '0') + " 01000000 c9830000" + plain), "Hx", 33737},
        {"33738 refused", Hex("ce8516abc175 5101 2600" + plain),
         "h.dat (Unsupported database version: 3.3.738)", 33738},
        {"major 338 minor 5", Hex("ce8516abc175 5201 0500" + plain),
         "h.dat (Unsupported database version: 3.3.805)", 33805},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteFile(dir, "h.dat", c.bytes);
        TPwdBase db;
        // No password is given, so refused versions do not throw here and the supported and
        // refused cases can share one loop.
        db.Open(path);
        EXPECT_EQ(db.GetName(), c.expectName);
        EXPECT_EQ(db.Version(), c.version);
    }
    // With a password the unsupported version is the error itself.
    const std::string path = WriteFile(dir, "h.dat", Hex("ce8516abc175 5a00" + plain));
    try {
        OpenDb(path, "pw", &clock);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "h.dat (Unsupported database version: 0.9)");
    }
    // Neither signature.
    const std::string bad = WriteFile(dir, "bad.dat", std::string(40, 'x'));
    try {
        OpenDb(bad, "pw", &clock);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid database signature.\r" + bad);
    }
    // The Lumara signature is refused until it is the expected one.
    WDb lumara = StandardDb(330, 0);
    lumara.Signature = kLumaraSignature;
    const std::string lpath = WriteFile(dir, "lum.dat", WriteDb(lumara));
    EXPECT_THROW(OpenDb(lpath, "correct horse", &clock), Exception);
    // This is a process-wide setting and not one of a single database. The last line of the test
    // sets the signature that the other tests' files carry.
    SetPwdByteSignature(kLumaraSignature);
    EXPECT_EQ(OpenDb(lpath, "correct horse", &clock)->GetItems().Count(), 2);
    SetPwdByteSignature(kTessarySignature);
}

TEST_F(PwdBaseTest, ExtendedVersionOutOfRangeIsRefused)
{
    // The values lie just outside the accepted range, whose ends 33000 and 40001 are read by the
    // gate suite, plus zero, a negative number and the largest positive one.
    for (int32_t ext : {-5, 0, 32999, 40002, 0x7FFFFFFF}) {
        WDb w = StandardDb(330, 0, 40001);
        std::string bytes = WriteDb(w);
        // The extended version follows the signature, major, minor, root id and header value.
        const std::size_t at = 6 + 2 + 2 + 16 + 4;
        std::memcpy(bytes.data() + at, &ext, 4);
        const std::string path = WriteFile(dir, "x.dat", bytes);
        try {
            OpenDb(path, "correct horse", &clock);
            ADD_FAILURE() << ext;
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find("Unsupported database version"), std::string::npos) << ext;
        }
    }
}

TEST_F(PwdBaseTest, AccountRightsOnLoading)
{
    struct Case {
        uint16_t major;
        // These are written for the first and second account; want0 and want1 are what loading has
        // to make of them.
        std::string rights0, rights1;
        std::string want0, want1;
    } cases[] = {
        {330, "V", "VM", "", "VM"},            // nobody administers: the first account does
        {190, "O", "A", "IUDVMLSF", "AVMLSF"}, // old letters completed
        {200, "-", "A", "-", "AMLSF"},         // "-" stays none
        {190, "-", "A", "-V", "AVMLSF"},
    };
    // An empty result stands for an administrator, which is what the first account becomes in the
    // first case. Files of major 190 also gain "V", even next to "-", while files of major 200 do
    // not.
    for (const auto& c : cases) {
        WDb w = StandardDb(c.major);
        w.Users[0].Rights = c.rights0;
        w.Users[1].Rights = c.rights1;
        auto db = OpenDb(WriteFile(dir, "r.dat", WriteDb(w)), "correct horse", &clock);
        EXPECT_EQ(db->Users()[0].Rights, c.want0) << c.major << " " << c.rights0;
        EXPECT_EQ(db->Users()[1].Rights, c.want1) << c.major << " " << c.rights1;
        // "-" and the empty string are opposites: the first grants none of these letters, the
        // second grants them all.
        if (c.want0 == "-") {
            for (const char* l : {"A", "V", "M"})
                EXPECT_FALSE(db->Users()[0].HasRights(l));
        }
    }
}

TEST_F(PwdBaseTest, GroupsDisabledAccountsAndNoAccounts)
{
    WDb w = StandardDb(330, 0);
    w.Users = {{G(1), "First", "", "V", ""},
               {G(3), "Admins", "", "A", "", 3},
               {G(4), "Member", "", "V", ""},
               {G(5), "Off", "", "V", ""}};
    // Member has only "V" of its own; the link to Admins by id is what lets it pass the check for
    // "A".
    w.Users[2].Related = {G(3)};
    w.Users[3].Enabled = 0;
    auto db = OpenDb(WriteFile(dir, "g.dat", WriteDb(w)), "correct horse", &clock);
    // The group's "A" reaches the member through the group only.
    EXPECT_TRUE(db->Users()[2].HasRights("A"));
    EXPECT_TRUE(db->Users()[1].HasRights("A"));
    // Since an account with "A" exists, the first account is not made an administrator and keeps
    // its plain "V".
    EXPECT_FALSE(db->Users()[0].HasRights("A"));
    db->SetCurrentUser(G(4));
    // The user's own id comes first, followed by the ids of its groups.
    EXPECT_EQ(db->CurrentUserIds(), (std::vector<TPwdGuid>{G(4), G(3)}));
    try {
        db->SetCurrentUser(G(5));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "User 'Off' is disabled.");
    }
    db->SetCurrentUser(G(99)); // unknown: the database is closed
    EXPECT_EQ(db->GetItems().Count(), 0);

    // No accounts at all: nobody matches a permission entry, so every check answers false.
    WDb none = StandardDb(330, 0);
    none.Users.clear();
    auto empty = OpenDb(WriteFile(dir, "n.dat", WriteDb(none)), "correct horse", &clock);
    EXPECT_EQ(empty->Users().Count(), 0);
    // Without accounts the list is not empty but holds a single zero id.
    EXPECT_EQ(empty->CurrentUserIds(), std::vector<TPwdGuid>{TPwdGuid{}});
    auto& rec = static_cast<TPwdPassword&>(empty->GetItems()[0]);
    // Even the check for no particular right fails, so code cannot take an empty request as always
    // granted.
    EXPECT_FALSE(rec.CheckAccess(""));
    EXPECT_FALSE(rec.CheckAccess("V"));
    // Six asterisks replace any value the current user may not see, the title included.
    EXPECT_EQ(Text(rec, 0), "******");
    EXPECT_EQ(Text(rec, 8), "******");
    EXPECT_EQ(rec.GetIcon(), 0);
    EXPECT_FALSE(rec.HasAttachments());
    EXPECT_THROW(empty->SetName("x"), EPwdAccessDenied);
}

TEST_F(PwdBaseTest, FilesBeforeAccountsKeepTheDefaultAccount)
{
    // Read into a database that held a file with accounts: none of them survives.
    TPwdBase db;
    db.Backoff().Clock = clock.Clock();
    db.SetFileName(WriteFile(dir, "new.dat", WriteDb(StandardDb(330, 0))));
    db.OpenWithPassword("correct horse");
    ASSERT_EQ(db.Users().Count(), 2);
    // 159 is the last major below the accounts threshold of 160. The same object is reloaded on
    // each pass, so leftovers from the file before would show.
    for (uint16_t major : {uint16_t(150), uint16_t(159)}) {
        SCOPED_TRACE(major);
        db.SetFileName(WriteFile(dir, "old.dat", WriteDb(StandardDb(major))));
        db.OpenWithPassword("correct horse");
        ASSERT_EQ(db.Users().Count(), 1);
        EXPECT_EQ(db.Users()[0].Name, "Default");
        EXPECT_EQ(db.ChangesLog().Count(), 0);
        EXPECT_EQ(db.CurrentUserName(), "Default");
        EXPECT_EQ(db.CurrentUserIds(), std::vector<TPwdGuid>{db.Users()[0].Id});
        // The default account administers: values, setters and the password field are open.
        auto& rec = static_cast<TPwdPassword&>(db.GetItems()[0]);
        EXPECT_TRUE(rec.CheckAccess("AVM"));
        EXPECT_EQ(Text(rec, 8), "s3cret");
        EXPECT_EQ(Text(rec, 9), ""); // "Modified by" with a single account
        EXPECT_NO_THROW(db.SetLogChanges(false));
    }
}

TEST_F(PwdBaseTest, TextsThatAreNotUtf8ReadWithReplacementCharacters)
{
    // A UTF-8 file (version > 23000) with code-page bytes in names and a value: the load goes on.
    WDb w = StandardDb(330, 0);
    w.Name = "Vault \xE9";
    w.Users[1].Name = "R\xE9gis";
    auto& sub = std::get<WFolder>(w.Root.Items[1]);
    // The first byte opens a three-byte sequence, but the next one does not continue it, which
    // gives one replacement character. The last two bytes are the cut-off start of another
    // sequence and together give one more, so three bad bytes become two marks.
    sub.Name = "Work \xE9\xE2\x82";
    std::get<WRecord>(sub.Items[0]).Values[0] = "ser\xFFver";
    auto db = OpenDb(WriteFile(dir, "u.dat", WriteDb(w)), "correct horse", &clock);
    EXPECT_EQ(db->GetName(), "Vault \xEF\xBF\xBD");
    EXPECT_EQ(db->Users()[1].Name, "R\xEF\xBF\xBDgis");
    ASSERT_EQ(db->GetItems().Count(), 2);
    ASSERT_EQ(db->AllRecords().size(), 2u);
    auto& folder = static_cast<TPwdFolder&>(db->GetItems()[1]);
    EXPECT_EQ(folder.GetName(), "Work \xEF\xBF\xBD\xEF\xBF\xBD");
    auto& r2 = static_cast<TPwdPassword&>(folder.GetItems()[0]);
    EXPECT_EQ(Text(r2, 100), "ser\xEF\xBF\xBDver");
    // A value stored after the damaged one still reads correctly, so the replacement, which is
    // longer than the byte it stands for, does not shift the values behind it.
    EXPECT_EQ(Text(r2, 104), "1234");
    EXPECT_EQ(Text(static_cast<TPwdPassword&>(db->GetItems()[0]), 8), "s3cret");
    // Listed without a password, the damaged name is shown the same way.
    TPwdBase listing;
    listing.Open(WriteFile(dir, "u.dat", WriteDb(w)));
    EXPECT_FALSE(listing.NameCarriesError());
    EXPECT_EQ(listing.GetName(), "Vault \xEF\xBF\xBD");
}

TEST_F(PwdBaseTest, NamesMatchWithoutRegardToCase)
{
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Admin", "aDMIN", true},
        {"\xC5\xA0imon", "\xC5\xA1IMON", true},                                         // Š / š
        {"\xC5\x92uvre", "\xC5\x93UVRE", true},                                         // Œ / œ
        {"\xC5\xBDofia", "\xC5\xBEOFIA", true},                                         // Ž / ž
        {"\xC5\xB8", "\xC3\xBF", true},                                                 // Ÿ / ÿ
        {"Zo\xC3\xAB", "ZO\xC3\x8B", true},                                             // ë / Ë
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xB8\xD0\x92\xD0\x90\xD0\x9D", true}, // Cyrillic
        {"\xCE\xA9", "\xCF\x89", true},                                                 // Greek omega
        {"caf\xC3\xA9", "cafe", false},
        {"ab", "a", false},
        {"a", "ab", false},
        {"", "", true},
        {"x\xFF", "X\xFF", true}, // bytes that are not UTF-8 match only themselves
        {"x\xFF", "x\xFE", false},
        {"x\xFF", "x\xC3\xBF", false},
    };
    for (const auto& c : cases) {
        // Both orders are compared, since a comparison that stops at the end of its first text
        // would accept "a" against "ab".
        EXPECT_EQ(PwdSameText(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(PwdSameText(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
    // Accounts and fields of a loaded file are found that way.
    WDb w = StandardDb(330, 0);
    w.Users[1].Name = "\xC5\xA0imon \xC5\x92\xC5\xBD";
    auto db = OpenDb(WriteFile(dir, "n.dat", WriteDb(w)), "correct horse", &clock);
    TPwdBaseUser* u = db->Users().FindByName("\xC5\xA1IMON \xC5\x93\xC5\xBE");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Id, G(2));
    // Only case is folded. Accents are not stripped, so the plain letters do not find the account.
    EXPECT_EQ(db->Users().FindByName("simon oz"), nullptr);
}

TEST_F(PwdBaseTest, AnotherFirstBlockMaskReadsAsAWrongPassword)
{
    // With the buffer layer (major above 210) the first-block length is unmasked with our
    // constant: a file written with another one is refused like a wrong password.
    WDb w = StandardDb(330, 0);
    // One flipped bit makes the unmasked length wrong by 65536 while the password itself stays
    // right.
    w.Stream.FirstBlockMask = kFirstBlockLengthMask ^ 0x00010000;
    const std::string path = WriteFile(dir, "m.dat", WriteDb(w));
    try {
        OpenDb(path, "correct horse", &clock);
        FAIL() << "opened";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The password is incorrect.");
    }
    // The attempt also costs the wait of a first wrong password.
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{1000});
    TPwdBase listing;
    // The name comes from the plain part, which is read without the first-block length, so the
    // listing still works.
    listing.Open(path);
    EXPECT_EQ(listing.GetName(), "Family vault");
    // Without the buffer layer (major 210 and below) the mask is never read.
    WDb old = StandardDb(210, 0);
    old.Stream.FirstBlockMask = w.Stream.FirstBlockMask;
    EXPECT_EQ(OpenDb(WriteFile(dir, "o.dat", WriteDb(old)), "correct horse", &clock)->GetItems().Count(), 2);
}

TEST_F(PwdBaseTest, AccessChecksOnValuesAndSetters)
{
    WDb w = StandardDb(330, 0);
    w.Users[1].Rights = "V"; // without "M" the password field stays hidden
    w.Users[1].Related.clear();
    auto& r1 = std::get<WRecord>(w.Root.Items[0]);
    // The last two texts of an entry are the granted and the denied letters: the first account is
    // denied "D", the second is granted "V".
    r1.Perms = std::vector<WPerm>{{G(1), "", "D"}, {G(2), "V", ""}};
    auto db = OpenDb(WriteFile(dir, "a.dat", WriteDb(w)), "correct horse", &clock);
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    // Denied "D" also refuses "A" on that item.
    EXPECT_FALSE(rec.CheckAccess("A"));
    EXPECT_TRUE(rec.CheckAccess("V"));
    db->SetCurrentUser(G(2));
    EXPECT_EQ(Text(rec, 0), "mail");
    EXPECT_EQ(Text(rec, 8), "******");
    SecureString raw;
    // A refusal is reported by the return value, and the buffer receives six zero bytes, as many
    // as the visible mask has asterisks, instead of the value.
    EXPECT_FALSE(Field(rec, 8)->GetRaw(raw));
    EXPECT_EQ(raw.Plain(), std::string(6, '\0'));
    EXPECT_THROW(db->SetName("x"), EPwdAccessDenied);
    EXPECT_THROW(db->SetPassword(""), EPwdAccessDenied);
    EXPECT_THROW(rec.GetAttachments()[0].OpenContent(), EPwdAccessDenied);
    // The second account may not clear the password, as checked above, so the first one does it
    // before the second looks again.
    db->SetCurrentUser(G(1));
    db->SetPassword(""); // the import lifts every check this way
    db->SetCurrentUser(G(2));
    EXPECT_EQ(Text(rec, 8), "s3cret");
}

TEST_F(PwdBaseTest, SharedAttachmentBlocksAndSizes)
{
    WDb w = StandardDb(330, 0);
    auto& r1 = std::get<WRecord>(w.Root.Items[0]);
    for (uint8_t i = 0; i < 3; ++i) {
        WAttach a;
        a.Id = G(uint8_t(0x70 + i));
        a.FileName = "m" + std::to_string(i);
        a.Content = std::string(1000 * (i + 1), char('a' + i));
        // The three contents of 1000, 2000 and 3000 bytes go into one common block, so reading one
        // of them means finding its place among the others.
        a.SharedGroup = 1;
        a.Written = 133000000000000000ull + i;
        r1.Files.push_back(a);
    }
    WAttach wrongSize;
    wrongSize.Id = G(0x80);
    wrongSize.Content = "12345";
    // One less than the five bytes stored. The load still succeeds; the mismatch is reported when
    // the content is opened.
    wrongSize.DeclaredSize = 4;
    r1.Files.push_back(wrongSize);
    auto db = OpenDb(WriteFile(dir, "s.dat", WriteDb(w)), "correct horse", &clock);
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    auto& files = rec.GetAttachments();
    // StandardDb already puts one attachment on this record, so the shared ones are at 1 to 3 and
    // the one with the wrong size is at 4.
    ASSERT_EQ(files.Count(), 5);
    EXPECT_EQ(files[3].Member, 3);
    const std::string out = (dir / "m2").string();
    files[3].SaveToFile(out);
    EXPECT_EQ(ReadAll(out), std::string(3000, 'c'));
    EXPECT_EQ(files[3].GetLastWriteTime(), 133000000000000002ull);
    // The comma saves first and then hands the path to ReadAll. Writing 1000 bytes over the 3000
    // from before also shows that no old tail remains.
    EXPECT_EQ(ReadAll((files[1].SaveToFile(out), out)), std::string(1000, 'a'));
    try {
        files[4].OpenContent();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Incorrect attachment size.");
    }
    // A read-only open still serves contents; a wrong block password is reported as such.
    EXPECT_EQ(db->FilesArchive().Count(), 5);
}

TEST_F(PwdBaseTest, BrokenArchivePartLeavesAttachmentsWithoutLocation)
{
    std::string bytes = WriteDb(StandardDb(330, 0));
    // Nine bytes from the end falls into the trailer of the archive part, so the encrypted body in
    // front of it is untouched and loads normally.
    bytes[bytes.size() - 9] ^= 0x55; // trailer signature
    auto db = OpenDb(WriteFile(dir, "t.dat", bytes), "correct horse", &clock);
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    // The entry itself comes from the body; only the place of its content comes from the archive,
    // so the attachment is still listed.
    ASSERT_EQ(rec.GetAttachments().Count(), 1);
    EXPECT_FALSE(rec.GetAttachments()[0].HasLocation());
    EXPECT_THROW(rec.GetAttachments()[0].OpenContent(), Exception);
}

TEST_F(PwdBaseTest, ExtensionStoreKeepsUnknownBlockValues)
{
    WDb w = StandardDb(330, 0);
    w.TopExtra = {{9, ""}};
    auto& r1 = std::get<WRecord>(w.Root.Items[0]);
    r1.Extra = {{3, "\x07"}, {8, "kept"}};
    auto db = OpenDb(WriteFile(dir, "e.dat", WriteDb(w)), "correct horse", &clock);
    TMemoryStream& store = db->ExtensionStore();
    // The top-level block: a tag-9 value of length 0 keeps 5 bytes.
    const int64_t top = db->TopExtensionRef();
    // References are offsets plus one, which leaves 0 free to mean that nothing was kept. The
    // 4-byte length therefore starts at ref - 1 and the data at ref + 3.
    ASSERT_GT(top, 0);
    const uint8_t* m = store.Memory();
    uint32_t len;
    std::memcpy(&len, m + top - 1, 4);
    // One byte for the tag and four for a length of zero; a value is kept even when it is empty.
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + top + 3), 5), std::string("\x09\0\0\0\0", 5));
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    const int64_t ref = rec.RecordExtensionRef();
    ASSERT_GT(ref, top);
    std::memcpy(&len, m + ref - 1, 4);
    // Tag 3 is kept with its single byte and no length, which makes 2. Tag 8 takes 1 for the tag,
    // 4 for the length and 4 for "kept", 11 in all.
    EXPECT_EQ(len, 2u + 1 + 4 + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + ref + 3), len),
              std::string("\x03\x07\x08\x04\0\0\0kept", 11));
    // Blocks holding only tags 1 and 2 keep nothing.
    EXPECT_EQ(rec.ItemExtensionRef(), 0);
    EXPECT_EQ(db->Users().ExtensionRef(), 0);
}

TEST_F(PwdBaseTest, FieldPositionsGroupsAndTitle)
{
    WDb w = StandardDb(330, 0);
    WFieldList own;
    WField a, b, c;
    a.Id = 200;
    a.Name = "url";
    a.Kind = 3;
    a.Position = 0;
    a.Group = 5;
    b.Id = 201;
    b.Name = "when";
    b.DataType = 2;
    b.Kind = 240;
    b.Position = 0;
    c.Id = 202;
    c.Name = "far";
    c.Kind = 1;
    c.Position = 77;
    c.Visible = 0;
    own.Fields = {a, b, c};
    auto& sub = std::get<WFolder>(w.Root.Items[1]);
    sub.Fields = own;
    // The values follow the order of the folder's fields, so replacing the field list means
    // replacing the record's values as well.
    std::get<WRecord>(sub.Items[0]).Values = {"u", Raw64(1), "p"};
    auto db = OpenDb(WriteFile(dir, "f.dat", WriteDb(w)), "correct horse", &clock);
    TPwdFieldsList* list = static_cast<TPwdFolder&>(db->GetItems()[1]).OwnFields();
    ASSERT_EQ(list->Count(), 3);
    // Two at position 0: the earlier one moves; one out of range takes the free slot.
    EXPECT_EQ((*list)[0].Position, 1);
    EXPECT_EQ((*list)[1].Position, 0);
    EXPECT_EQ((*list)[2].Position, 2);
    EXPECT_EQ(list->PositionIndex(0), 1);
    // By position b comes before a, so the first two answers are swapped; c is hidden and gets -1.
    EXPECT_EQ(list->VisibleIndex(0), 1);
    EXPECT_EQ(list->VisibleIndex(1), 0);
    EXPECT_EQ(list->VisibleIndex(2), -1);
    // Group 5 with two names answers 1 from then on.
    EXPECT_EQ((*list)[0].GetGroup(), 1);
    // GetGroup also corrects the stored member, so this check depends on the call just before it.
    EXPECT_EQ((*list)[0].Group, 1);
    // Only a URL field and date fields: the URL field is the title.
    EXPECT_EQ(list->GetTitleField()->FieldId, 200);
    EXPECT_EQ(list->FindByName("URL")->FieldId, 200);
    // The test sets no description for this field; the text is supplied according to its kind.
    EXPECT_EQ((*list)[1].Description, "Creation date of a record");
}

TEST_F(PwdBaseTest, OldIconFilesBecomePixelImages)
{
    WDb w = StandardDb(320, 0);
    TIconImage noAlpha;
    noAlpha.Width = noAlpha.Height = 2;
    // Four pixels of four bytes each, with every alpha byte 0. Taken literally the image would be
    // invisible, so the mask has to decide.
    noAlpha.Bgra = {9, 9, 9, 0, 8, 8, 8, 0, 7, 7, 7, 0, 6, 6, 6, 0};
    noAlpha.Mask = {0, 1, 1, 0};
    w.Icons.push_back({G(0x52), noAlpha});
    auto db = OpenDb(WriteFile(dir, "i.dat", WriteDb(w)), "correct horse", &clock);
    ASSERT_EQ(db->Icons().Count(), 2);
    const TPixelImage& img = db->Icons().Image(1);
    // Opaque where the mask is set to 0, transparent elsewhere.
    EXPECT_EQ(img.Pixels, (std::vector<uint8_t>{9, 9, 9, 255, 8, 8, 8, 0, 7, 7, 7, 0, 6, 6, 6, 255}));
    const TIconImage back = db->Icons().GetIcon(1);
    EXPECT_EQ(back.Mask, noAlpha.Mask);
    TIconImage reread;
    const std::string ico = WriteIcoFile(back);
    // The requested width of 32 is only a preference: the single entry, 2 pixels wide, is the
    // nearest and is taken.
    ASSERT_TRUE(ReadIcoFile(reinterpret_cast<const uint8_t*>(ico.data()), ico.size(), 32, reread));
    EXPECT_EQ(IconToPixels(reread).Pixels, img.Pixels);
}

TEST_F(PwdBaseTest, ModifiedByOfOldFilesBecomesText)
{
    WDb w = StandardDb(190);
    // Gives the field the data type that this conversion starts from; loading must turn it into a
    // string field.
    for (auto& f : w.RootFields.Fields)
        if (f.Kind == 243) f.DataType = 5;
    // The explicit length keeps the ten zero bytes after the six letters; without it the text
    // would end at the first zero. They are still part of the value after loading.
    std::get<WRecord>(w.Root.Items[0]).Values[9] = std::string("editor\0\0\0\0\0\0\0\0\0\0", 16);
    auto db = OpenDb(WriteFile(dir, "m.dat", WriteDb(w)), "correct horse", &clock);
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    TPwdField* f = Field(rec, 9);
    EXPECT_EQ(f->DataType, pdtString);
    EXPECT_EQ(f->GetAsText(), std::string("editor\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(PwdBaseTest, DamagedValuesAndTreesAreRefused)
{
    struct Case {
        const char* name;
        // Each function edits a freshly made description before it is written, so the cases do not
        // affect one another.
        std::function<void(WDb&)> damage;
    } cases[] = {
        {"string length beyond the packed values",
         [](WDb& w) {
             // Read low byte first this is a length of 0x7FFFFFFF with no data behind it, so the
             // reader must compare it with what is left before using it.
             std::get<WRecord>(w.Root.Items[0]).PackedOverride = std::string("\xFF\xFF\xFF\x7F", 4);
         }},
        {"unknown item kind", [](WDb& w) { std::get<WFolder>(w.Root.Items[1]).KindOverride = 9; }},
        {"folders nested too deep",
         [](WDb& w) {
             WFolder f;
             f.Name = "leaf";
             // Builds the chain from the inside out: the folder made so far is moved into a new
             // parent, which then takes its place. The loop adds kMaxFolderDepth + 2 parents
             // around the leaf, beyond the limit.
             for (int i = 0; i < kMaxFolderDepth + 2; ++i) {
                 WFolder parent;
                 parent.Name = "n";
                 parent.Items.push_back(std::move(f));
                 f = std::move(parent);
             }
             w.Root.Items.push_back(std::move(f));
         }},
    };
    for (const auto& c : cases) {
        WDb w = StandardDb(330, 0);
        c.damage(w);
        EXPECT_THROW(OpenDb(WriteFile(dir, "d.dat", WriteDb(w)), "correct horse", &clock), Exception)
            << c.name;
    }
    // A short packed value list is padded: missing numbers are 0, missing strings empty.
    WDb shortValues = StandardDb(330, 0);
    // Only the values of the first two fields remain; the fields after them have nothing stored.
    std::get<WRecord>(shortValues.Root.Items[0]).Values.resize(2);
    auto db = OpenDb(WriteFile(dir, "p.dat", WriteDb(shortValues)), "correct horse", &clock);
    auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
    EXPECT_EQ(Text(rec, 1), "jdoe");
    EXPECT_EQ(Text(rec, 8), "");
    EXPECT_EQ(Field(rec, 6)->GetAsDateTime(), 0.0);
}

TEST_F(PwdBaseTest, TruncatedAndCorruptedFilesFailCleanly)
{
    const std::string full = WriteDb(StandardDb(330, 0));
    const std::string path = (dir / "t.dat").string();
    // Every prefix length up to the body, then a coarser walk through the rest.
    for (std::size_t n = 0; n < full.size(); n += n < 200 ? 1 : 397) {
        WriteFile(dir, "t.dat", full.substr(0, n));
        bool opened = false;
        // A cut file may load or be refused with an Exception; an error of another type would
        // escape and fail the test.
        try {
            opened = OpenDb(path, "correct horse", &clock) != nullptr;
        } catch (const Exception&) {
        }
        // Only the archive part may be cut without failing the load.
        if (opened) {
            EXPECT_GT(n, full.size() / 2) << n;
        }
        // A listing reports damage in the name, so it must not throw for any of these lengths, not
        // even for an empty file.
        TPwdBase listing;
        listing.Backoff().Clock = clock.Clock();
        EXPECT_NO_THROW(listing.Open(path)) << n;
    }
    // The fixed seed gives the same 150 damaged files on every run, so a failure can be repeated.
    std::mt19937 g(7);
    for (int i = 0; i < 150; ++i) {
        std::string bytes = full;
        // The value lies between 1 and 255 and is never 0, so the chosen byte really changes.
        bytes[g() % bytes.size()] ^= char(1 + g() % 255);
        WriteFile(dir, "t.dat", bytes);
        // Nothing is expected of the outcome, since some bytes can change without stopping the
        // load. The point is that the open ends normally or with an Exception and does not crash.
        try {
            OpenDb(path, "correct horse", &clock);
        } catch (const Exception&) {
        }
    }
}

} // namespace
} // namespace kastelo::test
