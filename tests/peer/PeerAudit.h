#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// The audit-log queries over the entries the model writes: "GetActions", "GetActionDetails",
// "GetADic", "GetRecordFolder", "RevertActions", "ClearAuditLog" and "PrintActions".
// The system log needs the general right 3 (system audit), a database's, folder's or record's
// log the right 102 (audit) on that object. Reverting needs the audit right and the right to
// modify the database's data; cleaning up the general right 1 (system administrator).
class TPeerAudit
{
public:
    explicit TPeerAudit(TPeerModel& model);

    // "GetActions" [db|Null, users, object id (Empty: the whole database, Null: the database
    // itself, else a folder or record), from day|Null, to day (exclusive)|Null, actions, hosts,
    // ips, types, search text, child actions].
    Variant GetActions(const std::string& user, const std::vector<Variant>& p);
    // "GetRecordFolder" [db, record]: the folder id, Null at the database's own level, Empty when
    // the record is unknown.
    Variant GetRecordFolder(const std::string& user, const std::vector<Variant>& p);

    // "GetActionDetails" [db|Null, action id or ids, show protected]: [details packet, False].
    Variant GetActionDetails(const std::string& user, const std::vector<Variant>& p);
    // "GetADic" [db|Null, kind (Null users, 4 hosts, 3 IP addresses), object id].
    Variant GetADic(const std::string& user, const std::vector<Variant>& p);
    // "RevertActions" [db, action ids]: each entry's rows back as they were before it, in the
    // order given, each revert audited itself; the reply of "Undo".
    Variant RevertActions(TPeerConnection& conn, const std::string& user, const std::vector<Variant>& p);
    // "ClearAuditLog" [db, oldest date to keep]: the number of entries deleted.
    Variant ClearAuditLog(const std::string& user, const std::vector<Variant>& p);

private:
    void AddMethods();
    // Raises the refusal unless the user may read this log (db empty: the system log).
    void RequireLog(const std::string& user, const std::string& db);
    // The dictionary key of a user name (its place among the model's users, from 1).
    int UserKey(const std::string& name) const;
    TPeerModel& model_;
};

} // namespace kastelo::peer
