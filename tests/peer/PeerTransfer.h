#pragma once
#include <string>
#include <vector>

#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// Copying and moving between folders and databases: "CopyRecords" and "CopyFolder". A call that
// reports conflicts copies nothing when it finds one, so that the client may send the same ids
// again with its answers.
class TPeerTransfer
{
public:
    explicit TPeerTransfer(TPeerModel& model);

private:
    void AddMethods();
    Variant CopyRecords(TPeerConnection& c, const std::vector<Variant>& p);
    Variant CopyFolder(TPeerConnection& c, const std::vector<Variant>& p);

    TPeerModel& model_;
};

} // namespace kastelo::peer
