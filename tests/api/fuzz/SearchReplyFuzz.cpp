// Replies to a record search as the server sends them: the blocks packet, whose "records" column
// holds a records packet per block. Bad bytes give errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "api/RecordSearch.h"
#include "core/rpc/ngVariantStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace kastelo;
    try {
        const Variant reply = ngVarArray({ngByteArray(Data, Size)});
        TComPtr<api::TSearchResultsList> list(new api::TSearchResultsList(nullptr, reply));
        list->Open();
        const int n = list->Count();
        for (int i = 0; i < n; ++i) {
            TComPtr<api::TIdItem> item = list->Lookup(Variant(int32_t(i)), false);
            if (!item) continue;
            try {
                item->Locate(false);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
