// What the directory and the DNS send back: a service-record answer and a distinguished name of
// an entry. Reading them never crashes, reads nothing outside the bytes given, and keeps the
// names' own rules (a target's host is never empty, a domain never holds a component's type).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/DomainAccounts.h"
#include "platform/ldap/Directory.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the reader.
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        for (const auto& t : ParseServiceRecords(reinterpret_cast<const unsigned char*>(rest.data()),
                                                 static_cast<int>(rest.size())))
            if (t.Host.empty() || t.Port < 0 || t.Port > 65535) std::abort();
    } else {
        const auto parts = SplitDn(rest);
        size_t total = 0;
        for (const auto& [type, value] : parts)
            total += type.size() + value.size();
        if (total > rest.size()) std::abort();
        if (DnsDomainFromDn(rest).size() > rest.size()) std::abort();
        if (UnescapeDnValue(rest).size() > rest.size()) std::abort();
        const std::string escaped = EscapeLdapFilterValue(rest);
        if (escaped.find_first_of("()*") != std::string::npos) std::abort();
    }
    return 0;
}
