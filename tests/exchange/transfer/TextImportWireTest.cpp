// What the text import sends as records: each "ApplyRecords" delta is byte for byte the delta a
// records dataset writes after Append, SetAsString and Post of the same values, and holds the
// values the import rules give (the title made unique, a check box, a required field, a cut value).
#include "exchange/transfer/TextImport.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"
#include "tests/exchange/transfer/ImportReadingEnvironment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kastelo
{
namespace
{

TPacketField F(const char* n, TFieldType t, int size = 0, uint16_t attributes = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    f.Attributes = attributes;
    return f;
}

Variant PacketOf(const TDataPacket& p)
{
    const auto bytes = p.Write();
    return VarByteArrayOf(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

std::string Bytes(const Variant& v)
{
    const SecureBytes b = VarToBytes(v);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TDataPacket RecordsPacket()
{
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),    F("folder_id", TFieldType::ftString, 26),
                F("options", TFieldType::ftInteger),         F("modified_by", TFieldType::ftInteger),
                F("record_title", TFieldType::ftString, 12), F("time_created", TFieldType::ftDateTime),
                F("time_modified", TFieldType::ftDateTime),  F("user_name", TFieldType::ftString, 150),
                F("f_user", TFieldType::ftString, 20),       F("f_notes", TFieldType::ftMemo),
                F("f_flag", TFieldType::ftSmallint),         F("f_pin", TFieldType::ftString, 10)};
    // An existing record whose title the import must not repeat.
    TPacketRow r;
    r.Values.resize(p.Fields.size());
    r.Values[0] = TDbValue::FromText("r0");
    r.Values[4] = TDbValue::FromText("caf\xC3\xA9");
    p.Rows.push_back(r);
    return p;
}

TDataPacket FieldsPacket()
{
    TDataPacket p;
    p.Fields = {F("field_id", TFieldType::ftString, 26), F("field_name", TFieldType::ftString, 150),
                F("data_type", TFieldType::ftInteger), F("options", TFieldType::ftInteger)};
    const std::vector<std::tuple<const char*, const char*, int, int>> defs = {{"title", "Title", 3, 1},
                                                                              {"user", "User", 3, 0},
                                                                              {"notes", "Notes", 3, 0x20},
                                                                              {"flag", "Flag", 6, 0},
                                                                              {"pin", "PIN", 3, 0x200}};
    for (const auto& [id, name, type, options] : defs) {
        TPacketRow r;
        r.Values = {TDbValue::FromText(id), TDbValue::FromText(name), TDbValue::FromInt(type),
                    TDbValue::FromInt(options)};
        p.Rows.push_back(r);
    }
    return p;
}

// Imports the columns of Csv (by default the five: title, user, notes, flag, PIN) into a
// top-level folder; Deltas gets the bytes of each delta sent.
TTextImportResult ImportDeltas(const std::string& Csv, std::vector<std::string>& Deltas,
                               std::vector<std::string> Columns = {"record_title", "user", "notes", "flag",
                                                                   "pin"})
{
    const Variant records = PacketOf(RecordsPacket()), fields = PacketOf(FieldsPacket());
    TTextImportOptions o;
    o.FileName = Csv;
    o.DbId = "db1";
    o.CodePage = 1252;
    o.ColumnFields = std::move(Columns);
    TTextImport import(
        [&](const std::string& m, const std::vector<Variant>& p) -> Variant {
            if (m == "GetFields") return fields;
            if (m == "GetRecords") return records;
            if (m == "ApplyRecords") Deltas.push_back(Bytes(p[1]));
            return Variant::Null();
        },
        o);
    return import.Run();
}

// The titles of the rows a title-and-user import of Csv sent, in order; Imported gets the count
// the import gave.
std::vector<std::string> ImportedTitles(const std::string& Csv, int& Imported)
{
    std::vector<std::string> titles;
    const Variant records = PacketOf(RecordsPacket()), fields = PacketOf(FieldsPacket());
    TTextImportOptions o;
    o.FileName = Csv;
    o.DbId = "db1";
    o.CodePage = 1252;
    o.ColumnFields = {"record_title", "user"};
    TTextImport import(
        [&](const std::string& m, const std::vector<Variant>& p) -> Variant {
            if (m == "GetFields") return fields;
            if (m == "GetRecords") return records;
            if (m == "ApplyRecords") {
                const TDataPacket sent = TDataPacket::Read(Bytes(p[1]));
                for (const TPacketRow& r : sent.Rows)
                    titles.emplace_back(r.Values[std::size_t(sent.FieldIndex("record_title"))].Text());
            }
            return Variant::Null();
        },
        o);
    Imported = import.Run().Records;
    return titles;
}

TEST(TextImportWire, RecordsGoAsTheDatasetWouldWriteThem)
{
    test::TempDir dir{"kastelo-import-wire"};
    const std::string csv = (dir / "in.csv").string();
    {
        std::ofstream f(csv, std::ios::binary);
        f << "Caf\xE9;zo\xEB;\"two\r\nlines; \"\"quoted\"\"\";yes;\"\"\r\n" // title clashes (case)
          << "Caf\xE9;far too long a user name here;;no;1234\r\n"           // a value the field refuses
          << ";;;;\r\n"                                                     // no data: not sent
          << "   ;bob;C:\\\\new;0;\r\n";                                    // an empty title
    }
    std::vector<std::string> deltas;
    const TTextImportResult r = ImportDeltas(csv, deltas);
    EXPECT_EQ(r.Records, 3);
    EXPECT_EQ(r.Dropped, 1) << "the long user name";
    ASSERT_EQ(deltas.size(), 1u);
    const TDataPacket sent = TDataPacket::Read(deltas[0]);
    ASSERT_EQ(sent.Rows.size(), 3u);
    auto value = [&](std::size_t row, const char* field) -> std::string {
        const TDbValue& v = sent.Rows[row].Values[std::size_t(sent.FieldIndex(field))];
        if (v.IsNull()) return "(null)";
        if (v.GetKind() == TDbValue::Kind::Int) return std::to_string(v.Int());
        return std::string(v.Text());
    };
    EXPECT_EQ(value(0, "record_title"), "Caf\xC3\xA9 (2)");
    EXPECT_EQ(value(0, "f_notes"), "two\r\nlines; \"quoted\"");
    EXPECT_EQ(value(0, "f_flag"), "1");
    EXPECT_EQ(value(0, "f_pin"), "-") << "a required field left empty";
    EXPECT_EQ(value(1, "record_title"), "Caf\xC3\xA9 (3)");
    EXPECT_EQ(value(1, "f_user"), "(null)");
    EXPECT_EQ(value(1, "f_flag"), "(null)") << "\"no\" leaves a check box empty";
    EXPECT_EQ(value(1, "f_pin"), "1234");
    EXPECT_EQ(value(2, "record_title"), "-");
    EXPECT_EQ(value(2, "f_notes"), "C:\\new");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent.Rows[i].Status, packet::dsRecNew);
        EXPECT_EQ(value(i, "record_id"), "-");
        EXPECT_EQ(value(i, "folder_id"), "(null)");
        EXPECT_EQ(value(i, "user_name"), "-");
        EXPECT_EQ(value(i, "modified_by"), "0");
        EXPECT_EQ(value(i, "options"), "0");
    }

    // The same rows put through a records dataset give the same bytes.
    TClientDataSet ref;
    ref.SetData(PacketOf(RecordsPacket()));
    ref.EmptyDataSet();
    for (const TPacketRow& row : sent.Rows) {
        ref.Append();
        for (std::size_t i = 0; i < sent.Fields.size(); ++i) {
            const TDbValue& v = row.Values[i];
            TField& f = ref.FieldByName(sent.Fields[i].Name);
            if (v.GetKind() == TDbValue::Kind::Text)
                f.SetAsString(v.Text());
            else if (v.GetKind() == TDbValue::Kind::Int)
                f.SetAsInteger(int32_t(v.Int()));
            else if (v.GetKind() == TDbValue::Kind::Float)
                f.SetAsDateTime(v.Float());
        }
        ref.Post();
    }
    EXPECT_EQ(Bytes(ref.Delta()), deltas[0]);
}

// Titles met again get the next free number, whatever the case, next to titles that already end
// in a number; thousands of records of one title each get their own.
TEST(TextImportWire, RepeatedTitlesGetTheNextFreeNumber)
{
    test::TempDir dir{"kastelo-import-titles"};
    const std::string csv = (dir / "in.csv").string();
    constexpr int kBlank = 3000;
    {
        std::ofstream f(csv, std::ios::binary);
        f << "Same\r\nsame\r\nSame (3)\r\nSame\r\nSame\r\nsame\r\nSame (6)\r\n";
        for (int i = 0; i < kBlank; ++i)
            f << ";u\r\n"; // no title: "-"
    }
    int imported = 0;
    const std::vector<std::string> titles = ImportedTitles(csv, imported);
    EXPECT_EQ(imported, 7 + kBlank);
    ASSERT_EQ(titles.size(), std::size_t(7 + kBlank));
    const std::vector<std::string> first(titles.begin(), titles.begin() + 7);
    EXPECT_EQ(first, (std::vector<std::string>{"Same", "same (2)", "Same (3)", "Same (4)", "Same (5)",
                                               "same (6)", "Same (6) (2)"}));
    EXPECT_EQ(titles[7], "-");
    for (int i = 1; i < kBlank; ++i)
        ASSERT_EQ(titles[std::size_t(7 + i)], "- (" + std::to_string(i + 1) + ")");
}

// Thousands of different titles, and titles met before in another case (some with letters
// beyond ASCII), a few records after them while the set grows and long after: each repeat gets a
// number, each new one stays; then short titles (1 to 9 bytes).
TEST(TextImportWire, TitlesMetBeforeAreFound)
{
    test::TempDir dir{"kastelo-import-many-titles"};
    const std::string csv = (dir / "in.csv").string();
    constexpr int kTitles = 20000;
    std::vector<std::string> expected;
    {
        std::ofstream f(csv, std::ios::binary);
        // In the file (code page 1252) and as UTF-8: "ti" or "\xE9t" ("\xC3\xA9t") and the number.
        const auto title = [](int i, bool upper, bool utf8) {
            const std::string head =
                i % 7 ? (upper ? "TI " : "Ti ")
                      : (upper ? (utf8 ? "\xC3\x89T " : "\xC9T ") : (utf8 ? "\xC3\xA9t " : "\xE9t "));
            return head + std::to_string(i);
        };
        for (int i = 0; i < kTitles; ++i) {
            f << title(i, false, false) << ";u\r\n";
            expected.push_back(title(i, false, true));
            const int again =
                i < 3000 ? (i % 3 == 2 ? i - 2 : -1) : (i >= 5000 && i % 997 == 0 ? i - 2000 : -1);
            if (again < 0) continue;
            f << title(again, true, false) << ";u\r\n";
            expected.push_back(title(again, true, true) + " (2)");
        }
        for (const char* t : {"a", "A", "ab", "abc", "ABC", "abcdefg", "abcdefgh", "ABCDEFGH", "abcdefghi"})
            f << t << ";u\r\n";
        for (const char* t :
             {"a", "A (2)", "ab", "abc", "ABC (2)", "abcdefg", "abcdefgh", "ABCDEFGH (2)", "abcdefghi"})
            expected.emplace_back(t);
    }
    int imported = 0;
    const std::vector<std::string> titles = ImportedTitles(csv, imported);
    EXPECT_EQ(imported, int(expected.size()));
    ASSERT_EQ(titles.size(), expected.size());
    for (std::size_t i = 0; i < titles.size(); ++i)
        ASSERT_EQ(titles[i], expected[i]) << "record " << i;
}

// A record the import should have sent (UTF-8; an empty value: null).
struct TWireRow {
    std::string Title, User, Notes, Pin;
};

// Each delta sent holds the expected rows in order, and is byte for byte what a records dataset
// writes for those values.
void ExpectDeltasAsTheDatasetWritesThem(const std::vector<std::string>& Deltas,
                                        const std::vector<TWireRow>& Expected)
{
    std::size_t row = 0;
    for (const std::string& d : Deltas) {
        const TDataPacket sent = TDataPacket::Read(d);
        TClientDataSet ref;
        ref.SetData(PacketOf(RecordsPacket()));
        ref.EmptyDataSet();
        for (const TPacketRow& got : sent.Rows) {
            ASSERT_LT(row, Expected.size());
            const TWireRow& e = Expected[row++];
            auto text = [&](const char* field) -> std::string {
                const TDbValue& v = got.Values[std::size_t(sent.FieldIndex(field))];
                return v.IsNull() ? "" : std::string(v.Text());
            };
            EXPECT_EQ(text("record_title"), e.Title);
            EXPECT_EQ(text("f_user"), e.User) << e.Title;
            EXPECT_EQ(text("f_notes"), e.Notes) << e.Title;
            EXPECT_EQ(text("f_pin"), e.Pin) << e.Title;
            EXPECT_EQ(text("f_flag"), "") << e.Title;
            ref.Append();
            ref.FieldByName("record_id").SetAsString("-");
            ref.FieldByName("record_title").SetAsString(e.Title);
            for (const char* field : {"time_created", "time_modified"})
                ref.FieldByName(field).SetAsDateTime(got.Values[std::size_t(sent.FieldIndex(field))].Float());
            ref.FieldByName("user_name").SetAsString("-");
            ref.FieldByName("modified_by").SetAsInteger(0);
            ref.FieldByName("options").SetAsInteger(0);
            for (const auto& [field, value] :
                 {std::pair{"f_user", &e.User}, std::pair{"f_notes", &e.Notes}, std::pair{"f_pin", &e.Pin}})
                if (!value->empty()) ref.FieldByName(field).SetAsString(*value);
            ref.Post();
        }
        EXPECT_EQ(Bytes(ref.Delta()), d);
    }
    EXPECT_EQ(row, Expected.size());
}

// Values of every length from 1 to past the field's size, plain or with a letter beyond ASCII at
// the start, the middle or the end, or with a blank first: the delta holds what a records
// dataset writes for the values the field takes; the others are counted as dropped, and a
// value that is all blank is not stored.
TEST(TextImportWire, ValuesOfEveryLengthGoAsTheDatasetWouldWriteThem)
{
    test::TempDir dir{"kastelo-import-lengths"};
    const std::string csv = (dir / "in.csv").string();
    std::vector<TWireRow> expected; // the user name empty when the field cannot take it
    int dropped = 0;
    {
        std::ofstream f(csv, std::ios::binary);
        int n = 0;
        for (std::size_t len = 1; len <= 22; ++len) {
            for (int kind = 0; kind < 5; ++kind) {
                std::string file(len, char('a' + len % 26)), utf8 = file;
                if (kind == 1 || kind == 2 || kind == 3) {
                    const std::size_t at = kind == 1 ? 0 : kind == 2 ? len / 2 : len - 1;
                    file[at] = '\xE9';
                    utf8 = file.substr(0, at) + "\xC3\xA9" + file.substr(at + 1);
                } else if (kind == 4) {
                    file[0] = ' ';
                    utf8[0] = ' ';
                }
                const std::string notes = std::string(len * 13, 'n') + (kind == 3 ? "\xE9" : "");
                const std::string title = "T" + std::to_string(n++);
                f << title << ";" << file << ";" << notes << ";0;x\r\n";
                const bool fits = len <= 20; // f_user: 20 characters
                if (!fits) ++dropped;
                if (utf8 == " ") utf8.clear(); // blank: not stored
                expected.push_back({title, fits ? utf8 : "",
                                    std::string(len * 13, 'n') + (kind == 3 ? "\xC3\xA9" : ""), "x"});
            }
        }
    }
    std::vector<std::string> deltas;
    const TTextImportResult r = ImportDeltas(csv, deltas);
    EXPECT_EQ(r.Records, int(expected.size()));
    EXPECT_EQ(r.Dropped, dropped);
    ExpectDeltasAsTheDatasetWritesThem(deltas, expected);
}

// Text columns only (title, user, notes and the required PIN), so that most rows go into the
// delta as the file gives them, mixed with rows that need more at every place of a delta: a title
// met before, a title with a blank after it, a required value left empty, a line that lacks its
// last values, letters beyond ASCII, an empty value, a value too long for its field, values of
// the fields' full length. Every delta is byte for byte what a records dataset writes for the
// values the rules give.
TEST(TextImportWire, TextColumnsMixedWithValuesThatNeedMoreGoAsTheDatasetWouldWriteThem)
{
    test::TempDir dir{"kastelo-import-text-columns"};
    const std::string csv = (dir / "in.csv").string();
    std::vector<TWireRow> expected;
    int dropped = 0;
    {
        std::ofstream f(csv, std::ios::binary);
        for (int i = 0; i < 450; ++i) {
            const std::string t = "T" + std::to_string(i), u = "u" + std::to_string(i);
            switch (i % 9) {
            case 0: // the title of the line before, in another case (the first line: "t-1")
                f << "t" << i - 1 << ";" << u << ";n;p\r\n";
                expected.push_back({"t" + std::to_string(i - 1) + (i ? " (2)" : ""), u, "n", "p"});
                break;
            case 1: // a blank after the title
                f << t << " ;" << u << ";n;p\r\n";
                expected.push_back({t, u, "n", "p"});
                break;
            case 2: // the required PIN left empty (a PIN the line lacks stays null)
                f << t << ";" << u << ";n;\"\"\r\n";
                expected.push_back({t, u, "n", "-"});
                break;
            case 3: // no notes nor PIN on the line
                f << t << ";" << u << "\r\n";
                expected.push_back({t, u, "", ""});
                break;
            case 4: // a letter beyond ASCII (code page 1252)
                f << t << ";zo\xEB" << i << ";n;p\r\n";
                expected.push_back({t, "zo\xC3\xAB" + std::to_string(i), "n", "p"});
                break;
            case 5: // empty notes
                f << t << ";" << u << ";;p\r\n";
                expected.push_back({t, u, "", "p"});
                break;
            case 6: // a user name one character too long for its field
                f << t << ";" << std::string(21, 'x') << ";n;p\r\n";
                expected.push_back({t, "", "n", "p"});
                ++dropped;
                break;
            case 7: { // a title, a user name and a PIN of their fields' full length
                std::string full = std::to_string(i);
                full = "L" + std::string(11 - full.size(), '0') + full;
                f << full << ";" << std::string(20, 'y') << ";\"two\nlines\";" << std::string(10, 'z')
                  << "\r\n";
                expected.push_back({full, std::string(20, 'y'), "two\r\nlines", std::string(10, 'z')});
                break;
            }
            default:
                f << t << ";" << u << ";notes " << i << ";p" << i << "\r\n";
                expected.push_back({t, u, "notes " + std::to_string(i), "p" + std::to_string(i)});
            }
        }
    }
    std::vector<std::string> deltas;
    const TTextImportResult r = ImportDeltas(csv, deltas, {"record_title", "user", "notes", "pin"});
    EXPECT_EQ(r.Records, int(expected.size()));
    EXPECT_EQ(r.Dropped, dropped);
    EXPECT_GE(deltas.size(), 5u);
    ExpectDeltasAsTheDatasetWritesThem(deltas, expected);
}

} // namespace
} // namespace kastelo
