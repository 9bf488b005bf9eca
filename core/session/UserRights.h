#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "platform/rtl/Exception.h"

namespace kastelo
{

// Scope bits of a right (its apply mask).
inline constexpr uint16_t urApplyFolder = 0x100; // child folders
inline constexpr uint16_t urApplyRecord = 0x200; // child records
inline constexpr uint16_t urApplyObject = 0x400; // the object itself
inline constexpr uint16_t urApplyMask = 0x700;
inline constexpr uint16_t urCodeMask = 0x00FF;

// General rights.
inline constexpr uint16_t urSysAdmin = 1;
inline constexpr uint16_t urCreateDatabases = 2;
inline constexpr uint16_t urSystemAudit = 3;
inline constexpr uint16_t urUserManagement = 4;
inline constexpr uint16_t urApiAccess = 5;
// Database and folder rights.
inline constexpr uint16_t urAccess = 100;
inline constexpr uint16_t urOwner = 101;
inline constexpr uint16_t urAudit = 102;
inline constexpr uint16_t urManageImages = 103;
inline constexpr uint16_t urPortableMode = 104;
inline constexpr uint16_t urWebAccess = 105;
inline constexpr uint16_t urNewRecordsOwner = 106;
inline constexpr uint16_t urPrintExport = 110;
inline constexpr uint16_t urInsertData = 111;
inline constexpr uint16_t urModifyData = 112;
inline constexpr uint16_t urDeleteData = 113;
inline constexpr uint16_t urViewProtected = 114;
inline constexpr uint16_t urFormFilling = 115;
inline constexpr uint16_t urManageAttachments = 116;
inline constexpr uint16_t urExtractAttachments = 117;
// Access and Owner on the object itself and its child folders.
inline constexpr uint16_t urObjectAccess = 1380; // 0x564
inline constexpr uint16_t urObjectOwner = 1381;  // 0x565
// Scoped rights asked in several places.
inline constexpr uint16_t urInsertFolders = urApplyFolder | urInsertData;                // 0x16F
inline constexpr uint16_t urInsertRecords = urApplyRecord | urInsertData;                // 0x26F
inline constexpr uint16_t urModifyObject = urApplyObject | urApplyFolder | urModifyData; // 0x570
inline constexpr uint16_t urModifyRecords = urApplyRecord | urModifyData;                // 0x270

// Actions of a permission entry (bits 11-12 of its flags).
inline constexpr uint8_t paNone = 0;
inline constexpr uint8_t paAllow = 1;
inline constexpr uint8_t paDeny = 2;

// Answers of GetRightState.
enum TRightState : int { rsGranted = 0, rsDenied = 1, rsNotSet = 2, rsNoObject = 3 };

inline constexpr uint16_t urNoId = 0xFFFF;

class ERightsError : public Exception
{
public:
    using Exception::Exception;
};

class TUserRights;

struct TPermissionEntry {
    uint16_t Right = 0;
    uint16_t Flags = 0;
    uint16_t Trustee = 0;  // index into the id table
    uint16_t SecondId = 0; // index into the id table, kept only
    uint8_t Action() const { return static_cast<uint8_t>((Flags >> 11) & 3); }
};

// The permission entries of one object of a rights packet.
class TObjectPermissions
{
public:
    explicit TObjectPermissions(TUserRights& owner) : Owner(&owner) {}

    void AddEntry(uint16_t right, uint8_t action);
    std::string GetObjectId() const;
    std::string GetRightEntryId(size_t entry) const;
    // True when no entry carries any of the server's marks (flag bits 0-2).
    bool HasNoExplicitRights() const;

    TUserRights* Owner;
    uint16_t ObjectId = 0;
    uint16_t ParentId = urNoId;
    std::vector<TPermissionEntry> Entries;
};

// A user's rights as the server's rights packet gives them (versions 1 and 2).
class TUserRights
{
public:
    static constexpr const char* InvalidIdMessage = "Invalid ID in permissions packet.";
    static constexpr const char* InvalidActionMessage = "Invalid perm action.";
    static constexpr const char* IdsOverflowMessage = "Ids list overflow.";
    static constexpr const char* InvalidVersionPattern = "Invalid user rights packet version: %d";
    static constexpr const char* TruncatedMessage =
        "Invalid user rights packet: it ends before its contents.";
    static constexpr size_t IdLength = 26;
    static constexpr size_t MaxV1Ids = 65533;

    TUserRights() = default;
    TUserRights(const TUserRights&) = delete;
    TUserRights& operator=(const TUserRights&) = delete;

    // Null: no rights. Otherwise the bytes of a byte array; a malformed packet raises
    // ERightsError and leaves the rights empty.
    void LoadFromPacket(const Variant& packet);
    void LoadFromBytes(const uint8_t* data, size_t size);
    void Clear();

    TObjectPermissions* FindObject(const std::string& objectId) const;
    // rsGranted, rsDenied, rsNotSet or rsNoObject; the deciding entry's trustee id when asked.
    int GetRightState(const std::string& objectId, uint16_t right, std::string* trustee = nullptr) const;
    bool HasRight(const std::string& objectId, uint16_t right) const
    {
        return GetRightState(objectId, right) == rsGranted;
    }
    std::string GetIdText(uint16_t index) const;

    size_t ObjectCount() const { return objects_.size(); }
    const std::vector<std::string>& Ids() const { return ids_; }

    // The object id this packet was fetched for (set by the session client's cache).
    std::string ObjectId;
    uint8_t Version = 2;

private:
    int StateOf(const TObjectPermissions& obj, uint16_t right, std::string* trustee, int depth) const;
    void ReadV1(class TRightsReader& r);
    void ReadV2(class TRightsReader& r);
    void AddObject(std::unique_ptr<TObjectPermissions> obj);

    std::map<std::string, std::unique_ptr<TObjectPermissions>> objects_; // key: upper-case id
    std::vector<std::string> ids_;
};

// The object rule behind TSekvarClient::HasRight: right R of database D on folder F for object O,
// given the database's rights packet (may be null: no rights) and the general rights.
class TObjectRule
{
public:
    static constexpr const char* RecordScopeMessage = "urApplyRecord is not specified.";
    static constexpr const char* NoScopeMessage = "Apply mask is not specified.";
    static constexpr const char* ScopeNotAllowedMessage = "Apply mask must not be specified.";

    static bool HasRight(const TUserRights* databaseRights, const TUserRights* generalRights,
                         const std::string& databaseId, uint16_t right, const std::string& folderId,
                         const std::string& objectId);
};

} // namespace kastelo
