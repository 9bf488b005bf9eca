#pragma once
#include <cstdint>
#include <string>

namespace kastelo
{

// Packed version: major in bits 24-31, minor in bits 16-23, build in bits 0-15.
std::uint32_t MakeVersion(unsigned Major, unsigned Minor, unsigned Build);
// "%d.%d.%d" of major, minor and build.
std::string VersionToStr(std::uint32_t Packed);

// The two 32-bit file-version words (major << 16 | minor, release << 16 | build). An ELF file
// carries no version block: the program's own file answers with the version it was built with;
// any other file has none (false, both words 0). An empty name means the program itself.
bool GetFileVersionNumbers(const std::string& FileName, std::uint32_t& MS, std::uint32_t& LS);

// MakeVersion of major, minor and build of the file, 0 when it has no version.
std::uint32_t GetPackedFileVersion(const std::string& FileName);

} // namespace kastelo
