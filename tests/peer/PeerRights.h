#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerModel;

// Permissions and rights: one row allows or denies one right to one user on one object.
// Rows with an empty database are general rights; a row whose object is the database itself is
// the user's database access (permission 100); a row with an empty object belongs to the
// database's own entry; others to a folder or a record. Rights are answered from the rights
// packets the client reads, with the client's own object rule, so both sides agree.
class TPeerRights
{
public:
    explicit TPeerRights(TPeerModel& model);
    ~TPeerRights();

    // Adds a row (action 1 allow, 2 deny).
    void Grant(const std::string& db, const std::string& object, const std::string& user, int permission,
               int action);
    // Rows of an object that is gone.
    void RemoveObject(const std::string& db, const std::string& object);
    // Users with access to the database ("u_cnt").
    int DatabaseUsers(const std::string& db) const;
    // Their account ids.
    std::set<std::string> DatabaseUserIds(const std::string& db) const;
    // The rows (rec_id, db_id, object_id, user_id, permission_id, action), for the permissions unit.
    TClientDataSet& Table() { return *table_; }

    // The rights packets (version 2): "" = the general rights (with the databases the user may
    // open), else the database's objects with the entries that apply to each.
    Variant Packet(const std::string& user, const std::string& db) const;
    // The session client's answer for this right: without a database the general rule (the
    // system administrator holds every general right), else the object rule on Object ("" = the
    // database itself).
    bool HasRight(const std::string& user, const std::string& db, uint16_t right,
                  const std::string& object) const;

    // General rights (system rights) of one holder, by account id: (permission, action) pairs.
    std::vector<std::pair<uint16_t, uint8_t>> General(const std::string& holderId) const;
    // Sets a general right of a holder (action 0 removes it).
    void SetGeneral(const std::string& holderId, uint16_t permission, int action);
    // Every row of a holder that is gone.
    void RemoveHolder(const std::string& holderId);
    // The whole table, to put back when a change is refused as a whole.
    TDataPacket Snapshot() const;
    void Restore(TDataPacket packet);
    // The groups and units an account belongs to: their general rights are the account's too.
    std::function<std::set<std::string>(const std::string& accountId)> GroupsOf;

private:
    struct TEntry {
        uint16_t Right;
        uint8_t Action;
        std::string Trustee;
    };
    std::vector<TEntry> Own(const std::string& db, const std::string& object,
                            const std::string& userId) const;
    Variant GeneralPacket(const std::string& userId) const;
    Variant DatabasePacket(const std::string& userId, const std::string& db) const;

    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> table_;
};

} // namespace kastelo::peer
