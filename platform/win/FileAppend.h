#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

// Appends Data to the file, creating it with mode 0600 when missing; other writers are held off
// while it goes in. Never follows a symbolic link. False when the file cannot be opened.
bool AppendToFileLocked(const std::string& FileName, std::string_view Data);

// The whole content of a regular file of at most MaxSize bytes; false when it is missing, not a
// regular file, unreadable or larger.
bool ReadSmallFile(const std::string& FileName, size_t MaxSize, std::string& Content);

} // namespace kastelo
