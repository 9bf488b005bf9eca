/*
 * Finds the image list index for a file's icon through two caches: first by extension, then by
 * icon name, so that extensions with the same icon share one image.
 */
#include "client/app/FileIcons.h"

#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ShellIcons.h"

#include <filesystem>

namespace kastelo
{

namespace
{
// Index 0 means "none yet" in the cache, so the lists keep their first image for nothing else.
int IconIndex(vcl::TImageList& List, std::map<QString, int>& ByIcon, const QString& Name)
{
    const auto it = ByIcon.find(Name);
    if (it != ByIcon.end()) return it->second;
    if (List.Count() == 0) {
        QPixmap none(List.Width(), List.Height());
        none.fill(Qt::transparent);
        List.Add(none);
    }
    // Reached once per icon name and list; the blank image above has made sure that the index is
    // not 0.
    const int index = List.Add(vcl::ShellIcon(Name).pixmap(List.Width(), List.Height()));
    ByIcon[Name] = index;
    return index;
}
} // namespace

uint32_t TFileIconCache::CachedValue(const std::string& Extension) const
{
    const auto it = cache_.find(LowerCase(Extension));
    return it == cache_.end() ? 0 : it->second;
}

int TFileIconCache::GetFileIconIndex(const std::string& FileName, bool Small)
{
    const std::string ext = LowerCase(std::filesystem::path(FileName).extension().string());
    // A new extension is entered as 0, which reads as "none yet" for both sizes.
    uint32_t& value = cache_[ext];
    const int cached = static_cast<int>(Small ? (value & 0xFFFF) : (value >> 16));
    if (cached != 0) return cached;
    const QString name = vcl::ShellIconName(FileName);
    const int index = Small ? IconIndex(small_, smallByIcon_, name) : IconIndex(large_, largeByIcon_, name);
    const uint32_t bits = static_cast<uint32_t>(index) & 0xFFFF;
    // Replaces one half and keeps the other: small 3 and large 5 give 0x00050003.
    value = Small ? ((value & 0xFFFF0000u) | bits) : ((value & 0xFFFFu) | (bits << 16));
    return index;
}

} // namespace kastelo
