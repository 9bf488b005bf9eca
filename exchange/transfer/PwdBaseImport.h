#pragma once
// Copy of an opened sister-product database to a new database on the server: its folders, their
// field definitions (with sections from the field groups) and the records' values.
// Departures (not built yet): accounts, permissions, images, attached files and form-filling
// bindings are not copied; fields and records get their ids from the server.
#include "exchange/transfer/TransferCall.h"
#include "platform/rtl/Exception.h"

#include <string>

namespace kastelo
{

class TPwdBase;

struct TPwdImportResult {
    std::string DbId;
    int Records = 0;
    int Folders = 0;
};

// Raises Exception with the cause and what was stored ("The import stopped at folder '%s'...").
TPwdImportResult ImportPwdBase(const TTransferCall& Call, TPwdBase& Base);

} // namespace kastelo
