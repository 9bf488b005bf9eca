/*
 * Packs and prints version numbers and answers version queries about files. The numbers come from
 * build-time macros, so a query succeeds for the running program's own file and fails for others.
 * GetPackedFileVersion builds on GetFileVersionNumbers and MakeVersion.
 */
#include "core/common/Versions.h"

#include "core/common/FileUtils.h"

#include <cstdio>
#include <filesystem>

#ifndef KASTELO_VERSION_MAJOR
#define KASTELO_VERSION_MAJOR 0
#endif
#ifndef KASTELO_VERSION_MINOR
#define KASTELO_VERSION_MINOR 0
#endif
#ifndef KASTELO_VERSION_RELEASE
#define KASTELO_VERSION_RELEASE 0
#endif
#ifndef KASTELO_VERSION_BUILD
#define KASTELO_VERSION_BUILD 0
#endif

namespace kastelo
{

std::uint32_t MakeVersion(unsigned Major, unsigned Minor, unsigned Build)
{
    // Parts are masked to their field, so an oversized one cannot spill into its neighbour: 1, 2,
    // 3 gives 0x01020003, and major 256 becomes 0.
    return (std::uint32_t(Major & 0xFF) << 24) | (std::uint32_t(Minor & 0xFF) << 16) |
           std::uint32_t(Build & 0xFFFF);
}

std::string VersionToStr(std::uint32_t Packed)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%d.%d", int(Packed >> 24), int((Packed >> 16) & 0xFF),
                  int(Packed & 0xFFFF));
    return buf;
}

bool GetFileVersionNumbers(const std::string& FileName, std::uint32_t& MS, std::uint32_t& LS)
{
    MS = LS = 0;
    std::string self = GetProgramFileName();
    bool isSelf = FileName.empty();
    if (!isSelf && !self.empty()) {
        std::error_code ec;
        // Compares the files, not the spelling of their paths, so a link to the program matches.
        // With ec, a missing file gives false instead of an exception.
        isSelf = std::filesystem::equivalent(FileName, self, ec) && !ec;
    }
    if (!isSelf) return false;
    MS = (std::uint32_t(KASTELO_VERSION_MAJOR) << 16) | (std::uint32_t(KASTELO_VERSION_MINOR) & 0xFFFF);
    LS = (std::uint32_t(KASTELO_VERSION_RELEASE) << 16) | (std::uint32_t(KASTELO_VERSION_BUILD) & 0xFFFF);
    return true;
}

std::uint32_t GetPackedFileVersion(const std::string& FileName)
{
    std::uint32_t ms = 0, ls = 0;
    if (!GetFileVersionNumbers(FileName, ms, ls)) return 0;
    return MakeVersion(ms >> 16, ms & 0xFFFF, ls & 0xFFFF);
}

} // namespace kastelo
