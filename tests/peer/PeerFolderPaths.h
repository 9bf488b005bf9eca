#pragma once
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// "GetFolderPathEx" [db, folder] -> a packet of the path from the top: the database's row
// (folder_id = database id), then one row per folder down to the folder itself, each with
// folder_id and folder_name.
void AddFolderPathMethods(TPeerModel& model);

} // namespace kastelo::peer
