// Texts that scripts and the registry hand in: permission names, enumerated names, class-id text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/PermissionModel.h"

// Feeds arbitrary bytes to the name and class-id parsers. A rejected name may throw EOleException,
// which is swallowed; another exception type escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace kastelo;
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    try {
        const int id = api::PermissionIdOfName(text, api::DatabaseRights());
        // An accepted name must give an id that maps back to a name.
        if (api::PermissionNameOfId(id, api::DatabaseRights(), api::TPermObject::Folder) == "?")
            __builtin_trap();
    } catch (const EOleException&) {
    }
    try {
        api::ParseEnumName(text, api::ScopeNames());
    } catch (const EOleException&) {
    }
    TOleGuid g;
    if (RegStringToGuid(text, g)) {
        TOleGuid back;
        // The round trip compares ids, not strings, so the input may be spelled differently from
        // the text written back.
        if (!RegStringToGuid(GuidToRegString(g), back) || !(back == g)) __builtin_trap();
    }
    return 0;
}
