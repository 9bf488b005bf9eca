/*
 * Runs a record search below a database or folder and presents the hits as one flat list. Script
 * calls set the search options through DoInvoke, and Execute turns them into request lines, calls
 * the server and hands the reply to TSearchResultsList. That constructor splits the hits into one
 * record list per run of equal folder ids and parks a flat table of them until LoadData takes it
 * over. GetItem later follows a row's folder_index to the record list that supplies the item.
 */
#include "api/RecordSearch.h"

#include "core/rpc/ngVariantStream.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
// A line break in a value would end its line and let the rest pass for lines of its own.
void CheckValue(const std::string& Value)
{
    if (Value.find_first_of("\r\n") != std::string::npos) throw EOleException(kInvalidParameterMessage);
}
} // namespace

TRecordSearch::TRecordSearch(TFolder* Folder) : TMyAutoObject("RecordSearch")
{
    TDatabase* db = Folder->DatabaseObject();
    searchDatabase_ = TComPtr<TDatabase>(db);
    // If the folder is the database itself, the id stays empty and RequestText sends no FolderId
    // line.
    if (db->Id() != Folder->Id()) searchFolderId_ = Folder->Id();
}

std::string TRecordSearch::RequestText() const
{
    std::string text;
    if (!searchText_.empty()) AddRequestLine(text, "Text", searchText_);
    // Options that are off are left out rather than sent as "0"; DbId is the one line sent in
    // every request.
    if (ignoreCase_) AddRequestLine(text, "IgnoreCase", "1");
    if (exactMatch_) AddRequestLine(text, "ExactMatch", "1");
    if (recursive_) AddRequestLine(text, "Recursive", "1");
    AddRequestLine(text, "DbId", searchDatabase_->Id());
    if (!searchFolderId_.empty()) AddRequestLine(text, "FolderId", searchFolderId_);
    return text;
}

TComPtr<TDataList> TRecordSearch::Execute()
{
    const Variant reply = searchDatabase_->Client().Call("FindRecords", {Variant(RequestText())});
    TComPtr<TDataList> results(new TSearchResultsList(searchDatabase_.Get(), reply));
    results->Open();
    return results;
}

Variant TRecordSearch::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    const bool put = M.Kind == TMemberKind::PropertyPut;
    switch (M.DispId) {
    case 201:
        if (put) ignoreCase_ = VarToBool(Args[0]);
        return put ? Variant() : Variant(ignoreCase_);
    case 202:
        if (put) exactMatch_ = VarToBool(Args[0]);
        return put ? Variant() : Variant(exactMatch_);
    case 203:
        if (put) {
            const std::string text = VarToStr(Args[0]);
            // The check comes before the assignment, so a refused text leaves the previous search
            // text in place.
            CheckValue(text);
            searchText_ = text;
            return {};
        }
        return Variant(searchText_);
    case 204:
        if (put) recursive_ = VarToBool(Args[0]);
        return put ? Variant() : Variant(recursive_);
    case 205:
        return Variant::FromDispatch(static_cast<IDispatch*>(Execute().Get()));
    }
    RaiseNotImplemented();
}

// ---------------------------------------------------------------------------------------------
TSearchResultsList::TSearchResultsList(TDatabase* Database, const Variant& Reply)
    : TDataList("DataList", nullptr, "record_id", "record_title")
{
    const auto elements = ngArrayItems(Reply);
    if (elements.empty()) throw EOleException(kInvalidParameterMessage);
    TClientDataSet blocks;
    blocks.SetData(elements[0]);
    resultData_ = std::make_unique<TClientDataSet>();
    TClientDataSet& r = *resultData_;
    r.FieldDefs().Add("record_id", TFieldType::ftString, 27);
    r.FieldDefs().Add("record_title", TFieldType::ftString, 150);
    // Position in recordLists_ of the list that holds the row's record; GetItem depends on it.
    r.FieldDefs().Add("folder_index", TFieldType::ftInteger);
    r.CreateDataSet();
    // The rows are results, not edits, so they must not be recorded as pending changes.
    r.SetLogChanges(false);
    TField& records = blocks.FieldByName("records");
    for (blocks.First(); !blocks.Eof(); blocks.Next()) {
        TClientDataSet group;
        group.LoadFromBlob(records);
        // Sorting brings the rows of a folder together. The loop below closes a group as soon as
        // folder_id changes, so unsorted rows would scatter one folder over several lists.
        group.SetIndexFieldNames("folder_id");
        TField& folder = group.FieldByName("folder_id");
        TField& id = group.FieldByName("record_id");
        TField& title = group.FieldByName("record_title");
        group.First();
        int row = 0;
        while (!group.Eof()) {
            const std::string folderId = folder.AsString();
            const int first = row;
            std::vector<std::pair<std::string, std::string>> rows;
            // The inner loop advances the cursor, so ids and titles are copied as it goes. Folders
            // A, A, B give the runs (first 0, length 2) and (first 2, length 1).
            while (!group.Eof() && folder.AsString() == folderId) {
                rows.emplace_back(id.AsString(), title.AsString());
                group.Next();
                ++row;
            }
            // Taken before the append, so the size is the index the new list is about to get. A
            // folder that occurs in two blocks gets a list for each.
            const int index = static_cast<int>(recordLists_.size());
            recordLists_.emplace_back(
                new TRecordListEx(Database, group.RowsData(first, row - first), folderId));
            for (const auto& [recordId, recordTitle] : rows) {
                r.Append();
                r.FieldByName("record_id").SetAsString(recordId);
                r.FieldByName("record_title").SetAsString(recordTitle);
                r.FieldByName("folder_index").SetAsInteger(index);
                r.Post();
            }
        }
    }
}

void TSearchResultsList::LoadData(TClientDataSet& Data)
{
    // The results exist once: a reopened list has nothing to load.
    if (!resultData_) return;
    Data.SetData(resultData_->Data());
    // Clearing the pointer frees the parked rows and is what makes a later call return early.
    resultData_.reset();
}

TComPtr<TIdItem> TSearchResultsList::GetItem(const std::string& Id)
{
    TClientDataSet& d = Data();
    if (d.IsEmpty()) return {};
    // The current row is tried first, which saves a search; otherwise Locate moves the cursor to
    // the match, so folder_index below is read from the right row. No match yields an empty
    // pointer.
    if (d.FieldByName(IdFieldName()).AsString() != Id && !d.Locate(IdFieldName(), Variant(Id))) return {};
    const int index = d.FieldByName("folder_index").AsInteger();
    if (index < 0 || index >= RecordListCount()) return {};
    return recordLists_[static_cast<size_t>(index)]->GetItem(Id);
}

} // namespace kastelo::api
