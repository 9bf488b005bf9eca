/*
 * Zeroes memory; the asm statement stops the compiler from dropping the memset as dead.
 */
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <cstring>

namespace kastelo::dcpcore {

void SecureZero(void* p, std::size_t n)
{
    if (n == 0) return;
    std::memset(p, 0, n);
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace kastelo::dcpcore
