// The bytes of an exported file, pinned: field-name lines per structure, folder lines with "\" in
// a path, values that need quoting or escaping, empty and null values, numbers, protected values
// read in clear, the code page and the UTF-8 mark; a value the code page cannot hold names its
// record and leaves no file. The server is an in-process stand-in answering with packets.
#include "exchange/transfer/RecordExport.h"
#include "platform/rtl/CodePage.h"
#include "tests/exchange/transfer/ExportStandIn.h"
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

using test::TStandIn;

// Gives the raw bytes, since binary mode keeps "\r\n" and a lone "\n" apart on every platform. A
// file that cannot be opened comes back as an empty string, so the comparison with the pinned
// bytes fails instead of throwing.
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
    // Backslashes are doubled twice here, once by the export and once for C++: the literal
    // C:\\\\new stands for C:\\new in the file. A title that starts with "[" is quoted, while
    // "[a]" in the last column of the nested part stays bare. \xE9 and \x80 are "é" and the euro
    // sign in code page 1252.
    const std::string top = "Title;\"User; name\";Password;Count;Notes\r\n"
                            ">>>\r\n"
                            "\r\n"
                            "[Top]\r\n"
                            "Caf\xE9;\"a;b\";\"p\"\"w;d\";42;\"line one\nline \"\"two\"\"\"\r\n"
                            "\"[Not a folder]\";;;;\r\n"
                            ">>>;;;-7;\r\n"
                            "C:\\\\new\\\\temp;tab\there;;0;bare\\nlf bare\\rcr \\\\n\r\n"
                            "\"\"\"quoted\"\"\"; spaced ;\x80 uro;;\"\n\"\r\n";
    // The field-name lines come again whenever the structure changes: Top\Other has two fields of
    // its own, and Top\Sub\Name goes back to the five of Top, so its header is written a second
    // time.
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
        // Quoting follows the delimiter: "a;b" is quoted under ";" but bare under "||" and tab,
        // and the value holding a tab is quoted only under tab. An empty value still gets its
        // delimiter, so five fields always give four.
        std::string delimiter;
        TTextEncoding encoding;
        // With both off, the file holds nothing but record lines. With folder names alone, an
        // empty line still precedes each folder line, even the first one, right after the UTF-8
        // mark.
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
        // A fresh server and fresh options for each case, while the file name stays the same, so
        // each later export must replace the file of the one before.
        TStandIn server;
        TExportOptions o = test::TopFolderExport(esCurrentFolder | esExportMode | esNestedFolders);
        o.Delimiter = c.delimiter;
        o.Encoding = c.encoding;
        o.FolderNames = c.folderNames;
        o.FieldNames = c.fieldNames;
        const std::string file = (dir / "export.csv").string();
        const TExportResult r = ExportRecords(server.Caller(), o, file);
        // Five records in Top, two in Top\Other and one in Top\Sub\Name; the counts stay the same
        // when folder and field names are left out.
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
    // This is the fifth record of Top, so four good records come before the value that fails.
    server.clear["r5"] = "\xD0\x96"; // Cyrillic Zhe: not in code page 1252
    TExportOptions o = test::TopFolderExport(esCurrentFolder | esExportMode);
    const std::string file = (dir / "export.csv").string();
    // Stays empty if the export does not throw, and the checks below then fail.
    std::string message;
    try {
        ExportRecords(server.Caller(), o, file);
    } catch (const Exception& e) {
        message = e.Message();
    }
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message. The double quotes belong to the record's title, given here without
    // the doubling used in the file.
    EXPECT_EQ(message.rfind("The export stopped at record '\"quoted\"' in folder 'Top':\r\n", 0), 0u)
        << message;
    EXPECT_NE(message.find("No file was written."), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

} // namespace
} // namespace kastelo
