// The bytes of an exported file, pinned: field-name lines per structure, folder lines with "\" in
// a path, values that need quoting or escaping, empty and null values, numbers, protected values
// read in clear, the code page and the UTF-8 mark; a value the code page cannot hold names its
// record and leaves no file. The server is an in-process stand-in answering with packets.
#include "exchange/transfer/RecordExport.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/CodePage.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kastelo
{
namespace
{

TPacketField F(const char* n, TFieldType t, int size = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    return f;
}

Variant PacketOf(const TDataPacket& p)
{
    const auto bytes = p.Write();
    return VarByteArrayOf(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

TDbValue T(const char* s)
{
    return TDbValue::FromText(s);
}

const TDbValue N; // null

TDataPacket Folders()
{
    TDataPacket p;
    p.Fields = {F("folder_id", TFieldType::ftString, 26), F("parent_id", TFieldType::ftString, 26),
                F("fields_folder_id", TFieldType::ftString, 26), F("folder_name", TFieldType::ftString, 150)};
    const std::vector<std::vector<TDbValue>> rows = {
        {T("top"), N, T("top"), T("Top")},
        {T("sub"), T("top"), T("top"), T("Sub\\Name")},
        {T("other"), T("top"), T("other"), T("Other")},
        {T("away"), N, T("top"), T("Away")},
    };
    for (const auto& v : rows) {
        TPacketRow r;
        r.Values = v;
        p.Rows.push_back(r);
    }
    return p;
}

TDataPacket Fields(const std::string& folder)
{
    TDataPacket p;
    p.Fields = {F("field_id", TFieldType::ftString, 26), F("field_name", TFieldType::ftString, 150),
                F("field_position", TFieldType::ftInteger), F("data_type", TFieldType::ftInteger),
                F("options", TFieldType::ftInteger)};
    std::vector<std::tuple<const char*, const char*, int, int, int>> defs;
    if (folder == "other")
        defs = {{"amount", "Amount", 1, 2, 0}, {"when", "When", 2, 4, 2}};
    else
        defs = {{"title", "Title", 1, 3, 1},     {"notes", "Notes", 5, 3, 0x20},
                {"user", "User; name", 2, 3, 0}, {"pass", "Password", 3, 3, 0x100},
                {"count", "Count", 4, 1, 0},     {"secret", "Hidden", 6, 3, 0x400}};
    for (const auto& [id, name, position, type, options] : defs) {
        TPacketRow r;
        r.Values = {T(id), T(name), TDbValue::FromInt(position), TDbValue::FromInt(type),
                    TDbValue::FromInt(options)};
        p.Rows.push_back(r);
    }
    return p;
}

TDataPacket Records(const std::string& folder)
{
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),
                F("folder_id", TFieldType::ftString, 26),
                F("record_title", TFieldType::ftString, 150),
                F("time_created", TFieldType::ftDateTime),
                F("f_user", TFieldType::ftMemo),
                F("f_pass", TFieldType::ftMemo),
                F("f_notes", TFieldType::ftMemo),
                F("f_count", TFieldType::ftInteger),
                F("f_secret", TFieldType::ftMemo),
                F("f_amount", TFieldType::ftFloat)};
    const TDbValue when = TDbValue::FromFloat(46000.5);
    std::vector<std::vector<TDbValue>> rows;
    if (folder == "top")
        rows = {
            {T("r1"), T("top"), T("Caf\xC3\xA9"), when, T("a;b"), T("********"),
             T("line one\r\nline \"two\""), TDbValue::FromInt(42), T("never"), N},
            {T("r2"), T("top"), T("[Not a folder]"), when, N, N, N, N, N, N},
            {T("r3"), T("top"), T(">>>"), when, T(""), N, T(""), TDbValue::FromInt(-7), N, N},
            {T("r4"), T("top"), T("C:\\new\\temp"), when, T("tab\there"), N, T("bare\nlf bare\rcr \\n"),
             TDbValue::FromInt(0), N, N},
            {T("r5"), T("top"), T("\"quoted\""), when, T(" spaced "), T("********"), T("\r\n"), N, N, N},
        };
    else if (folder == "sub")
        rows = {{T("r6"), T("sub"), T("x"), when, T("Zo\xC3\xAB"), N, T("[a]"), N, N, N}};
    else if (folder == "other")
        rows = {{T("r7"), T("other"), T("only"), when, N, N, N, N, N, TDbValue::FromFloat(2.5)},
                {T("r8"), T("other"), T(""), when, N, N, N, N, N, TDbValue::FromFloat(-0.125)}};
    for (const auto& v : rows) {
        TPacketRow r;
        r.Values = v;
        p.Rows.push_back(r);
    }
    return p;
}

// Answers as the server does; protected values come in clear from GetProtectedField.
struct TStandIn {
    std::map<std::string, std::string> clear = {{"r1", "p\"w;d"}, {"r5", "\xE2\x82\xAC uro"}};
    Variant Call(const std::string& m, const std::vector<Variant>& p)
    {
        if (m == "GetFolders") return PacketOf(Folders());
        if (m == "GetFields") return PacketOf(Fields(VarToStr(p[1])));
        if (m == "GetRecords") return PacketOf(Records(VarToStr(p[1])));
        if (m == "GetProtectedField") {
            EXPECT_EQ(VarToStr(p[2]), "pass");
            return Variant(clear.at(VarToStr(p[1])));
        }
        ADD_FAILURE() << "unexpected call " << m;
        return Variant::Null();
    }
    TTransferCall Caller()
    {
        return [this](const std::string& m, const std::vector<Variant>& p) { return Call(m, p); };
    }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Today's bytes of the folder "Top" with its nested folders, per delimiter and encoding.
TEST(RecordExport, FileBytesArePinned)
{
    const std::string top = "Title;\"User; name\";Password;Count;Notes\r\n"
                            ">>>\r\n"
                            "\r\n"
                            "[Top]\r\n"
                            "Caf\xE9;\"a;b\";\"p\"\"w;d\";42;\"line one\nline \"\"two\"\"\"\r\n"
                            "\"[Not a folder]\";;;;\r\n"
                            ">>>;;;-7;\r\n"
                            "C:\\\\new\\\\temp;tab\there;;0;bare\\nlf bare\\rcr \\\\n\r\n"
                            "\"\"\"quoted\"\"\"; spaced ;\x80 uro;;\"\n\"\r\n";
    const std::string nested = "Title;Amount\r\n"
                               ">>>\r\n"
                               "\r\n"
                               "[Top\\Other]\r\n"
                               "only;2.5\r\n"
                               ";-0.125\r\n"
                               "Title;\"User; name\";Password;Count;Notes\r\n"
                               ">>>\r\n"
                               "\r\n"
                               "[Top\\Sub\\Name]\r\n"
                               "x;Zo\xEB;;;[a]\r\n";
    struct Case {
        std::string delimiter;
        TTextEncoding encoding;
        bool folderNames, fieldNames;
        std::string bytes;
    } cases[] = {
        {";", TTextEncoding::CodePage, true, true, top + nested},
        {"||", TTextEncoding::CodePage, false, false,
         "Caf\xE9||a;b||\"p\"\"w;d\"||42||\"line one\nline \"\"two\"\"\"\r\n"
         "\"[Not a folder]\"||||||||\r\n"
         ">>>||||||-7||\r\n"
         "C:\\\\new\\\\temp||tab\there||||0||bare\\nlf bare\\rcr \\\\n\r\n"
         "\"\"\"quoted\"\"\"|| spaced ||\x80 uro||||\"\n\"\r\n"
         "only||2.5\r\n"
         "||-0.125\r\n"
         "x||Zo\xEB||||||[a]\r\n"},
        {"\t", TTextEncoding::Utf8, true, false,
         "\xEF\xBB\xBF\r\n"
         "[Top]\r\n"
         "Caf\xC3\xA9\ta;b\t\"p\"\"w;d\"\t42\t\"line one\nline \"\"two\"\"\"\r\n"
         "\"[Not a folder]\"\t\t\t\t\r\n"
         ">>>\t\t\t-7\t\r\n"
         "C:\\\\new\\\\temp\t\"tab\there\"\t\t0\tbare\\nlf bare\\rcr \\\\n\r\n"
         "\"\"\"quoted\"\"\"\t spaced \t\xE2\x82\xAC uro\t\t\"\n\"\r\n"
         "\r\n"
         "[Top\\Other]\r\n"
         "only\t2.5\r\n"
         "\t-0.125\r\n"
         "\r\n"
         "[Top\\Sub\\Name]\r\n"
         "x\tZo\xC3\xAB\t\t\t[a]\r\n"},
    };
    test::TempDir dir{"kastelo-record-export"};
    for (const auto& c : cases) {
        TStandIn server;
        TExportOptions o;
        o.DbId = "db";
        o.FolderId = "top";
        o.Scope = esCurrentFolder | esExportMode | esNestedFolders;
        o.Delimiter = c.delimiter;
        o.Encoding = c.encoding;
        o.CodePage = 1252;
        o.FolderNames = c.folderNames;
        o.FieldNames = c.fieldNames;
        const std::string file = (dir / "export.csv").string();
        const TExportResult r = ExportRecords(server.Caller(), o, file);
        EXPECT_EQ(r.Records, 8) << c.delimiter;
        EXPECT_EQ(r.Folders, 3) << c.delimiter;
        EXPECT_EQ(ReadFile(file), c.bytes) << c.delimiter;
        EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    }
}

TEST(RecordExport, CharacterOutsideTheCodePageNamesTheRecordAndLeavesNoFile)
{
    test::TempDir dir{"kastelo-record-export"};
    TStandIn server;
    server.clear["r5"] = "\xD0\x96"; // Cyrillic Zhe: not in code page 1252
    TExportOptions o;
    o.DbId = "db";
    o.FolderId = "top";
    o.Scope = esCurrentFolder | esExportMode;
    o.CodePage = 1252;
    const std::string file = (dir / "export.csv").string();
    std::string message;
    try {
        ExportRecords(server.Caller(), o, file);
    } catch (const Exception& e) {
        message = e.Message();
    }
    EXPECT_EQ(message.rfind("The export stopped at record '\"quoted\"' in folder 'Top':\r\n", 0), 0u)
        << message;
    EXPECT_NE(message.find("No file was written."), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

} // namespace
} // namespace kastelo
