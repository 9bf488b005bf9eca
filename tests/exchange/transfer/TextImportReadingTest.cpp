// The import reads its file on a thread of its own while it stores what was read: it stores what
// the import on one thread stores, in the same order, and stops where that one stops: a line that
// cannot be read only once every line before it is stored, a server call that fails with the
// reader stopped and gone, folder lines wherever the batches of lines end.
#include "exchange/text/DelimitedReadAhead.h"
#include "exchange/transfer/TextImport.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"
#include "tests/exchange/transfer/ExportStandIn.h"
#include "tests/exchange/transfer/ImportPackets.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kastelo
{
namespace
{

std::string Bytes(const Variant& v)
{
    const SecureBytes b = VarToBytes(v);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string TextOf(const TPacketRow& r, const TDataPacket& p, const char* field)
{
    const TDbValue& v = r.Values.at(std::size_t(p.FieldIndex(field)));
    return v.IsNull() ? std::string() : std::string(v.Text());
}

// The server as the import sees it: a database whose top level has the title and user fields,
// the folders the import creates numbered F1, F2... in the order asked for.
struct TStandIn {
    Variant fields, records, folders;
    int failRecordsCall = 0; // the "ApplyRecords" call (from 1) that fails; 0: none
    int recordsCalls = 0;
    std::vector<std::string> createdFolders;                               // their names, in order
    std::vector<std::tuple<std::string, std::string, std::string>> stored; // folder id, title, user

    TStandIn()
    {
        fields = test::PacketOf(test::TitleUserFieldsPacket());
        records = test::PacketOf(test::TitleUserRecordsPacket());
        TDataPacket d;
        d.Fields = {
            test::F("folder_id", TFieldType::ftString, 26), test::F("parent_id", TFieldType::ftString, 26),
            test::F("fields_folder_id", TFieldType::ftString, 26),
            test::F("folder_name", TFieldType::ftString, 150), test::F("options", TFieldType::ftInteger)};
        folders = test::PacketOf(d);
    }
    Variant Call(const std::string& m, const std::vector<Variant>& p)
    {
        if (m == "GetFields") return fields;
        if (m == "GetRecords") return records;
        if (m == "GetFolders") return folders;
        if (m == "GetNewFolderName") return p.at(2);
        if (m == "ApplyFolders") {
            const TDataPacket delta = TDataPacket::Read(Bytes(p.at(1)));
            createdFolders.push_back(TextOf(delta.Rows.at(0), delta, "folder_name"));
            TDataPacket reply;
            reply.Fields = {test::F("folder_id", TFieldType::ftString, 26),
                            test::F("fields_folder_id", TFieldType::ftString, 26)};
            const std::string id = "F" + std::to_string(createdFolders.size());
            reply.Rows = {{0, {TDbValue::FromText(id), TDbValue()}}};
            return test::PacketOf(reply);
        }
        if (m == "ApplyRecords") {
            if (++recordsCalls == failRecordsCall) throw Exception("Database is busy.");
            const TDataPacket delta = TDataPacket::Read(Bytes(p.at(1)));
            for (const TPacketRow& r : delta.Rows)
                stored.emplace_back(TextOf(r, delta, "folder_id"), TextOf(r, delta, "record_title"),
                                    TextOf(r, delta, "f_user"));
        }
        return Variant::Null();
    }
};

struct TOutcome {
    std::string Message; // the error's, or the summary
    TTextImportResult Result;
    std::vector<std::string> CreatedFolders;
    std::vector<std::tuple<std::string, std::string, std::string>> Stored;
};

TOutcome Import(const std::string& file, TTextImportReading reading, int failRecordsCall = 0,
                int codePage = 1252)
{
    SetTextImportReading(reading);
    TStandIn server;
    server.failRecordsCall = failRecordsCall;
    TTextImportOptions o = test::TitleUserImportOptions(file, {"record_title", "user"});
    o.CodePage = codePage;
    TOutcome out;
    try {
        TTextImport import(
            [&](const std::string& m, const std::vector<Variant>& p) { return server.Call(m, p); }, o);
        out.Result = import.Run();
        out.Message = TTextImport::Summary(out.Result);
    } catch (const ETextImportError& e) {
        out.Message = e.Message();
    }
    SetTextImportReading(TTextImportReading::Thread);
    out.CreatedFolders = server.createdFolders;
    out.Stored = std::move(server.stored);
    return out;
}

constexpr TTextImportReading kReadings[] = {TTextImportReading::Thread, TTextImportReading::Single};

const char* Name(TTextImportReading r)
{
    return r == TTextImportReading::Thread ? "reader thread" : "one thread";
}

// The records a file of Count lines "Title i;user i" stores, in the folder FolderId.
std::vector<std::tuple<std::string, std::string, std::string>> Numbered(int Count,
                                                                        const std::string& FolderId = "")
{
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    for (int i = 0; i < Count; ++i)
        rows.emplace_back(FolderId, "Title " + std::to_string(i), "user " + std::to_string(i));
    return rows;
}

std::size_t ThreadsOfThisProcess()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

class TextImportReading : public ::testing::Test
{
protected:
    std::string Write(const std::string& bytes)
    {
        const std::string file = (dir / "in.csv").string();
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    test::TempDir dir{"kastelo-import-reading"};
};

// A line that cannot be read after several batches of good ones: the lines before it are all
// stored, and the message names it.
TEST_F(TextImportReading, LineThatCannotBeReadStopsAfterEveryLineBeforeIsStored)
{
    const int good = int(TDelimitedReadAhead::BatchLines) * 2 + 555;
    std::string lines;
    for (int i = 0; i < good; ++i)
        lines += "Title " + std::to_string(i) + ";user " + std::to_string(i) + "\r\n";
    const std::string line = std::to_string(good + 1);
    const std::string stored =
        ". Stored before it stopped: records: " + std::to_string(good) + "; folders: 0.";
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        // A byte with no character in UTF-8 (the mark says UTF-8), then more good lines.
        {"\xEF\xBB\xBF" + lines + "Bad;\xFF;x\r\nTitle x;user x\r\n",
         "Line " + line + " is not valid UTF-8 text (byte 5).\r\n\r\nThe import stopped at line " + line +
             stored},
        // A quoted value never closed: the reading goes to the end of the file before it fails.
        {lines + "Open;\"never closed\r\n" + lines,
         "Line " + line +
             ": the quoted value that starts on this line is not closed.\r\n\r\nThe import stopped at "
             "line " +
             line + stored},
    };
    for (const Case& c : cases) {
        const std::string file = Write(c.bytes);
        for (const TTextImportReading r : kReadings) {
            SCOPED_TRACE(Name(r));
            const TOutcome o = Import(file, r);
            EXPECT_EQ(o.Message, c.message);
            EXPECT_EQ(o.Stored, Numbered(good));
        }
    }
}

// A server call that fails part-way through a file much longer than the lines read ahead: the
// import stops there with what was stored, and the reader thread is stopped and gone.
TEST_F(TextImportReading, FailingServerCallStopsTheReaderAndSaysWhatWasStored)
{
    std::string bytes;
    for (int i = 0; i < 30000; ++i)
        bytes += "Title " + std::to_string(i) + ";user " + std::to_string(i) + "\r\n";
    const std::string file = Write(bytes);
    const std::size_t threads = ThreadsOfThisProcess();
    for (const TTextImportReading r : kReadings) {
        SCOPED_TRACE(Name(r));
        // The third delta of 100 records fails: the line that closed it is the 300th.
        const TOutcome o = Import(file, r, 3);
        EXPECT_EQ(o.Message,
                  "Database is busy.\r\n\r\nThe import stopped at line 300. Stored before it stopped: "
                  "records: 200; folders: 0.");
        EXPECT_EQ(o.Stored, Numbered(200));
        EXPECT_EQ(ThreadsOfThisProcess(), threads);
    }
    // The first call fails: nothing stored.
    const TOutcome o = Import(file, TTextImportReading::Thread, 1);
    EXPECT_EQ(o.Message, "Database is busy.\r\n\r\nThe import stopped at line 100. Stored before it stopped: "
                         "records: 0; folders: 0.");
    EXPECT_TRUE(o.Stored.empty());
    EXPECT_EQ(ThreadsOfThisProcess(), threads);
}

// Folder lines as the last line of a batch, the first of the next and the last of the file, which
// ends part-way through a batch without a line break: each record goes to the folder of the line
// above it.
TEST_F(TextImportReading, FolderLinesAtTheEdgesOfBatchesAndAFileEndingMidBatch)
{
    const int batch = int(TDelimitedReadAhead::BatchLines);
    std::string bytes;
    std::vector<std::tuple<std::string, std::string, std::string>> want;
    std::vector<std::string> folders;
    std::string folderId;
    int delivered = 0, record = 0;
    const auto folder = [&](const std::string& name) {
        bytes += "\r\n[" + name + "]\r\n";
        folders.push_back(name);
        folderId = "F" + std::to_string(folders.size());
        ++delivered;
    };
    const auto data = [&] {
        const std::string n = std::to_string(record++);
        bytes += "Title " + n + ";user " + n + "\r\n";
        want.emplace_back(folderId, "Title " + n, "user " + n);
        ++delivered;
    };
    while (delivered < batch - 1)
        data();
    folder("Last of a batch"); // delivered as line batch of the first batch
    folder("First of the next");
    while (delivered < 2 * batch - 1)
        data();
    folder("Caf\xE9 at the edge"); // in the code page
    data();
    while (delivered < 3 * batch - 2)
        data();
    folder("Before the last line");
    data();
    bytes.resize(bytes.size() - 2); // the last line without its line break
    const std::string file = Write(bytes);
    for (const TTextImportReading r : kReadings) {
        SCOPED_TRACE(Name(r));
        const TOutcome o = Import(file, r);
        EXPECT_EQ(o.Result.Records, record);
        EXPECT_EQ(o.Result.Folders, 4);
        EXPECT_EQ(o.Result.LastFolderId, "F4");
        EXPECT_EQ(o.CreatedFolders,
                  (std::vector<std::string>{"Last of a batch", "First of the next", "Caf\xC3\xA9 at the edge",
                                            "Before the last line"}));
        EXPECT_EQ(o.Stored, want);
    }
}

// A file of several megabytes, read in parts on threads of their own: what is stored, the folders
// and the messages are those of the reading on one thread, a line that cannot be read in the
// middle and a server call that fails included.
TEST_F(TextImportReading, AFileReadInPartsStoresWhatOneThreadStores)
{
    std::string bytes;
    for (int i = 0; i < 120000; ++i) {
        if (i % 9000 == 4500) bytes += "\r\n[Part " + std::to_string(i) + "]\r\n";
        // Users over two lines now and then, with a line end alone inside the quotes.
        bytes += "Title " + std::to_string(i) + ";" +
                 (i % 5 ? "user " + std::to_string(i) : "\"user\nsecond " + std::to_string(i) + "\"") +
                 "\r\n";
    }
    const std::size_t middle = bytes.find("\r\nTitle 70000;") + 2;
    struct Case {
        const char* name;
        std::string bytes;
        int failRecordsCall;
    } cases[] = {
        {"the whole file", bytes, 0},
        {"a byte with no character in the middle",
         bytes.substr(0, middle) + "Bad;\x81\xAA\r\n" + bytes.substr(middle), 0},
        {"a server call that fails after half the file", bytes, 650},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write(c.bytes);
        const std::size_t threads = ThreadsOfThisProcess();
        const TOutcome one = Import(file, TTextImportReading::Single, c.failRecordsCall, 1253);
        const TOutcome parts = Import(file, TTextImportReading::Thread, c.failRecordsCall, 1253);
        EXPECT_EQ(ThreadsOfThisProcess(), threads) << "the readers are stopped and gone";
        EXPECT_EQ(parts.Message, one.Message);
        EXPECT_EQ(parts.Result.Records, one.Result.Records);
        EXPECT_EQ(parts.CreatedFolders, one.CreatedFolders);
        EXPECT_EQ(parts.Stored, one.Stored);
        EXPECT_GT(one.Stored.size(), 60000u);
    }
}

} // namespace
} // namespace kastelo
