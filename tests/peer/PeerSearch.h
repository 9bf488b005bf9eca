#pragma once
#include <map>
#include <string>

#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// "FindRecords" [request]: the request is "name=value" lines ended by CR LF: Text (absent: every
// record), IgnoreCase, ExactMatch and Recursive ("1" = on), DbId and FolderId (absent: the whole
// database). Matches the title and the values of unprotected fields (a part of the value, or the
// whole with ExactMatch) in the folders the user may open. The reply is [packet] with one row per
// fields structure and a column "records" holding the matching records' packet, as "GetRecords"
// gives them.
void AddSearchMethods(TPeerModel& model);

// The request's lines by name; a later line of the same name replaces an earlier one.
std::map<std::string, std::string> ParseSearchRequest(const std::string& Request);

} // namespace kastelo::peer
