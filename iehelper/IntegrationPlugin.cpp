#include "iehelper/IntegrationPlugin.h"

#include "core/common/FileUtils.h"
#include "platform/win/CaseFold.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{
int32_t instanceCounter = 0; // changed only under the integration lock

bool StaleRecord(const TPluginInstanceRecord& R)
{
    return R.ProcessId != 0 &&
           (R.ProcessId > 0x7FFFFFFFu || !IsOwnProcess(static_cast<uint32_t>(R.ProcessId)));
}
} // namespace

namespace IntegrationBlock
{

int32_t RegisterInstance(TIntegrationBlock Block, uint64_t Pid, int32_t& Counter)
{
    int freeSlot = 0;
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        TPluginInstanceRecord r = Block.Instance(i);
        if (StaleRecord(r) && r.ProcessId != Pid) {
            r = {};
            Block.SetInstance(i, r);
        }
        if (r.ProcessId == 0) {
            if (freeSlot == 0) freeSlot = i;
            continue;
        }
        if (r.ProcessId == Pid) {
            ++r.UseCount;
            Block.SetInstance(i, r);
            return r.InstanceId;
        }
    }
    if (freeSlot == 0) return -1;
    ++Counter;
    Block.SetInstance(freeSlot, {Counter, Pid, 1});
    return Counter;
}

void UnregisterInstance(TIntegrationBlock Block, int32_t Id, uint64_t Pid)
{
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        TPluginInstanceRecord r = Block.Instance(i);
        if (r.ProcessId == 0 || r.InstanceId != Id || r.ProcessId != Pid) continue;
        if (--r.UseCount < 1) r = {};
        Block.SetInstance(i, r);
        return;
    }
}

} // namespace IntegrationBlock

int32_t RegisterPluginInstance(uint32_t Pid)
{
    if (Pid == 0) Pid = GetCurrentProcessId();
    TMappedIntegrationData m;
    return IntegrationBlock::RegisterInstance(m.Block(), Pid, instanceCounter);
}

void UnregisterPluginInstance(int32_t Id, uint32_t Pid)
{
    if (Pid == 0) Pid = GetCurrentProcessId();
    TMappedIntegrationData m;
    IntegrationBlock::UnregisterInstance(m.Block(), Id, Pid);
}

bool GetShellFolderPath(int Csidl, std::string& Path, const std::string& Default)
{
    const std::string marker = "\x01";
    const std::string found = GetSpecialFolder(Csidl, marker);
    if (found != marker) {
        Path = found;
        return true;
    }
    Path = Default.empty() ? GetProgramFolder() : Default;
    return false;
}

void GetIntegrationDataFolder(std::string& Path, bool WithProductFolder)
{
    GetShellFolderPath(CSIDL_APPDATA, Path);
    if (WithProductFolder) Path += std::string(kProductName) + "/";
}

bool SameTextIgnoreCase(std::string_view A, std::string_view B)
{
    return SameTextFolded(A, B);
}

} // namespace kastelo
