#pragma once
// Shared libraries that a program loads from its own folder.
#include <string>

namespace kastelo
{

// Loads FileName from the folder of the running program's real file (never from argv[0], which
// the caller of the program chooses), resolving every symbol now and keeping them local. Null,
// with the reason in Error, when it cannot.
void* LoadProgramFolderLibrary(const std::string& FileName, std::string& Error);
// A symbol of a loaded library; null when it has none of that name.
void* LibrarySymbol(void* Library, const char* Name);
void UnloadLibrary(void* Library);

} // namespace kastelo
