#pragma once
#include <string>

namespace kastelo
{

// The machine's fully qualified DNS name (the canonical name of its host name), else the host
// name in lower case; empty when even that is unknown.
std::string GetComputerNameFQDN();

} // namespace kastelo
