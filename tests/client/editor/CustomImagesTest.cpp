/*
 * Feeds ReadIconFile and ReadBitmapFile with files built in memory by the IconFile, DibImage and
 * BitmapFile helpers, then checks size, depth and single pixels of the TIconImage they return.
 * Pixels are compared as 0xAARRGGBB. Bad input is made by patching or cutting a good file, and the
 * readers must answer it with an Exception.
 */
#include <gtest/gtest.h>

#include "client/editor/CustomImages.h"
#include "platform/rtl/Exception.h"
#include "tests/client/editor/IconFiles.h"

namespace kastelo::test
{
namespace
{

TEST(IconReader, PicksTheImageNearestTo16WithinTheBitLimit)
{
    const auto ico = IconFile({{32, 32, 8, DibImage(32, 32, 8, 1)},
                               {16, 16, 4, DibImage(16, 16, 4, 1)},
                               {16, 16, 32, DibImage(16, 16, 32, 0x80112233)},
                               {48, 48, 24, DibImage(48, 48, 24, 0x445566)}});
    TIconImage img = ReadIconFile(ico.data(), ico.size(), 32, "a.ico");
    EXPECT_EQ(img.Width, 16);
    EXPECT_EQ(img.Bits, 32);
    EXPECT_EQ(img.Pixel(3, 3), 0x80112233u);
    // With a limit of 24 the 32-bit image drops out. Nearness to 16 then counts before depth, so
    // the 4-bit 16x16 image beats the 24-bit 48x48 one.
    img = ReadIconFile(ico.data(), ico.size(), 24, "a.ico");
    EXPECT_EQ(img.Bits, 4);
    EXPECT_EQ(img.Height, 16);
    EXPECT_EQ(img.Pixel(0, 0), 0xFFFF0000u); // palette entry 1, opaque under an empty mask
}

TEST(IconReader, SixteenBitImagesUseTheFilesMasks)
{
    // 5-6-5 channel masks given by the file: pure green is 0x07E0.
    const auto ico = IconFile({{16, 16, 16, DibImage(16, 16, 16, 0x07E0, 3, {0xF800, 0x07E0, 0x001F})}});
    // The full 6-bit green, 63, must be widened to 255.
    EXPECT_EQ(ReadIconFile(ico.data(), ico.size(), 24, "g.ico").Pixel(1, 1), 0xFF00FF00u);
    // Without masks 16 bits are 5-5-5: 0x03E0 is pure green there.
    const auto plain = IconFile({{16, 16, 16, DibImage(16, 16, 16, 0x03E0)}});
    EXPECT_EQ(ReadIconFile(plain.data(), plain.size(), 24, "g.ico").Pixel(1, 1), 0xFF00FF00u);
}

TEST(IconReader, MalformedFilesAreRefused)
{
    auto withBits = IconFile({{16, 16, 8, DibImage(16, 16, 8, 1)}});
    // The file header takes 6 bytes and a directory entry 16, so the bitmap header starts at byte
    // 22.
    withBits[6 + 6] = 3;       // directory: 3 bits per pixel
    withBits[6 + 16 + 14] = 3; // header too
    auto wide = IconFile({{16, 16, 24, DibImage(16, 16, 24, 1)}});
    wide[6 + 16 + 4] = 0x2C; // header width 300
    wide[6 + 16 + 5] = 0x01;
    auto farOffset = IconFile({{16, 16, 24, DibImage(16, 16, 24, 1)}});
    farOffset[6 + 12 + 2] = 0x7F; // offset far beyond the end
    auto truncated = IconFile({{16, 16, 24, DibImage(16, 16, 24, 1)}});
    // A 16x16 mask takes 64 bytes, so cutting 200 also removes 136 bytes of pixels.
    truncated.resize(truncated.size() - 200);
    // The red mask 0xF00F has a gap and overlaps the blue mask.
    auto badMask = IconFile({{16, 16, 16, DibImage(16, 16, 16, 1, 3, {0xF00F, 0x07E0, 0x001F})}});
    auto compressed = IconFile({{16, 16, 8, DibImage(16, 16, 8, 1, 1)}});
    std::vector<uint8_t> header = {0, 0, 1, 0, 0, 0};
    // Announces 65535 images but ends two bytes into the first entry.
    std::vector<uint8_t> many = {0, 0, 1, 0, 0xFF, 0xFF, 16, 16};
    const std::vector<std::vector<uint8_t>> cases = {withBits,   wide,   farOffset, truncated, badMask,
                                                     compressed, header, many,      {},        {1, 2, 3}};
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            ReadIconFile(cases[i].data(), cases[i].size(), 32, "bad.ico");
            // ADD_FAILURE does not leave the loop, so the remaining cases still run.
            ADD_FAILURE() << "case " << i;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Cannot load image 'bad.ico'.") << "case " << i;
        }
    }
}

TEST(IconReader, ShortMaskCountsAsOpaqueAndNonSquareIsStretched)
{
    auto dib = DibImage(16, 8, 24, 0x0000FF);
    dib.resize(dib.size() - 8); // part of the mask missing
    const auto ico = IconFile({{16, 8, 24, dib}});
    const TIconImage img = ReadIconFile(ico.data(), ico.size(), 24, "x.ico");
    EXPECT_EQ(img.Width, 16);
    EXPECT_EQ(img.Height, 16);
    EXPECT_EQ(img.Pixel(15, 15), 0xFF0000FFu);
}

TEST(BitmapReader, ReadsAndRefuses)
{
    const auto bmp = BitmapFile(20, 10, 0x123456);
    const TIconImage img = ReadBitmapFile(bmp.data(), bmp.size(), "p.bmp");
    EXPECT_EQ(img.Width, 20);
    EXPECT_EQ(img.Height, 10);
    EXPECT_EQ(img.Pixel(0, 9), 0xFF123456u);
    auto cut = bmp;
    // After 54 bytes of headers 46 remain, too few for 200 pixels.
    cut.resize(100);
    EXPECT_THROW(ReadBitmapFile(cut.data(), cut.size(), "p.bmp"), Exception);
    auto notBm = bmp;
    notBm[0] = 'X';
    EXPECT_THROW(ReadBitmapFile(notBm.data(), notBm.size(), "p.bmp"), Exception);
}

} // namespace
} // namespace kastelo::test
