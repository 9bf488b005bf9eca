// Icon and bitmap bytes of any kind: the readers either decode a picture whose pixel count
// matches its size or refuse with their message; they never read outside the bytes.
#include <cstdint>
#include <cstdlib>

#include "client/editor/CustomImages.h"
#include "platform/rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int which = 0; which < 3; ++which) {
        try {
            const kastelo::TIconImage img = which == 2
                                                ? kastelo::ReadBitmapFile(data, size, "f")
                                                : kastelo::ReadIconFile(data, size, which ? 24 : 32, "f");
            if (img.Width < 1 || img.Height < 1 ||
                img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height))
                std::abort();
        } catch (const kastelo::Exception&) {
        }
    }
    return 0;
}
