#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerConnection;
class TPeerModel;
struct TPeerRowImage;

// Permission rows per object as the permissions dialogs edit them: "GetUsers", "GetPermissions",
// "ApplyPermissions", "ResetChildPermissions", "GetUserRights", "GetUserRightsPacketEx" and the
// rights part of "ApplyUsers". The rows live in the rights table (TPeerRights); the object whose
// rows apply to a folder or record is its holder (TPeerPermissions::Holder), which is the object
// itself only when it has rows of its own.
class TPeerPermissions
{
public:
    // The accounts' unit refuses the same change with the same text.
    static constexpr const char* LastAdministratorMessage =
        "The last system administrator cannot be deleted, disabled or lose the right "
        "\"System administrator\".";
    static constexpr const char* InvalidRowMessage = "Invalid permission entry.";
    static constexpr const char* UnknownObjectMessage = "Object not found.";
    static constexpr const char* UnknownAccountMessage = "Account not found.";

    explicit TPeerPermissions(TPeerModel& model);

    // The object whose rows apply to a folder ("" = the database's own rows) or a record.
    std::string FolderHolder(const std::string& db, const std::string& folder) const;
    std::string RecordHolder(const std::string& db, const std::string& record) const;
    // Applies a permissions delta (all or nothing, after checking that the user may manage each
    // object), writing row images into Rows; true when something changed.
    bool ApplyDelta(const std::string& user, const std::string& db, const Variant& delta,
                    std::vector<TPeerRowImage>& rows, std::string& details);
    // Drops the own rows of every folder and record below Folder and makes them inherit.
    void ResetChildren(const std::string& db, const std::string& folder, std::vector<TPeerRowImage>& rows);
    // Whether the user may change the permissions of an object ("" = the database).
    bool MayManage(const std::string& user, const std::string& db, const std::string& object);
    // The rights delta of "ApplyUsers" (rec_id, object_id: Null for a general right or the
    // database of an access row, user_id, permission_id, action), all or nothing, refused when no
    // System administrator would be left.
    // NewAccount: the id of the account created in the same call, which "-" rows name.
    void ApplyRights(TPeerConnection& c, const std::string& user, const Variant& delta,
                     const std::string& NewAccount = {});
    // Tells the other clients that rights changed, after a change made through Origin.
    void Announce(TPeerConnection* origin, const std::string& db);

private:
    void AddMethods();
    Variant GetUsers(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetPermissions(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyPermissions(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ResetChildPermissions(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyUsers(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetUserRights(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetUserRightsPacketEx(TPeerConnection& c, const std::vector<Variant>& p);

    struct TRow {
        std::string RecId, UserId, Object;
        int Permission = 0, Action = 0;
    };
    std::vector<TRow> OwnRows(const std::string& db, const std::string& object) const;
    // The rows in force on a holder: its own, then what it inherits (options 0x10).
    std::vector<TRow> EffectiveRows(const std::string& db, const std::string& holder) const;
    // The parent holder of a holder; false for the database itself.
    bool ParentHolder(const std::string& db, const std::string& holder, std::string& parent) const;
    int ObjectKind(const std::string& db,
                   const std::string& object) const; // 1 db, 5 folder, 6 record, 0 none
    std::string ObjectTitle(const std::string& db, const std::string& object) const;
    std::string UserName(const std::string& id) const;
    bool SystemAdministratorLeft(const std::vector<TRow>& generalAfter) const;

    TPeerModel& model_;
};

} // namespace kastelo::peer
