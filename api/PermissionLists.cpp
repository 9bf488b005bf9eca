/*
 * Keeps the rights of one account as an editable view with a row per right, and turns names such
 * as a right's text into permission ids and back. The system variant fills the view from the
 * server; the database variant builds it from the rights rows held by the object's accounts list,
 * adding rows that only show what is inherited. Edits stay in the view's change log until
 * CommitToObject merges them into those shared rows, so loading must leave the log empty. A posted
 * or deleted row reports upward through Changed, unless quiet_ is set during a load.
 */
#include "api/PermissionLists.h"

#include <algorithm>

#include "api/Accounts.h"
#include "api/DbAccounts.h"
#include "api/DbObjects.h"
#include "core/session/SekvarClient.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
// ParseEnumName compares lower-cased text, so these names must stay lower case. A script can set
// no other action by name.
constexpr TEnumName kActions[] = {{"allow", kActionAllow}, {"deny", kActionDeny}};

Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

std::string TextOf(const TDbValue& V)
{
    return V.GetKind() == TDbValue::Kind::Text ? std::string(V.Text()) : std::string();
}

int IntOf(const TDbValue& V)
{
    // Null and text values count as 0, which callers treat as no action.
    return V.GetKind() == TDbValue::Kind::Int || V.GetKind() == TDbValue::Kind::Bool
               ? static_cast<int>(V.Int())
               : 0;
}

// The new value of a delta row, its old one where the change kept or removed it.
const TDbValue& ValueOf(const TDeltaReader& R, int I, const char* Field)
{
    // A deleted row is described by its old values. For other rows a null new value means the
    // change did not touch the field, so the old value still holds.
    const TDbValue& n = R.NewValue(I, Field);
    return R.UpdateKind(I) == TUpdateKind::ukDelete || n.IsNull() ? R.OldValue(I, Field) : n;
}
} // namespace

// ---------------------------------------------------------------------------------------------
void TPermission::SetName(const std::string& Name)
{
    (void)Name;
    RaiseReadOnlyProperty();
}

void TPermission::SetValueText(const std::string& Text)
{
    // The text is parsed before SetAction runs, so an invalid value raises while the row is still
    // untouched.
    SetAction(ParseEnumName(Text, kActions));
}

void TPermission::SetAction(int Action)
{
    BeginEdit();
    TClientDataSet& d = List()->Data();
    d.FieldByName("action").SetAsInteger(Action);
    // The post fires the AfterPost handler set in AfterOpen, and this is how the owner learns of
    // the change.
    d.Post();
}

Variant TPermission::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == DISPID_VALUE) {
        if (M.Kind == TMemberKind::PropertyPut) {
            SetValueText(VarToStr(Args[0]));
            return {};
        }
        // The cursor is shared by all items of the list, so it has to be moved to this item's row
        // before the read.
        Locate(true);
        return Variant(ActionName(IntOrZero(List()->Data().FieldByName("action"))));
    }
    return TIdItem::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TPermissionList::TPermissionList(TIdItem* Owner, std::span<const TRightInfo> NameTable)
    : TDataListEx("PermissionList", Owner, "rec_id", "perm_name"), nameTable_(NameTable)
{
}

TIdItem* TPermissionList::Owner() const
{
    // A list cut off from its account has no parent. Raising here means callers get a usable
    // pointer or no return at all.
    if (!Parent()) RaiseDetached();
    return static_cast<TIdItem*>(Parent());
}

std::string TPermissionList::PermissionName(int Id)
{
    return PermissionNameOfId(Id, nameTable_, TPermObject::Database);
}

void TPermissionList::BuildView(TClientDataSet& Source, TClientDataSet& Data)
{
    // Copies the rows of Source into Data with perm_name computed from permission_id; a perm_name
    // column in Source is left out, so the name cannot disagree with the id.
    Data.FieldDefs().Clear();
    for (int i = 0; i < Source.FieldCount(); ++i) {
        const TField& f = Source.Fields(i);
        if (f.FieldName() != "perm_name") Data.FieldDefs().Add(f.FieldName(), f.DataType(), f.Size());
    }
    // A plain column rather than one calculated inside the dataset: filled here, kept by every
    // change that sets the right.
    Data.FieldDefs().Add("perm_name", TFieldType::ftString, kPermNameSize);
    Data.CreateDataSet();
    // Logging is off while rows are filled, so that ChangeCount and Delta later cover the user's
    // edits alone. With it on, CommitToObject would take each loaded row for an insert.
    Data.SetLogChanges(false);
    for (Source.First(); !Source.Eof(); Source.Next()) {
        Data.Append();
        for (int i = 0; i < Source.FieldCount(); ++i) {
            const TField& f = Source.Fields(i);
            if (f.FieldName() != "perm_name") Data.FieldByName(f.FieldName()).SetValue(f.Value());
        }
        Data.FieldByName("perm_name")
            .SetAsString(PermissionName(IntOrZero(Source.FieldByName("permission_id"))));
        Data.Post();
    }
    Data.SetLogChanges(true);
}

void TPermissionList::AfterOpen()
{
    // Grants, denials and removals all end in a post or delete, so these two handlers catch them.
    // quiet_ mutes them while a load fills rows, which is no change by the user.
    data_->AfterPost = [this](TClientDataSet&) {
        if (!quiet_) Changed();
    };
    data_->AfterDelete = [this](TClientDataSet&) {
        if (!quiet_) Changed();
    };
}

void TPermissionList::InitNewRecord(TClientDataSet& Data)
{
    Data.FieldByName("user_id").SetAsString(Owner()->Id());
    // The new row arrives with the requested name in perm_name. It is resolved to an id, which
    // raises for an unknown name, and then written back in the list's own spelling so that a later
    // search by that spelling finds the row.
    const int id = PermissionIdOfName(Data.FieldByName("perm_name").AsString(), nameTable_);
    Data.FieldByName("permission_id").SetAsInteger(id);
    Data.FieldByName("perm_name").SetAsString(PermissionName(id));
    Data.FieldByName("action").SetAsInteger(kActionAllow);
}

std::string TPermissionList::Canonical(const std::string& Name)
{
    try {
        // Converting to an id and back gives the stored spelling. An unknown name comes back as it
        // was, so Get finds no row and answers "" instead of raising.
        return PermissionName(PermissionIdOfName(Name, nameTable_));
    } catch (const EOleException&) {
        return Name;
    }
}

void TPermissionList::SetNamed(const std::string& Name, int Action)
{
    CheckWritable();
    EnsureOpen();
    // An unknown name fails here with the text as given. The item is looked up by the right's own
    // name rather than the text as given, so that " API " finds the row of "api" instead of
    // adding a second row for the same right.
    const std::string name = PermissionName(PermissionIdOfName(Name, nameTable_));
    TComPtr<TIdItem> item = FindByName(name);
    // A new row starts as allow from InitNewRecord; the SetAction below then gives it the action
    // asked for, so Deny and Grant share one path.
    if (!item) item = NewItem(name);
    static_cast<TPermission*>(item.Get())->SetAction(Action);
}

void TPermissionList::Grant(const std::string& Name)
{
    SetNamed(Name, kActionAllow);
}

void TPermissionList::Deny(const std::string& Name)
{
    SetNamed(Name, kActionDeny);
}

std::string TPermissionList::Get(const std::string& Name)
{
    TComPtr<TIdItem> item = FindByName(Canonical(Name));
    // An empty result means that the list has no row for the right, which is different from
    // "deny".
    if (!item) return {};
    item->Locate(true);
    return ActionName(IntOrZero(Data().FieldByName("action")));
}

void TPermissionList::Changed()
{
    TDataListEx::Changed();
    // Without a parent nobody is left to tell, and Owner() would raise.
    if (!Parent()) return;
    if (auto* sys = dynamic_cast<TSysAccount*>(Owner()))
        sys->SubListChanged();
    else
        Owner()->UpdatePending();
}

void TPermissionList::ApplyChanges()
{
    // Only the owner's list decides whether its changes may go (a pending inheritance switch
    // blocks edits, not the apply).
    if (Detached) RaiseDetached();
    // The rights travel with their account (system rights) or with the object.
    auto* list = dynamic_cast<TDataListEx*>(Owner()->List());
    // The owner must sit in a list that can apply changes, because this list sends nothing itself.
    if (!list) RaiseNotImplemented();
    list->ApplyChanges();
}

Variant TPermissionList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 401:
        Grant(VarToStr(Args[0]));
        return {};
    case 403:
        Deny(VarToStr(Args[0]));
        return {};
    case 402:
        return Variant(Get(VarToStr(Args[0])));
    case 404:
        return Dispatch(Owner());
    }
    return TDataListEx::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
void TSysPermissionList::LoadData(TClientDataSet& Data)
{
    auto* account = dynamic_cast<TSysAccount*>(Owner());
    if (!account) RaiseDetached();
    TClientDataSet source;
    source.SetData(account->Accounts().Client().Call("GetUserRights", {Variant(account->Id())}));
    // Database access rows are never shown nor sent with the system rights.
    for (source.First(); !source.Eof();) {
        if (IntOrZero(source.FieldByName("permission_id")) == kRightAccess)
            source.Delete();
        else
            source.Next();
    }
    // Folds the deletions into the data, so source holds just the remaining rows when BuildView
    // reads it.
    source.MergeChangeLog();
    quiet_ = true;
    BuildView(source, Data);
    quiet_ = false;
}

// ---------------------------------------------------------------------------------------------
void TDbPermission::SetAction(int Action)
{
    Locate(true);
    auto& view = static_cast<TDbPermissionList&>(*List());
    TClientDataSet& d = view.Data();
    const std::string own = view.ObjectList().OwnObjectKey();
    // Applies to a row that comes from another object and is about to change. An inherited deny
    // cannot be overridden; an inherited allow turned to deny gets this object's key but keeps its
    // marked rec_id, by which CommitToObject later knows to add a new row. Setting the action it
    // already has leaves the row inherited.
    if (KeyText(d.FieldByName("object_id")) != own && IntOrZero(d.FieldByName("action")) != Action) {
        if (IntOrZero(d.FieldByName("action")) == kActionDeny) throw EOleException(kInheritedDenyMessage);
        // The inherited row becomes the object's own.
        BeginEdit();
        if (own.empty())
            d.FieldByName("object_id").Clear();
        else
            d.FieldByName("object_id").SetAsString(own);
    }
    TPermission::SetAction(Action);
}

void TDbPermission::RemoveRight()
{
    Locate(true);
    auto& view = static_cast<TDbPermissionList&>(*List());
    // An inherited row belongs to another object, so it can be overridden through SetAction but
    // not removed from here.
    if (view.IsInheritedRow()) RaiseNotAllowed();
    Remove();
}

Variant TDbPermission::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 401: {
        Locate(true);
        return Variant(static_cast<TDbPermissionList&>(*List()).IsInheritedRow());
    }
    case 204:
        RemoveRight();
        return {};
    }
    return TPermission::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TDbPermissionList::TDbPermissionList(TDbAccount* Owner) : TPermissionList(Owner, DatabaseRights()) {}

TDbAccount* TDbPermissionList::Account() const
{
    // The cast relies on the constructor, which accepts a TDbAccount as owner and nothing else.
    return static_cast<TDbAccount*>(Owner());
}

TDbAccountList& TDbPermissionList::ObjectList() const
{
    return Account()->ObjectList();
}

std::string TDbPermissionList::PermissionName(int Id)
{
    return ObjectList().RightName(Id);
}

bool TDbPermissionList::IsInheritedRow()
{
    // Judges the current row of the view, so the caller must locate it first. With inheritance off
    // no row counts as inherited, whatever its object_id.
    return ObjectList().Inherit && KeyText(Data().FieldByName("object_id")) != ObjectList().OwnObjectKey();
}

void TDbPermissionList::EnsureRight(int Id, int Action, bool Inherited)
{
    ObjectList().EnsureRightExpanded(Data(), Account()->Id(), Inherited, Action, Id);
}

// Builds the account's view from a private copy of the accounts list's Rights: keep its rows, mark
// the foreign ones, add what a folder inherits for itself, convert, add the access right, and drop
// rows without an action. Nothing is written back to Rights here.
void TDbPermissionList::LoadData(TClientDataSet& Data)
{
    TDbAccountList& list = ObjectList();
    list.EnsureOpen();
    const std::string account = Account()->Id();
    const std::string own = list.OwnObjectKey();
    TClientDataSet view;
    view.SetData(list.Rights->Data());
    // Pending changes in Rights become plain rows of the copy. Logging goes off next, since the
    // edits below merely shape the view.
    view.MergeChangeLog();
    view.SetLogChanges(false);
    const bool f = list.Advanced && list.Inherit && list.Kind() == TPermObject::Folder;
    // Reset on each load and set again below; CommitToObject passes its opposite to
    // NormalizeAccountAccess as the last step.
    HasPlaceholders = false;
    int n = 1;
    for (view.First(); !view.Eof();) {
        // Rights holds the rows of the object's other accounts too. After the delete the next row
        // is already current, hence no Next.
        if (view.FieldByName("user_id").AsString() != account) {
            view.Delete();
            continue;
        }
        // rec_id is the id by which items are found, so inherited rows need distinct ones: the
        // mark followed by 1, 2 and so on. The mark also tells CommitToObject that the id was made
        // up for the view.
        if (view.FieldByName("rec_id").AsString() == std::string(1, kInheritedMark) ||
            KeyText(view.FieldByName("object_id")) != own) {
            view.Edit();
            view.FieldByName("rec_id").SetAsString(kInheritedMark + std::to_string(n++));
            view.Post();
        }
        view.Next();
    }
    if (f) {
        // What a folder's own rows of the scope "folders" hold for the folder itself.
        std::vector<TBookmark> marks;
        // Bookmarks are taken before rows are appended, so the loop visits the loaded rows and not
        // the ones it adds.
        for (view.First(); !view.Eof(); view.Next())
            marks.push_back(view.GetBookmark());
        for (const auto& b : marks) {
            view.GotoBookmark(b);
            const int id = IntOrZero(view.FieldByName("permission_id"));
            if ((id & kScopeMask) != kScopeFolders) continue;
            const int action = IntOrZero(view.FieldByName("action"));
            const int inh = IntOrZero(view.FieldByName("inh_action"));
            if (action == kActionNone || inh == kActionNone) HasPlaceholders = true;
            const int thisId = (id & kBaseMask) | kScopeThis;
            const bool inherited = KeyText(view.FieldByName("object_id")) != own;
            // An own row without an inherited action hides nothing, so there is no inherited right
            // to show for the folder itself.
            if (!inherited && inh == 0) continue;
            bool present = false;
            for (const auto& c : marks) {
                view.GotoBookmark(c);
                present = present || IntOrZero(view.FieldByName("permission_id")) == thisId;
            }
            if (present) continue;
            // The search above moved the cursor, so it goes back to the source row. Its values are
            // copied out first because Append makes the new row current.
            view.GotoBookmark(b);
            std::vector<TDbValue> values;
            for (int i = 0; i < view.FieldCount(); ++i)
                values.push_back(view.Fields(i).Value());
            view.Append();
            for (int i = 0; i < view.FieldCount(); ++i)
                view.Fields(i).SetValue(values[static_cast<size_t>(i)]);
            view.FieldByName("permission_id").SetAsInteger(thisId);
            view.FieldByName("rec_id").SetAsString(kInheritedMark + std::to_string(n++));
            // An own row in the scope "folders" with action deny and inh_action allow yields a row
            // for the folder itself with allow, credited to the object in InheritFrom. A copy of
            // an inherited row keeps its action and object_id.
            if (!inherited) {
                view.FieldByName("action").SetAsInteger(inh);
                if (list.InheritFrom.empty())
                    view.FieldByName("object_id").Clear();
                else
                    view.FieldByName("object_id").SetAsString(list.InheritFrom);
            }
            view.Post();
        }
    }
    list.ConvertModel(view, true);
    // For a database the access right follows the action in the account's own row, and a null
    // there adds nothing. For folders and records an account that has some right is shown with
    // access allowed, while an account with no rows gets none.
    if (list.Kind() == TPermObject::Database) {
        if (list.IsOpen() && list.Data().Locate("user_id", Variant(account)) &&
            !list.Data().FieldByName("action").IsNull())
            list.EnsureRightExpanded(view, account, false, IntOrZero(list.Data().FieldByName("action")),
                                     kRightAccess);
    } else if (!view.IsEmpty()) {
        list.EnsureRightExpanded(view, account, list.Inherit, kActionAllow, kRightAccess);
    }
    // Rows without an action go last, after the steps above have used them to detect placeholders
    // and to fill in the folder's own rights.
    for (view.First(); !view.Eof();) {
        if (IntOrZero(view.FieldByName("action")) == kActionNone)
            view.Delete();
        else
            view.Next();
    }
    quiet_ = true;
    BuildView(view, Data);
    quiet_ = false;
}

void TDbPermissionList::InitNewRecord(TClientDataSet& Data)
{
    TPermissionList::InitNewRecord(Data);
    TDbAccountList& list = ObjectList();
    int id = IntOrZero(Data.FieldByName("permission_id"));
    const int base = id & kBaseMask;
    const std::string given = Data.FieldByName("perm_name").AsString();
    // Three refusals in order: a scope on a right that takes none, a right that does not fit this
    // kind of object, and a scope while advanced mode is off. Raising here stops the new row
    // before it is posted.
    if ((id & kScopeMask) && !IsScopedBase(base))
        throw EOleException(FormatMessage1(kNotApplicablePattern,
                                           PermissionNameOfId(base, DatabaseRights(), TPermObject::Record)));
    if (!IsValidRight(id, list.Kind())) throw EOleException(FormatMessage1(kNotValidForObjectPattern, given));
    if ((id & kScopeMask) && !list.Advanced) throw EOleException(kAdvancedNotEnabledMessage);
    const std::string own = list.OwnObjectKey();
    // An empty key is stored as null. KeyText comparisons with the own key decide later whether
    // the row is the object's own.
    if (own.empty())
        Data.FieldByName("object_id").Clear();
    else
        Data.FieldByName("object_id").SetAsString(own);
    // In advanced mode a scoped right named without a scope is spread out. For a base b on a
    // folder or database, this row becomes b | kScopeRecords, and rows for kScopeFolders and
    // kScopeThis are requested as well; on a record just the first applies.
    if (list.Advanced && (id & kScopeMask) == 0 && IsScopedBase(base)) {
        id |= kScopeRecords;
        Data.FieldByName("permission_id").SetAsInteger(id);
        Data.FieldByName("perm_name").SetAsString(PermissionName(id));
        if (list.Kind() != TPermObject::Record) {
            const std::string recId = Data.FieldByName("rec_id").AsString();
            // The row is posted before the calls below, because they work on the same dataset and
            // move away from it.
            Data.Post();
            const std::string account = Account()->Id();
            list.EnsureRight(Data, account, false, kActionAllow, base | kScopeFolders);
            list.EnsureRight(Data, account, false, kActionAllow, base | kScopeThis);
            // The "this" variant is the item the caller gets; NewItem posts it again.
            Data.Edit();
        }
    }
}

void TDbPermissionList::Deny(const std::string& Name)
{
    TPermissionList::Deny(Name);
    TDbAccountList& list = ObjectList();
    // InitNewRecord adds the companion rows as allow, so a plain name must be denied for folders
    // and records separately or they would stay allowed. A name that contains ":" already picks
    // its scope and is denied alone.
    if (list.Advanced && list.Kind() != TPermObject::Record && Name.find(':') == std::string::npos) {
        TPermissionList::Deny(Name + ":folders");
        TPermissionList::Deny(Name + ":records");
    }
}

void TDbPermissionList::RemoveAllOwn()
{
    CheckWritable();
    TClientDataSet& d = Data();
    for (d.First(); !d.Eof();) {
        // Inherited rows are stepped over. With inheritance off each row counts as own, so the
        // view ends up empty.
        if (IsInheritedRow())
            d.Next();
        else
            d.Delete();
    }
}

void TDbPermissionList::Refresh()
{
    // The accounts list reloads first because LoadData copies from its Rights; reopening in the
    // other order would show the old rows.
    ObjectList().ReloadItems(false);
    CloseData();
    Open();
}

void TDbPermissionList::CheckWritable()
{
    TPermissionList::CheckWritable();
    // Edits of this view end up in the accounts list, so a block on that list blocks them here as
    // well.
    ObjectList().CheckWritable();
}

void TDbPermissionList::Changed()
{
    TPermissionList::Changed();
    ObjectList().Changed();
}

// Merges the view into the accounts list's Rights in three steps: access rows first, then the
// logged changes, then a clean-up of redundant access rows. The cursor of r carries state between
// the steps of each merge: find places it, and the Edit or Delete that follows acts on that row.
void TDbPermissionList::CommitToObject()
{
    TDbAccountList& list = ObjectList();
    TClientDataSet& r = *list.Rights;
    TClientDataSet& v = Data();
    // A row still being edited is posted first, otherwise its change would not be in the log.
    if (v.State() != TDataSetState::dsBrowse) v.Post();
    const std::string account = Account()->Id();
    const std::string k = list.OwnObjectKey();
    auto setKey = [&](TClientDataSet& d) {
        if (k.empty())
            d.FieldByName("object_id").Clear();
        else
            d.FieldByName("object_id").SetAsString(k);
    };
    // Rows of R by (permission id, account, own key), or under any object when AnyObject.
    auto find = [&](int Id, bool AnyObject) {
        // A hit leaves r on the row found, ready for the caller; a miss leaves r at the end. A
        // call between find and its use must not move r.
        for (r.First(); !r.Eof(); r.Next())
            if (IntOrZero(r.FieldByName("permission_id")) == Id &&
                r.FieldByName("user_id").AsString() == account &&
                (AnyObject || KeyText(r.FieldByName("object_id")) == k))
                return true;
        return false;
    };
    // 1. The access rows of the view, any scope.
    std::vector<std::vector<TDbValue>> access;
    std::vector<std::string> names;
    for (int i = 0; i < v.FieldCount(); ++i)
        names.push_back(v.Fields(i).FieldName());
    for (v.First(); !v.Eof(); v.Next()) {
        if ((IntOrZero(v.FieldByName("permission_id")) & kBaseMask) != kRightAccess) continue;
        std::vector<TDbValue> row;
        for (int i = 0; i < v.FieldCount(); ++i)
            row.push_back(v.Fields(i).Value());
        access.push_back(std::move(row));
    }
    auto col = [&](const std::vector<TDbValue>& row, const char* name) -> const TDbValue& {
        const auto at = std::find(names.begin(), names.end(), name) - names.begin();
        return row[static_cast<size_t>(at)];
    };
    for (const auto& row : access) {
        const int id = IntOf(col(row, "permission_id"));
        // An access row already stored under the own key just takes the view's action. Otherwise
        // one is added, so running the commit again does not add it twice.
        if (find(id, false)) {
            r.Edit();
            r.FieldByName("action").SetValue(col(row, "action"));
        } else {
            TDbValue inh;
            // The inherited action comes from the same right with bit 0x400 cleared, under any
            // object: id 0x401 looks for 0x001. It is read before Append, which moves r off the
            // row found.
            if (list.Inherit && find(id & ~0x400, true)) inh = r.FieldByName("inh_action").Value();
            r.Append();
            // A view column that r does not have is skipped. inh_action is set after the loop
            // because the loop would overwrite it.
            for (size_t i = 0; i < names.size(); ++i)
                if (TField* f = r.FindField(names[i])) f->SetValue(row[i]);
            r.FieldByName("inh_action").SetValue(inh);
        }
        setKey(r);
        r.Post();
    }
    // 2. The view's logged changes.
    if (v.ChangeCount() > 0) {
        const TDeltaReader delta(v.Delta());
        for (int i = 0; i < delta.Count(); ++i) {
            TUpdateKind kind = delta.UpdateKind(i);
            const int id = IntOf(ValueOf(delta, i, "permission_id"));
            const std::string recId = TextOf(ValueOf(delta, i, "rec_id"));
            const TDbValue action = ValueOf(delta, i, "action");
            const bool s = IsInheritedRecId(recId);
            // Step 1 has already stored this access row, so the logged insert is handled as a
            // change; a second append would duplicate it.
            if (kind == TUpdateKind::ukInsert && (id & kBaseMask) == kRightAccess && find(id, false))
                kind = TUpdateKind::ukModify;
            bool found = false;
            // Deletes and changes of own rows need an existing row: first one with the own key,
            // then, when the list inherits, one of any object. A changed inherited row is not
            // looked up, since it becomes a new row below.
            if (kind == TUpdateKind::ukDelete || (kind == TUpdateKind::ukModify && !s)) {
                found = find(id, false) || (list.Inherit && find(id, true));
                if (!found) {
                    // LoadData can show access rows that Rights does not hold. Deleting such a row
                    // leaves nothing to remove, so it is passed over; other misses raise.
                    const bool access = (id & kBaseMask) == kRightAccess;
                    if (kind == TUpdateKind::ukDelete &&
                        (list.IsMainAccess(id) || (list.Kind() == TPermObject::Database && access)))
                        continue;
                    throw EOleException(kPermissionNotFoundMessage);
                }
            }
            std::string newRec = recId;
            if (kind == TUpdateKind::ukDelete) {
                r.Delete();
                continue;
            }
            if (kind == TUpdateKind::ukInsert) {
                r.Append();
            } else if (s) {
                // An inherited allow changed to deny becomes a new own row with action deny and
                // inh_action allow. It needs a new id because the marked one exists only in the
                // view.
                r.Append();
                newRec = NewItemId();
                r.FieldByName("inh_action").SetValue(delta.OldValue(i, "action"));
            } else {
                // Setting an own row back to what it overrides removes it: with inh_action allow,
                // a change from deny to allow deletes the row and the inherited right holds again.
                // Action 0 is excluded, so two unset values do not count as a match.
                if (KeyText(r.FieldByName("object_id")) == k &&
                    IntOrZero(r.FieldByName("inh_action")) == IntOf(action) && IntOf(action) != 0) {
                    r.Delete();
                    continue;
                }
                r.Edit();
            }
            r.FieldByName("rec_id").SetAsString(newRec);
            r.FieldByName("permission_id").SetAsInteger(id);
            r.FieldByName("user_id").SetAsString(account);
            r.FieldByName("action").SetValue(action);
            setKey(r);
            r.Post();
        }
    }
    // 3. The access rows that only repeat what holds anyway go.
    list.NormalizeAccountAccess(account, !HasPlaceholders);
}

Variant TDbPermissionList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 204:
        Refresh();
        return {};
    case 306:
        RemoveAllOwn();
        return {};
    case 305: {
        // With no such right the result is false, while an inherited one raises in RemoveRight.
        TComPtr<TIdItem> item = Lookup(Args[0], false);
        if (!item) return Variant(false);
        static_cast<TDbPermission*>(item.Get())->RemoveRight();
        return Variant(true);
    }
    }
    return TPermissionList::DoInvoke(M, Args);
}

} // namespace kastelo::api
