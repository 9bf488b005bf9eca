#pragma once
// Export of records to the program's delimited text: the focused folder, with its nested folders,
// the selected records only, or the whole database.
#include "exchange/text/DelimitedText.h"
#include "exchange/transfer/TransferCall.h"

#include <functional>
#include <string>
#include <vector>

namespace kastelo
{

// Scope bits.
enum : int { esCurrentFolder = 1, esSelectedRecords = 2, esExportMode = 4, esNestedFolders = 8 };

struct TExportOptions {
    std::string DbId;
    std::string FolderId; // the focused folder; empty for the database level
    int Scope = esExportMode;
    std::vector<std::string> SelectedIds; // with esSelectedRecords
    std::string Delimiter = ";";
    bool FolderNames = true;
    bool FieldNames = true;
    TTextEncoding Encoding = TTextEncoding::CodePage;
    int CodePage = 0;
};

// What the walk over the folders and records of an export or a print meets, in order.
struct TExportVisitor {
    // The start of a folder's records (Path empty: the database level); NewStructure when its
    // fields differ from the previous folder's (always for the first).
    std::function<void(const std::string& Path, const std::vector<struct TExportColumn>& Columns,
                       bool NewStructure)>
        OnFolder;
    // A record: its title and the texts of the columns.
    std::function<void(const std::string& Title, const std::vector<std::string>& Values)> OnRecord;
    // Where the walk is, for messages ("record 'x' in folder 'y'").
    std::string* Where = nullptr;
};

struct TExportResult {
    int Records = 0;
    int Folders = 0;
};

// Writes the export to FileName. The text goes to a temporary file beside it, which replaces
// FileName only when everything was written: a failure leaves no file half-written and names the
// record it stopped at. Only the two delimited formats are written here; HTML, spreadsheet XML and
// RTF are the records report's (exchange/report/ReportExport.h), and PDF comes from the print
// commands.
// Departure: besides the code page (no mark), Encoding may ask for UTF-8 with a byte-order mark,
// for text the code page cannot hold.
TExportResult ExportRecords(const TTransferCall& Call, const TExportOptions& Options,
                            const std::string& FileName);

// The column of a record that shows a field definition, and its caption (the export's columns, in
// position order: the title and the fields that are not hidden, without the times and the author).
struct TExportColumn {
    std::string Caption;
    std::string Column; // record column ("record_title", "f_<id>")
    std::string FieldId;
    int Options = 0;
};
std::vector<TExportColumn> ExportColumns(const Variant& FieldsPacket);

// Walks the folders and records of the scope. With ClearProtected the values of protected fields
// are read in clear (the server records each reading); else they stay as the grid shows them.
TExportResult WalkRecords(const TTransferCall& Call, const TExportOptions& Options, bool ClearProtected,
                          const TExportVisitor& Visitor);

} // namespace kastelo
