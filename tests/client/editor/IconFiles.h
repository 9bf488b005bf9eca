/*
 * Builds icon and bitmap files byte by byte in memory, so a test can choose size, depth,
 * compression and pixel value. Little-endian helpers append to a byte vector, one builder makes a
 * bitmap image with its mask, and the icon builder puts a directory in front of such images. The
 * plain bitmap builder reuses the same image and cuts off what only an icon has.
 */
#pragma once
// Builds small .ico and .bmp files for the reader tests and the fuzz seeds.
#include <cstdint>
#include <vector>

namespace kastelo::test
{

// Low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped.
inline void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A bitmap header with its palette, colour bits (every pixel Value) and an empty mask.
inline std::vector<uint8_t> DibImage(int W, int H, int Bits, uint32_t Value, uint32_t Compression = 0,
                                     const std::vector<uint32_t>& Masks = {})
{
    std::vector<uint8_t> b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(W));
    // In an icon the header height counts the colour rows and the mask rows together, hence twice
    // H.
    Put32(b, static_cast<uint32_t>(H * 2));
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(Bits));
    Put32(b, Compression);
    for (int i = 0; i < 5; ++i)
        Put32(b, 0);
    // Entry 1 is red and the others black, so Value 1 gives a red image at palette depths.
    if (Bits <= 8)
        for (int i = 0; i < (1 << Bits); ++i)
            Put32(b, i == 1 ? 0x00FF0000u : 0);
    for (uint32_t m : Masks)
        Put32(b, m);
    // Rows are padded to four bytes: 3 pixels at 24 bits are 72 bits, which gives 12 bytes.
    const size_t stride = ((static_cast<size_t>(W) * Bits + 31) / 32) * 4;
    for (int y = 0; y < H; ++y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < W; ++x) {
            const size_t bit = static_cast<size_t>(x) * Bits;
            // The leftmost pixel takes the highest bits. At 4 bits, pixel 0 is shifted by 4 and
            // pixel 1 by 0. Value must fit in Bits, or it spills into its neighbour.
            if (Bits < 8)
                row[bit / 8] |= static_cast<uint8_t>(Value << (8 - Bits - bit % 8));
            else
                for (int k = 0; k < Bits / 8; ++k)
                    row[bit / 8 + k] = static_cast<uint8_t>(Value >> (8 * k));
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    const size_t mstride = ((static_cast<size_t>(W) + 31) / 32) * 4;
    b.insert(b.end(), mstride * H, 0);
    return b;
}

struct TIconEntry {
    int W, H, Bits;
    std::vector<uint8_t> Image;
};

inline std::vector<uint8_t> IconFile(const std::vector<TIconEntry>& Entries)
{
    std::vector<uint8_t> b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(Entries.size()));
    // Image data starts after the 6-byte header and the 16-byte entries, so at 38 for two images.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * Entries.size());
    for (const auto& e : Entries) {
        // A size of 256 becomes 0 in this byte, which is how the icon format writes 256.
        b.push_back(static_cast<uint8_t>(e.W));
        b.push_back(static_cast<uint8_t>(e.H));
        b.push_back(0);
        b.push_back(0);
        Put16(b, 1);
        Put16(b, static_cast<uint32_t>(e.Bits));
        Put32(b, static_cast<uint32_t>(e.Image.size()));
        Put32(b, offset);
        offset += static_cast<uint32_t>(e.Image.size());
    }
    for (const auto& e : Entries)
        b.insert(b.end(), e.Image.begin(), e.Image.end());
    return b;
}

// "BM" file of W x H pixels at 24 bits, every pixel Value (0xRRGGBB).
inline std::vector<uint8_t> BitmapFile(int W, int H, uint32_t Value)
{
    std::vector<uint8_t> dib = DibImage(W, H, 24, Value);
    // Puts the single height back over the doubled one. Only the low two bytes change, so H has to
    // stay below 32768.
    dib[8] = static_cast<uint8_t>(H);
    dib[9] = static_cast<uint8_t>(H >> 8);
    // Keeps the header and colour rows and drops the mask.
    dib.resize(40 + ((static_cast<size_t>(W) * 24 + 31) / 32) * 4 * H);
    std::vector<uint8_t> b = {'B', 'M'};
    Put32(b, static_cast<uint32_t>(14 + dib.size()));
    Put32(b, 0);
    Put32(b, 54);
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

} // namespace kastelo::test
