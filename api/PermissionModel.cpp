/*
 * Translates rights between numeric ids and script names, and decides which rights a database,
 * folder or record can carry. An id is a base right with optional scope bits ORed in, split here
 * with kBaseMask and kScopeMask. The two name functions search the table the caller passes, while
 * IsValidRight always checks the database rights. No state is kept between calls: an unknown name
 * raises an exception, an unknown id comes back as "?".
 */
#include "api/PermissionModel.h"

#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{
constexpr TEnumName kScopes[] = {
    {"this", kScopeThis}, {"folders", kScopeFolders}, {"records", kScopeRecords}};

std::string InvalidValue(const std::string& Text)
{
    std::string s = kInvalidValuePattern;
    s.replace(s.find("%s"), 2, Text);
    return s;
}
} // namespace

std::span<const TRightInfo> SystemRights()
{
    return SystemRightInfos();
}
std::span<const TRightInfo> DatabaseRights()
{
    return DatabaseRightInfos();
}
std::span<const TEnumName> ScopeNames()
{
    return kScopes;
}

bool IsScopedBase(int Base)
{
    return Base == 100 || Base == 101 || (Base >= 110 && Base <= 113);
}

bool IsValidRight(int Id, TPermObject Object)
{
    const int base = Id & kBaseMask;
    const int scope = Id & kScopeMask;
    if (Id & ~(kBaseMask | kScopeMask)) return false;
    // Scopes are compared whole because kScopeThis already contains the kScopeFolders bit; a mix
    // such as folders with records matches none of them and is refused.
    if (scope != 0 && scope != kScopeThis && scope != kScopeFolders && scope != kScopeRecords) return false;
    if (scope && !IsScopedBase(base)) return false;
    bool known = false;
    for (const auto& r : DatabaseRightInfos())
        known = known || r.Id == base;
    if (!known) return false;
    switch (Object) {
    case TPermObject::Database:
        return true;
    case TPermObject::Folder:
        return base < 102 || base > 109;
    case TPermObject::Record:
        // A record takes an unscoped right or one scoped to records, so 612 gets past this line
        // and 1380 does not.
        if (scope != 0 && scope != kScopeRecords) return false;
        if ((base >= 102 && base <= 109) || base == 111) return false;
        if (scope == kScopeRecords && base >= urViewProtected && base <= urExtractAttachments) return false;
        return true;
    }
    return false;
}

int PermissionIdOfName(const std::string& Name, std::span<const TRightInfo> Table)
{
    const auto colon = Name.find(':');
    const std::string basePart = colon == std::string::npos ? Name : Name.substr(0, colon);
    int scope = 0;
    // The scope is resolved before the base, so if both are unknown the error names the scope.
    // "Access : Records" gives 512 here and 100 below, together 612.
    if (colon != std::string::npos) {
        const std::string scopePart = Name.substr(colon + 1);
        const std::string key = LowerCase(Trim(scopePart));
        bool found = false;
        for (const auto& s : kScopes)
            if (key == s.Name) scope = s.Value, found = true;
        if (!found) throw EOleException(InvalidValue(scopePart));
    }
    const std::string key = LowerCase(Trim(basePart));
    // The key is in lower case by now, so a table entry with a capital in its ApiName would never
    // match.
    for (const auto& r : Table)
        if (key == r.ApiName) return r.Id | scope;
    throw EOleException(InvalidValue(basePart));
}

std::string PermissionNameOfId(int Id, std::span<const TRightInfo> Table, TPermObject Object)
{
    const int base = Id & kBaseMask;
    const int scope = Id & kScopeMask;
    for (const auto& r : Table)
        if (r.Id == base) {
            std::string s = r.ApiName;
            // On a record the scope is dropped: 612 reads "access:records" on a folder but plain
            // "access" on a record, which PermissionIdOfName turns back into 100.
            if (scope && Object != TPermObject::Record) s += ":" + EnumValueToName(scope, kScopes);
            return s;
        }
    return "?";
}

std::string PermissionDisplayText(int Id)
{
    return RightDisplayText(Id);
}

int MainAccessRight(bool Advanced, TPermObject Object)
{
    if (!Advanced) return kRightAccess;
    return Object == TPermObject::Record ? kMainAccessAdvancedRecord : kMainAccessAdvancedFolder;
}

std::string ActionName(int Action)
{
    if (Action == kActionAllow) return "allow";
    if (Action == kActionDeny) return "deny";
    return "?";
}

} // namespace kastelo::api
