// Titles an import checks leave no copy in freed memory: the import keeps each title, upper-cased,
// for the check that the next ones are new, and gives that memory back wiped, also where it grew.
#include "exchange/transfer/TextImport.h"
#include "platform/rtl/Wipe.h"
#include "tests/exchange/transfer/ExportStandIn.h"
#include "tests/exchange/transfer/ImportPackets.h"
#include "tests/exchange/transfer/ImportReadingEnvironment.h"
#include "tests/support/LeftBehind.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kastelo
{
namespace
{

// The upper case the import keeps of the title "Import-Title-Secret-...": longer than any
// short-string buffer.
constexpr std::string_view kUpper = "IMPORT-TITLE-SECRET-9C41D7E2-BRAVO";

TEST(TextImportSecrets, TitlesLeaveNoCopiesInFreedMemory)
{
    test::TempDir dir{"kastelo-import-secrets"};
    const std::string csv = (dir / "in.csv").string();
    {
        // The title among the first, a longer one right after it, then thousands of others, some
        // longer, so that what holds the titles grows after it.
        std::ofstream f(csv, std::ios::binary);
        f << "short;u\r\nImport-Title-Secret-9c41d7e2-bravo;u\r\n" << std::string(70, 'L') << ";u\r\n";
        for (int i = 0; i < 5000; ++i)
            f << "Record " << i << (i % 100 == 99 ? std::string(60 + i / 100, 'x') : "") << ";u\r\n";
    }
    const Variant records = test::PacketOf(test::TitleUserRecordsPacket()),
                  fields = test::PacketOf(test::TitleUserFieldsPacket());
    const TTextImportOptions o = test::TitleUserImportOptions(csv, {"record_title", "user"});
    int stored = 0;
    {
        test::TLeftBehindScan scan({kUpper});
        {
            TTextImport import(
                [&](const std::string& m, const std::vector<Variant>&) -> Variant {
                    if (m == "GetFields") return fields;
                    if (m == "GetRecords") return records;
                    return Variant::Null();
                },
                o);
            stored = import.Run().Records;
        }
        scan.Stop();
        EXPECT_EQ(scan.Count(), 0);
    }
    EXPECT_EQ(stored, 5003);
}

// Imports the first two columns of Csv, the third left out, whole and stopped by a failing server
// call: Secret, (a part of) a value of the third column, is then nowhere in freed memory.
void Import(const std::string& Csv, const std::string& Delimiter, std::string_view Secret)
{
    const Variant records = test::PacketOf(test::TitleUserRecordsPacket()),
                  fields = test::PacketOf(test::TitleUserFieldsPacket());
    TTextImportOptions o = test::TitleUserImportOptions(Csv, {"record_title", "user", ""});
    o.Delimiter = Delimiter;
    for (const int failAt : {0, 4}) {
        SCOPED_TRACE(failAt);
        int stored = 0, calls = 0;
        {
            test::TLeftBehindScan scan({Secret});
            {
                TTextImport import(
                    [&](const std::string& m, const std::vector<Variant>&) -> Variant {
                        if (m == "GetFields") return fields;
                        if (m == "GetRecords") return records;
                        if (m == "ApplyRecords" && ++calls == failAt) throw Exception("Database is busy.");
                        return Variant::Null();
                    },
                    o);
                try {
                    stored = import.Run().Records;
                } catch (const ETextImportError&) {
                    stored = -1;
                }
            }
            scan.Stop();
            EXPECT_EQ(scan.Count(), 0);
        }
        EXPECT_EQ(stored, failAt ? -1 : 6000);
    }
}

// The text of the file passes through the reader's buffers and, when the file is read on a thread
// of its own, through the batches of lines it hands over: a value of a column that is not imported
// (a password the user chose to leave out) is found nowhere in freed memory after the import,
// also when a server call stops it part-way.
TEST(TextImportSecrets, FileTextLeavesNoCopiesInFreedMemory)
{
    constexpr std::string_view kSecret = "Skipped-Column-Secret-51d2e9a0-charlie";
    test::TempDir dir{"kastelo-import-secrets"};
    const std::string csv = (dir / "in.csv").string();
    // A one-character delimiter (read in blocks) and a longer one (read value by value); values
    // after the secret that grow, so that what held it grows too.
    for (const std::string d : {";", "::"}) {
        SCOPED_TRACE(d);
        {
            // The text built in one buffer that never grows, written without a stream buffer and
            // wiped: the test's own copies must not be what the scan finds when the import's
            // blocks reuse their memory.
            std::string text;
            text.reserve(6000 * 200);
            for (int i = 0; i < 6000; ++i) {
                text.append("Record ")
                    .append(std::to_string(i))
                    .append(d)
                    .append("u")
                    .append(d)
                    .append(kSecret);
                if (i % 7 == 0) text.append(d).append("\"quoted\r\nvalue\"");
                if (i % 500 == 499) text.append(d).append(std::string(80 + i / 100, 'n'));
                text.append("\r\n");
            }
            std::ofstream f;
            f.rdbuf()->pubsetbuf(nullptr, 0);
            f.open(csv, std::ios::binary);
            f.write(text.data(), std::streamsize(text.size()));
            f.close();
            WipeString(text);
        }
        // Its end: a buffer emptied in place loses only its first byte.
        Import(csv, d, kSecret.substr(8));
    }
}

} // namespace
} // namespace kastelo
