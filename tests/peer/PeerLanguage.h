#pragma once
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// The user's language: "SetLanguage" [locale id] keeps it for the logged-on user (an id that is
// no integer, or outside 1..0xFFFF, is refused). Control method for tests:
// "Peer.Model.Language" [user] -> the kept id (0 when none).
void AddLanguageMethods(TPeerModel& model);

} // namespace kastelo::peer
