#pragma once
// Import of a delimited text file into a folder of a database, or into a new database: the
// records, the folders of the file's folder lines and the fields of its field-name lines.
// Departures: values cut to the length limit and values a field could not take are counted and
// reported in the final message instead of silently; when the import stops, the message says what
// was stored, and the whole records read before a line that cannot be read are stored; no
// progress window is shown (the busy cursor only); the records of one batch share the time of
// their creation (the clock is read once per batch).
#include "exchange/text/DelimitedText.h"
#include "exchange/transfer/TransferCall.h"
#include "platform/db/DbValue.h"

#include <string>
#include <vector>

namespace kastelo
{

class TField;

// How Run reads the file: on a thread of its own that reads ahead while the calling thread
// stores what was read (Thread, the default), or line by line on the calling thread (Single).
// Both store the same; the setting is for tests and applies to imports started after it.
enum class TTextImportReading { Thread, Single };
void SetTextImportReading(TTextImportReading Reading) noexcept;
TTextImportReading TextImportReading() noexcept;

// The import stopped; the message says why and what was stored before.
class ETextImportError : public Exception
{
public:
    using Exception::Exception;
};

struct TTextImportOptions {
    std::string FileName;
    std::string Delimiter = ";";
    int StartLine = 1;
    int CodePage = 0;
    bool NewDatabase = false;
    // An existing target: the database, the folder (empty for the database level) and, per file
    // column, the id of the field it goes to ("" skips the column; "record_title" for the title).
    std::string DbId;
    std::string FolderId;
    std::vector<std::string> ColumnFields;
    // A new database: the names of the file's columns until a field-name line gives others.
    std::vector<std::string> ColumnNames;
};

struct TTextImportResult {
    std::string DbId;
    std::string LastFolderId;
    int Records = 0;
    int Folders = 0;
    int Shortened = 0; // values cut to the length limit
    int Dropped = 0;   // values the field could not take
};

class TTextImport
{
public:
    static constexpr int BatchRecords = 100;
    static constexpr int BatchCharacters = 50000;
    static constexpr int ValueLimit = 25000;

    TTextImport(TTransferCall Call, TTextImportOptions Options);
    ~TTextImport();
    // Runs the import. ETextImportError tells what failed and how many records and folders were
    // stored before.
    TTextImportResult Run();
    // "The import is complete." and the counts.
    static std::string Summary(const TTextImportResult& R);

private:
    struct TState;
    bool Store(std::string_view Value, int Index, TDelimitedMode Mode);
    // A line: the values of a data line, or a field-name or folder line as Store takes them.
    bool StoreLine(const std::vector<std::string_view>& V, TDelimitedMode Mode);
    void StoreValue(std::string_view Value, std::size_t Index); // a value of the open row
    void OpenFolder(const std::string& Path);
    void SetUpFields(const std::string& FolderId);
    void MapColumnsByName(const std::string& FieldsFolderId);
    void LoadRecords(const std::string& FolderId);
    void BindRecordFields();
    // Stores a value of the open row as the field's SetValue / SetAsString would.
    void Put(const TField& F, const TDbValue& V);
    void Put(const TField& F, std::string_view Text);
    // The values every record starts with; Cells false leaves the open row's cells as they are
    // (for a row written straight into the packet) until ResetCells.
    void StartRow(bool Cells = true);
    void ResetCells();
    void EndRow();
    // The row of a data line written straight into the packet when every value goes in as it
    // stands and the title is new; false, with nothing stored, when the line takes the long way.
    void PlanDirect();
    bool StoreDirect(const std::vector<std::string_view>& V);
    void RowAdded(); // counts a row of the packet, which goes once it is full
    void Send();
    TTransferCall call_;
    TTextImportOptions o_;
    std::unique_ptr<TState> s_;
};

} // namespace kastelo
