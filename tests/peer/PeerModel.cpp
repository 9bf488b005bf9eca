/*
 * Holds the state shared by the peer's feature classes and carries each data change through the
 * same steps. A feature captures the rows it will touch, edits them and calls Changed, which
 * writes the audit entry, keeps the undo entry, queues notices to the other clients and saves the
 * tables. Undo puts the captured rows back. Data is guarded by a recursive lock that handlers
 * take, while the notice queue has its own lock and a thread that does the sending, so a handler
 * does not wait for clients.
 */
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerFieldControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "core/common/Guids.h"
#include "core/rpc/ngVariantStream.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerAccounts.h"
#include "tests/peer/PeerAudit.h"
#include "tests/peer/PeerBackup.h"
#include "tests/peer/PeerConnections.h"
#include "tests/peer/PeerDatabases.h"
#include "tests/peer/PeerExchange.h"
#include "tests/peer/PeerFiles.h"
#include "tests/peer/PeerFolderPaths.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerLanguage.h"
#include "tests/peer/PeerLdap.h"
#include "tests/peer/PeerMfa.h"
#include "tests/peer/PeerPermissions.h"
#include "tests/peer/PeerRecords.h"
#include "tests/peer/PeerRights.h"
#include "tests/peer/PeerSearch.h"
#include "tests/peer/PeerServerOptions.h"
#include "tests/peer/PeerSession.h"
#include "tests/peer/PeerTransfer.h"
#include "tests/peer/PeerWeb.h"

namespace kastelo::peer
{

// What "DbDataChanged" carries: 1 records changed, 2 folders changed, 4 custom images changed.
int32_t TPeerModel::WireChangeFlags(int Flags)
{
    // The records and tree flags are translated, but ChangedImages goes out with its own value, so
    // that constant has to equal the wire's bit.
    return ((Flags & ChangedRecords) ? 1 : 0) | ((Flags & ChangedTree) ? 2 : 0) | (Flags & ChangedImages);
}

std::string ParamStr(const std::vector<Variant>& p, size_t i)
{
    // Missing, null and empty parameters all read as an empty string, which lets callers leave out
    // optional ones at the end.
    if (i >= p.size() || p[i].IsNull() || p[i].IsEmpty()) return {};
    return ngVarToStr(p[i]);
}

std::string Str(TClientDataSet& t, const char* f)
{
    return t.FieldByName(f).AsString();
}

TDataPacket DeltaOf(const Variant& v)
{
    const auto b = VarArrayBytes(v);
    return TDataPacket::Read(b.data(), b.size());
}

// Checks the minimum only; extra parameters pass. Handlers call it before they index into p.
void NeedParams(const std::vector<Variant>& p, size_t n, const char* method)
{
    if (p.size() < n)
        throw EPeerError(std::string(method) + " needs " + std::to_string(n) + " parameters (" +
                         std::to_string(p.size()) + " were passed).");
}

// The order matters. Feature classes register their methods through server_ and session_, which
// the initializer list has already set. The session hooks come after the classes they use, and the
// server options need ldap_ to exist.
TPeerModel::TPeerModel(TPeerServer& server, TPeerSession& session) : server_(server), session_(session)
{
    rights_ = std::make_unique<TPeerRights>(*this);
    folders_ = std::make_unique<TPeerFolders>(*this);
    records_ = std::make_unique<TPeerRecords>(*this);
    files_ = std::make_unique<TPeerFiles>(*this);
    connections_ = std::make_unique<TPeerConnections>(*this);
    search_ = std::make_unique<TPeerSearch>(*this);
    databases_ = std::make_unique<TPeerDatabases>(*this);
    transfer_ = std::make_unique<TPeerTransfer>(*this);
    auditQueries_ = std::make_unique<TPeerAudit>(*this);
    exchange_ = std::make_unique<TPeerExchange>(*this);
    accounts_ = std::make_unique<TPeerAccounts>(*this);
    permissions_ = std::make_unique<TPeerPermissions>(*this);
    ldap_ = std::make_unique<TPeerLdap>(*this);
    mfa_ = std::make_unique<TPeerMfa>(*this);
    web_ = std::make_unique<TPeerWeb>(*this);
    backup_ = std::make_unique<TPeerBackup>(*this);
    // The hooks for rights and user ids take the lock themselves. As it is recursive, they also
    // work when the calling thread already holds it.
    session_.RightsPacket = [this](const std::string& user, const std::string& id) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return rights_->Packet(user, id);
    };
    session_.UserIdOf = [this](const std::string& user) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return UserId(user);
    };
    session_.OnAttached = [this](TPeerConnection& c) { connections_->SessionChanged(c); };
    server_.OnClosed = [this](TPeerConnection& c) { connections_->SessionChanged(c); };
    serverOptions_ = std::make_unique<TPeerServerOptions>(*this, *ldap_);
    AddMethods();
    // Started last, so the thread finds a finished model.
    notifier_ = std::thread([this] { NotifyLoop(); });
}

TPeerModel::~TPeerModel()
{
    {
        // Setting the flag under the lock keeps the notifier from missing it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> guard(noticeLock_);
        stopping_ = true;
    }
    noticeChanged_.notify_all();
    // Waits for a notice that is being sent; those still queued are dropped. The hooks below
    // capture this object and are therefore cleared.
    notifier_.join();
    session_.RightsPacket = nullptr;
    session_.UserIdOf = nullptr;
    session_.FileSource = nullptr;
    session_.OnAttached = nullptr;
    server_.OnClosed = nullptr;
}

// The table gets a name but is not registered, so UseDataFolder and SaveData pass it over.
std::unique_ptr<TClientDataSet> TPeerModel::MakeTable(const std::string& name,
                                                      const std::vector<TPeerColumn>& columns)
{
    auto t = MakeView(columns);
    t->Name = name;
    return t;
}

// Registers the table for loading and saving, with its name as the file name, so names must
// differ. Only a raw pointer is kept: the caller owns the table and must keep it alive while the
// model may save.
std::unique_ptr<TClientDataSet> TPeerModel::Table(const std::string& name,
                                                  const std::vector<TPeerColumn>& columns)
{
    auto t = MakeTable(name, columns);
    tables_.push_back(t.get());
    return t;
}

bool TPeerModel::UseDataFolder(const std::string& folder)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Set before anything is read, so later saves go to this folder even when it holds no files
    // yet.
    dataFolder_ = folder;
    bool loaded = false;
    for (TClientDataSet* t : tables_) {
        std::ifstream in(folder + "/" + t->Name + ".dat", std::ios::binary);
        // A table without a file keeps its present rows. The result is true as soon as one table
        // was loaded.
        if (!in) continue;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A packet that does not read leaves the table as it was.
        TDataPacket packet = TDataPacket::Read(bytes);
        t->Close();
        t->LoadPacket(std::move(packet));
        t->SetLogChanges(false);
        loaded = true;
    }
    return loaded;
}

void TPeerModel::SaveData()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The callback runs even when there is no data folder.
    if (OnSave) OnSave();
    if (dataFolder_.empty()) return;
    for (TClientDataSet* t : tables_) {
        const std::vector<uint8_t> bytes = t->SavePacket().Write();
        ReplaceFileContents(dataFolder_ + "/" + t->Name + ".dat",
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

std::unique_ptr<TClientDataSet> TPeerModel::MakeView(const std::vector<TPeerColumn>& columns)
{
    auto t = std::make_unique<TClientDataSet>();
    for (const auto& c : columns)
        t->FieldDefs().Add(c.Name, c.Type, c.Size);
    // The field definitions have to be complete before the data set is created from them.
    t->CreateDataSet();
    t->SetLogChanges(false);
    return t;
}

std::string TPeerModel::NewId()
{
    return GuidToCode(NewGuid());
}

// Gives the same id for the same label in every run by using the label's bytes as the GUID. Only
// the first 16 count, so labels must differ within them; after "user:" that leaves 11 bytes of the
// name.
std::string TPeerModel::SampleId(const std::string& label)
{
    TGUID g;
    std::memcpy(g.Bytes.data(), label.data(), std::min(label.size(), g.Bytes.size()));
    return GuidToCode(g);
}

// Rounds to whole milliseconds. The time is in days, and a day has 86400000 ms, so half a day is
// 43200000.
double TPeerModel::Now()
{
    return std::round(kastelo::Now() * 86400000.0) / 86400000.0;
}

// The id is derived from the name and is thus stable between runs. Adding an existing name
// replaces its display name and its id.
void TPeerModel::AddUser(const std::string& name, const std::string& displayName)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    users_[name] = {displayName.empty() ? name : displayName, SampleId("user:" + name)};
}

void TPeerModel::AddUser(const std::string& name, const std::string& displayName, const std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    users_[name] = {displayName.empty() ? name : displayName, id};
}

void TPeerModel::RemoveUser(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    users_.erase(name);
}

// Takes no lock of its own; the UserIdOf hook locks before calling it. An unknown user gives an
// empty id.
std::string TPeerModel::UserId(const std::string& name) const
{
    auto it = users_.find(name);
    return it == users_.end() ? std::string() : it->second.Id;
}

std::string TPeerModel::DisplayName(const std::string& name) const
{
    auto it = users_.find(name);
    // An unknown user is shown by the login name.
    return it == users_.end() ? name : it->second.DisplayName;
}

std::vector<std::string> TPeerModel::UserNames() const
{
    std::vector<std::string> out;
    for (const auto& [name, u] : users_)
        out.push_back(name);
    return out;
}

// The gate for methods that need a logon: it returns the attached user's name and throws when
// there is none, so callers never see an empty name.
std::string TPeerModel::UserOf(TPeerConnection& conn)
{
    const std::string user = session_.AttachedUser(conn);
    if (user.empty()) throw EPeerError(TPeerServer::NotLoggedOnMessage, 1);
    return user;
}

bool TPeerModel::HasRight(const std::string& user, const std::string& db, uint16_t right,
                          const std::string& object)
{
    return rights_->HasRight(user, db, right, object);
}

void TPeerModel::Require(const std::string& user, const std::string& db, uint16_t right,
                         const std::string& object)
{
    // The database is checked before the right, so a problem with it is reported as such and not
    // as a missing permission. An empty name skips this for rights that belong to no database.
    if (!db.empty()) folders_->RequireDatabase(db);
    if (!HasRight(user, db, right, object)) throw EPeerError(NoPermissionMessage, NoPermissionCode);
}

// Must run before the row is edited. If the key is not found, Before stays unset, which tells
// Restore that the row did not exist. The image points to the table, so the table must outlive it.
TPeerRowImage TPeerModel::Capture(TClientDataSet& table, const std::string& keyField, const std::string& key)
{
    TPeerRowImage image{&table, keyField, key, std::nullopt};
    if (table.Locate(keyField, Variant(key))) {
        std::vector<TDbValue> values;
        for (int i = 0; i < table.FieldCount(); ++i)
            values.push_back(table.Fields(i).Value());
        image.Before = std::move(values);
    }
    return image;
}

void TPeerModel::Restore(const TPeerRowImage& image)
{
    TClientDataSet& t = *image.Table;
    // Removing the present row first covers all cases: an inserted row just goes, an edited one is
    // replaced and a deleted one is added again.
    if (t.Locate(image.KeyField, Variant(image.Key))) t.Delete();
    if (!image.Before) return;
    t.Append();
    // Values go back by position, so the table must have the same fields in the same order as at
    // the capture.
    for (int i = 0; i < t.FieldCount(); ++i)
        t.Fields(i).SetValue((*image.Before)[static_cast<size_t>(i)]);
    t.Post();
}

void TPeerModel::Audit(const std::string& user, int action, int kind, const std::string& db,
                       const std::string& object, const std::string& title, const std::string& details)
{
    TPeerAuditEntry e{Now(), user, action, kind, db, object, title, details};
    e.Id = nextAction_++;
    // Changed reads this entry back as the last element right after the call, so entries must go
    // to the end.
    audit_.push_back(std::move(e));
}

// Call this after the edit, with the lock held and with entry.Rows captured before the edit. The
// audit log then gets both states of each row.
void TPeerModel::Changed(TPeerConnection* origin, const std::string& user, TPeerUndoEntry entry,
                         const std::string& details)
{
    // The most specific id wins: record, then folder, then database.
    std::string object = !entry.RecordId.empty()   ? entry.RecordId
                         : !entry.FolderId.empty() ? entry.FolderId
                                                   : entry.DbId;
    // A record change names its record, also when the undo entry keeps only the folder.
    if (entry.RecordId.empty() && entry.Kind == 6)
        for (const auto& r : entry.Rows)
            if (r.KeyField == "record_id") {
                object = r.Key;
                break;
            }
    Audit(user, entry.Action, entry.Kind, entry.DbId, object, entry.Title, details);
    audit_.back().Before = entry.Rows;
    for (const auto& r : entry.Rows)
        audit_.back().After.push_back(Capture(*r.Table, r.KeyField, r.Key));
    const Variant folder = entry.FolderId.empty() ? Variant::Null() : Variant(entry.FolderId);
    // Built now because entry is moved into the undo list below and must not be read after that.
    const Variant params = ngVarArray({Variant(entry.DbId), folder, Variant(WireChangeFlags(entry.Flags))});
    // A change without captured rows cannot be undone, but it is still audited, announced and
    // saved.
    if (!entry.Rows.empty()) {
        entry.Id = nextUndo_++;
        entry.User = user;
        undo_.push_back(std::move(entry));
        SendUndoState(user);
    }
    NotifyOthers(origin, "DbDataChanged", params);
    KeepData();
}

void TPeerModel::KeepData()
{
    // The change stands in memory; a folder that cannot be written is reported, not the call.
    try {
        SaveData();
    } catch (const std::exception& e) {
        std::cerr << "kastelo-peer: " << e.what() << std::endl;
    }
}

void TPeerModel::SendUndoState(const std::string& user)
{
    const TPeerUndoEntry* last = nullptr;
    // New entries are added at the end, so the last match is the user's newest. With none left,
    // the client gets zeros and an empty title.
    for (const auto& e : undo_)
        if (e.User == user) last = &e;
    const Variant params =
        last ? ngVarArray({Variant(int32_t(last->Id)), Variant(int32_t(last->Action)),
                           Variant(int32_t(last->Kind)), Variant(last->Title)})
             : ngVarArray({Variant(int32_t(0)), Variant(int32_t(0)), Variant(int32_t(0)), Variant("")});
    NotifyUser(user, "UndoListChanged", params);
}

void TPeerModel::ForgetUndo()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The names are collected before the list is cleared, since afterwards nothing tells whose
    // undo state has to be refreshed.
    std::vector<std::string> users;
    for (const auto& e : undo_)
        if (std::find(users.begin(), users.end(), e.User) == users.end()) users.push_back(e.User);
    undo_.clear();
    for (const auto& u : users)
        SendUndoState(u);
}

Variant TPeerModel::Undo(TPeerConnection& conn, const std::string& user, int id)
{
    // Only the user's newest entry can be undone, and its id must be the one the client names.
    // With entries 3 and 5, asking for 3 is refused until 5 has been undone; entries of other
    // users do not matter.
    auto it =
        std::find_if(undo_.rbegin(), undo_.rend(), [&](const TPeerUndoEntry& e) { return e.User == user; });
    if (it == undo_.rend() || it->Id != id) throw EPeerError(NothingToUndoMessage);
    TPeerUndoEntry entry = std::move(*it);
    // The base of a reverse iterator points one element further on, so the iterator is advanced
    // first to erase the entry that was found. Its content has been moved out before.
    undo_.erase(std::next(it).base());
    // Goes backwards, so that a row captured twice ends with its oldest image.
    for (auto r = entry.Rows.rbegin(); r != entry.Rows.rend(); ++r)
        Restore(*r);
    Audit(user, entry.Action, entry.Kind, entry.DbId, entry.RecordId, entry.Title, "Undo");
    SendUndoState(user);
    KeepData();
    const Variant folder = entry.FolderId.empty() ? Variant::Null() : Variant(entry.FolderId);
    // The undoing client refreshes from the reply; the others are told.
    NotifyOthers(
        &conn, "DbDataChanged",
        ngVarArray({Variant(entry.DbId), folder, Variant(WireChangeFlags(entry.Flags | ChangedTree))}));
    // The reply marks a missing folder or record with "-", whereas the notice above sends null for
    // the folder.
    return ngVarArray({Variant(entry.DbId), Variant(int32_t(1)), Variant::Null(),
                       Variant(entry.FolderId.empty() ? std::string("-") : entry.FolderId),
                       Variant(entry.RecordId.empty() ? std::string("-") : entry.RecordId), Variant("")});
}

std::vector<TPeerAuditEntry> TPeerModel::AuditLog() const
{
    // Returns a copy and takes no lock.
    return audit_;
}

void TPeerModel::Queue(std::vector<std::shared_ptr<TPeerConnection>> targets, const std::string& method,
                       const Variant& params)
{
    if (targets.empty()) return;
    {
        std::lock_guard<std::mutex> guard(noticeLock_);
        // The shared pointers keep the connections alive until the notifier has dealt with them.
        notices_.push_back({std::move(targets), method, params});
    }
    noticeChanged_.notify_all();
}

void TPeerModel::NotifyOthers(TPeerConnection* origin, const std::string& method, const Variant& params)
{
    std::vector<std::shared_ptr<TPeerConnection>> targets;
    // The receivers are fixed when the notice is queued; a client that logs on later does not get
    // it. Connections without a user are left out.
    for (auto& c : server_.OpenConnections())
        if (c.get() != origin && !session_.AttachedUser(*c).empty()) targets.push_back(c);
    Queue(std::move(targets), method, params);
}

void TPeerModel::NotifyUser(const std::string& user, const std::string& method, const Variant& params)
{
    std::vector<std::shared_ptr<TPeerConnection>> targets;
    for (auto& c : server_.OpenConnections())
        if (session_.AttachedUser(*c) == user) targets.push_back(c);
    Queue(std::move(targets), method, params);
}

void TPeerModel::NotifyAll(const std::string& method, const Variant& params)
{
    // No open connection equals null, so none is left out as the origin.
    NotifyOthers(nullptr, method, params);
}

void TPeerModel::Flush()
{
    std::unique_lock<std::mutex> guard(noticeLock_);
    // An empty queue is not enough, because the notice being sent has already left it; sending_
    // covers that one. Stopping also ends the wait, so Flush cannot hang on a notifier that has
    // quit.
    noticeChanged_.wait(guard, [this] { return (notices_.empty() && !sending_) || stopping_; });
}

void TPeerModel::NotifyLoop()
{
    for (;;) {
        TNotice n;
        {
            std::unique_lock<std::mutex> guard(noticeLock_);
            // Reached at the start and after each notice. Waking the waiters here lets Flush see
            // that the last call is over.
            sending_ = false;
            noticeChanged_.notify_all();
            noticeChanged_.wait(guard, [this] { return !notices_.empty() || stopping_; });
            // Tested before the queue, so a stop does not send what is left.
            if (stopping_) return;
            n = std::move(notices_.front());
            notices_.pop_front();
            sending_ = true;
        }
        // Sent without the lock, so handlers can queue more meanwhile. A single thread sends one
        // notice after another, which keeps them in the order they were queued. Connections closed
        // since then are skipped.
        for (auto& c : n.Targets)
            if (c->Open()) c->CallClient(n.Method, n.Params, 10000);
    }
}

// Runs in the constructor once the feature classes exist; these are the methods that belong to
// none of them.
void TPeerModel::AddMethods()
{
    AddFolderPathMethods(*this);
    AddFieldControlMethods(*this);
    AddLanguageMethods(*this);
    server_.AddMethod("Undo", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Undo");
        const std::string user = UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return Undo(c, user, ngVarToInt(p[0]));
    });
    // Control method for tests: waits until the calls on the clients queued so far went out.
    server_.AddMethod("Peer.Model.Flush", [this](TPeerConnection&, const std::vector<Variant>&) {
        // Called without the model's lock, so other methods can still run while this one waits.
        Flush();
        return Variant();
    });
    // Control method for tests: [user, action, kind, db, object, title] of every audit entry.
    server_.AddMethod("Peer.Model.Audit", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::vector<Variant> out;
        // Each array has seven elements: the details follow the title.
        for (const auto& a : audit_)
            out.push_back(
                ngVarArray({Variant(a.User), Variant(int32_t(a.Action)), Variant(int32_t(a.Kind)),
                            Variant(a.DbId), Variant(a.ObjectId), Variant(a.Title), Variant(a.Details)}));
        return ngVarArray(out);
    });
}

} // namespace kastelo::peer
