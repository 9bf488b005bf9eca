/*
 * Gives scripts the values of records by field name and keeps each record list in step with the
 * server. A value access turns the field name into a column through the folder's field
 * definitions, moves the list's shared dataset cursor with Locate, and then reads or writes that
 * column. Edits collect in the dataset until ApplyData sends them as one delta, takes back the
 * stored times and masks the protected columns. The DoInvoke methods map dispatch ids to these
 * calls. TRecordListEx starts from a packet of search results and asks the server for its folder
 * the first time ParentFolder is called.
 */
#include "api/Records.h"

#include <algorithm>

#include "api/FieldList.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
// The cast picks the IDispatch base before the pointer goes into the Variant. A null object stays
// null through the cast, which matters for an ItemByValue call that finds nothing.
Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

// Writes columns that are read-only for scripts.
class TWritableColumn
{
public:
    // Remembers the flag as it was, so the destructor puts back the earlier state rather than
    // forcing read-only. The destructor also runs when an assignment throws. The field is held by
    // reference and must outlive this object.
    explicit TWritableColumn(TField& Field) : field_(Field), was_(Field.ReadOnly())
    {
        field_.SetReadOnly(false);
    }
    ~TWritableColumn() { field_.SetReadOnly(was_); }
    TField* operator->() { return &field_; }

private:
    TField& field_;
    bool was_;
};
} // namespace

// ---------------------------------------------------------------------------------------------
TRecordList& TDataRecord::Records() const
{
    // The cast is unchecked. It holds because TRecordList::MakeItem creates these records with
    // itself as the list.
    return static_cast<TRecordList&>(*List());
}

// For a protected field this returns what the dataset holds, which after a save is the mask;
// GetProtectedValue asks the server instead. The name is resolved first, so an unknown one throws
// before the cursor moves.
Variant TDataRecord::GetValue(const std::string& FieldName)
{
    TRecordList& list = Records();
    const std::string column = list.ResolveColumn(FieldName);
    Locate(true);
    return list.FieldOfColumn(column).AsVariant();
}

void TDataRecord::SetValue(const std::string& FieldName, const Variant& Value)
{
    TRecordList& list = Records();
    list.CheckWritable();
    const std::string column = list.ResolveColumn(FieldName);
    TField& field = list.FieldOfColumn(column);
    // Tests the field's own name, so "$time_created" is refused just as a definition with that
    // code would be. The message repeats the name as the script wrote it.
    if (TRecordList::IsReadOnlyColumn(field.FieldName()))
        throw EOleException(FormatMessage1(kFieldReadOnlyPattern, FieldName));
    // The definition is found before anything is stored, so that a value for a column without
    // one fails without leaving an edit behind that the next apply would send.
    TComPtr<TIdItem> definition = list.FieldList().ItemByCode(field.FieldName());
    const bool isProtected = static_cast<TDataField*>(definition.Get())->IsProtected();
    BeginEdit();
    field.SetAsVariant(Value);
    // Noted so that ApplyData knows which records to mask once the server has accepted the delta.
    if (isProtected) PendingItems().Add(&list, this);
}

// Asks the server by the definition's id, not by the column name, and does not store the answer in
// the dataset. An unprotected field is read from the dataset as in GetValue.
Variant TDataRecord::GetProtectedValue(const std::string& FieldName)
{
    TRecordList& list = Records();
    const std::string column = list.ResolveColumn(FieldName);
    TComPtr<TIdItem> definition = list.FieldList().ItemByCode(column);
    if (static_cast<TDataField*>(definition.Get())->IsProtected())
        return list.Client().Call("GetProtectedField",
                                  {Variant(list.DatabaseId()), Variant(Id()), Variant(definition->Id())});
    Locate(true);
    return list.FieldOfColumn(column).AsVariant();
}

// Codes 102 to 109 and 111 are refused under either accepted scope, so 105 gives false while 110
// goes on to the next test. The range from urViewProtected to urExtractAttachments is refused just
// for the record scope.
bool TDataRecord::PermissionApplies(int Code, int Scope)
{
    if (Scope != 0 && Scope != urApplyRecord) return false;
    if ((Code >= 102 && Code <= 109) || Code == 111) return false;
    if (Scope == urApplyRecord && Code >= urViewProtected && Code <= urExtractAttachments) return false;
    return true;
}

// When the base class has not already dealt with the change, the permissions travel in the same
// ApplyRecords call as the list's pending edits.
bool TDataRecord::ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom)
{
    if (ApplyPermissionsBase(PermissionsDelta, NewState, InheritFrom)) return true;
    TRecordList& list = Records();
    try {
        list.Client().Call("ApplyRecords",
                           {Variant(list.DatabaseId()), list.Data().Delta(), PermissionsDelta});
    } catch (...) {
        list.CancelChanges();
        throw;
    }
    // Reached after a successful call. Merging the change log empties it, so the same delta is not
    // sent a second time.
    list.Data().MergeChangeLog();
    return true;
}

Variant TDataRecord::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    const bool put = M.Kind == TMemberKind::PropertyPut;
    // Holds a reference to the list for the whole call, since the cases below keep using it.
    TComPtr<TDataList> keep(List());
    switch (M.DispId) {
    case 402:
        if (put) {
            SetName(VarToStr(Args[0]));
            return {};
        }
        Locate(true);
        return Variant(List()->Data().FieldByName(List()->NameFieldName()).AsString());
    case 405: {
        TFolder* folder = ParentFolderObject();
        if (!folder) RaiseDetached();
        return Dispatch(folder->GetFieldList());
    }
    // Value and protectedValue share one way of writing, with the name in Args[0] and the new
    // value in Args[1]. They differ in reading alone.
    case DISPID_VALUE:
    case 401:
        if (put) {
            SetValue(VarToStr(Args[0]), Args[1]);
            return {};
        }
        return M.DispId == DISPID_VALUE ? GetValue(VarToStr(Args[0])) : GetProtectedValue(VarToStr(Args[0]));
    case 403:
    case 406:
        Locate(true);
        return Variant::FromDate(
            List()->Data().FieldByName(M.DispId == 403 ? "time_created" : "time_modified").AsDateTime());
    case 407:
        Locate(true);
        return Variant(List()->Data().FieldByName("user_name").AsString());
    }
    return TDbObject::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TFieldList& TRecordList::FieldList()
{
    // ParentFolder is virtual: in a TRecordListEx this call may first fetch the folder's path from
    // the server.
    TFolder* folder = ParentFolder();
    if (!folder) RaiseDetached();
    return *folder->GetFieldList();
}

// "$user_name" gives "user_name" without a check; a wrong column then fails in FieldOfColumn.
std::string TRecordList::ResolveColumn(const std::string& FieldName)
{
    if (!FieldName.empty() && FieldName[0] == '$') return FieldName.substr(1);
    TFieldList& fields = FieldList();
    // The qualified name runs TDataList's own search, whatever TFieldList defines under that name.
    TComPtr<TIdItem> definition = fields.TDataList::FindByName(FieldName);
    if (!definition) throw EOleException(FormatMessage1(kItemNotFoundPattern, FieldName));
    return static_cast<TDataField*>(definition.Get())->Code();
}

TField& TRecordList::FieldOfColumn(const std::string& Column)
{
    TField* field = Data().FindField(Column);
    if (!field) throw EOleException(FormatMessage1(kFieldNotFoundPattern, Column));
    return *field;
}

bool TRecordList::IsReadOnlyColumn(const std::string& Column)
{
    return std::any_of(std::begin(ReadOnlyColumns), std::end(ReadOnlyColumns),
                       [&](const char* c) { return SameText(c, Column); });
}

// A '?' before the field name turns a miss into an empty result, so "?$user_name" searches
// user_name and may return nothing. On the title column a '?' before the value does this:
// "?Router" looks for "Router".
TComPtr<TIdItem> TRecordList::ItemByValue(const std::string& FieldName, const std::string& Value)
{
    const bool optional = !FieldName.empty() && FieldName[0] == '?';
    const std::string column = ResolveColumn(optional ? FieldName.substr(1) : FieldName);
    if (SameText(column, NameFieldName())) {
        TComPtr<TIdItem> item = FindByName(!Value.empty() && Value[0] == '?' ? Value.substr(1) : Value);
        if (!item && (Value.empty() || Value[0] != '?'))
            throw EOleException(FormatMessage1(kItemNotFoundPattern, Value));
        return item;
    }
    TClientDataSet& d = Data();
    TField& field = FieldOfColumn(column);
    // Compares as text without regard to case and stops at the first match, so the earliest row
    // wins among duplicates. The scan moves the shared cursor.
    for (d.First(); !d.Eof(); d.Next())
        if (SameText(field.AsString(), Value)) return GetItem(d.FieldByName(IdFieldName()).AsString());
    if (!optional) throw EOleException(kItemNotFoundMessage);
    return {};
}

void TRecordList::LoadData(TClientDataSet& Data)
{
    // A dataset already filled by TRecordListEx::LoadData is active and skips the request, but
    // still gets its columns marked read-only below.
    if (!Data.Active())
        Data.SetData(Client().Call("GetRecords", {Variant(DatabaseId()), Variant(ParentFolderParam()),
                                                  Variant(int32_t(0)), Variant::Null(), Variant::Null()}));
    for (const char* c : ReadOnlyColumns)
        Data.FieldByName(c).SetReadOnly(true);
}

void TRecordList::ApplyData(TClientDataSet& Data)
{
    if (Data.ChangeCount() > 0) {
        // Taken before the call. If the call throws, neither the times nor the masks are touched.
        const auto [noted, items] = PendingItems().ItemsOfList(this);
        const Variant reply =
            Client().Call("ApplyRecords", {Variant(DatabaseId()), Data.Delta(), Variant::Null()});
        // The reply carries the times the server stored for the first row it wrote; taking them
        // lets the next change of that record pass the server's check against its last change.
        if (reply.IsArray()) {
            const auto stored = ngArrayItems(reply);
            // The reply must hold at least three elements, the id, the creation time and the
            // modification time, and its row must still be in the dataset.
            if (stored.size() >= 3 && Data.Locate(IdFieldName(), Variant(VarToStr(stored[0])))) {
                Data.Edit();
                TWritableColumn created(Data.FieldByName("time_created"));
                TWritableColumn modified(Data.FieldByName("time_modified"));
                created->SetAsDateTime(VarToDouble(stored[1]));
                modified->SetAsDateTime(VarToDouble(stored[2]));
                Data.Post();
            }
        }
        // Runs just when a protected value was set. It gathers the codes of all protected fields,
        // so a noted record has each of them masked, not only the one that was edited.
        if (noted) {
            std::vector<std::string> columns;
            TFieldList& fields = FieldList();
            TClientDataSet& f = fields.Data();
            for (f.First(); !f.Eof(); f.Next()) {
                TComPtr<TIdItem> definition = fields.GetItem(f.FieldByName(fields.IdFieldName()).AsString());
                auto* field = static_cast<TDataField*>(definition.Get());
                if (field->IsProtected()) columns.push_back(field->Code());
            }
            for (TMyAutoObject* o : items) {
                auto* record = dynamic_cast<TDataRecord*>(o);
                if (!record || !record->Locate(false)) continue;
                Data.Edit();
                for (const auto& c : columns)
                    if (TField* column = Data.FindField(c)) column->SetAsString(kProtectedMask);
                Data.Post();
            }
        }
    }
    // Outside the test above, so pending user changes are sent even when no record has changed.
    ApplyPendingUsers();
}

// Fills the columns a script may not set, so each is unlocked for the length of this method. Both
// times come from one reading of the local clock and are equal.
void TRecordList::InitNewRecord(TClientDataSet& Data)
{
    const std::string folder = ParentFolderParam();
    if (!folder.empty()) Data.FieldByName("folder_id").SetAsString(folder);
    const TDateTime now = Now();
    TWritableColumn created(Data.FieldByName("time_created"));
    TWritableColumn modified(Data.FieldByName("time_modified"));
    TWritableColumn options(Data.FieldByName("options"));
    TWritableColumn user(Data.FieldByName("user_name"));
    created->SetAsDateTime(now);
    modified->SetAsDateTime(now);
    Data.FieldByName("modified_by").SetAsInteger(0);
    options->SetAsInteger(0);
    user->SetAsString(Client().UserDisplayName);
}

Variant TRecordList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == 501) return Dispatch(ItemByValue(VarToStr(Args[0]), VarToStr(Args[1])).Get());
    return TDbObjectList::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TRecordListEx::TRecordListEx(TDatabase* Database, Variant Packet, std::string FolderId)
    : TRecordList(Database), pendingFolderId_(std::move(FolderId)), packetData_(std::move(Packet)),
      parentRef_(Database), database_(Database)
{
}

TDatabase* TRecordListEx::Database()
{
    return database_.Get();
}

// Resolves the folder once. For a path of database, "Servers", "Linux" the walk starts at the
// database, skips its row and goes down by id to "Linux"; the joined text serves the error
// message.
TFolder* TRecordListEx::ParentFolder()
{
    if (pendingFolderId_.empty()) return static_cast<TFolder*>(Parent());
    const Variant packet =
        Client().Call("GetFolderPathEx", {Variant(database_->Id()), Variant(pendingFolderId_)});
    TClientDataSet path;
    path.SetData(packet);
    // The folder is followed by the ids of the path's rows rather than found by the joined names:
    // a name that holds a backslash would read as two levels.
    TComPtr<TFolder> folder(database_.Get());
    std::string text;
    path.First();
    if (!path.Eof()) path.Next(); // the database
    for (; !path.Eof(); path.Next()) {
        if (path.FieldCount() < 2) break;
        text += (text.empty() ? "" : "\\") + path.Fields(1).AsString();
        TComPtr<TIdItem> next = folder->Folders()->FindById(path.Fields(0).AsString());
        if (!next) throw EOleException(FormatMessage1(kFolderNotFoundPattern, text));
        folder = TComPtr<TFolder>(static_cast<TFolder*>(next.Get()));
    }
    SetParent(folder.Get());
    parentRef_ = folder;
    // Cleared last, so a failure above leaves the id pending and the next call tries again.
    pendingFolderId_.clear();
    return folder.Get();
}

void TRecordListEx::LoadData(TClientDataSet& Data)
{
    if (!packetData_.IsNull()) {
        Data.SetData(packetData_);
        // The packet is used once; a later load of an inactive dataset goes to the server through
        // the base class.
        packetData_ = Variant::Null();
    }
    TRecordList::LoadData(Data);
}

} // namespace kastelo::api
