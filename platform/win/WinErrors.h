/*
 * Supplies integer error codes as compile-time constants, with 0 for success; they must not be
 * mixed with errno values, since the ranges overlap: 13 is invalid data here but EACCES on Linux.
 */
#pragma once

namespace kastelo
{

// System error numbers of the Windows-style layers (Windows numbering).
constexpr int ERROR_SUCCESS = 0;
constexpr int ERROR_FILE_NOT_FOUND = 2;
constexpr int ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr int ERROR_ACCESS_DENIED = 5;
constexpr int ERROR_INVALID_HANDLE = 6;
constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr int ERROR_INVALID_DATA = 13;
constexpr int ERROR_GEN_FAILURE = 31;
constexpr int ERROR_INVALID_PARAMETER = 87;
constexpr int ERROR_DISK_FULL = 112;
constexpr int ERROR_INVALID_NAME = 123;
constexpr int ERROR_BAD_PATHNAME = 161;
constexpr int ERROR_ALREADY_EXISTS = 183;
constexpr int ERROR_NOT_OWNER = 288;
constexpr int ERROR_REGISTRY_CORRUPT = 1015;

} // namespace kastelo
