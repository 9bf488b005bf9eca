#pragma once
// The permission vocabulary: right ids with their script names and display texts, the scopes of
// the advanced model, actions, the validity of a right on an object, and name <-> id.
#include <cstdint>
#include <span>
#include <string>

#include "api/MyAutoObject.h"
#include "core/session/RightNames.h"
#include "core/session/UserRights.h"

namespace kastelo::api
{

using kastelo::TRightInfo;

inline constexpr int kRightSysAdmin = urSysAdmin;
inline constexpr int kRightAccess = urAccess;
inline constexpr int kScopeMask = urApplyMask;
inline constexpr int kBaseMask = urCodeMask;
inline constexpr int kScopeThis = urApplyObject | urApplyFolder;
inline constexpr int kScopeFolders = urApplyFolder;
inline constexpr int kScopeRecords = urApplyRecord;
inline constexpr int kActionAllow = 1;
inline constexpr int kActionDeny = 2;
inline constexpr int kActionNone = 3;
inline constexpr int kMainAccessAdvancedFolder = kRightAccess | kScopeThis;    // 1380
inline constexpr int kMainAccessAdvancedRecord = kRightAccess | kScopeRecords; // 612
// Markers in the rec_id of rows that are no stored rows of the object: an inherited entry as the
// server sends it ("*"; numbered "*1", "*2"... in one account's view), and an inherited row added
// while converting between the models ("**" and the permission id).
inline constexpr char kInheritedMark = '*';
inline constexpr const char* kConvertedMark = "**";
// True for a rec_id that begins with the inherited mark.
inline bool IsInheritedRecId(const std::string& RecId)
{
    return !RecId.empty() && RecId[0] == kInheritedMark;
}
inline constexpr const char* kInheritedDenyMessage = "It is not allowed to modify inherited deny permission.";

enum class TPermObject { Database, Folder, Record };

std::span<const TRightInfo> SystemRights();   // 5 entries
std::span<const TRightInfo> DatabaseRights(); // 15 entries
std::span<const TEnumName> ScopeNames();      // this, folders, records

// Whether the base right has variants per scope (100, 101, 110-113).
bool IsScopedBase(int Base);
// Validity of a right (base id OR scope) on an object.
bool IsValidRight(int Id, TPermObject Object);
// "access:records" and the like (blanks around either part and letter case ignored) against the
// table; raises "Invalid value \"%s\"." with the unknown text as given.
int PermissionIdOfName(const std::string& Name, std::span<const TRightInfo> Table);
// The base name, with ":" and the scope name on a database or folder; "?" for ids not in the table.
std::string PermissionNameOfId(int Id, std::span<const TRightInfo> Table, TPermObject Object);
// "%s (%s)" of base text and scope suffix; the decimal id when the base is unknown.
std::string PermissionDisplayText(int Id);
// The right whose absence means no access at all.
int MainAccessRight(bool Advanced, TPermObject Object);
// 1 "allow", 2 "deny", anything else "?".
std::string ActionName(int Action);

} // namespace kastelo::api
