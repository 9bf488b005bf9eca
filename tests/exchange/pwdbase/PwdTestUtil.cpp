/*
 * Builds one WDb in memory whose content grows with the major version. The thresholds for
 * attachments, related accounts, icons and own field lists match the ones at which the writer
 * starts to emit those parts. The root holds a record with the predefined fields, then a folder
 * with a second record and an empty folder. WriteDb turns the result into bytes.
 */
#include "PwdTestUtil.h"

namespace kastelo::test
{

WDb StandardDb(uint16_t Major, uint16_t Minor, int32_t Extended)
{
    WDb db;
    db.Major = Major;
    db.Minor = Minor;
    db.Extended = Extended;
    db.WithArchive = Major >= 212;
    db.Stream.BufferLayer = Major > 210;
    // Version() reads Major, Minor and Extended, so they must be set before this line. Major 230
    // with minor 0 gives 23000, which is not above the limit and stays in the code page.
    db.Stream.Utf8 = db.Version() > 23000;
    db.Users = {{G(1), "Admin", Verifier("correct horse"), "A", "Administrator"},
                {G(2), "Reader", Verifier("reader pw"), "V", "Reads values"}};
    if (Major >= 214) db.Users[1].Related = {G(1)};
    db.Changes = {WChange{45000.5, G(1), G(0x31), G(0x30), 1, 3, "old", "new", "x", G(7), G(8), "f2", "f3"}};
    TIconImage icon;
    icon.Width = icon.Height = 2;
    icon.Bgra = {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255};
    icon.Mask = {0, 0, 1, 0};
    if (Major >= 219) db.Icons = {{G(0x51), icon}};

    WRecord r1;
    r1.Id = G(0x31);
    r1.Values = PredefinedValues("mail", "s3cret");
    r1.Expiry = 45500.0;
    r1.Forms = {WForm{"https://mail.example/login", {{"user", 1}, {"pass", 8}}, "hash1"}};
    r1.Perms = std::vector<WPerm>{{G(1), "", ""}, {G(2), "V", ""}};
    if (Major >= 212) {
        WAttach a;
        a.Id = G(0x61);
        a.FileName = "note.txt";
        a.Comment = "a note";
        a.Content = "attached text";
        a.Created = 133000000000000000ull;
        a.Written = 133100000000000000ull;
        r1.Files.push_back(a);
    }
    if (Major <= 150) r1.OldStrings = {"mail", "jdoe", "s3cret", "https://mail.example", "notes", "acct"};

    WFolder sub;
    sub.Id = G(0x30);
    sub.Name = "Work \xC3\xA9";
    sub.Icon = 23;
    WRecord r2;
    r2.Id = G(0x32);
    if (Major >= 200) {
        WFieldList own;
        WField t;
        t.Id = 100;
        t.Name = "Name";
        t.Position = 0;
        WField n;
        n.Id = 101;
        n.Name = "Count";
        n.DataType = 3;
        n.Position = 1;
        WField b;
        b.Id = 102;
        b.Name = "Flag";
        b.DataType = 6;
        b.Position = 2;
        WField f;
        f.Id = 103;
        f.Name = "Ratio";
        f.DataType = 4;
        f.Position = 3;
        f.Default = "0.5";
        WField p;
        p.Id = 104;
        p.Name = "PIN";
        p.Kind = 1;
        p.Position = 4;
        own.Fields = {t, n, b, f, p};
        own.Groups = {"Main"};
        sub.Fields = own;
        // One value for each of the five fields above, in the same order, since the writer pairs
        // them by index: 42 takes four bytes, the flag one, 2.5 eight.
        r2.Values = {"server", Raw32(42), std::string(1, '\1'), Raw64(2.5), "1234"};
    } else {
        r2.Values = PredefinedValues("server", "pw2");
        if (Major <= 150) r2.OldStrings = {"server", "root", "pw2", "https://server", "n", "a"};
    }
    sub.Items.push_back(r2);
    WFolder deeper;
    deeper.Id = G(0x33);
    deeper.Name = "Deeper";
    sub.Items.push_back(deeper);
    // Copies are stored, so both items must be complete by now.
    db.Root.Items = {r1, sub};
    return db;
}

} // namespace kastelo::test
