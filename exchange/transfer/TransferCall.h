#pragma once
// The server call that the import and the export make (a session's Call).
#include "platform/ole/Variant.h"

#include <functional>
#include <string>
#include <vector>

namespace kastelo
{

using TTransferCall = std::function<Variant(const std::string& Method, const std::vector<Variant>& Params)>;

} // namespace kastelo
