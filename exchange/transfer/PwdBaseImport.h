#pragma once
// Copy of an opened sister-product database to a new database on the server: its folders, their
// field definitions (with sections from the field groups) and the records' values.
// Departures (not built yet): accounts, permissions, images and form-filling bindings are not
// copied; fields get their ids from the server.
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
    std::vector<std::string> Skipped; // attachments that could not be extracted
};

// Attached files: each is extracted into TempFolder, offered to the server (Offer returns the id
// the server fetches it by), sent with "ApplyFiles", then wiped and deleted. No Offer: no files.
struct TPwdImportFiles {
    std::string TempFolder;
    std::function<std::string(const std::string& FileName)> Offer;
    std::function<void()> Reset;
};

// Raises Exception with the cause and what was stored ("The import stopped at folder '%s'...").
TPwdImportResult ImportPwdBase(const TTransferCall& Call, TPwdBase& Base, const TPwdImportFiles& Files = {});

} // namespace kastelo
