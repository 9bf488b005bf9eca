#pragma once
#include <QString>
#include <cstdint>
#include <map>
#include <string>

namespace kastelo
{

namespace vcl
{
class TImageList;
}

// Shell icons for file names: the desktop's icon for the file's kind, put once into the shared
// small and large lists, with a cache keyed by extension (without regard to case) whose value
// holds the small index in its low 16 bits and the large one in its high 16 bits.
class TFileIconCache
{
public:
    TFileIconCache(vcl::TImageList& Small, vcl::TImageList& Large) : small_(Small), large_(Large) {}

    // Index in the small or large list; the file need not exist.
    int GetFileIconIndex(const std::string& FileName, bool Small);
    // The cached value of an extension (with its dot), 0 when none yet.
    uint32_t CachedValue(const std::string& Extension) const;

private:
    vcl::TImageList& small_;
    vcl::TImageList& large_;
    std::map<std::string, uint32_t> cache_; // lower-case extension with its dot
    std::map<QString, int> smallByIcon_;    // icon name -> index in the small list
    std::map<QString, int> largeByIcon_;
};

} // namespace kastelo
