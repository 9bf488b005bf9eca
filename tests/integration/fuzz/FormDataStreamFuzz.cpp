// Form-data streams come from other processes through the shared block: the reader must never
// crash or allocate beyond the bytes given, and what it accepts must write back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "integration/IntegrationFormData.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int codePage : {kCodePageUtf8, 1252}) {
        TBasicFormData f;
        try {
            f.LoadFromString(input, codePage);
        } catch (const EReadError&) {
            continue;
        } catch (const ECodePageError&) {
            continue;
        }
        const std::string once = f.SaveToString(codePage);
        TBasicFormData g;
        g.LoadFromString(once, codePage);
        if (g.SaveToString(codePage) != once || g.Count() != f.Count()) std::abort();
        for (int i = 0; i < g.Count(); ++i)
            if (g.FindField(g.GetField(i)->Id) == nullptr) std::abort();
        EscapePathPart(f.Path);
        UnescapePathPart(f.Path);
        if (CompareUrls(f.URL, f.Path, false) > 145 || CompareUrls(f.URL, f.Path, true) < 0) std::abort();
    }
    return 0;
}
