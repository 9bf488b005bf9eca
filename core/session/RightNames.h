#pragma once
// The rights of accounts and objects: their ids, script names and display texts, shared by the
// administration dialogs and the automation server.
#include <span>
#include <string>

namespace kastelo
{

struct TRightInfo {
    int Id;
    const char* ApiName;
    const char* DisplayText;
};

std::span<const TRightInfo> SystemRightInfos();   // 5 entries, 1-5
std::span<const TRightInfo> DatabaseRightInfos(); // 15 entries, 100-117
// The entry of a base right (id AND 0xFF of an object right); none when unknown.
const TRightInfo* FindRightInfo(int Base);
// The display text, with the scope as "%s (%s)" ("Child folders", "Child records", "This folder
// only"); the decimal id for an id outside the tables.
std::string RightDisplayText(int Id);

} // namespace kastelo
