// The shared block can be written by any process of the user: its reader must take whatever
// lengths and records it finds without crashing or reading outside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "integration/IntegrationBase.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(kIntegrationBlockSize, 0);
    std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
    TIntegrationBlock b(bytes.data());

    const std::string error = b.ErrorText();
    if (error.size() > 255) std::abort();
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        const TPluginInstanceRecord r = b.Instance(i);
        TPluginInstanceRecord found;
        // With a process id, only a record of that process is found.
        if (IntegrationBlock::FindInstance(b, r.ProcessId, r.InstanceId, &found) && r.ProcessId != 0 &&
            found.ProcessId != r.ProcessId)
            std::abort();
    }
    const int32_t length = b.DataLength();
    const uint32_t time = b.DataTime();
    TPendingForm f = IntegrationBlock::TakePending(b);
    if (f.Present != (length > 0 && length <= kMaxPendingData)) std::abort();
    // The header and what was in use are cleared; with a length out of range, the whole area.
    const size_t used = f.Present ? TIntegrationBlock::oPendingData + f.Stream.size() : kIntegrationBlockSize;
    for (size_t i = TIntegrationBlock::oDataLength; i < used; ++i)
        if (bytes[i] != 0) std::abort();
    if (f.Present) {
        TFormData form;
        try {
            form.LoadFromString(
                std::string_view(reinterpret_cast<const char*>(f.Stream.data()), f.Stream.size()));
        } catch (const EReadError&) {
        }
        const std::string again = form.SaveToString();
        b.SetDataLength(length);
        b.SetDataTime(time);
        const bool written = IntegrationBlock::WritePending(b, again, f.Sender, time + 3000);
        if (written != (again.size() <= static_cast<size_t>(kMaxPendingData))) std::abort();
    }
    b.SetErrorText(error + error);
    if (b.ErrorText().size() != b.ErrorLength() || (error.size() * 2 > 255 ? b.ErrorLength() < 252 : false))
        std::abort();
    return 0;
}
