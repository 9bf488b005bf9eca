#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{

inline constexpr const char* kCannotLoadImage = "Cannot load image '%s'.";
// kCannotLoadImage with FileName.
std::string CannotLoadImageText(const std::string& FileName);

// A decoded picture: Width x Height pixels, top row first, 0xAARRGGBB each; Bits is the colour
// depth it was stored with.
struct TIconImage {
    int Width = 0;
    int Height = 0;
    int Bits = 0;
    std::vector<uint32_t> Pixels;
    uint32_t Pixel(int X, int Y) const { return Pixels[static_cast<size_t>(Y) * Width + X]; }
};

// Reads an .ico or .cur file (or a bare bitmap header without a directory): the image whose width
// is nearest to 16 among those of at most MaxBits bits per pixel. Only 1, 4, 8, 16, 24 and 32 bits,
// sizes up to 256 and data inside the file are accepted; anything else raises
// "Cannot load image '%s'." with FileName. A picture that is not square is stretched to a square
// as wide as it is.
TIconImage ReadIconFile(const uint8_t* Data, size_t Size, int MaxBits, const std::string& FileName);
// Reads a .bmp file ("BM" header), with the same checks; sizes up to 4096.
TIconImage ReadBitmapFile(const uint8_t* Data, size_t Size, const std::string& FileName);
// The one-image .ico file of Image: 32 bits per pixel with alpha when Image.Bits is 32, else
// 24 bits; the mask marks the pixels whose alpha is below 128 as transparent.
std::vector<uint8_t> WriteIconFile(const TIconImage& Image);

} // namespace kastelo
