#pragma once
// The automation type library of the program: 25 dual interfaces and 25 coclasses.
#include <string_view>

#include "platform/ole/OleAuto.h"

namespace kastelo::api
{

inline constexpr const char* kLibraryName = "Kastelo_API";

const TTypeLibInfo& KasteloTypeLib();
// By name (any case); unknown names raise EOleException.
const TCoClassInfo& CoClassOf(std::string_view Name);
const TInterfaceInfo& InterfaceOf(std::string_view Name);

} // namespace kastelo::api
