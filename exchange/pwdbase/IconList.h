#pragma once
// Custom icons of sister databases, and the icon-file (.ico) reading that their older files need.
#include "exchange/pwdbase/CryptStream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{

// An icon in memory, in place of a system icon handle: BGRA pixels from top to bottom and an AND
// mask with one byte per pixel (1: transparent, 0: opaque).
struct TIconImage {
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<uint8_t> Bgra;
    std::vector<uint8_t> Mask;
    bool Empty() const { return Width == 0 || Height == 0; }
};

// Reads from an icon file the image whose width is nearest WantedSize (on equal distance the later
// directory entry). Images of 1, 4, 8, 24 and 32 bits per pixel with their AND mask are read;
// anything else, or a damaged file, gives false and leaves Icon empty. Consumed gets the length of
// the icon file (the end of its last image).
bool ReadIcoFile(const uint8_t* Data, std::size_t Size, int WantedSize, TIconImage& Icon,
                 std::size_t* Consumed = nullptr);
// Writes an icon as an icon file of one 32-bit image with its AND mask.
std::string WriteIcoFile(const TIconImage& Icon);

// The pixel form kept in memory and stored from version 33000 on.
struct TPixelImage {
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<uint8_t> Pixels; // BGRA, rows from top to bottom
    // The stored record after its total-size field: total size, width, height, pixels.
    std::string Serialize() const;
};

// Pixel image of an icon: opaque where the mask is 0; alpha 0 where transparent, 255 where opaque
// and the colour image has no alpha, else the colour image's alpha. Square, of the icon's width.
TPixelImage IconToPixels(const TIconImage& Icon);

class TIconList
{
public:
    // Version: the database's version; below 33000 each icon has two records, the first an icon file.
    void LoadFromStream(TCryptStream& S, int32_t Version);
    int Count() const { return int(fImages.size()); }
    int IndexOfId(const TPwdGuid& Id) const;
    void Clear();
    const TPixelImage& Image(int Index) const { return fImages.at(std::size_t(Index)); }
    const TPwdGuid& Id(int Index) const { return fIds.at(std::size_t(Index)); }
    // The icon from the pixel image: mask transparent where alpha is 0.
    TIconImage GetIcon(int Index) const;

private:
    std::vector<TPixelImage> fImages;
    std::vector<TPwdGuid> fIds;
};

} // namespace kastelo
