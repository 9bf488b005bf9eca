#pragma once
// The broker: a helper program that runs one operation for a browser process on a memory record
// the caller shares with it, and the caller's side of that call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "iehelper/IntegrationPlugin.h"
#include "integration/IntegrationBase.h"

namespace kastelo
{

inline constexpr const char* kBrokerDataName = "kastelo_BrokerData";
inline constexpr const char* kBrokerProgram = "KSBroker";
inline constexpr uint32_t kBrokerTimeout = 5000;
inline constexpr size_t kBrokerInitSize = 40;
inline constexpr size_t kLoadSettingsSize = 280;
// BrokerHandler's results, which the broker program returns as its exit code.
inline constexpr int kBrokerRefused = 4;

// An operation: the mapped record, its size, and the calling process.
using TBrokerOp = void (*)(uint8_t* Record, size_t Size, uint32_t CallerPid);
// Names compare ignoring case. MinSize is the least record size the operation may be given.
void RegisterBrokerOp(const std::string& Name, TBrokerOp Op, size_t MinSize);

// Runs operation Name in the broker program beside this library on Size bytes at Buffer; raises
// EIntegrationError "ExecBrokerProc: ..." on failure. The record travels in an anonymous shared
// mapping whose descriptor the broker inherits.
void ExecBrokerProc(const std::string& Name, void* Buffer, size_t Size);
// The broker program's path used by ExecBrokerProc (default: beside the library or program that
// holds this code).
void SetBrokerProgramPath(const std::string& Path);

// The broker side: runs Name for CallerPid on the mapping descriptor MappingFd. The caller must be
// this process's parent and the same user, and the mapping at least the operation's record size;
// otherwise nothing runs and the result is kBrokerRefused. An unknown name does nothing (0).
int RunBrokerOperation(const char* Name, uint32_t CallerPid, int64_t MappingFd);

// The 280-byte settings record (the rules file is not carried: the caller reads it itself).
void PackLoadSettings(const TLoadSettingsData& Data, uint8_t* Record);
void UnpackLoadSettings(const uint8_t* Record, TLoadSettingsData& Data);

} // namespace kastelo
