/*
 * Keeps the accounts that hold rights on a database, folder or record, and the permission rows
 * behind them. Opening a list loads the rows into Rights and derives the visible accounts in Data
 * from them, or for a database from its users. Edits gather in the accounts' permission views,
 * Rights, AccessRows, Inherit and Advanced; the last two are compared with PermState and
 * AdvancedLoaded to tell a pending change. ApplyRights commits the views first, then works out the
 * new state and sends it, while ApplyChanges hands over to the list of the parent object.
 * Afterwards the open lists of the same database are closed, so that they load anew.
 */
#include "api/DbAccounts.h"

#include <set>

#include "api/DbObjects.h"
#include "api/PermissionLists.h"
#include "api/Records.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

// Holds plain pointers without a reference: the constructor of a list inserts it and the
// destructor erases it, so an entry does not outlast its list.
std::set<TDbAccountList*>& Registered()
{
    // Never destroyed: a list that outlives the program's static objects still unregisters.
    static auto* lists = new std::set<TDbAccountList*>;
    return *lists;
}

// An empty key is stored as null, the form in which a database's own rows carry their object_id,
// and KeyText turns it back into an empty string.
void PutKey(TField& F, const std::string& Key)
{
    if (Key.empty())
        F.Clear();
    else
        F.SetAsString(Key);
}

// Moves to the row (Id, Account, Key), or (Id, Account) under any object when AnyObject.
bool FindRight(TClientDataSet& D, int Id, const std::string& Account, const std::string& Key, bool AnyObject)
{
    // An unfinished edit is posted before the scan moves the cursor. On success the cursor stays
    // on the row found, and callers such as EnsureRight edit that row straight away.
    if (D.State() != TDataSetState::dsBrowse) D.Post();
    for (D.First(); !D.Eof(); D.Next())
        if (IntOrZero(D.FieldByName("permission_id")) == Id &&
            D.FieldByName("user_id").AsString() == Account &&
            (AnyObject || KeyText(D.FieldByName("object_id")) == Key))
            return true;
    return false;
}

// Gives To the same field names, types and sizes as From but none of its rows.
void CopyStructure(TClientDataSet& From, TClientDataSet& To)
{
    To.FieldDefs().Clear();
    for (int i = 0; i < From.FieldCount(); ++i)
        To.FieldDefs().Add(From.Fields(i).FieldName(), From.Fields(i).DataType(), From.Fields(i).Size());
    To.CreateDataSet();
}

// Copies the current row by field name and skips fields that To lacks. The caller puts To into
// append state before and posts after.
void CopyRow(TClientDataSet& From, TClientDataSet& To)
{
    for (int i = 0; i < From.FieldCount(); ++i)
        if (TField* f = To.FindField(From.Fields(i).FieldName())) f->SetValue(From.Fields(i).Value());
}
} // namespace

// Null and empty count as the same key, so comparisons with OwnObjectKey also work for a database,
// whose key is empty.
std::string KeyText(const TField& Field)
{
    return Field.IsNull() ? std::string() : Field.AsString();
}

int IntOrZero(const TField& Field)
{
    return Field.IsNull() ? 0 : Field.AsInteger();
}

// Closes the open lists of the given database, or of every database when the id is empty; a closed
// list loads again at its next EnsureOpen.
void ReloadAccountLists(const std::string& DatabaseId)
{
    // Works on a copy, because closing a list can release objects and so change the registered set
    // during the loop.
    const std::set<TDbAccountList*> lists = Registered();
    for (TDbAccountList* l : lists) {
        // A list from the copy may have been destroyed by an earlier round, so its pointer is
        // looked up in the live set before it is used.
        if (!Registered().count(l) || !l->IsOpen()) continue;
        std::string db;
        try {
            db = l->DatabaseId();
        } catch (const std::exception&) {
            // A list without a parent or database raises here. It counts as having no database and
            // is closed only when all lists are asked for.
            db.clear();
        }
        if (DatabaseId.empty() || db == DatabaseId) l->ReloadItems(false);
    }
}

// ---------------------------------------------------------------------------------------------
TDbAccount::~TDbAccount() = default;

// The cast is unchecked, so a TDbAccount may only be made for a TDbAccountList.
TDbAccountList& TDbAccount::ObjectList() const
{
    return static_cast<TDbAccountList&>(*List());
}

// The view is made once and then kept; EnsureOpen opens it again after CloseView. The account
// holds the reference, so the returned pointer is borrowed.
TDbPermissionList* TDbAccount::Permissions()
{
    if (!permissions_) permissions_ = TComPtr<TDbPermissionList>(new TDbPermissionList(this));
    permissions_->EnsureOpen();
    return permissions_.Get();
}

void TDbAccount::CloseView()
{
    if (permissions_) permissions_->CloseData();
}

bool TDbAccount::HasOwnChanges()
{
    return permissions_ && permissions_->HasChanges();
}

// Edits are not undone row by row: the view is closed and the next Permissions() opens it anew.
void TDbAccount::CancelOwnChanges()
{
    if (permissions_) permissions_->CloseData();
}

void TDbAccount::ReleaseSubLists()
{
    ReleaseList(permissions_);
    TAccount::ReleaseSubLists();
}

void TDbAccount::RemoveAccount()
{
    TDbAccountList& list = ObjectList();
    // Called for its effect: the view exists and is open from here on, and ApplyRights commits the
    // open views of pending accounts.
    Permissions();
    if (list.Inherit) {
        TClientDataSet& r = *list.Rights;
        // One inherited row, or one that carries an inherited action, is enough to refuse, since
        // removing the account here could not take away what comes from above. The check runs
        // before Remove, so a refusal leaves the account in place.
        for (r.First(); !r.Eof(); r.Next())
            if (r.FieldByName("user_id").AsString() == Id() &&
                (IsInheritedRecId(r.FieldByName("rec_id").AsString()) ||
                 !r.FieldByName("inh_action").IsNull()))
                RaiseNotAllowed();
    }
    Remove();
    // Pending, so that the apply drops its rows.
    PendingItems().Add(&list, this);
    list.Changed();
}

Variant TDbAccount::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 401:
        return Dispatch(Permissions());
    case 204:
        RemoveAccount();
        return {};
    }
    return TAccount::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TDbAccountList::TDbAccountList(TDbObject* Parent) : TAccountList("DbAccountList", Parent)
{
    Registered().insert(this);
}

TDbAccountList::~TDbAccountList()
{
    Registered().erase(this);
}

// Detaching a list drops its parent, so methods that need the object raise the detached error here
// instead of using a null pointer.
TDbObject* TDbAccountList::ParentObject() const
{
    if (!Parent()) RaiseDetached();
    return static_cast<TDbObject*>(Parent());
}

TDatabase* TDbAccountList::GetDatabase() const
{
    TDatabase* db = ParentObject()->DatabaseObject();
    if (!db) RaiseDetached();
    return db;
}

std::string TDbAccountList::DatabaseId() const
{
    return GetDatabase()->Id();
}

TSekvarClient& TDbAccountList::GetConnection() const
{
    return GetDatabase()->Client();
}

// The database is tested before the folder because it can be handled as a TFolder too, as
// ResetChildPermissions does, and would otherwise be reported as a folder.
TPermObject TDbAccountList::Kind() const
{
    TDbObject* o = ParentObject();
    if (dynamic_cast<TDatabase*>(o)) return TPermObject::Database;
    if (dynamic_cast<TFolder*>(o)) return TPermObject::Folder;
    return TPermObject::Record;
}

std::string TDbAccountList::OwnObjectKey() const
{
    return Kind() == TPermObject::Database ? std::string() : ParentObject()->Id();
}

// A PermState of 1 means own rows only. 0 (no own rows) and 17 (own rows on top of inherited ones)
// both inherit, and a database never does.
bool TDbAccountList::StoredInherits() const
{
    return Kind() != TPermObject::Database && PermState != 1;
}

// Needs Rights to be loaded and leaves its cursor moved. A database has no holder above it, so its
// rows always count as its own.
bool TDbAccountList::HasOwnRows()
{
    if (Kind() == TPermObject::Database) return true;
    const std::string own = OwnObjectKey();
    for (Rights->First(); !Rights->Eof(); Rights->Next())
        if (KeyText(Rights->FieldByName("object_id")) == own) return true;
    return false;
}

// Takes over a state decided elsewhere. Inherit is set back to match it, which drops a pending
// switch, and an open list is closed so that its rows are read from the new holder.
void TDbAccountList::SetInheritState(const std::string& InheritFromId, int State)
{
    InheritFrom = InheritFromId;
    PermState = State;
    Inherit = StoredInherits();
    if (IsOpen()) ReloadItems(false);
}

// Reads the rows of one holder: with bit 1 of PermState set the object itself, otherwise the
// object named by InheritFrom. For example, state 17 loads under the object's own key and state 0
// under InheritFrom.
void TDbAccountList::LoadRights()
{
    const TPermObject kind = Kind();
    // The database's own rows, the object's own, or those of the object it inherits from.
    const std::string holder = kind == TPermObject::Database ? std::string()
                               : (PermState & 1)             ? OwnObjectKey()
                                                             : InheritFrom;
    Rights = std::make_unique<TClientDataSet>();
    Rights->SetData(CallGetPermissions(GetConnection(), DatabaseId(), holder));
    // The deletions below only filter the reply. If they were logged, a freshly loaded list would
    // report changes and an apply would send them as removals.
    Rights->SetLogChanges(false);
    Advanced = false;
    InheritedAdvanced = false;
    TDbObject* object = ParentObject();
    for (Rights->First(); !Rights->Eof();) {
        const int id = IntOrZero(Rights->FieldByName("permission_id"));
        // Both flags are taken before the filter, so a scoped row marks the list as advanced even
        // when its right is not available on this object and is dropped.
        Advanced = Advanced || (id & kScopeMask) != 0;
        InheritedAdvanced =
            InheritedAdvanced || (Inherit && (IntOrZero(Rights->FieldByName("inh_perm_id")) & kScopeMask));
        // Delete leaves the cursor on the following row, so Next is called only for rows that
        // stay; calling it after a delete would skip one.
        if (!object->IsPermissionAvailable(id))
            Rights->Delete();
        else
            Rights->Next();
    }
    Rights->SetLogChanges(true);
    // The baseline for the permission model: HasChanges, ConvertModel and ItemChangesDone compare
    // Advanced with it.
    AdvancedLoaded = Advanced;
}

TClientDataSet& TDbAccountList::CandidateAccounts()
{
    TDatabase* db = GetDatabase();
    return db->UsersList()->Data();
}

// Fills Data with one row for each account to show and loads Rights beside it. Change logging is
// off while rows are trimmed, so the trimming does not look like removed accounts.
void TDbAccountList::LoadData(TClientDataSet& Data)
{
    // The object's inheritance as its row tells it now (a change above it moves its holder);
    // a pending switch of its own stays.
    if (!InheritSwitchPending() && Inherit == StoredInherits()) {
        TDbObject* object = ParentObject();
        InheritFrom = object->PermissionParentId();
        PermState = object->InheritanceState();
        Inherit = StoredInherits();
    }
    LoadRights();
    Rights->SetIndexFieldNames("user_id");
    if (Kind() == TPermObject::Database) {
        DbUsers = std::make_unique<TClientDataSet>();
        // One reply serves two datasets: DbUsers keeps all the users as candidates for AddAccount,
        // while Data is cut down to those with access.
        const Variant users = GetConnection().Call("GetUsers", {Variant(DatabaseId()), Variant(true)});
        DbUsers->SetData(users);
        Data.SetData(users);
        AccessRows = std::make_unique<TClientDataSet>();
        CopyStructure(*Rights, *AccessRows);
        Data.SetLogChanges(false);
        AccessRows->SetLogChanges(false);
        for (Data.First(); !Data.Eof();) {
            // Users with the access right stay in Data and their row is copied to AccessRows,
            // where later access changes are logged apart from Rights. The other users are deleted
            // from Data.
            if (IntOrZero(Data.FieldByName("permission_id")) == kRightAccess) {
                AccessRows->Append();
                CopyRow(Data, *AccessRows);
                AccessRows->Post();
                Data.Next();
            } else {
                Data.Delete();
            }
        }
        AccessRows->SetLogChanges(true);
        Data.SetLogChanges(true);
    } else {
        TClientDataSet& candidates = CandidateAccounts();
        Data.SetData(Variant(candidates.RowsData()));
        Data.SetLogChanges(false);
        // The accounts with at least one row in Rights; a candidate not in this set has no rights
        // on the object and is deleted from Data.
        std::set<std::string> withRows;
        for (Rights->First(); !Rights->Eof(); Rights->Next())
            withRows.insert(Rights->FieldByName("user_id").AsString());
        for (Data.First(); !Data.Eof();) {
            if (withRows.count(Data.FieldByName("user_id").AsString()))
                Data.Next();
            else
                Data.Delete();
        }
        Data.SetLogChanges(true);
    }
    // From here on scans of Rights run by permission, account and object. ServerOrder goes round
    // this index when the order of the reply matters.
    Rights->SetIndexFieldNames("permission_id;user_id;object_id");
}

void TDbAccountList::CloseData()
{
    TAccountList::CloseData();
    Rights.reset();
    AccessRows.reset();
    DbUsers.reset();
}

// Closes the views of cached and of pending accounts first, because they show rows that are about
// to change or go. With KeepOpen the datasets and their logged edits stay; without it the whole
// list is closed and its pending entries are dropped.
void TDbAccountList::ReloadItems(bool KeepOpen)
{
    for (TIdItem* item : CachedItems())
        if (auto* a = dynamic_cast<TDbAccount*>(item)) a->CloseView();
    if (const auto [any, items] = PendingItems().ItemsOfList(this); any)
        for (TMyAutoObject* o : items)
            if (auto* a = dynamic_cast<TDbAccount*>(o)) a->CloseView();
    if (!KeepOpen) {
        KeepItems = true;
        // The qualified call goes past the CloseData overrides of the derived classes, so the
        // three datasets of this class are reset by hand. KeepItems is raised only for the span of
        // this close.
        TDataList::CloseData();
        Rights.reset();
        AccessRows.reset();
        DbUsers.reset();
        KeepItems = false;
        PendingItems().Remove(this);
    }
}

// A switched inheritance or permission model counts as a change even when no row was edited.
bool TDbAccountList::HasChanges()
{
    if (StoredInherits() != Inherit || Advanced != AdvancedLoaded) return true;
    if (Rights && Rights->ChangeCount() > 0) return true;
    return TAccountList::HasChanges();
}

void TDbAccountList::ApplyChanges()
{
    if (Detached) RaiseDetached();
    // Changes the timer discarded are not applied silently as "nothing to do".
    if (PendingItems().TakeDiscarded(this)) throw EOleException(kChangesDiscardedMessage);
    // The rows go with the object.
    TDbObject* object = ParentObject();
    auto* list = dynamic_cast<TDataListEx*>(object->List());
    if (!list) RaiseNotImplemented();
    // The object is marked as pending before its list applies, so that a change of rights alone,
    // with no edit to the object's own columns, is still taken along.
    object->UpdatePending();
    list->ApplyChanges();
}

// While an inheritance switch waits for its apply, the rows shown are not yet those the object
// will have, so further edits are refused.
void TDbAccountList::CheckWritable()
{
    TAccountList::CheckWritable();
    if (InheritSwitchPending()) throw EOleException(kApplyFirstMessage);
}

void TDbAccountList::Changed()
{
    TAccountList::Changed();
    if (Parent()) ParentObject()->UpdatePending();
}

// A null Item stands for the whole list: logged row edits are cancelled, and Inherit and Advanced
// return to the stored and loaded values.
void TDbAccountList::ItemChangesDone(TIdItem* Item)
{
    if (Item == nullptr) {
        if (Rights && Rights->ChangeCount() > 0) Rights->CancelUpdates();
        Inherit = StoredInherits();
        if (Advanced != AdvancedLoaded) {
            // The views are closed while the model changes back, since they were built for the
            // rows of the other one.
            ReloadItems(true);
            Advanced = AdvancedLoaded;
        }
    }
    TAccountList::ItemChangesDone(Item);
}

// Accepts an account object or a text. Both ways end with the candidates' cursor on the account's
// row, which is copied into Data further down.
TComPtr<TIdItem> TDbAccountList::AddAccount(const Variant& Account)
{
    EnsureOpen();
    CheckWritable();
    TClientDataSet& candidates = Kind() == TPermObject::Database ? *DbUsers : CandidateAccounts();
    std::string id;
    bool found = false;
    if (Account.VarType() == varDispatch) {
        IUnknown* u = Account.ObjectRef();
        void* p = nullptr;
        if (!u || Failed(u->QueryInterface(InterfaceOf("IIdItem").Iid, &p)))
            throw EOleException(kInvalidParameterMessage);
        // QueryInterface has already added a reference; Adopt takes it over, so it is released
        // once when this block ends.
        auto other = TComPtr<IDispatch>::Adopt(static_cast<IDispatch*>(p));
        id = VarToStr(DispGet(*other.Get(), "id"));
        found = !candidates.IsEmpty() && candidates.Locate("user_id", Variant(id));
        if (!found) throw EOleException(kAccountNotFoundMessage);
    } else {
        const std::string text = VarToStr(Account);
        // A text shaped like an id is tried as an id first. If that finds nothing it is still
        // tried as a name, because a user name may happen to have 26 fitting characters.
        if (IsGuidCode(text)) found = !candidates.IsEmpty() && candidates.Locate("user_id", Variant(text));
        if (!found)
            found = !candidates.IsEmpty() && candidates.Locate("user_name", Variant(text), loCaseInsensitive);
        if (!found) throw EOleException(FormatMessage1(kAccountNotFoundPattern, text));
        id = candidates.FieldByName("user_id").AsString();
    }
    TClientDataSet& d = Data();
    if (!d.IsEmpty() && d.Locate("user_id", Variant(id)))
        throw EOleException(FormatMessage1(kAccountIncludedPattern, d.FieldByName("user_name").AsString()));
    d.Append();
    CopyRow(candidates, d);
    d.Post();
    TComPtr<TIdItem> item = GetItem(id);
    PendingItems().Add(this, item.Get());
    auto* account = static_cast<TDbAccount*>(item.Get());
    TDbPermissionList* view = account->Permissions();
    view->EnsureRight(kRightAccess, kActionAllow, false);
    // The starting access right becomes part of the view's base rows, so its change log is empty
    // before the first real edit.
    view->Data().MergeChangeLog();
    Changed();
    return item;
}

void TDbAccountList::SetInheritPermissions(bool Value)
{
    if (Kind() == TPermObject::Database) RaiseNotAllowed();
    if (Value == Inherit) return;
    Inherit = Value;
    if (InheritSwitchPending()) {
        // Pending edits of own rows are discarded; further edits wait for the apply.
        CancelChanges();
        // The cancel sets Inherit back to the stored state, as ItemChangesDone does for a null
        // item, so the wanted value has to be set a second time.
        Inherit = Value;
        if (IsOpen()) ReloadItems(true);
    }
    ParentObject()->UpdatePending();
}

void TDbAccountList::SetAdvancedPermissions(bool Value)
{
    EnsureOpen();
    if (Kind() == TPermObject::Record) RaiseNotAllowed();
    if (Value == Advanced) return;
    if (!Value && Inherit && InheritedAdvanced) throw EOleException(kBasicInheritedMessage);
    // Set before the conversion, because ConvertModel reads its direction from Advanced. Only own
    // rows are converted here; inherited ones wait for ApplyRights.
    Advanced = Value;
    ConvertModel(*Rights, false);
    // Back at the loaded model, ConvertModel has done nothing and cancelling the log restores the
    // original rows. Switching from basic to advanced and back thus brings back the single rows as
    // loaded, and other logged row edits go too.
    if (Advanced == AdvancedLoaded && Rights->ChangeCount() > 0) Rights->CancelUpdates();
    ReloadItems(true);
    ParentObject()->UpdatePending();
}

// Takes effect on the server at once instead of waiting for ApplyChanges. Pending edits are
// cancelled first so that they are not sent along.
void TDbAccountList::RevertToInherited()
{
    CancelChanges();
    // Without bit 1 the object has no rows of its own, so there is nothing to give up.
    if ((PermState & 1) == 0) return;
    EnsureOpen();
    const std::string own = OwnObjectKey();
    for (Rights->First(); !Rights->Eof();) {
        if (KeyText(Rights->FieldByName("object_id")) == own)
            Rights->Delete();
        else
            Rights->Next();
    }
    // With the own rows deleted and Inherit on, ApplyRights arrives at state 0, whether the object
    // stood at 1 or at 17.
    Inherit = true;
    ApplyRights();
}

// Runs on the server at once, after pending edits are cancelled. The child objects are refreshed
// next, and the open account lists of the database, this one included, are closed.
void TDbAccountList::ResetChildPermissions()
{
    CancelChanges();
    if (Kind() == TPermObject::Record) throw EOleException(kNotAFolderMessage);
    TDbObject* object = ParentObject();
    // The database's id names the database itself.
    GetConnection().Call("ResetChildPermissions", {Variant(DatabaseId()), Variant(object->Id())});
    static_cast<TFolder*>(object)->RefreshChildren();
    ReloadAccountLists(DatabaseId());
}

void TDbAccountList::RemoveAllRights()
{
    // Calls the base check directly, so that a pending inheritance switch does not block the
    // removal as it does in this class's CheckWritable.
    TAccountList::CheckWritable();
    EnsureOpen();
    TClientDataSet& d = Data();
    for (Rights->First(); !Rights->Eof();) {
        // Inherited rows belong to another holder and stay. A row counts as inherited by its
        // rec_id or by a filled inh_action, and only while the list inherits.
        const bool inherited = Inherit && (IsInheritedRecId(Rights->FieldByName("rec_id").AsString()) ||
                                           !Rights->FieldByName("inh_action").IsNull());
        if (inherited) {
            Rights->Next();
            continue;
        }
        const std::string account = Rights->FieldByName("user_id").AsString();
        // An account with several rows leaves Data at its first one; for the later ones Locate
        // finds nothing and only the row in Rights is deleted.
        if (!d.IsEmpty() && d.Locate("user_id", Variant(account))) d.Delete();
        Rights->Delete();
    }
    Changed();
}

// The order matters: inherited rows are copied and views committed before the state is worked out,
// because the state depends on which own rows exist by then.
void TDbAccountList::ApplyRights()
{
    EnsureOpen();
    const std::string dbId = DatabaseId();
    // PermState is overwritten on success, so the old value is kept to decide at the end whether
    // the children need a refresh.
    const int stateBefore = PermState;
    int b = PermState;
    try {
        // 1. Inheritance switched off: the inherited rows become the object's own.
        if (StoredInherits() && !Inherit) {
            // The rows are read from a copy, since appending to Rights while scanning it would
            // bring the new rows into the same scan.
            TClientDataSet copy;
            copy.SetData(Rights->Data());
            copy.MergeChangeLog();
            // SetAdvancedPermissions converted only the own rows, so the inherited ones are
            // brought to the new model here before they become the object's own.
            if (Advanced != AdvancedLoaded) ConvertModel(copy, true);
            const std::string own = OwnObjectKey();
            for (copy.First(); !copy.Eof(); copy.Next()) {
                // Own rows are already in Rights; copying them too would double them.
                if (KeyText(copy.FieldByName("object_id")) == own) continue;
                Rights->Append();
                CopyRow(copy, *Rights);
                Rights->FieldByName("rec_id").SetAsString("-");
                PutKey(Rights->FieldByName("object_id"), own);
                Rights->Post();
            }
        }
        // 2. The edited views.
        if (const auto [any, items] = PendingItems().ItemsOfList(this); any)
            for (TMyAutoObject* o : items) {
                auto* a = dynamic_cast<TDbAccount*>(o);
                if (!a) continue;
                if (TDbPermissionList* view = a->PermissionsIfMade(); view && view->IsOpen())
                    view->CommitToObject();
                // Beyond the accounts with a view: a removed account whose view was closed meanwhile
                // loses its rows all the same.
                else if (Data().IsEmpty() || !Data().Locate("user_id", Variant(a->Id())))
                    NormalizeAccountAccess(a->Id(), true);
            }
        // 3. Database access.
        if (Kind() == TPermObject::Database && AccessRows && AccessRows->ChangeCount() > 0)
            CallApplyUsers(GetConnection(), Variant::Null(), AccessRows->Delta(), Variant::Null(), Variant());
        // 4. The new state.
        if (Kind() != TPermObject::Database) {
            // State 17 means own rows while inheriting, 1 own rows without inheriting, 0 no own
            // rows. For example, an object at 0 whose inheritance is switched off with three
            // inherited rows gets three copies in step 1, so HasOwnRows is true and b becomes 1.
            if (InheritSwitchPending())
                b = 0;
            else if (HasOwnRows())
                b = Inherit ? 17 : 1;
            else
                b = 0;
            // With no rows at all the state is 0 even if Inherit is off, and 0 inherits again, so
            // an object cannot end up cut off with an empty list.
            if (Rights->IsEmpty()) b = 0;
        }
        // 5, 6.
        const Variant delta = Rights->ChangeCount() > 0 ? Rights->Delta() : Variant::Null();
        // A new state is sent even without row changes, and row changes even when the state stays
        // the same. For a database b keeps its value, so only the rows decide.
        if (!delta.IsNull() || b != PermState) {
            // A state that inherits takes the parent's holder.
            Variant from = Variant::Null();
            // The new holder is the parent folder if it has own rows, otherwise the holder that
            // the folder itself uses. It stays null directly below the database, whose rows have
            // no object key.
            if (TFolder* up = ParentObject()->ParentFolderObject(); up && !up->IsDatabase()) {
                // Puts the cursor of the parent's list on the parent's row, which the field reads
                // below rely on; a missing row raises.
                up->Locate(true);
                TClientDataSet& ud = up->List()->Data();
                const int upState = IntOrZero(ud.FieldByName("options")) & kInheritanceBits;
                from = (upState & 1) ? Variant(up->Id())
                       : ud.FieldByName("perm_parent_id").Value().IsNull()
                           ? Variant::Null()
                           : Variant(ud.FieldByName("perm_parent_id").AsString());
            }
            ParentObject()->ApplyPermissions(delta, b, from);
            // The logs are merged only after ApplyPermissions has returned. If it raises, the
            // edits are still logged and can be cancelled below.
            Rights->MergeChangeLog();
            if (AccessRows) AccessRows->MergeChangeLog();
            AdvancedLoaded = Advanced;
            // InheritFrom moves only together with the state; a change of rows alone leaves the
            // holder as it is.
            if (b != PermState && !from.IsNull()) InheritFrom = VarToStr(from);
            if (b != PermState && from.IsNull()) InheritFrom.clear();
            PermState = b;
            Inherit = StoredInherits();
        }
        if (AccessRows) AccessRows->MergeChangeLog();
    } catch (...) {
        // A failed apply drops the logged row edits and passes the error on. The pending entries
        // of the list are not removed on this path.
        if (Rights && Rights->ChangeCount() > 0) Rights->CancelUpdates();
        if (AccessRows && AccessRows->ChangeCount() > 0) AccessRows->CancelUpdates();
        throw;
    }
    // 8. The children take the new inheritance information.
    if (b != stateBefore && Kind() != TPermObject::Record)
        static_cast<TFolder*>(ParentObject())->RefreshChildren();
    // 9, 10.
    ReloadAccountLists(dbId);
    PendingItems().Remove(this);
}

Variant TDbAccountList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 401:
    case 301:
        // The temporary pointer keeps the new item alive until the returned Variant has been made.
        return Dispatch(AddAccount(Args[0]).Get());
    case 402:
        if (M.Kind == TMemberKind::PropertyPut) {
            SetInheritPermissions(VarToBool(Args[0]));
            return {};
        }
        // Opened first, so that a list closed by an apply reads the object's state anew.
        EnsureOpen();
        return Variant(Inherit);
    case 403:
        return Dispatch(ParentObject());
    case 404:
        if (M.Kind == TMemberKind::PropertyPut) {
            SetAdvancedPermissions(VarToBool(Args[0]));
            return {};
        }
        EnsureOpen();
        return Variant(Advanced);
    case 405:
        RevertToInherited();
        return {};
    case 406:
        ResetChildPermissions();
        return {};
    case 302:
        ApplyChanges();
        return {};
    case 306:
        RemoveAllRights();
        return {};
    case 305: {
        TComPtr<TIdItem> item = Lookup(Args[0], false);
        // An unknown account gives false instead of an error, because Lookup was told not to
        // raise.
        if (!item) return Variant(false);
        static_cast<TDbAccount*>(item.Get())->RemoveAccount();
        return Variant(true);
    }
    }
    return TAccountList::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
// The rules for rows.
std::string TDbAccountList::RightName(int Id) const
{
    return PermissionNameOfId(Id, DatabaseRights(), Kind());
}

// Tells which access right decides whether an account is on the object at all: the plain one, or
// in the advanced model the one scoped for this kind of object. NormalizeAccessScope relies on it
// to drop accounts.
bool TDbAccountList::IsMainAccess(int Id) const
{
    if (Id == kRightAccess) return true;
    return Kind() == TPermObject::Record ? Id == kMainAccessAdvancedRecord : Id == kMainAccessAdvancedFolder;
}

// Makes sure that the account has the right, without softening it: an existing allow becomes deny
// when deny is asked for, but an existing deny stays when allow is. For inherited rows a match
// under any object will do.
void TDbAccountList::EnsureRight(TClientDataSet& D, const std::string& Account, bool Inherited, int Action,
                                 int Id)
{
    const std::string own = OwnObjectKey();
    const bool found =
        FindRight(D, Id, Account, own, false) || (Inherited && FindRight(D, Id, Account, own, true));
    if (!found) {
        D.Append();
        // A converted inherited row gets the mark followed by the permission id instead of a new
        // item id, so it can be told from a row the object owns.
        D.FieldByName("rec_id").SetAsString(Inherited ? kConvertedMark + std::to_string(Id) : NewItemId());
        D.FieldByName("user_id").SetAsString(Account);
        D.FieldByName("permission_id").SetAsInteger(Id);
        D.FieldByName("action").SetAsInteger(Action);
        PutKey(D.FieldByName("object_id"), Inherited ? InheritFrom : own);
        if (TField* name = D.FindField("perm_name")) name->SetAsString(RightName(Id));
        D.Post();
    } else if (Action == kActionDeny) {
        D.Edit();
        D.FieldByName("action").SetAsInteger(kActionDeny);
        D.Post();
    }
}

// In the advanced model a plain right that has scopes is split: on a folder or database into three
// rows (this, folders, records), on a record into the records row alone. Other ids pass through
// unchanged.
void TDbAccountList::EnsureRightExpanded(TClientDataSet& D, const std::string& Account, bool Inherited,
                                         int Action, int Id)
{
    if (Advanced && (Id & kScopeMask) == 0 && IsScopedBase(Id)) {
        if (Kind() != TPermObject::Record) {
            EnsureRight(D, Account, Inherited, Action, Id | kScopeThis);
            EnsureRight(D, Account, Inherited, Action, Id | kScopeFolders);
        }
        Id |= kScopeRecords;
    }
    EnsureRight(D, Account, Inherited, Action, Id);
}

// Advanced names the wanted model and AdvancedLoaded that of the loaded rows; when they agree
// nothing is done. InheritedRows selects the rows whose object_id differs from the object's own
// key.
void TDbAccountList::ConvertModel(TClientDataSet& D, bool InheritedRows)
{
    if (Advanced == AdvancedLoaded) return;
    if (Advanced)
        ExpandToAdvanced(D, InheritedRows);
    else
        CollapseToBasic(D, InheritedRows);
}

namespace
{
// The rows of D in the order in which the server sent them.
std::vector<TBookmark> ServerOrder(TClientDataSet& D)
{
    if (D.State() != TDataSetState::dsBrowse) D.Post();
    TClientDataSet cursor;
    // The clone shares the rows but has its own position and index, so D keeps both, and the
    // bookmarks taken here can be used in D.
    cursor.CloneCursor(D, true);
    cursor.SetIndexName(TClientDataSet::kDefaultOrderIndex);
    std::vector<std::string> order;
    std::vector<TBookmark> marks;
    for (cursor.First(); !cursor.Eof(); cursor.Next())
        marks.push_back(cursor.GetBookmark());
    return marks;
}
} // namespace

void TDbAccountList::ExpandToAdvanced(TClientDataSet& D, bool InheritedRows)
{
    const std::string own = OwnObjectKey();
    struct TRow {
        std::string Account;
        int Action, Id;
    };
    // The rows are collected first, because the loop below changes permission_id, which the index
    // of Rights sorts by, and adds rows; a running scan could miss or repeat some.
    std::vector<TRow> rows;
    for (D.First(); !D.Eof(); D.Next()) {
        const int id = IntOrZero(D.FieldByName("permission_id"));
        const bool inherited = KeyText(D.FieldByName("object_id")) != own;
        if (inherited != InheritedRows || (id & kScopeMask) || !IsScopedBase(id)) continue;
        rows.push_back({D.FieldByName("user_id").AsString(), IntOrZero(D.FieldByName("action")), id});
    }
    for (const auto& r : rows) {
        if (!FindRight(D, r.Id, r.Account, own, InheritedRows)) continue;
        // The existing row becomes the records row and keeps its rec_id. EnsureRightExpanded then
        // finds it in place and adds just the other scopes, so one row on a folder turns into
        // three.
        D.Edit();
        D.FieldByName("permission_id").SetAsInteger(r.Id | kScopeRecords);
        if (TField* name = D.FindField("perm_name")) name->SetAsString(RightName(r.Id | kScopeRecords));
        D.Post();
        EnsureRightExpanded(D, r.Account, InheritedRows, r.Action, r.Id);
    }
}

// Folds the scoped rows of one account and base right into the first of them in server order,
// which gets the plain id. Rows with no action are deleted, as the basic model has no use for
// them.
void TDbAccountList::CollapseToBasic(TClientDataSet& D, bool InheritedRows)
{
    const std::string own = OwnObjectKey();
    std::vector<TBookmark> marks = ServerOrder(D);
    std::set<size_t> gone;
    for (size_t i = 0; i < marks.size(); ++i) {
        // Rows folded into an earlier one are deleted, and their bookmarks must not be visited
        // again.
        if (gone.count(i)) continue;
        D.GotoBookmark(marks[i]);
        const int id = IntOrZero(D.FieldByName("permission_id"));
        const bool inherited = KeyText(D.FieldByName("object_id")) != own;
        if (inherited != InheritedRows || (id & kScopeMask) == 0) continue;
        int c = IntOrZero(D.FieldByName("action"));
        if (c == kActionNone) {
            D.Delete();
            gone.insert(i);
            continue;
        }
        const int base = id & kBaseMask;
        const std::string account = D.FieldByName("user_id").AsString();
        bool otherOrigin = false;
        for (size_t j = i + 1; j < marks.size(); ++j) {
            if (gone.count(j)) continue;
            D.GotoBookmark(marks[j]);
            const int other = IntOrZero(D.FieldByName("permission_id"));
            if ((other & kBaseMask) != base || D.FieldByName("user_id").AsString() != account) continue;
            // Deny sticks once met; until then the last matching row decides. The actions allow,
            // deny, allow give deny. Rows of the other origin count here too, though they are not
            // deleted.
            if (c != kActionDeny) c = IntOrZero(D.FieldByName("action"));
            if ((KeyText(D.FieldByName("object_id")) != own) == InheritedRows) {
                D.Delete();
                gone.insert(j);
            } else {
                otherOrigin = true;
            }
        }
        // The inner loop has moved the cursor, so it returns to the surviving row before that is
        // changed.
        D.GotoBookmark(marks[i]);
        // When an own row covers the same right, the inherited row is dropped instead of
        // converted, so the account does not end up with two rows for one right.
        if (InheritedRows && otherOrigin) {
            D.Delete();
            gone.insert(i);
            continue;
        }
        D.Edit();
        D.FieldByName("permission_id").SetAsInteger(base);
        D.FieldByName("action").SetAsInteger(c);
        if (TField* name = D.FindField("perm_name")) name->SetAsString(RightName(base));
        D.Post();
    }
}

// Rows of the account under another object's key stay.
void TDbAccountList::DeleteOwnRows(const std::string& Account)
{
    const std::string own = OwnObjectKey();
    for (Rights->First(); !Rights->Eof();) {
        if (Rights->FieldByName("user_id").AsString() == Account &&
            KeyText(Rights->FieldByName("object_id")) == own)
            Rights->Delete();
        else
            Rights->Next();
    }
}

// Leaves the cursor on the row found, which callers edit or delete next. False also when there are
// no AccessRows, as on folders and records.
bool TDbAccountList::FindAccessRow(const std::string& Account)
{
    if (!AccessRows || AccessRows->IsEmpty()) return false;
    for (AccessRows->First(); !AccessRows->Eof(); AccessRows->Next())
        if (AccessRows->FieldByName("user_id").AsString() == Account &&
            IntOrZero(AccessRows->FieldByName("permission_id")) == kRightAccess)
            return true;
    return false;
}

// Brings the account's access rows into line with its other rights. An account no longer in Data
// loses its own rows first; then each scope of the current model is handled, with 0 standing for
// the basic one.
void TDbAccountList::NormalizeAccountAccess(const std::string& Account, bool DropWhenNoAccess)
{
    EnsureOpen();
    if (Data().IsEmpty() || !Data().Locate("user_id", Variant(Account))) DeleteOwnRows(Account);
    if (Advanced && Kind() != TPermObject::Record) {
        // The walk stops once a scope reports false: the account's own rows are gone by then, and
        // going on could add rows for it again.
        for (int s : {kScopeThis, kScopeFolders, kScopeRecords})
            if (!NormalizeAccessScope(Account, s, DropWhenNoAccess)) break;
    } else if (Advanced) {
        NormalizeAccessScope(Account, kScopeRecords, DropWhenNoAccess);
    } else {
        NormalizeAccessScope(Account, 0, DropWhenNoAccess);
    }
}

// False when the walk ends.
bool TDbAccountList::NormalizeAccessScope(const std::string& Account, int Scope, bool DropWhenNoAccess)
{
    const std::string own = OwnObjectKey();
    const int a = kRightAccess | Scope;
    const TPermObject kind = Kind();
    // The account's own rows of the scope on the object.
    auto rowsInScope = [&] {
        // The access row itself is counted too, and scope 0 counts all own rows of the account.
        int n = 0;
        for (Rights->First(); !Rights->Eof(); Rights->Next())
            if (Rights->FieldByName("user_id").AsString() == Account &&
                KeyText(Rights->FieldByName("object_id")) == own &&
                (Scope == 0 || (IntOrZero(Rights->FieldByName("permission_id")) & kScopeMask) == Scope))
                ++n;
        return n;
    };
    // Counted before the search, because counting runs the cursor to the end while the code below
    // reads the row that FindRight stops on.
    const int inScope = rowsInScope();
    if (FindRight(*Rights, a, Account, own, false)) {
        const int c = IntOrZero(Rights->FieldByName("action"));
        if (kind == TPermObject::Database) {
            if (IsMainAccess(a) && AccessRows) {
                TClientDataSet& found = *Rights;
                std::vector<TDbValue> values;
                for (int i = 0; i < found.FieldCount(); ++i)
                    values.push_back(found.Fields(i).Value());
                if (FindAccessRow(Account)) {
                    AccessRows->Edit();
                    AccessRows->FieldByName("action").SetAsInteger(c);
                } else {
                    AccessRows->Append();
                    for (int i = 0; i < found.FieldCount(); ++i)
                        if (TField* f = AccessRows->FindField(found.Fields(i).FieldName()))
                            f->SetValue(values[static_cast<size_t>(i)]);
                    // AccessRows names the database by its id, while the copied row has the empty
                    // key of Rights.
                    AccessRows->FieldByName("object_id").SetAsString(DatabaseId());
                }
                AccessRows->Post();
                FindRight(*Rights, a, Account, own, false);
            }
            // On a database an allowing access row does not stay in Rights; the main one has just
            // been carried over to AccessRows. Deny and none remain as rows.
            if (c != kActionDeny && c != kActionNone) Rights->Delete();
        } else {
            const int i = IntOrZero(Rights->FieldByName("inh_action"));
            // An access row adds nothing if it repeats the inherited action, or if nothing is
            // inherited and it does not deny. It is deleted only beside another own row in scope:
            // access plus one more right counts 2 and goes, access alone counts 1 and stays, as it
            // is all that keeps the account on the object.
            const bool redundant = (i != 0 && c == i) || (i == 0 && c != kActionDeny);
            if (IsInheritedRecId(Rights->FieldByName("rec_id").AsString()))
                Rights->Delete();
            else if (redundant && inScope > 1)
                Rights->Delete();
        }
        return true;
    }
    // Without main access the account's other rights are given up as well, together with its
    // access row on a database.
    if (IsMainAccess(a) && DropWhenNoAccess) {
        DeleteOwnRows(Account);
        if (FindAccessRow(Account)) AccessRows->Delete();
        return false;
    }
    // On a database, missing access to folders or records is written out as a row with no action,
    // so that the gap is stated. CollapseToBasic deletes such rows again.
    if (kind == TPermObject::Database && (Scope == kScopeFolders || Scope == kScopeRecords))
        EnsureRight(*Rights, Account, false, kActionNone, a);
    return true;
}

} // namespace kastelo::api
