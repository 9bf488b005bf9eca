/*
 * Holds two constant tables of rights and looks up their entries by id. The display text splits an
 * id into a base right and a scope; an id that does not fit this split is shown as its decimal
 * number, so an unknown right stays visible.
 */
#include "core/session/RightNames.h"

#include "core/session/UserRights.h"

namespace kastelo
{

namespace
{
constexpr TRightInfo kSystemRights[] = {
    {1, "sys-admin", "System administrator"},
    {2, "create-db", "Create databases"},
    {3, "sys-audit", "System audit"},
    {4, "user-mgmt", "User management"},
    {5, "api", "Access via API"},
};
constexpr TRightInfo kDatabaseRights[] = {
    {100, "access", "Access"},
    {101, "owner", "Owner"},
    {102, "audit", "Audit"},
    {103, "db-images", "Manage images"},
    {104, "portable", "Portable mode"},
    {105, "web", "Web access"},
    {106, "new-rec-owner", "Owner for new records"},
    {110, "export", "Print and export"},
    {111, "insert", "Insert data"},
    {112, "modify", "Modify data"},
    {113, "delete", "Delete data"},
    {114, "view-protected", "View protected fields"},
    {115, "form-fill", "Form filling"},
    {116, "file-mgmt", "Manage attachments"},
    {117, "file-extract", "Extract attachments"},
};
} // namespace

std::span<const TRightInfo> SystemRightInfos()
{
    return kSystemRights;
}

std::span<const TRightInfo> DatabaseRightInfos()
{
    return kDatabaseRights;
}

// The id ranges of the tables, 1 to 5 and 100 to 117, do not overlap, so the order of the two
// searches does not matter. The pointer refers to a constant table and stays valid.
const TRightInfo* FindRightInfo(int Base)
{
    for (const auto& r : kSystemRights)
        if (r.Id == Base) return &r;
    for (const auto& r : kDatabaseRights)
        if (r.Id == Base) return &r;
    return nullptr;
}

std::string RightDisplayText(int Id)
{
    const TRightInfo* r = FindRightInfo(Id & urCodeMask);
    // A bit outside the code and scope masks would be lost in the text, so the whole number is
    // shown instead.
    if (!r || (Id & ~(urCodeMask | urApplyMask))) return std::to_string(Id);
    const char* suffix = nullptr;
    switch (Id & urApplyMask) {
    case 0:
        return r->DisplayText;
    case urApplyFolder:
        suffix = "Child folders";
        break;
    case urApplyRecord:
        suffix = "Child records";
        break;
    case urApplyObject | urApplyFolder:
        suffix = "This folder only";
        break;
    default:
        return std::to_string(Id);
    }
    return std::string(r->DisplayText) + " (" + suffix + ")";
}

} // namespace kastelo
