#pragma once
#include <string>

namespace kastelo
{

// True when some other open file description refers to the file (another program holds it
// open). A missing file is not in use. Uses a write lease, which the system grants only to the
// sole opener; where leases are not supported, the open descriptors of every visible process
// are compared with the file instead.
bool IsFileOpenElsewhere(const std::string& FileName);

} // namespace kastelo
