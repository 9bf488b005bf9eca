#pragma once
#include <cstddef>

namespace kastelo
{

// Count random bytes from the kernel's generator (getrandom), waiting until it is seeded.
// Raises kastelo::Exception with the cause when the system gives none.
void SysRandomBytes(void* Buffer, std::size_t Count);

} // namespace kastelo
