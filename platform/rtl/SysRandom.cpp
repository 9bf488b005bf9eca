/*
 * Fills a buffer from getrandom, looping until every byte is delivered or an error raises an
 * exception.
 */
#include "platform/rtl/SysRandom.h"

#include "platform/rtl/Exception.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace kastelo
{

void SysRandomBytes(void* Buffer, std::size_t Count)
{
    auto* p = static_cast<unsigned char*>(Buffer);
    std::size_t done = 0;
    while (done < Count) {
        const ssize_t n = ::getrandom(p + done, Count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception(std::string("Unable to obtain random numbers from the system.\r\n") +
                            std::strerror(errno));
        }
        // getrandom may return fewer bytes than asked, so the next round continues behind those
        // already written.
        done += static_cast<std::size_t>(n);
    }
}

} // namespace kastelo
