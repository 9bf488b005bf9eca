// The icon-file reader: entry choice, bit depths, masks and damaged files.
#include "exchange/pwdbase/IconList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kastelo::test
{
namespace
{

// Builds icon files in memory, byte by byte, and checks what ReadIcoFile makes of them. Put16 and
// Put32 append little-endian numbers, OneBitImage assembles one image from them, and Ico puts the
// directory in front of the images. The tests pass the bytes straight to the reader, whole, cut
// short or altered, and convert a result with IconToPixels to see which pixels end up transparent.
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

// A 1-bit image of Width x Width: palette black and white, pixel (0,0) white, AND mask with the
// top-right pixel transparent.
std::string OneBitImage(uint32_t w)
{
    std::string img;
    Put32(img, 40);
    Put32(img, w);
    // The height in an icon's image header counts the colour rows and the mask rows together,
    // hence twice the side.
    Put32(img, w * 2);
    Put16(img, 1);
    Put16(img, 1);
    for (int i = 0; i < 6; ++i)
        Put32(img, 0);
    Put32(img, 0x000000);
    Put32(img, 0xFFFFFF);
    // Rows are padded to whole 32-bit units: 16 pixels take 4 bytes, 48 pixels take 8.
    const uint32_t stride = ((w + 31) / 32) * 4;
    // Rows are stored bottom up, so row 0 is appended last. Testing before the decrement lets the
    // unsigned counter stop after 0 without wrapping into the loop.
    for (uint32_t y = w; y-- > 0;) {
        std::string row(stride, '\0');
        if (y == 0) row[0] = char(0x80);
        img += row;
    }
    for (uint32_t y = w; y-- > 0;) {
        std::string row(stride, '\0');
        // The highest bit is the leftmost pixel; for width 16 this sets the lowest bit of byte 1,
        // pixel 15.
        if (y == 0) row[(w - 1) / 8] = char(0x80 >> ((w - 1) % 8));
        img += row;
    }
    return img;
}

std::string Ico(const std::vector<std::string>& images, const std::vector<uint8_t>& widths)
{
    std::string s;
    Put16(s, 0);
    Put16(s, 1);
    Put16(s, uint16_t(images.size()));
    // Image data starts after the 6-byte header and 16 bytes per entry, at 54 for three images.
    uint32_t offset = uint32_t(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        s.push_back(char(widths[i]));
        s.push_back(char(widths[i]));
        s.push_back(0);
        s.push_back(0);
        Put16(s, 1);
        Put16(s, 1);
        Put32(s, uint32_t(images[i].size()));
        Put32(s, offset);
        offset += uint32_t(images[i].size());
    }
    for (const auto& i : images)
        s += i;
    return s;
}

TEST(IcoFile, NearestWidthLaterEntryOnTie)
{
    const std::string ico = Ico({OneBitImage(16), OneBitImage(48), OneBitImage(16)}, {16, 48, 16});
    TIconImage icon;
    std::size_t consumed = 0;
    ASSERT_TRUE(ReadIcoFile(reinterpret_cast<const uint8_t*>(ico.data()), ico.size(), 32, icon, &consumed));
    EXPECT_EQ(icon.Width, 16u); // 16 and 48 are both 16 away; the later entry wins
    EXPECT_EQ(consumed, ico.size());
    EXPECT_EQ(icon.Bgra[0], 0xFF); // pixel (0,0) white
    EXPECT_EQ(icon.Bgra[4], 0x00);
    EXPECT_EQ(icon.Mask[15], 1);
    EXPECT_EQ(icon.Mask[0], 0);
    const TPixelImage px = IconToPixels(icon);
    EXPECT_EQ(px.Pixels[3], 255);        // opaque, no alpha in the image
    EXPECT_EQ(px.Pixels[15 * 4 + 3], 0); // transparent
    // For 40 there is no tie: 48 is 8 away and 16 is 24 away.
    ASSERT_TRUE(ReadIcoFile(reinterpret_cast<const uint8_t*>(ico.data()), ico.size(), 40, icon));
    EXPECT_EQ(icon.Width, 48u);
}

TEST(IcoFile, DamagedFilesGiveAnEmptyIcon)
{
    const std::string good = Ico({OneBitImage(16)}, {16});
    for (std::size_t n = 0; n < good.size(); ++n) {
        TIconImage icon;
        EXPECT_FALSE(ReadIcoFile(reinterpret_cast<const uint8_t*>(good.data()), n, 32, icon)) << n;
        EXPECT_TRUE(icon.Empty());
    }
    std::string huge = good;
    const uint32_t side = 0x7FFFFFFF;
    // Offset 22 skips the file header and the single entry, and 4 more skips the image header's
    // size field. The file keeps its full length, so the refusal has to come from the width.
    std::memcpy(huge.data() + 22 + 4, &side, 4); // width in the image header
    TIconImage icon;
    EXPECT_FALSE(ReadIcoFile(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), 32, icon));
}

} // namespace
} // namespace kastelo::test
