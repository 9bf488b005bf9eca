// Protected values that an export reads in clear leave no copy in freed memory: not the value the
// server gave, not the line it was written on, not its code-page form.
#include "exchange/transfer/RecordExport.h"
#include "tests/exchange/transfer/ExportStandIn.h"
#include "tests/support/LeftBehind.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kastelo
{
namespace
{

// Longer than any short-string buffer, so that every copy lives on the heap; "é" makes the
// code-page form differ from the UTF-8 one.
constexpr std::string_view kAscii = "Export-Secret-5d1c9e77-ab20-plain-ascii";
constexpr std::string_view kUtf8 = "Export-Secret-\xC3\xA9-3f6a0b42-quote\"-semi;";
constexpr std::string_view kAnsi = "Export-Secret-\xE9-3f6a0b42-quote";

TEST(RecordExportSecrets, ProtectedValuesLeaveNoCopiesInFreedMemory)
{
    struct Case {
        TTextEncoding encoding;
        std::string_view written; // how the second value appears in the file
    } cases[] = {{TTextEncoding::CodePage, kAnsi}, {TTextEncoding::Utf8, kUtf8.substr(0, 30)}};
    test::TempDir dir{"kastelo-export-secrets"};
    for (const auto& c : cases) {
        test::TStandIn server;
        server.clear["r1"] = std::string(kAscii);
        server.clear["r5"] = std::string(kUtf8);
        TExportOptions o = test::TopFolderExport(esCurrentFolder | esExportMode | esNestedFolders);
        o.Encoding = c.encoding;
        const std::string file = (dir / "export.csv").string();
        {
            test::TLeftBehindScan scan({kAscii, kUtf8.substr(0, 30), kAnsi});
            ExportRecords(server.Caller(), o, file);
            scan.Stop();
            EXPECT_EQ(scan.Count(), 0) << int(c.encoding);
        }
        std::ifstream f(file, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        const std::string bytes = s.str();
        EXPECT_NE(bytes.find(kAscii), std::string::npos) << "the values are exported in clear";
        EXPECT_NE(bytes.find(c.written), std::string::npos) << int(c.encoding);
    }
}

TEST(RecordExportSecrets, ExportThatFailsLeavesNoCopiesInFreedMemory)
{
    test::TempDir dir{"kastelo-export-secrets"};
    test::TStandIn server;
    server.clear["r1"] = std::string(kAscii);
    server.clear["r5"] = "\xD0\x96"; // Cyrillic Zhe: code page 1252 has no byte for it
    TExportOptions o = test::TopFolderExport(esCurrentFolder | esExportMode);
    const std::string file = (dir / "export.csv").string();
    test::TLeftBehindScan scan({kAscii});
    EXPECT_THROW(ExportRecords(server.Caller(), o, file), Exception);
    scan.Stop();
    EXPECT_EQ(scan.Count(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
} // namespace kastelo
