#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

class TPeerSession;
class TPeerRights;
class TPeerFolders;
class TPeerRecords;
class TPeerFiles;
class TPeerConnections;
class TPeerSearch;
class TPeerDatabases;
class TPeerExchange;
class TPeerTransfer;
class TPeerAudit;
class TPeerAccounts;
class TPeerPermissions;
class TPeerServerOptions;
class TPeerLdap;
class TPeerMfa;
class TPeerWeb;
class TPeerBackup;

// A column of a model table.
struct TPeerColumn {
    std::string Name;
    TFieldType Type;
    int Size = 0;
};

// The image of one table row before a change, for undo: the row's values, or none when the row
// did not exist (it is deleted again on undo).
struct TPeerRowImage {
    TClientDataSet* Table = nullptr;
    std::string KeyField;
    std::string Key;
    std::optional<std::vector<TDbValue>> Before;
};

// One entry of a user's undo list.
struct TPeerUndoEntry {
    int Id = 0;
    std::string User;
    int Action = 0; // audit action code: 1 insert, 2 update, 3 delete
    int Kind = 0;   // audit object type: 1 database, 5 folder, 6 record, 9 image, 10 file
    std::string Title;
    std::string DbId, FolderId, RecordId;
    int Flags = 0; // DbDataChanged flags of the change
    std::vector<TPeerRowImage> Rows;
};

// One audit-log entry.
struct TPeerAuditEntry {
    double Time = 0;
    std::string User;
    int Action = 0;
    int Kind = 0;
    std::string DbId, ObjectId, Title, Details;
    int Id = 0;       // action id, kept when older entries are cleaned up
    int Parent = 0;   // action id of the entry this one belongs to (0: none)
    std::string Host; // the calling connection's host, empty when not known
    // The rows the change touched before and after it (for the details and revert).
    std::vector<TPeerRowImage> Before, After;
};

// The server model of the stand-in: one lock, the tables of every area (each area unit owns its
// own and reaches the others through their routines), ids, users, undo, audit and the calls on
// the connected clients when data changes.
class TPeerModel
{
public:
    static constexpr const char* NoPermissionMessage = "You have no permissions to perform this operation.";
    static constexpr int NoPermissionCode = 0;
    static constexpr const char* UnknownDatabaseMessage = "Database not found.";
    static constexpr const char* NothingToUndoMessage = "There is nothing to undo.";
    // DbDataChanged flags.
    static constexpr int ChangedTree = 1;
    static constexpr int ChangedRecords = 2;
    static constexpr int ChangedImages = 4;
    // The change flags as the server sends them to the clients.
    static int32_t WireChangeFlags(int Flags);

    TPeerModel(TPeerServer& server, TPeerSession& session);
    ~TPeerModel();
    TPeerModel(const TPeerModel&) = delete;
    TPeerModel& operator=(const TPeerModel&) = delete;

    TPeerServer& Server() { return server_; }
    TPeerSession& Session() { return session_; }
    std::recursive_mutex& Lock() { return lock_; }

    TPeerRights& Rights() { return *rights_; }
    TPeerFolders& Folders() { return *folders_; }
    TPeerRecords& Records() { return *records_; }
    TPeerFiles& Files() { return *files_; }
    TPeerConnections& Connections() { return *connections_; }
    TPeerAccounts& Accounts() { return *accounts_; }
    TPeerPermissions& Permissions() { return *permissions_; }

    // A table with these columns, empty, not logging changes.
    static std::unique_ptr<TClientDataSet> MakeTable(const std::string& name,
                                                     const std::vector<TPeerColumn>& columns);
    // A table of the model (kept with --data).
    std::unique_ptr<TClientDataSet> Table(const std::string& name, const std::vector<TPeerColumn>& columns);
    // With a data folder the tables are read from it (when it holds them: true) and written to
    // it after every change, each as a data packet "<name>.dat" with the durable replace.
    bool UseDataFolder(const std::string& folder);
    void SaveData();
    void KeepData(); // SaveData, with a failure reported on the standard error
    // Every table of the model, and the end of every undo list (after a restore).
    const std::vector<TClientDataSet*>& Tables() const { return tables_; }
    void ForgetUndo();
    // Runs on every SaveData, with the lock held (a local server writes its copies).
    std::function<void()> OnSave;

    // An empty view with these columns that answers are made from.
    static std::unique_ptr<TClientDataSet> MakeView(const std::vector<TPeerColumn>& columns);

    // A fresh object-id code (GuidToCode of a new GUID).
    static std::string NewId();
    // The object id that a sample label stands for (its bytes as a GUID, zero-padded).
    static std::string SampleId(const std::string& label);
    // The current time rounded to whole milliseconds, as packets carry it.
    static double Now();

    // Users: name, display name, id.
    void AddUser(const std::string& name, const std::string& displayName);
    void AddUser(const std::string& name, const std::string& displayName, const std::string& id);
    void RemoveUser(const std::string& name);
    std::string UserId(const std::string& name) const; // empty when unknown
    std::string DisplayName(const std::string& name) const;
    std::vector<std::string> UserNames() const;

    // The user of a connection with an attached session; raises "Not logged on." otherwise.
    std::string UserOf(TPeerConnection& conn);
    // Raises the error reply of a refused call unless the user holds the right (see TPeerRights).
    void Require(const std::string& user, const std::string& db, uint16_t right, const std::string& object);
    bool HasRight(const std::string& user, const std::string& db, uint16_t right, const std::string& object);

    // Row images for undo.
    static TPeerRowImage Capture(TClientDataSet& table, const std::string& keyField, const std::string& key);
    static void Restore(const TPeerRowImage& image);

    // Records a change: an audit entry, an undo entry (when rows are given), "UndoListChanged" to
    // the user's connections and "DbDataChanged" (db, folder or Null, flags) to the others.
    void Changed(TPeerConnection* origin, const std::string& user, TPeerUndoEntry entry,
                 const std::string& details = {});
    void Audit(const std::string& user, int action, int kind, const std::string& db,
               const std::string& object, const std::string& title, const std::string& details = {});
    // Reverts the user's entry with this id (the last one); the reply of "Undo".
    Variant Undo(TPeerConnection& conn, const std::string& user, int id);
    std::vector<TPeerAuditEntry> AuditLog() const;
    // The entries themselves, for the audit-log unit (under the lock).
    std::vector<TPeerAuditEntry>& AuditEntries() { return audit_; }

    // Calls on the clients, sent in order from a thread of their own so that a call in progress
    // never waits for another client.
    void NotifyOthers(TPeerConnection* origin, const std::string& method, const Variant& params);
    void NotifyUser(const std::string& user, const std::string& method, const Variant& params);
    void NotifyAll(const std::string& method, const Variant& params);
    // Waits until every queued call has been sent (for orderly tests and shutdown).
    void Flush();

private:
    struct TNotice {
        std::vector<std::shared_ptr<TPeerConnection>> Targets;
        std::string Method;
        Variant Params;
    };
    struct TUser {
        std::string DisplayName;
        std::string Id;
    };
    void Queue(std::vector<std::shared_ptr<TPeerConnection>> targets, const std::string& method,
               const Variant& params);
    void NotifyLoop();
    void SendUndoState(const std::string& user);
    void AddMethods();

    TPeerServer& server_;
    TPeerSession& session_;
    std::recursive_mutex lock_;
    std::map<std::string, TUser> users_;
    std::vector<TPeerUndoEntry> undo_;
    std::vector<TClientDataSet*> tables_;
    std::string dataFolder_;
    std::vector<TPeerAuditEntry> audit_;
    int nextUndo_ = 1;
    int nextAction_ = 1;

    std::unique_ptr<TPeerRights> rights_;
    std::unique_ptr<TPeerFolders> folders_;
    std::unique_ptr<TPeerRecords> records_;
    std::unique_ptr<TPeerFiles> files_;
    std::unique_ptr<TPeerConnections> connections_;
    std::unique_ptr<TPeerSearch> search_;
    std::unique_ptr<TPeerDatabases> databases_;
    std::unique_ptr<TPeerTransfer> transfer_;
    std::unique_ptr<TPeerAudit> auditQueries_;
    std::unique_ptr<TPeerExchange> exchange_;
    std::unique_ptr<TPeerAccounts> accounts_;
    std::unique_ptr<TPeerPermissions> permissions_;
    std::unique_ptr<TPeerServerOptions> serverOptions_;
    std::unique_ptr<TPeerLdap> ldap_;
    std::unique_ptr<TPeerMfa> mfa_;
    std::unique_ptr<TPeerWeb> web_;
    std::unique_ptr<TPeerBackup> backup_;

    std::mutex noticeLock_;
    std::condition_variable noticeChanged_;
    std::deque<TNotice> notices_;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread notifier_;
};

// Helpers for the area units.
std::string ParamStr(const std::vector<Variant>& p, size_t i);
void NeedParams(const std::vector<Variant>& p, size_t n, const char* method);
// The text of field f in the current row of t.
std::string Str(TClientDataSet& t, const char* f);
// The data packet a call's byte-array parameter carries (a delta to apply).
TDataPacket DeltaOf(const Variant& v);

} // namespace kastelo::peer
