#pragma once
// Copy of an opened sister-product database to a new database on the server: its folders, their
// field definitions (with sections from the field groups), the records' values, their attached
// files and their form-filling bindings, and (with Users) the accounts with their group
// memberships and the object permissions.
// The source's custom icons become the first images of the new database; folders and records keep
// their image (a number beyond the source's icons gives none).
// Departures: fields get their ids from the server; an
// account whose SID is not a well-formed SID is skipped; the accounts delta carries the columns the
// copy fills (user_id, user_name, notes, deleted, atype, options, sid) rather than those of
// "GetUsers", which lists no SID; the bindings are sent after the records (each record's bindings in one
// call per form, as the server links the "-" rows of one call); the bindings' columns are asked
// with "GetFormFillFields" of "-" (the server lists bindings by form-data id, not by record).
#include "exchange/transfer/TransferCall.h"
#include "platform/rtl/Exception.h"

#include <functional>
#include <string>
#include <vector>

namespace kastelo
{

class TPwdBase;

struct TPwdImportResult {
    std::string DbId;
    int Records = 0;
    int Folders = 0;
    int Files = 0;
    int Forms = 0;                    // forms whose bindings were copied
    int Accounts = 0;                 // source accounts matched or created
    int WithPermissions = 0;          // objects whose own permissions were copied
    std::vector<std::string> Skipped; // attachments that could not be extracted
};

// Attached files: each is extracted into TempFolder, offered to the server (Offer returns the id
// the server fetches it by), sent with "ApplyFiles", then wiped and deleted. No Offer: no files.
struct TPwdImportFiles {
    std::string TempFolder;
    std::function<std::string(const std::string& FileName)> Offer;
    std::function<void()> Reset;
};

struct TPwdImportOptions {
    bool Users = false;    // accounts and object permissions
    bool FormFill = false; // the records' form-filling bindings
    bool Files = true;     // the attached files (they and the images need TPwdImportFiles::Offer)
    // The name the session logged on with (its server account is the copy's rights holder) and
    // the generator of the random passwords of new password accounts.
    std::string LogonName;
    std::function<std::string()> NewPassword;
};

// Raises Exception with the cause and what was stored ("The import stopped at folder '%s'...").
TPwdImportResult ImportPwdBase(const TTransferCall& Call, TPwdBase& Base, const TPwdImportFiles& Files = {},
                               const TPwdImportOptions& Options = {});

} // namespace kastelo
