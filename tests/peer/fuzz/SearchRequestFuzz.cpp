// Search requests come from clients as text: reading one never crashes, and what it reads holds
// no line break (every value ends at its line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/peer/PeerSearch.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto r = peer::TPeerSearchRequest::Parse(text);
        for (const std::string* v : {&r.Text, &r.DbId, &r.FolderId})
            if (v->find_first_of("\r\n") != std::string::npos) std::abort();
        if (!r.Records && !r.Folders) std::abort();
    } catch (const peer::EPeerError&) {
        // An unknown object type.
    }
    return 0;
}
