/*
 * Carries out the automation calls on databases, folders and the lists that hold them. Account,
 * folder, record and field lists are made on first request, cached in the object, and given up
 * again in ReleaseSubLists. To find its database an object climbs from its list to that list's
 * parent folder until there is none; the database's connection then supplies the client for server
 * calls. Row edits collect in the list's dataset and go out as a delta in ApplyData, followed by
 * the items' pending rights. A change of inheritance touches both the row and the rights, so for
 * folders ApplyPermissions sends them in one call.
 */
#include "api/DbObjects.h"

#include "api/Connection.h"
#include "api/DbAccounts.h"
#include "api/FieldList.h"
#include "api/RecordSearch.h"
#include "api/Records.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

// Permission codes that only accounts and databases carry, and the scope of child records.
bool IsDatabaseOnlyCode(int Code)
{
    // Both ends count: 102 and 109 belong to databases only, while 101 and 110 do not.
    return Code >= 102 && Code <= 109;
}
constexpr int kScopeChildRecords = urApplyRecord;
} // namespace

// Replaces the first "%s" only and does not scan the result again, so a "%s" inside Arg stays as
// text. A pattern without the mark comes back unchanged.
std::string FormatMessage1(const char* Pattern, const std::string& Arg)
{
    std::string s = Pattern;
    const auto at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, Arg);
    return s;
}

// ---------------------------------------------------------------------------------------------
TDbObject::TDbObject(TDataList* List, std::string Id, std::string_view CoClassName)
    : TIdItem(List, std::move(Id), CoClassName)
{
}

TDbObject::~TDbObject() = default;

// The result feeds SetInheritState, where empty stands for the database. A database answers before
// its row is read; for other objects a missing column and a Null also give empty.
std::string TDbObject::PermissionParentId()
{
    if (dynamic_cast<TDatabase*>(this)) return {};
    Locate(true);
    TField* f = List()->Data().FindField("perm_parent_id");
    return f && !f->IsNull() ? f->AsString() : std::string();
}

TDbAccountList* TDbObject::UsersList()
{
    if (!usersCache_) {
        TComPtr<TDbAccountList> list(new TDbAccountList(this));
        // The state is set before the list enters the cache, so if reading the row throws, the
        // cache stays empty and the next call starts afresh.
        list->SetInheritState(PermissionParentId(), InheritanceState());
        usersCache_ = list;
    }
    return usersCache_.Get();
}

void TDbObject::ApplyUsersChanges()
{
    // Only a list that was already made can hold changes, so none is created just to ask.
    if (usersCache_ && usersCache_->HasChanges()) usersCache_->ApplyRights();
}

bool TDbObject::HasOwnChanges()
{
    return usersCache_ && usersCache_->HasChanges();
}

void TDbObject::CancelOwnChanges()
{
    if (usersCache_) usersCache_->CancelChanges();
}

void TDbObject::ReleaseSubLists()
{
    ReleaseList(usersCache_);
    TIdItem::ReleaseSubLists();
}

TDbObjectList& TDbObject::ObjectList() const
{
    return static_cast<TDbObjectList&>(*List());
}

TFolder* TDbObject::ParentFolderObject()
{
    return ObjectList().ParentFolder();
}

// The climb starts at the object itself, so one without a parent folder is its own top. The result
// is null when the top is not a database.
TDatabase* TDbObject::DatabaseObject()
{
    TDbObject* at = this;
    while (TFolder* up = at->ParentFolderObject())
        at = up;
    return dynamic_cast<TDatabase*>(at);
}

// Other option bits are masked out, so they cannot upset the comparison with NewState in
// ApplyPermissionsBase.
int TDbObject::InheritanceState()
{
    Locate(true);
    return List()->Data().FieldByName("options").AsInteger() & kInheritanceBits;
}

bool TDbObject::IsPermissionAvailable(int PermissionId)
{
    const int code = PermissionId & urCodeMask;
    const int scope = PermissionId & urApplyMask;
    // A code with a scope must first be one of those listed, whatever the class says: 112 with a
    // scope goes on to PermissionApplies, 105 with a scope is refused here. Without a scope,
    // PermissionApplies alone decides.
    if (scope != 0) {
        switch (code) {
        case 100:
        case 101:
        case 110:
        case 111:
        case 112:
        case 113:
            break;
        default:
            return false;
        }
    }
    return PermissionApplies(code, scope);
}

// True means the rights have been sent and nothing is left to do. False means the new state is
// only posted to the local row, and the caller must still send that row together with
// PermissionsDelta, as TFolder::ApplyPermissions does.
bool TDbObject::ApplyPermissionsBase(const Variant& PermissionsDelta, int NewState,
                                     const Variant& InheritFrom)
{
    TDbObjectList& list = ObjectList();
    if (InheritanceState() == NewState) {
        // The database's own id: the list of databases has no database of its own.
        TDatabase* db = DatabaseObject();
        list.Client().Call("ApplyPermissions",
                           {Variant(db ? db->Id() : list.DatabaseId()), PermissionsDelta});
        return true;
    }
    TClientDataSet& d = list.Data();
    // An edit still open has to be posted first, so that the change count below includes it.
    if (d.State() != TDataSetState::dsBrowse) d.Post();
    Locate(true);
    // Unsent changes of other rows are refused rather than merged into the base data, where they
    // would be lost without reaching the server; changes of this row go with the state change.
    const bool ownRowChanged = d.UpdateStatus() != TUpdateStatus::usUnmodified;
    // With only this row changed the test is 1 > 1 and passes. With one other row changed it is 1
    // > 0, or 2 > 1 if this row changed too, and the call is refused.
    if (d.ChangedRowCount() > (ownRowChanged ? 1 : 0)) throw EOleException(kSingleChangeMessage);
    d.Edit();
    TField& options = d.FieldByName("options");
    TField& permParent = d.FieldByName("perm_parent_id");
    const bool wasReadOnly = options.ReadOnly() || permParent.ReadOnly();
    options.SetReadOnly(false);
    permParent.SetReadOnly(false);
    // Only the inheritance bits are replaced. NewState must hold no bits outside kInheritanceBits,
    // or they would be mixed into the other options.
    options.SetAsInteger((options.AsInteger() & ~kInheritanceBits) | NewState);
    // PermissionParentId later reads this column back. With bit 0x01 clear it names the object
    // inherited from; with the bit set a folder names itself, and any other object gets Null,
    // which reads as empty.
    if ((NewState & 0x01) == 0)
        permParent.SetAsVariant(InheritFrom);
    else if (dynamic_cast<TFolder*>(this))
        permParent.SetAsString(Id());
    else
        permParent.Clear();
    d.Post();
    if (wasReadOnly) {
        options.SetReadOnly(true);
        permParent.SetReadOnly(true);
    }
    return false;
}

bool TDbObject::ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom)
{
    return ApplyPermissionsBase(PermissionsDelta, NewState, InheritFrom);
}

Variant TDbObject::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 301:
        return Dispatch(UsersList());
    case 302:
        return Dispatch(ParentFolderObject());
    case 303:
        return Dispatch(DatabaseObject());
    }
    return TIdItem::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TFolder::TFolder(TDataList* List, std::string Id, std::string_view CoClassName)
    : TDbObject(List, std::move(Id), CoClassName)
{
}

TFolder::~TFolder() = default;

bool TFolder::IsDatabase() const
{
    return dynamic_cast<const TDatabase*>(this) != nullptr;
}

void TFolder::ReleaseSubLists()
{
    ReleaseList(foldersCache_);
    ReleaseList(recordsCache_);
    // A field list shared with the folder that owns it stays that folder's.
    if (fieldsCache_ && fieldsCache_->Parent() != this)
        fieldsCache_.Reset();
    else
        ReleaseList(fieldsCache_);
    TDbObject::ReleaseSubLists();
}

TDbObjectList* TFolder::Folders()
{
    if (!foldersCache_) {
        foldersCache_ = TComPtr<TDbObjectList>(new TFolderList(this));
        foldersCache_->Open();
    }
    return foldersCache_.Get();
}

TRecordList* TFolder::Records()
{
    if (!recordsCache_) {
        recordsCache_ = TComPtr<TRecordList>(new TRecordList(this));
        recordsCache_->Open();
    }
    return recordsCache_.Get();
}

// An empty fields_folder_id leads to the database's list, the folder's own id to a list of its
// own, and an ancestor's id to whatever list that ancestor uses. If C lies in B and B in A, and C
// names A, the climb goes C, B, A and C caches A's list. An id not found on the way up raises an
// error.
TFieldList* TFolder::GetFieldList()
{
    if (fieldsCache_) return fieldsCache_.Get();
    TFieldList* shared = nullptr;
    if (!IsDatabase()) {
        Locate(true);
        const std::string fieldsFolder = List()->Data().FieldByName("fields_folder_id").AsString();
        if (fieldsFolder.empty()) {
            shared = DatabaseObject()->GetFieldList();
        } else {
            TFolder* at = this;
            while (at && !SameText(at->Id(), fieldsFolder))
                at = at->ParentFolderObject();
            if (!at) throw EOleException(kNoFieldsStructureMessage);
            // When the folder names itself, shared stays null and a new list is made below; asking
            // itself here would recurse without end.
            if (at != this) shared = at->GetFieldList();
        }
    }
    if (shared) {
        fieldsCache_ = TComPtr<TFieldList>(shared);
    } else {
        fieldsCache_ = TComPtr<TFieldList>(new TFieldList(this));
        fieldsCache_->Open();
    }
    return fieldsCache_.Get();
}

std::string TFolder::Path()
{
    std::string path;
    for (TFolder* at = this; at && !at->IsDatabase(); at = at->ParentFolderObject()) {
        at->Locate(true);
        const std::string name = at->List()->Data().FieldByName("folder_name").AsString();
        // Built from the innermost folder outwards: "C", then "B\C", then "A\B\C". The loop stops
        // before the database, so its name is not part of the path and a database's own path is
        // empty.
        path = path.empty() ? name : name + "\\" + path;
    }
    return path;
}

// The path is relative to this folder, and an empty one returns the folder itself. One trailing
// backslash is harmless, since the loop ends there, but a leading or doubled one gives an empty
// part that is looked up like a name. The error quotes the whole path, not the failing part.
TComPtr<TFolder> TFolder::FolderByPath(const std::string& FolderPath)
{
    TComPtr<TFolder> at(this);
    size_t from = 0;
    while (from < FolderPath.size()) {
        const size_t cut = FolderPath.find('\\', from);
        const std::string part =
            FolderPath.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        // By name alone: a part that happens to be another folder's id finds nothing.
        TComPtr<TIdItem> next = at->Folders()->FindByName(part);
        if (!next) throw EOleException(FormatMessage1(kFolderNotFoundPattern, FolderPath));
        at = TComPtr<TFolder>(static_cast<TFolder*>(next.Get()));
        if (cut == std::string::npos) break;
        from = cut + 1;
    }
    return at;
}

void TFolder::RefreshChildren()
{
    for (TDataList* list :
         {static_cast<TDataList*>(foldersCache_.Get()), static_cast<TDataList*>(recordsCache_.Get())}) {
        // A list nobody has asked for holds nothing stale, so it is not created here.
        if (!list) continue;
        // The loop below walks the cached items after the data is closed, so they must outlive
        // CloseData; the flag is lowered again at once so that later closes behave normally.
        list->KeepItems = true;
        list->CloseData();
        list->KeepItems = false;
        // The inheritance information of the items lives in their accounts lists, which this
        // program does not make yet; the folders below refresh theirs in turn.
        for (TIdItem* item : list->CachedItems())
            if (auto* folder = dynamic_cast<TFolder*>(item)) folder->RefreshChildren();
    }
}

bool TFolder::PermissionApplies(int Code, int Scope)
{
    (void)Scope;
    // The scope needs no check here, because IsPermissionAvailable has already filtered it by
    // code.
    return !IsDatabaseOnlyCode(Code);
}

bool TFolder::ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom)
{
    if (ApplyPermissionsBase(PermissionsDelta, NewState, InheritFrom)) return true;
    TDbObjectList& list = ObjectList();
    try {
        list.Client().Call("ApplyFolders", {Variant(list.DatabaseId()), list.Data().Delta(), Variant(false),
                                            PermissionsDelta});
    } catch (...) {
        // Drops the state change that ApplyPermissionsBase posted. Left in place, it would show a
        // state the server never took and count as an unsent change in the next call.
        list.CancelChanges();
        throw;
    }
    // Done only after the server has accepted the delta, so the row becomes base data and is not
    // sent twice. ApplyPermissionsBase has made sure that no other row's changes are merged with
    // it.
    list.Data().MergeChangeLog();
    return true;
}

Variant TFolder::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 405:
        return Dispatch(Folders());
    case 406:
        return Dispatch(Records());
    case 401:
        return Dispatch(GetFieldList());
    case 402:
        return Variant(Path());
    case 407:
        // Each call makes a new search object. The temporary pointer lasts to the end of the full
        // expression, so it holds the object while the Variant is being made.
        return Dispatch(TComPtr<TRecordSearch>(new TRecordSearch(this)).Get());
    case 403:
        return Dispatch(FolderByPath(VarToStr(Args[0])).Get());
    }
    return TDbObject::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TConnection* TDatabase::ConnectionObject()
{
    return static_cast<TDatabaseList*>(List())->Server()->Connection();
}

TSekvarClient& TDatabase::Client()
{
    return ConnectionObject()->Client();
}

Variant TDatabase::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == 501) return Dispatch(ConnectionObject());
    return TFolder::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TFolder* TDbObjectList::ParentFolder()
{
    return static_cast<TFolder*>(Parent());
}

TDatabase* TDbObjectList::Database()
{
    TFolder* parent = ParentFolder();
    return parent ? parent->DatabaseObject() : nullptr;
}

std::string TDbObjectList::DatabaseId()
{
    TDatabase* db = Database();
    return db ? db->Id() : std::string();
}

TSekvarClient& TDbObjectList::Client()
{
    // The list of databases has no database above it, so it must take the client from its server
    // before the general route is tried. Other lists fail as detached when no database is found.
    if (auto* dbs = dynamic_cast<TDatabaseList*>(this)) return dbs->Server()->Connection()->Client();
    TDatabase* db = Database();
    if (!db) RaiseDetached();
    return db->Client();
}

// Folders directly under the database have no parent folder id. LoadData then passes an empty
// string, and InitNewRecord leaves parent_id unset.
std::string TDbObjectList::ParentFolderParam()
{
    TFolder* parent = ParentFolder();
    return !parent || parent->IsDatabase() ? std::string() : parent->Id();
}

void TDbObjectList::ApplyPendingUsers()
{
    const auto [any, items] = PendingItems().ItemsOfList(this);
    if (!any) return;
    // Pending objects that are not database objects are skipped, and ApplyUsersChanges does
    // nothing for those without changed rights.
    for (TMyAutoObject* o : items)
        if (auto* item = dynamic_cast<TDbObject*>(o)) item->ApplyUsersChanges();
}

Variant TDbObjectList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == 401) return Dispatch(ParentFolder());
    return TDataListEx::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
void TFolderList::LoadData(TClientDataSet& Data)
{
    Data.SetData(
        Client().Call("GetFolders", {Variant(DatabaseId()), Variant(ParentFolderParam()), Variant()}));
}

void TFolderList::ApplyData(TClientDataSet& Data)
{
    CheckSingleChange();
    // The delta may be empty when only an item's rights have changed. Row data goes first, so a
    // new folder is sent before any rights on it.
    if (Data.ChangeCount() > 0)
        Client().Call("ApplyFolders", {Variant(DatabaseId()), Data.Delta(), Variant(false), Variant::Null()});
    ApplyPendingUsers();
}

void TFolderList::InitNewRecord(TClientDataSet& Data)
{
    Data.FieldByName("options").SetAsInteger(0);
    const std::string parent = ParentFolderParam();
    if (!parent.empty()) Data.FieldByName("parent_id").SetAsString(parent);
}

// ---------------------------------------------------------------------------------------------
TDatabaseList::TDatabaseList(TServer* Server) : TDbObjectList("DatabaseList", Server, "db_id", "db_name") {}

TServer* TDatabaseList::Server() const
{
    // The check comes before the cast because a detached list has no parent to reach a connection
    // through.
    if (!Parent()) RaiseDetached();
    return static_cast<TServer*>(Parent());
}

void TDatabaseList::LoadData(TClientDataSet& Data)
{
    Data.SetData(Client().Call("GetDatabases", {Variant(std::string())}));
}

void TDatabaseList::ApplyData(TClientDataSet& Data)
{
    CheckSingleChange();
    // A new row carries the placeholder "-" until the reply is passed to AssignNewId. This has to
    // happen before ApplyPendingUsers, as the rights belong to the database's real id.
    if (Data.ChangeCount() > 0) AssignNewId(Client().Call("ApplyDatabases", {Data.Delta(), Variant::Null()}));
    ApplyPendingUsers();
}

void TDatabaseList::InitNewRecord(TClientDataSet& Data)
{
    Data.FieldByName("options").SetAsInteger(0);
    // The server gives the id in its reply to the apply.
    Data.FieldByName(IdFieldName()).SetAsString("-");
}

} // namespace kastelo::api
