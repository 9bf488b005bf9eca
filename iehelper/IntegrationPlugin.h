#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "integration/IntegrationBase.h"

namespace kastelo
{

// The browser side's part of the instance table. Pid 0 means this process. Records of
// processes that ended are freed on the way, so crashed browsers do not fill the table.
// Returns the record's id, or -1 when the table is full.
int32_t RegisterPluginInstance(uint32_t Pid);
// Lowers the use count of the record with this id registered for Pid (0: this process) and
// frees it below 1. Ids repeat across processes, so the process must match as well.
void UnregisterPluginInstance(int32_t Id, uint32_t Pid = 0);

namespace IntegrationBlock
{
// The table logic of the two routines above, on a block held under the lock.
int32_t RegisterInstance(TIntegrationBlock Block, uint64_t Pid, int32_t& Counter);
void UnregisterInstance(TIntegrationBlock Block, int32_t Id, uint64_t Pid);
} // namespace IntegrationBlock

// The folder of a CSIDL number (CSIDL_PERSONAL, CSIDL_APPDATA of core/common/FileUtils.h) (with a trailing
// "/"), created when missing; Default, or the program's folder when Default is empty, when there is none.
bool GetShellFolderPath(int Csidl, std::string& Path, const std::string& Default = {});
// The roaming application-data folder; with WithProductFolder its "Kastelo/" subfolder.
void GetIntegrationDataFolder(std::string& Path, bool WithProductFolder);

bool SameTextIgnoreCase(std::string_view A, std::string_view B);

} // namespace kastelo
