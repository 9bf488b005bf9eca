/*
 * Turns the bytes of icon and bitmap files into 32-bit ARGB pixels, top row first, and writes such
 * an image back as an icon file with one picture. The two readers check the outer file header and
 * choose where the bitmap header starts, then both pass control to DecodeDib, which handles
 * palette, channel masks, colour rows and the icon's transparency mask. Malformed or unsupported
 * input found on the way throws TBad, which the readers replace by an Exception carrying the file
 * name. The writer builds its output in one forward pass, so its sizes are computed before the
 * first byte is added.
 */
#include "client/editor/CustomImages.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// A view on the caller's bytes, read as little-endian numbers. U16 and U32 do no range check, so
// Has must have approved the range first. Has compares Count with Size - Offset rather than
// adding, so a huge offset or count from the file cannot wrap around: with Size 100 and Offset 90,
// a Count of 20 fails against 10.
struct TReader {
    const uint8_t* Data;
    size_t Size;
    bool Has(size_t Offset, size_t Count) const { return Offset <= Size && Count <= Size - Offset; }
    uint16_t U16(size_t At) const { return static_cast<uint16_t>(Data[At] | (Data[At + 1] << 8)); }
    uint32_t U32(size_t At) const
    {
        return static_cast<uint32_t>(Data[At]) | (static_cast<uint32_t>(Data[At + 1]) << 8) |
               (static_cast<uint32_t>(Data[At + 2]) << 16) | (static_cast<uint32_t>(Data[At + 3]) << 24);
    }
};

// Carries no detail, because the readers turn each failure into the same message.
struct TBad {
};

// Zero is refused too, which lets ReadIconFile skip an entry whose depth could not be found.
bool AllowedBits(int Bits)
{
    return Bits == 1 || Bits == 4 || Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32;
}

// Position of the lowest set bit and the width of a contiguous channel mask; false when it is not one.
bool MaskShape(uint32_t Mask, int& Shift, int& Width)
{
    // Without a set bit the loop below would shift past 31 bits.
    if (Mask == 0) return false;
    Shift = 0;
    while (((Mask >> Shift) & 1) == 0)
        ++Shift;
    Width = 0;
    while (Shift + Width < 32 && ((Mask >> (Shift + Width)) & 1) != 0)
        ++Width;
    // What is left after the shift must be a solid run of ones. 0x7C00 gives Shift 10 and Width 5,
    // and 0x1F matches; 0x0500 gives Shift 8 and Width 1, and 5 differs from 1. Width 32 is
    // handled apart because shifting by 32 is undefined.
    return (Mask >> Shift) == ((Width == 32) ? 0xFFFFFFFFu : ((1u << Width) - 1));
}

// Scales a channel to 0..255, rounding to nearest: 16 in a 5-bit channel gives (16 * 255 + 15) /
// 31 = 132. The product is 64-bit so wide masks don't overflow, and MaskShape guarantees a Width
// of at least 1, so max is not zero.
uint32_t Channel(uint32_t Value, uint32_t Mask, int Shift, int Width)
{
    const uint32_t v = (Value & Mask) >> Shift;
    const uint32_t max = Width >= 32 ? 0xFFFFFFFFu : ((1u << Width) - 1);
    return static_cast<uint32_t>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
}

// Decodes the bitmap whose header starts at At. Icon: the height counts colour and mask, and the
// mask follows the colour bits. PixelsAt: where the colour bits start (0 = after the palette).
TIconImage DecodeDib(const TReader& R, size_t At, bool Icon, size_t PixelsAt, int MaxBits, int MaxSide)
{
    if (!R.Has(At, 40)) throw TBad{};
    const uint32_t headerSize = R.U32(At);
    if (headerSize < 40 || !R.Has(At, headerSize)) throw TBad{};
    const int32_t width = static_cast<int32_t>(R.U32(At + 4));
    int32_t height = static_cast<int32_t>(R.U32(At + 8));
    const int bits = R.U16(At + 14);
    const uint32_t compression = R.U32(At + 16);
    uint32_t colorsUsed = R.U32(At + 32);
    if (!AllowedBits(bits) || bits > MaxBits) throw TBad{};
    // A 16 x 16 icon stores height 32. Halving comes before the range check, so MaxSide applies to
    // the visible picture.
    if (Icon) height /= 2;
    // Negative heights, which mark top-down bitmaps, are refused here, so the row loops can assume
    // bottom-up storage.
    if (width < 1 || height < 1 || width > MaxSide || height > MaxSide) throw TBad{};
    const bool bitfields = compression == 3 && (bits == 16 || bits == 32);
    if (compression != 0 && !bitfields) throw TBad{};

    size_t pos = At + headerSize;
    std::vector<uint32_t> palette;
    uint32_t masks[3] = {0, 0, 0};
    if (bits <= 8) {
        const uint32_t full = 1u << bits;
        if (colorsUsed == 0 || colorsUsed > full) colorsUsed = full;
        if (!R.Has(pos, static_cast<size_t>(colorsUsed) * 4)) throw TBad{};
        // Sized for every index the depth can express, not just the colours in the file: an 8-bit
        // picture with 10 colours that uses index 200 gets opaque black instead of reading outside
        // the palette.
        palette.assign(full, 0xFF000000u);
        for (uint32_t i = 0; i < colorsUsed; ++i)
            palette[i] = 0xFF000000u | (R.U32(pos + i * 4) & 0x00FFFFFFu);
        pos += static_cast<size_t>(colorsUsed) * 4;
    } else if (bitfields) {
        // The file's own channel masks: in the header when it is longer, else right after it.
        const size_t m = headerSize >= 52 ? At + 40 : pos;
        if (!R.Has(m, 12)) throw TBad{};
        for (int i = 0; i < 3; ++i)
            masks[i] = R.U32(m + 4 * static_cast<size_t>(i));
        if (headerSize < 52) pos += 12;
    } else if (bits == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    }
    int shift[3] = {0, 0, 0}, widthBits[3] = {0, 0, 0};
    if (bits == 16 || bitfields)
        for (int i = 0; i < 3; ++i)
            if (!MaskShape(masks[i], shift[i], widthBits[i])) throw TBad{};
    // Set last, since the palette and masks are still read from their place after the header.
    if (PixelsAt != 0) pos = PixelsAt;

    // Rows are padded to 4 bytes: 10 pixels of 24 bits take 30 bytes and occupy 32.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    if (!R.Has(pos, stride * static_cast<size_t>(height))) throw TBad{};
    TIconImage img;
    img.Width = width;
    img.Height = height;
    img.Bits = bits;
    img.Pixels.assign(static_cast<size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        const size_t row = pos + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t argb = 0;
            switch (bits) {
            case 1:
            case 4:
            case 8: {
                const size_t bit = static_cast<size_t>(x) * bits;
                const uint8_t byte = R.Data[row + bit / 8];
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0.
                const int idx = (byte >> (8 - bits - static_cast<int>(bit % 8))) & ((1 << bits) - 1);
                argb = palette[static_cast<size_t>(idx)];
                break;
            }
            case 16:
            case 32: {
                const uint32_t v = bits == 16 ? R.U16(row + static_cast<size_t>(x) * 2)
                                              : R.U32(row + static_cast<size_t>(x) * 4);
                // Only this layout keeps the file's top byte as alpha; pixels with channel masks
                // become opaque.
                if (bits == 32 && !bitfields) {
                    argb = v;
                } else {
                    argb = 0xFF000000u | (Channel(v, masks[0], shift[0], widthBits[0]) << 16) |
                           (Channel(v, masks[1], shift[1], widthBits[1]) << 8) |
                           Channel(v, masks[2], shift[2], widthBits[2]);
                }
                break;
            }
            case 24: {
                const size_t p = row + static_cast<size_t>(x) * 3;
                argb = 0xFF000000u | (static_cast<uint32_t>(R.Data[p + 2]) << 16) |
                       (static_cast<uint32_t>(R.Data[p + 1]) << 8) | R.Data[p];
                break;
            }
            }
            img.Pixels[static_cast<size_t>(y) * width + x] = argb;
        }
    }
    if (Icon) {
        // The mask: set bits are transparent; a short mask counts as zeros.
        const size_t maskAt = pos + stride * static_cast<size_t>(height);
        const size_t mstride = ((static_cast<size_t>(width) + 31) / 32) * 4;
        for (int y = 0; y < height; ++y) {
            const size_t row = maskAt + static_cast<size_t>(height - 1 - y) * mstride;
            for (int x = 0; x < width; ++x) {
                const size_t at = row + static_cast<size_t>(x) / 8;
                const bool set = R.Has(at, 1) && ((R.Data[at] >> (7 - x % 8)) & 1) != 0;
                uint32_t& p = img.Pixels[static_cast<size_t>(y) * width + x];
                // 32-bit pixels keep the alpha they already have, so the mask has no effect on
                // them.
                if (bits != 32) p = set ? (p & 0x00FFFFFFu) : (p | 0xFF000000u);
            }
        }
    }
    if (Icon && img.Height != img.Width) {
        // Stretched to a square as wide as the picture.
        TIconImage sq = img;
        sq.Height = img.Width;
        sq.Pixels.assign(static_cast<size_t>(sq.Width) * sq.Height, 0);
        // Picks the nearest source row: for 32 x 16, rows 30 and 31 both come from row 15.
        for (int y = 0; y < sq.Height; ++y)
            for (int x = 0; x < sq.Width; ++x)
                sq.Pixels[static_cast<size_t>(y) * sq.Width + x] = img.Pixel(x, y * img.Height / sq.Height);
        img = std::move(sq);
    }
    return img;
}

} // namespace

std::string CannotLoadImageText(const std::string& FileName)
{
    return Format(kCannotLoadImage, {FileName});
}

TIconImage ReadIconFile(const uint8_t* Data, size_t Size, int MaxBits, const std::string& FileName)
{
    const TReader r{Data, Size};
    try {
        if (!r.Has(0, 6)) throw TBad{};
        // Data starting with 40 is a bare bitmap header without an icon directory, which would
        // start with 0.
        if (r.U16(0) == 40) return DecodeDib(r, 0, true, 0, MaxBits, 256);
        const int type = r.U16(2);
        const int count = r.U16(4);
        if (r.U16(0) != 0 || (type != 1 && type != 2) || count < 1) throw TBad{};
        if (!r.Has(6, static_cast<size_t>(count) * 16)) throw TBad{};
        int best = -1, bestDistance = 0;
        for (int i = 0; i < count; ++i) {
            const size_t e = 6 + static_cast<size_t>(i) * 16;
            const int w = r.Data[e] == 0 ? 256 : r.Data[e];
            // In a cursor (type 2) this field holds a hotspot coordinate, so the depth is taken
            // from the picture's own header below.
            int bits = type == 1 ? r.U16(e + 6) : 0;
            const uint32_t offset = r.U32(e + 12);
            if (bits == 0 && r.Has(offset, 16)) bits = r.U16(offset + 14);
            if (!AllowedBits(bits) || bits > MaxBits) continue;
            const int d = w > 16 ? w - 16 : 16 - w;
            // Looks for the width closest to 16; on a tie the later entry wins, so widths 32, 16,
            // 16 select the third.
            if (best < 0 || d <= bestDistance) {
                best = i;
                bestDistance = d;
            }
        }
        if (best < 0) throw TBad{};
        const size_t e = 6 + static_cast<size_t>(best) * 16;
        const uint32_t offset = r.U32(e + 12);
        if (offset >= Size) throw TBad{};
        // The depth is checked again from the bitmap header; if that fails, the load fails and no
        // other entry is tried.
        return DecodeDib(r, offset, true, 0, MaxBits, 256);
    } catch (const TBad&) {
        throw Exception(CannotLoadImageText(FileName));
    }
}

TIconImage ReadBitmapFile(const uint8_t* Data, size_t Size, const std::string& FileName)
{
    const TReader r{Data, Size};
    try {
        if (!r.Has(0, 14) || Data[0] != 'B' || Data[1] != 'M') throw TBad{};
        const uint32_t pixels = r.U32(10);
        // Zero must not get through, as DecodeDib would take it to mean "after the palette".
        if (pixels < 14 || pixels >= Size) throw TBad{};
        return DecodeDib(r, 14, false, pixels, 32, 4096);
    } catch (const TBad&) {
        throw Exception(CannotLoadImageText(FileName));
    }
}

// Keeps alpha for 32-bit images; other depths are written as 24-bit colour, with transparency only
// in the mask.
std::vector<uint8_t> WriteIconFile(const TIconImage& Image)
{
    const int w = Image.Width, h = Image.Height;
    const bool alpha = Image.Bits == 32;
    const int bits = alpha ? 32 : 24;
    const size_t colourRow = (static_cast<size_t>(w) * bits / 8 + 3) & ~size_t(3);
    const size_t maskRow = ((static_cast<size_t>(w) + 31) / 32) * 4;
    // Header, colour rows and mask rows: a 16 x 16 picture at 32 bits takes 40 + (64 + 4) * 16 =
    // 1128 bytes.
    const size_t dib = 40 + (colourRow + maskRow) * static_cast<size_t>(h);
    std::vector<uint8_t> out;
    out.reserve(22 + dib);
    auto u16 = [&out](uint32_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&u16](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    u16(0);
    u16(1);
    u16(1);
    out.push_back(static_cast<uint8_t>(w >= 256 ? 0 : w));
    out.push_back(static_cast<uint8_t>(h >= 256 ? 0 : h));
    out.push_back(0);
    out.push_back(0);
    u16(1);
    u16(static_cast<uint32_t>(bits));
    u32(static_cast<uint32_t>(dib));
    // The picture follows the 6-byte file header and the single 16-byte entry.
    u32(22);
    u32(40);
    u32(static_cast<uint32_t>(w));
    // Doubled to count colour and mask rows, as DecodeDib expects for icons.
    u32(static_cast<uint32_t>(h * 2));
    u16(1);
    u16(static_cast<uint32_t>(bits));
    // Fills the last 24 bytes of the 40-byte header; zero compression means plain pixels.
    for (int i = 0; i < 6; ++i)
        u32(0);
    for (int y = h - 1; y >= 0; --y) {
        const size_t start = out.size();
        for (int x = 0; x < w; ++x) {
            const uint32_t p = Image.Pixel(x, y);
            out.push_back(static_cast<uint8_t>(p));
            out.push_back(static_cast<uint8_t>(p >> 8));
            out.push_back(static_cast<uint8_t>(p >> 16));
            if (alpha) out.push_back(static_cast<uint8_t>(p >> 24));
        }
        out.resize(start + colourRow, 0);
    }
    // Alpha below 128 counts as transparent, so in a 24-bit icon 127 reads back as 0 and 128 as
    // 255. Bits run from the left: x = 10 sets 0x20 in the row's second byte.
    for (int y = h - 1; y >= 0; --y) {
        const size_t start = out.size();
        out.resize(start + maskRow, 0);
        for (int x = 0; x < w; ++x)
            if ((Image.Pixel(x, y) >> 24) < 128)
                out[start + static_cast<size_t>(x) / 8] |= uint8_t(0x80 >> (x % 8));
    }
    return out;
}

} // namespace kastelo
