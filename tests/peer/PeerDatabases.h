#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerModel;
class TPeerConnection;

// Whole-database services: "RepairDB" (the owner's check of the folder tree) and
// "GetDatabaseAccessList" (who may open a database; for administrators). "Peer.Model.AddFolder"
// [db, id, parent, name, fields folder] stores a folder row as it stands, without checks, so that
// tests can give the repair something to find.
class TPeerDatabases
{
public:
    static constexpr const char* MissingParentText =
        "Folder '%s': the parent folder was missing; moved to the top level.";
    static constexpr const char* MissingFieldsText =
        "Folder '%s': the fields structure was missing; the folder takes its parent's.";

    explicit TPeerDatabases(TPeerModel& model);

    // Fixes what it finds and returns one line per problem (empty: none).
    std::string Repair(TPeerConnection* origin, const std::string& user, const std::string& db);
    Variant AccessList(const std::string& db) const;

private:
    TPeerModel& model_;
};

} // namespace kastelo::peer
