#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// The audit-log queries over the entries the model writes: "GetActions" and "GetRecordFolder".
// The system log needs the general right 3 (system audit), a database's, folder's or record's
// log the right 102 (audit) on that object.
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

private:
    void AddMethods();
    TPeerModel& model_;
};

} // namespace kastelo::peer
