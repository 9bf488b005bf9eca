#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// What a "FindRecords" request asks for, read from its name=value lines.
struct TPeerSearchRequest {
    std::string Text;
    bool IgnoreCase = false;
    bool ExactMatch = false;
    std::string DbId;     // empty: every database the user may open
    std::string FolderId; // empty or "null": the database's own level
    bool Recursive = false;
    bool Records = true; // ObjectType: absent = records only
    bool Folders = false;
    bool Alarmed = false; // records with a reminder that is due

    // Lines end with CR LF (a lone CR or LF ends one too); the first line of a name counts.
    static TPeerSearchRequest Parse(const std::string& Text);
};

// Searching: "FindRecords" over the folders and records of the model, answering one row per
// database and fields folder with the found objects as a nested packet in its "records" blob.
// Only what the user may open is searched; protected values are never matched.
class TPeerSearch
{
public:
    static constexpr const char* UnknownObjectTypeMessage = "Unknown object type.";

    explicit TPeerSearch(TPeerModel& model);

    Variant Find(const std::string& user, const TPeerSearchRequest& request);

private:
    void AddMethods();
    TPeerModel& model_;
};

} // namespace kastelo::peer
