/*
 * Presents accounts, their memberships and their permissions as automation objects over client
 * datasets. An item finds its row in its list's dataset, and property puts change that row and
 * stay pending. A system account adds sub-lists, made on first use, and an encrypted pending
 * password. A change in a membership list is reported up to its account, and applying that list
 * applies the account list. TSysAccountList::ApplyData then gathers the changes of a single
 * account into one server request, plus a second one when both membership lists changed.
 */
#include "api/Accounts.h"

#include "api/Connection.h"
#include "api/DbObjects.h"
#include "api/PermissionLists.h"
#include "core/common/StrCipher.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
// These values are stored as bits of the options field. 1025 is 1024 + 1, so an "ou" also carries
// the group bit, and a test of bit 1 accepts both kinds.
constexpr TEnumName kAccountTypes[] = {{"user", 0}, {"group", 1}, {"ou", 1025}};
// "internal" is the absence of the other bits, which is why the password checks compare the masked
// value with 0.
constexpr TEnumName kAuthTypes[] = {{"internal", 0}, {"windows", 8}, {"ldap", 256}};

// A null object gives a dispatch variant that holds null, which is how "no list" is returned to
// the caller.
Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

std::string TextOrEmpty(const TField& F)
{
    return F.IsNull() ? std::string() : F.AsString();
}

// Together with TextOrEmpty this makes null and empty text the same to callers: putting "" stores
// null, and reading it gives "" again.
void PutTextOrNull(TField& F, const std::string& Text)
{
    if (Text.empty())
        F.Clear();
    else
        F.SetAsString(Text);
}
} // namespace

std::span<const TEnumName> AccountTypeNames()
{
    return kAccountTypes;
}

std::span<const TEnumName> AuthTypeNames()
{
    return kAuthTypes;
}

// ---------------------------------------------------------------------------------------------
TAccount::TAccount(TDataList* List, std::string Id, std::string_view CoClassName)
    : TIdItem(List, std::move(Id), CoClassName)
{
}

int TAccount::Options()
{
    // The fields below are those of the dataset's current row, so the item's own row has to be
    // found first.
    Locate(true);
    TField& f = List()->Data().FieldByName("options");
    return f.IsNull() ? 0 : f.AsInteger();
}

void TAccount::SetName(const std::string& Name)
{
    BeginEdit();
    TClientDataSet& d = List()->Data();
    std::string name = Name;
    int options = d.FieldByName("options").IsNull() ? 0 : d.FieldByName("options").AsInteger();
    // Works on copies while the row still holds the old name and options, which the override
    // compares with the new ones. If it throws, neither of the two is written.
    NameOrAuthChanged(name, options);
    d.FieldByName("options").SetAsInteger(options);
    TIdItem::SetName(name);
}

Variant TAccount::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    const bool put = M.Kind == TMemberKind::PropertyPut;
    switch (M.DispId) {
    case 301: { // fullName
        if (!put) {
            Locate(true);
            return Variant(TextOrEmpty(List()->Data().FieldByName("full_name")));
        }
        BeginEdit();
        PutTextOrNull(List()->Data().FieldByName("full_name"), VarToStr(Args[0]));
        return {};
    }
    case 304: { // accountType
        if (!put) return Variant(EnumValueToName(Options() & kAccountTypeMask, kAccountTypes));
        BeginEdit();
        const int value = ParseEnumName(VarToStr(Args[0]), kAccountTypes);
        TClientDataSet& d = List()->Data();
        // Only an account not yet stored may change its kind.
        if (d.FieldByName("user_id").AsString() != "-") RaiseNotAllowed();
        TField& o = d.FieldByName("options");
        // The old type bits are cleared before the new value goes in. A bare OR from "ou" to
        // "group" would give 1025 | 1 = 1025, still "ou".
        o.SetAsInteger(((o.IsNull() ? 0 : o.AsInteger()) & ~kAccountTypeMask) | value);
        return {};
    }
    case 305: { // authType
        if (!put) return Variant(EnumValueToName(Options() & kAuthTypeMask, kAuthTypes));
        BeginEdit();
        const int value = ParseEnumName(VarToStr(Args[0]), kAuthTypes);
        TClientDataSet& d = List()->Data();
        TField& o = d.FieldByName("options");
        // Replaces the authentication bits and keeps the rest. Without the mask, going from "ldap"
        // to "windows" would give 256 | 8 = 264, which has no name in the table.
        int options = ((o.IsNull() ? 0 : o.AsInteger()) & ~kAuthTypeMask) | value;
        std::string name = d.FieldByName("user_name").AsString();
        // Has to run before the new options reach the row, because a change of type is detected
        // against the value stored there.
        NameOrAuthChanged(name, options);
        d.FieldByName("user_name").SetAsString(name);
        o.SetAsInteger(options);
        return {};
    }
    }
    return TIdItem::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TSysAccount::~TSysAccount() = default;

TSysAccountList& TSysAccount::Accounts() const
{
    // The cast is unchecked: a TSysAccount must belong to a TSysAccountList.
    return static_cast<TSysAccountList&>(*List());
}

TMemberList* TSysAccount::MemberOf()
{
    // The list is kept only after Open succeeds. If loading throws, memberOf_ stays empty and the
    // next call tries again; Members and Permissions work the same way.
    if (!memberOf_) {
        TComPtr<TMemberList> list(new TMemberList(this, false));
        list->Open();
        memberOf_ = list;
    }
    return memberOf_.Get();
}

TMemberList* TSysAccount::Members()
{
    if (!members_) {
        TComPtr<TMemberList> list(new TMemberList(this, true));
        list->Open();
        members_ = list;
    }
    return members_.Get();
}

TSysPermissionList* TSysAccount::Permissions()
{
    if (!permissions_) {
        TComPtr<TSysPermissionList> list(new TSysPermissionList(this));
        list->Open();
        permissions_ = list;
    }
    return permissions_.Get();
}

bool TSysAccount::HasOwnChanges()
{
    // Looks at the stored pointers rather than calling the getters, so asking for changes never
    // loads a list. A list not yet made has none.
    if (!PendingPassword.empty()) return true;
    for (TDataListEx* l :
         {static_cast<TDataListEx*>(memberOf_.Get()), static_cast<TDataListEx*>(members_.Get()),
          static_cast<TDataListEx*>(permissions_.Get())})
        if (l && l->HasChanges()) return true;
    return false;
}

void TSysAccount::CancelOwnChanges()
{
    // Wiped before clear(), which resets the length but need not erase the characters.
    WipeString(PendingPassword);
    PendingPassword.clear();
    // Cancelling a sub-list can report back through SubListChanged. The flag silences that while
    // some lists are cancelled and others are not, and it is lowered on an exception too, or later
    // edits would go unnoticed.
    cancelling_ = true;
    try {
        for (TDataListEx* l :
             {static_cast<TDataListEx*>(memberOf_.Get()), static_cast<TDataListEx*>(members_.Get()),
              static_cast<TDataListEx*>(permissions_.Get())})
            if (l) l->CancelChanges();
    } catch (...) {
        cancelling_ = false;
        throw;
    }
    cancelling_ = false;
}

void TSysAccount::ReleaseSubLists()
{
    ReleaseList(memberOf_);
    ReleaseList(members_);
    ReleaseList(permissions_);
    TAccount::ReleaseSubLists();
}

void TSysAccount::SubListChanged()
{
    if (!cancelling_) UpdatePending();
}

// Only whether Password is empty matters, so callers may pass the encrypted form or a placeholder.
// Internal accounts pass with any value.
void TSysAccount::CheckPasswordAllowed(int Options, const std::string& Password)
{
    if ((Options & kAuthTypeMask) != 0 && !Password.empty())
        throw EOleException(FormatMessage1(kPasswordMustBeEmptyPattern,
                                           EnumValueToName(Options & kAuthTypeMask, kAuthTypes)));
}

void TSysAccount::NameOrAuthChanged(std::string& Name, int& Options)
{
    TClientDataSet& d = List()->Data();
    TField& sid = d.FieldByName("sid");
    if (Options & kAuthWindows) {
        // SameText ignores case, so renaming "Bob" to "BOB" keeps the sid, while a different name
        // or a missing sid asks for a new one.
        if (sid.IsNull() || !SameText(d.FieldByName("user_name").AsString(), Name)) {
            // The server resolves the account anew.
            sid.SetAsString("-");
            // Makes ApplyData reload the list after the apply, which brings in the values the
            // server worked out.
            Accounts().NeedsRefresh = true;
        }
    } else {
        // A sid belongs to windows accounts only; one left from an earlier type would no longer
        // describe this account.
        sid.Clear();
    }
    const TField& o = d.FieldByName("options");
    if ((Options & kAuthTypeMask) != ((o.IsNull() ? 0 : o.AsInteger()) & kAuthTypeMask))
        Accounts().NeedsRefresh = true;
    // Tested against the new options: a password set while the account was internal blocks the
    // change to windows or ldap as long as it is pending.
    CheckPasswordAllowed(Options, PendingPassword);
}

void TSysAccount::SetPassword(const std::string& Password)
{
    const int options = Options();
    // Any type bit means a group or an ou, and neither has a password.
    if (options & kAccountTypeMask) RaiseNotAllowed();
    // Any password, an empty one too, is refused for windows and ldap accounts.
    CheckPasswordAllowed(options, "*");
    // Only the encrypted form is kept until the apply; the plain text remains the caller's to
    // wipe.
    PendingPassword = EncryptStr(Password, TPassphraseKind::Credentials);
    BeginEdit();
    // The password is no field of the row, so setting it alone would leave the row unchanged.
    // Counting up (null or 0 to 1, then 2) makes a real difference each time.
    TField& atype = List()->Data().FieldByName("atype");
    // The row becomes part of the users delta.
    atype.SetAsInteger((atype.IsNull() ? 0 : atype.AsInteger()) + 1);
    UpdatePending();
}

Variant TSysAccount::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    const bool put = M.Kind == TMemberKind::PropertyPut;
    switch (M.DispId) {
    case 402: // description
        if (!put) {
            Locate(true);
            return Variant(TextOrEmpty(List()->Data().FieldByName("notes")));
        }
        BeginEdit();
        PutTextOrNull(List()->Data().FieldByName("notes"), VarToStr(Args[0]));
        return {};
    case 401: {
        std::string plain = VarToStr(Args[0]);
        SetPassword(plain);
        WipeString(plain);
        return {};
    }
    case 403:
        // A user has no members.
        if ((Options() & 1) == 0) return Dispatch(nullptr);
        return Dispatch(Members());
    case 404:
        return Dispatch(MemberOf());
    case 405:
        return Dispatch(Permissions());
    }
    return TAccount::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TSysAccountList::TSysAccountList(TServer* Server) : TAccountList("SysAccountList", Server) {}

TServer* TSysAccountList::Server() const
{
    // A list cut off from its server throws here, and so does every call that needs Client().
    if (!Parent()) RaiseDetached();
    return static_cast<TServer*>(Parent());
}

TSekvarClient& TSysAccountList::Client() const
{
    return Server()->Connection()->Client();
}

void TSysAccountList::LoadData(TClientDataSet& Data)
{
    Data.SetData(Client().Call("GetUsers", {Variant::Null(), Variant(false)}));
}

// The "-" id is a marker others rely on: accountType can be changed only while it is there, and
// ReplacePendingIds later looks for it in the membership rows.
void TSysAccountList::InitNewRecord(TClientDataSet& Data)
{
    // A new account is an internal user; the server gives its id in the reply to the apply.
    Data.FieldByName("user_id").SetAsString("-");
    Data.FieldByName("options").SetAsInteger(0);
    Data.FieldByName("deleted").SetAsInteger(0);
    Data.FieldByName("atype").SetAsInteger(0);
}

void TSysAccountList::ItemChangesDone(TIdItem* Item)
{
    // Drops the reload request along with the item's changes, so it does not carry over to a later
    // apply of another account.
    NeedsRefresh = false;
    TAccountList::ItemChangesDone(Item);
}

// Sends first and touches local state afterwards: if the main call throws, the password and all
// deltas are still pending and can be applied again.
void TSysAccountList::ApplyData(TClientDataSet& Data)
{
    CheckSingleChange();
    // Null when no account row changed, for example when only a membership list was edited.
    const Variant users = Data.ChangeCount() > 0 ? Data.Delta() : Variant::Null();
    const auto [any, items] = PendingItems().ItemsOfList(this);
    if (any && items.size() > 1) throw EOleException(kSingleChangeMessage);
    // The counted reference keeps the account alive through the merging and the reload below.
    TComPtr<TSysAccount> account(any ? dynamic_cast<TSysAccount*>(items.front()) : nullptr);
    // Beyond the pending items: a changed row of one account with the pending changes of another
    // would go out as one account's change.
    if (account && Data.ChangeCount() > 0) {
        const TDeltaReader rows(users);
        for (int i = 0; i < rows.Count(); ++i) {
            // A deleted row has no new values, so its id is taken from the old ones.
            const TDbValue& id = rows.UpdateKind(i) == TUpdateKind::ukDelete ? rows.OldValue(i, "user_id")
                                                                             : rows.NewValue(i, "user_id");
            if (id.GetKind() == TDbValue::Kind::Text && std::string(id.Text()) != account->Id())
                throw EOleException(kSingleChangeMessage);
        }
    }
    TMemberList *first = nullptr, *second = nullptr;
    TSysPermissionList* rights = nullptr;
    Variant password;
    if (account) {
        if (TMemberList* l = account->MemberOfIfMade(); l && l->HasChanges()) first = l;
        // The main request has room for one membership delta. If only the members changed, they
        // take it; if both lists did, the groups go first and the members follow in a call of
        // their own.
        if (TMemberList* l = account->MembersIfMade(); l && l->HasChanges()) (first ? second : first) = l;
        if (TSysPermissionList* l = account->PermissionsIfMade(); l && l->HasChanges()) rights = l;
        if (!account->PendingPassword.empty()) password = Variant(account->PendingPassword);
    }
    const Variant reply = CallApplyUsers(Client(), users, rights ? rights->Data().Delta() : Variant::Null(),
                                         first ? first->Data().Delta() : Variant::Null(), password);
    std::string newId;
    if (AssignNewId(reply)) newId = VarToStr(reply);
    if (account) {
        WipeString(account->PendingPassword);
        account->PendingPassword.clear();
    }
    // Makes the sent rows the new baseline, so the next delta does not contain them again.
    Data.MergeChangeLog();
    if (first) {
        // The replacement posts rows and so logs changes itself. Merging after it clears those as
        // well; the other way round they would look like unsent edits.
        if (!newId.empty()) first->ReplacePendingIds(newId);
        first->Data().MergeChangeLog();
    }
    // The rights reload on their next use.
    if (rights) rights->CloseData();
    if (second) {
        // This delta travels without the account row, so the real id must be in it before it is
        // built. If the call throws, the account is already stored and only this list stays
        // pending.
        if (!newId.empty()) second->ReplacePendingIds(newId);
        CallApplyUsers(Client(), Variant::Null(), Variant::Null(), second->Data().Delta(), Variant());
        second->Data().MergeChangeLog();
    }
    if (NeedsRefresh) {
        NeedsRefresh = false;
        KeepItems = true;
        CloseData();
        KeepItems = false;
        Open();
    }
}

// ---------------------------------------------------------------------------------------------
TMemberList::TMemberList(TSysAccount* Owner, bool ListsMembers)
    : TAccountList("MemberList", Owner, ListsMembers ? "user_id" : "group_id"), listsMembers_(ListsMembers)
{
}

TSysAccount* TMemberList::Owner() const
{
    if (!Parent()) RaiseDetached();
    return static_cast<TSysAccount*>(Parent());
}

void TMemberList::LoadData(TClientDataSet& Data)
{
    TSysAccount* owner = Owner();
    // The last flag is the reverse of listsMembers_: the list of groups passes true, the list of
    // members false.
    Data.SetData(CallGetUserGroups(owner->Accounts().Client(), owner->Id(), !listsMembers_));
}

void TMemberList::AfterOpen()
{
    // Set once the data is open. From then on each posted or deleted row counts as a change,
    // including the row AddAccount posts.
    data_->AfterPost = [this](TClientDataSet&) { Changed(); };
    data_->AfterDelete = [this](TClientDataSet&) { Changed(); };
}

// Refuses in every case; the first check only lets its own error come before the read-only one.
// AddAccount works on the dataset directly and does not pass through here.
void TMemberList::CheckEditable()
{
    CheckWritable();
    throw EOleException(kReadOnlyPropertyMessage);
}

void TMemberList::Changed()
{
    TAccountList::Changed();
    // A detached list has no account to tell, and Owner() would throw.
    if (Parent()) Owner()->SubListChanged();
}

void TMemberList::ApplyChanges()
{
    CheckWritable();
    // The account's whole change goes out with its list.
    Owner()->Accounts().ApplyChanges();
}

void TMemberList::ReplacePendingIds(const std::string& NewId)
{
    TClientDataSet& d = Data();
    // Both columns are searched because the new account stands in user_id in its list of groups,
    // but in group_id in its list of members.
    for (d.First(); !d.Eof(); d.Next())
        for (const char* f : {"user_id", "group_id"})
            if (d.FieldByName(f).AsString() == "-") {
                d.Edit();
                d.FieldByName(f).SetAsString(NewId);
                d.Post();
            }
}

TComPtr<TIdItem> TMemberList::AddAccount(const Variant& Account)
{
    CheckWritable();
    TSysAccount* owner = Owner();
    TSysAccountList& all = owner->Accounts();
    TComPtr<TIdItem> found;
    // A failed lookup, a null result and an item that is no account all end in the same not-found
    // error.
    try {
        found = all.Lookup(Account, false);
    } catch (const EOleException&) {
        found.Reset();
    }
    if (!found || !dynamic_cast<TAccount*>(found.Get()))
        throw EOleException(FormatMessage1(kAccountNotFoundPattern, VarToStr(Account)));
    const std::string id = found->Id();
    if (TComPtr<TIdItem> already = FindById(id)) {
        // Moves to the existing row so that the message names the account already in the list.
        already->Locate(true);
        throw EOleException(
            FormatMessage1(kAccountIncludedPattern, Data().FieldByName(NameFieldName()).AsString()));
    }
    // The copy below reads the account list's current row, so that row must be the found
    // account's.
    found->Locate(true);
    TClientDataSet& from = all.Data();
    TClientDataSet& d = Data();
    d.Append();
    try {
        // Fields are matched by name, and those this list does not have are skipped.
        for (int i = 0; i < from.FieldCount(); ++i)
            if (TField* to = d.FindField(from.Fields(i).FieldName())) to->SetValue(from.Fields(i).Value());
        // Overwrites the copied ids so that either side writes the same pair. Adding user A to
        // group G gives user_id A and group_id G, whether done in G's members or in A's groups.
        d.FieldByName("user_id").SetAsString(listsMembers_ ? id : owner->Id());
        d.FieldByName("group_id").SetAsString(listsMembers_ ? owner->Id() : id);
        d.Post();
    } catch (...) {
        // If the error came after the row was posted, from the change notice for instance, the
        // insert is over and there is nothing to cancel.
        if (d.State() == TDataSetState::dsInsert) d.Cancel();
        throw;
    }
    return GetItem(id);
}

Variant TMemberList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == 401 || M.DispId == 301) return Dispatch(AddAccount(Args[0]).Get());
    return TAccountList::DoInvoke(M, Args);
}

} // namespace kastelo::api
