/*
 * Asks the resolver for the canonical form of the host name and falls back to the plain name in
 * lower case.
 */
#include "platform/rtl/ComputerName.h"

#include <cctype>
#include <netdb.h>
#include <unistd.h>

namespace kastelo
{

std::string GetComputerNameFQDN()
{
    char host[256] = {};
    // One byte is held back so that host stays zero-terminated even if the name is cut.
    if (gethostname(host, sizeof host - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string name;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) name = res->ai_canonname;
        freeaddrinfo(res);
    }
    if (name.empty()) {
        name = host;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

} // namespace kastelo
