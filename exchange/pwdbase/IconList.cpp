/*
 * Converts icons between icon-file bytes, an in-memory icon with a separate mask, and top-down
 * BGRA pixel images, and loads a database's icon list from its stream. ReadIcoFile picks a
 * directory entry and hands its bytes to DecodeDib; IconToPixels then folds the mask into the
 * alpha channel. TIconList::LoadFromStream takes that path for older versions and copies the
 * stored pixels for newer ones. Images and ids sit in parallel vectors, so an index from IndexOfId
 * also selects the image. GetIcon goes back from pixels to an icon with a mask, the form
 * WriteIcoFile takes.
 */
#include "exchange/pwdbase/IconList.h"

#include <algorithm>
#include <cstring>

namespace kastelo
{

namespace
{

// Built from single bytes, so host byte order and the alignment of p do not matter: 2C 01 00 00
// gives 300. The caller must have checked that four bytes are there.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
void Put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(char(uint8_t(v >> (8 * i))));
}
void Put16(std::string& s, uint16_t v)
{
    s.push_back(char(uint8_t(v)));
    s.push_back(char(uint8_t(v >> 8)));
}

constexpr uint64_t kMaxIconSide = 1024;

// Decodes one DIB icon image (header, palette, colour rows, AND rows).
bool DecodeDib(const uint8_t* p, std::size_t size, TIconImage& icon)
{
    if (size < 40) return false;
    const uint32_t hdr = Le32(p);
    if (hdr < 40 || hdr > size) return false;
    const int32_t w = int32_t(Le32(p + 4));
    const int32_t h2 = int32_t(Le32(p + 8));
    const uint16_t bpp = Le16(p + 14);
    const uint32_t compression = Le32(p + 16);
    uint32_t clrUsed = Le32(p + 32);
    if (w <= 0 || h2 <= 0 || compression != 0) return false;
    // The stored height counts colour rows and AND rows together: a 32 by 32 icon stores 64.
    const uint64_t width = uint64_t(w), height = uint64_t(h2) / 2;
    if (width > kMaxIconSide || height == 0 || height > kMaxIconSide) return false;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
    uint64_t palette = 0;
    if (bpp <= 8) {
        // A count of 0, or one too large for the depth, means the full palette: 16 entries, so 64
        // bytes, at 4 bits per pixel.
        if (clrUsed == 0 || clrUsed > (1u << bpp)) clrUsed = 1u << bpp;
        palette = uint64_t(clrUsed) * 4;
    }
    // Rows are padded to whole 32-bit units: 17 pixels of 24 bits are 408 bits, which take 13
    // units or 52 bytes.
    const uint64_t xorStride = ((width * bpp + 31) / 32) * 4;
    const uint64_t andStride = ((width + 31) / 32) * 4;
    const uint64_t need = uint64_t(hdr) + palette + xorStride * height + andStride * height;
    // Some writers leave out the AND rows of 32-bit images.
    const bool haveAnd = need <= size;
    // Even without AND rows the colour rows must fit completely, since the loop below reads all of
    // them.
    if (!haveAnd && (bpp != 32 || uint64_t(hdr) + xorStride * height > size)) return false;
    const uint8_t* pal = p + hdr;
    const uint8_t* xorBits = pal + palette;
    const uint8_t* andBits = xorBits + xorStride * height;
    icon.Width = uint32_t(width);
    icon.Height = uint32_t(height);
    icon.Bgra.assign(width * height * 4, 0);
    icon.Mask.assign(width * height, 0);
    for (uint64_t y = 0; y < height; ++y) {
        // Rows are stored bottom-up, so the last stored row becomes row 0 of the result.
        const uint8_t* row = xorBits + (height - 1 - y) * xorStride;
        const uint8_t* mrow = andBits + (height - 1 - y) * andStride;
        for (uint64_t x = 0; x < width; ++x) {
            uint8_t* px = &icon.Bgra[(y * width + x) * 4];
            switch (bpp) {
            case 32:
                std::memcpy(px, row + x * 4, 4);
                break;
            case 24:
                std::memcpy(px, row + x * 3, 3);
                // Alpha 0 here means that the format has none; IconToPixels turns it into 255
                // where the mask is opaque.
                px[3] = 0;
                break;
            default: {
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 5 is the low half of
                // byte 2; at 1 bit, x = 10 is byte 1 shifted right by 5.
                const unsigned idx = bpp == 8   ? row[x]
                                     : bpp == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                : (row[x / 8] >> (7 - x % 8)) & 1;
                // An index beyond the palette leaves the pixel black, as the buffer was filled
                // with zeros.
                if (idx < clrUsed) std::memcpy(px, pal + idx * 4, 3);
                px[3] = 0;
            }
            }
            icon.Mask[y * width + x] =
                haveAnd ? uint8_t((mrow[x / 8] >> (7 - x % 8)) & 1) : uint8_t(px[3] == 0);
        }
    }
    return true;
}

} // namespace

bool ReadIcoFile(const uint8_t* Data, std::size_t Size, int WantedSize, TIconImage& Icon,
                 std::size_t* Consumed)
{
    Icon = TIconImage{};
    if (Size < 6 || Le16(Data) != 0 || Le16(Data + 2) != 1) return false;
    const uint16_t count = Le16(Data + 4);
    if (count == 0 || 6 + uint64_t(count) * 16 > Size) return false;
    int best = -1;
    int64_t bestDistance = 0;
    // Grows to the furthest end of the listed images, chosen or not, so one entry reaching past
    // Size makes the whole file fail below.
    uint64_t end = 6 + uint64_t(count) * 16;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = Data + 6 + i * 16;
        // The directory has one byte for the width, and 0 stands for 256.
        const int width = e[0] == 0 ? 256 : e[0];
        const uint64_t bytes = Le32(e + 8), offset = Le32(e + 12);
        end = std::max(end, offset + bytes);
        const int64_t distance = std::abs(int64_t(width) - WantedSize);
        // With <= a later entry wins a tie: for a wanted 32, widths 24 and 40 are both 8 away, and
        // 40 is taken if it comes second.
        if (best < 0 || distance <= bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    const uint8_t* e = Data + 6 + best * 16;
    const uint64_t bytes = Le32(e + 8), offset = Le32(e + 12);
    // Testing offset first keeps Size - offset from wrapping below zero.
    if (offset > Size || bytes > Size - offset || end > Size) return false;
    TIconImage decoded;
    if (!DecodeDib(Data + offset, std::size_t(bytes), decoded)) return false;
    Icon = std::move(decoded);
    if (Consumed) *Consumed = std::size_t(end);
    return true;
}

std::string WriteIcoFile(const TIconImage& Icon)
{
    const uint32_t w = Icon.Width, h = Icon.Height;
    const uint32_t andStride = ((w + 31) / 32) * 4;
    // Header, colour rows and AND rows: 40 + 4096 + 128 = 4264 bytes for a 32 by 32 icon. Bgra and
    // Mask must hold width times height pixels, as the loops below index them unchecked.
    const uint32_t image = 40 + w * h * 4 + andStride * h;
    std::string s;
    Put16(s, 0);
    Put16(s, 1);
    Put16(s, 1);
    s.push_back(char(w >= 256 ? 0 : w));
    s.push_back(char(h >= 256 ? 0 : h));
    s.push_back(0);
    s.push_back(0);
    Put16(s, 1);
    Put16(s, 32);
    Put32(s, image);
    // The image starts right after the 6-byte file header and the single 16-byte directory entry.
    Put32(s, 22);
    Put32(s, 40);
    Put32(s, w);
    Put32(s, h * 2);
    Put16(s, 1);
    Put16(s, 32);
    // Fills the remaining 24 bytes of the 40-byte header; the first zero is the compression field,
    // which DecodeDib requires to be 0.
    for (int i = 0; i < 6; ++i)
        Put32(s, 0);
    for (uint32_t y = h; y-- > 0;)
        s.append(reinterpret_cast<const char*>(&Icon.Bgra[std::size_t(y) * w * 4]), std::size_t(w) * 4);
    for (uint32_t y = h; y-- > 0;) {
        std::string row(andStride, '\0');
        for (uint32_t x = 0; x < w; ++x)
            if (Icon.Mask[std::size_t(y) * w + x]) row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
        s += row;
    }
    return s;
}

std::string TPixelImage::Serialize() const
{
    std::string s;
    // The total counts itself, width and height as 12 bytes: a 2 by 2 image gives 28.
    // LoadFromStream rejects pixel records where this sum does not match.
    Put32(s, Width * Height * 4 + 12);
    Put32(s, Width);
    Put32(s, Height);
    s.append(reinterpret_cast<const char*>(Pixels.data()), Pixels.size());
    return s;
}

TPixelImage IconToPixels(const TIconImage& Icon)
{
    TPixelImage img;
    // The width sets both sides. Rows missing from a flatter icon stay fully transparent, and rows
    // of a taller one beyond the width are cut off.
    const uint32_t side = Icon.Width;
    img.Width = img.Height = side;
    img.Pixels.assign(std::size_t(side) * side * 4, 0);
    for (uint32_t y = 0; y < side && y < Icon.Height; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            const std::size_t i = std::size_t(y) * side + x;
            uint8_t* px = &img.Pixels[i * 4];
            std::memcpy(px, &Icon.Bgra[(std::size_t(y) * Icon.Width + x) * 4], 4);
            const bool opaque = Icon.Mask[std::size_t(y) * Icon.Width + x] == 0;
            // The mask outranks the alpha channel: a masked pixel becomes transparent whatever
            // alpha it had.
            if (!opaque)
                px[3] = 0;
            else if (px[3] == 0)
                px[3] = 255;
        }
    return img;
}

void TIconList::Clear()
{
    fImages.clear();
    fIds.clear();
}

int TIconList::IndexOfId(const TPwdGuid& Id) const
{
    for (std::size_t i = 0; i < fIds.size(); ++i)
        if (fIds[i] == Id) return int(i);
    return -1;
}

void TIconList::LoadFromStream(TCryptStream& S, int32_t Version)
{
    Clear();
    const int perIcon = Version >= 33000 ? 1 : 2;
    const int32_t count = S.ReadInt(false);
    // Each icon needs at least its size fields and a 16-byte id, so 10 icons of an old file need
    // 240 bytes. A damaged count is refused before anything is allocated for it.
    if (count < 0 || int64_t(count) * (4 * perIcon + 16) > S.Remaining(false))
        throw ECryptStreamError(std::string(kCorruptData));
    for (int32_t i = 0; i < count; ++i) {
        TPixelImage image;
        for (int r = 0; r < perIcon; ++r) {
            const uint32_t total = S.ReadDWord(false);
            // The total includes its own four bytes, which are already read.
            if (total < 4 || int64_t(total) - 4 > S.Remaining(false))
                throw ECryptStreamError(std::string(kCorruptData));
            std::string rec(total - 4, '\0');
            S.ReadRaw(rec.data(), rec.size(), false);
            if (r > 0) continue; // the further image of old files is dropped
            const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
            if (perIcon == 2) {
                TIconImage icon;
                if (ReadIcoFile(p, rec.size(), 32, icon)) image = IconToPixels(icon);
            } else if (rec.size() >= 8) {
                const uint64_t w = Le32(p), h = Le32(p + 4);
                // The match makes the bytes after the two sizes exactly the pixels. The side
                // limits are needed too, because the product of two damaged sizes can wrap.
                if (w * h * 4 + 12 == total && w <= kMaxIconSide && h <= kMaxIconSide) {
                    image.Width = uint32_t(w);
                    image.Height = uint32_t(h);
                    image.Pixels.assign(rec.begin() + 8, rec.end());
                }
            }
        }
        // An unreadable image is still added, as an empty one, so that later images keep their
        // place beside their ids.
        fImages.push_back(std::move(image));
    }
    for (int32_t i = 0; i < count; ++i)
        fIds.push_back(S.ReadGuid(false));
}

TIconImage TIconList::GetIcon(int Index) const
{
    const TPixelImage& img = Image(Index);
    TIconImage icon;
    icon.Width = img.Width;
    icon.Height = img.Height;
    icon.Bgra = img.Pixels;
    icon.Mask.resize(std::size_t(img.Width) * img.Height);
    // Only alpha 0 counts as transparent; a faint pixel with alpha 1 stays opaque in the mask.
    for (std::size_t i = 0; i < icon.Mask.size(); ++i)
        icon.Mask[i] = icon.Bgra[i * 4 + 3] == 0 ? 1 : 0;
    return icon;
}

} // namespace kastelo
