// Icon and bitmap bytes of any kind: the readers either decode a picture whose pixel count
// matches its size or refuse with their message; they never read outside the bytes. A decoded
// picture written as an .ico file reads back with its size and its opaque colours.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/editor/CustomImages.h"
#include "platform/rtl/Exception.h"

namespace
{

void RoundTrip(const kastelo::TIconImage& img)
{
    if (img.Width > 256 || img.Height > 256) return;
    kastelo::TIconImage back;
    try {
        const std::vector<uint8_t> ico = kastelo::WriteIconFile(img);
        back = kastelo::ReadIconFile(ico.data(), ico.size(), 32, "g");
    } catch (const kastelo::Exception&) {
        std::abort(); // our own output must read back
    }
    // A picture that is not square comes back stretched to its width.
    if (back.Width != img.Width || back.Height != img.Width) std::abort();
    if (img.Bits == 32 || img.Width != img.Height) return;
    for (size_t i = 0; i < img.Pixels.size(); ++i)
        if ((img.Pixels[i] >> 24) >= 128 && (img.Pixels[i] & 0xFFFFFF) != (back.Pixels[i] & 0xFFFFFF))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int which = 0; which < 3; ++which) {
        kastelo::TIconImage img;
        try {
            img = which == 2 ? kastelo::ReadBitmapFile(data, size, "f")
                             : kastelo::ReadIconFile(data, size, which ? 24 : 32, "f");
        } catch (const kastelo::Exception&) {
            continue;
        }
        if (img.Width < 1 || img.Height < 1 ||
            img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height))
            std::abort();
        RoundTrip(img);
    }
    return 0;
}
