#include "integration/IntegrationBase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/DesktopSeams.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"

namespace kastelo
{

// ---------------------------------------------------------------------------------------------
// Block fields

uint64_t TIntegrationBlock::Get(size_t Offset, int N) const
{
    uint64_t v = 0;
    for (int i = 0; i < N; ++i)
        v |= static_cast<uint64_t>(p_[Offset + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

void TIntegrationBlock::Put(size_t Offset, uint64_t V, int N)
{
    for (int i = 0; i < N; ++i)
        p_[Offset + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * i));
}

std::string TIntegrationBlock::ErrorText() const
{
    return std::string(reinterpret_cast<const char*>(p_ + oErrorText + 1), p_[oErrorText]);
}

void TIntegrationBlock::SetErrorText(std::string_view Text)
{
    const size_t n = Utf8CutLength(Text, 255);
    if (n != 0) std::memcpy(p_ + oErrorText + 1, Text.data(), n); // an empty view may have no data
    p_[oErrorText] = static_cast<uint8_t>(n);
}

TPluginInstanceRecord TIntegrationBlock::Instance(int Index) const
{
    const size_t o = oInstances + 16 * static_cast<size_t>(Index - 1);
    return {static_cast<int32_t>(Get(o, 4)), Get(o + 4, 8), static_cast<int32_t>(Get(o + 12, 4))};
}

void TIntegrationBlock::SetInstance(int Index, const TPluginInstanceRecord& R)
{
    const size_t o = oInstances + 16 * static_cast<size_t>(Index - 1);
    Put(o, static_cast<uint32_t>(R.InstanceId), 4);
    Put(o + 4, R.ProcessId, 8);
    Put(o + 12, static_cast<uint32_t>(R.UseCount), 4);
}

void TIntegrationBlock::ClearPending()
{
    std::memset(p_ + oDataLength, 0, kIntegrationBlockSize - oDataLength);
}

namespace IntegrationBlock
{

bool WritePending(TIntegrationBlock Block, std::string_view Stream, HWND Sender, uint32_t Now)
{
    if (Block.DataLength() != 0 && TicksSince(Block.DataTime(), Now) < kPendingDataLifetime) return false;
    if (Stream.size() > static_cast<size_t>(kMaxPendingData)) return false;
    // The data area past the pending length is kept zero by every writer and reader (a reader
    // then clears only what is in use): what an older, longer form leaves beyond the new one is
    // cleared, and all of the area when the old length is out of range.
    const int32_t old = Block.DataLength();
    if (old < 0 || old > kMaxPendingData)
        std::memset(Block.PendingData(), 0, static_cast<size_t>(kMaxPendingData));
    else if (static_cast<size_t>(old) > Stream.size())
        std::memset(Block.PendingData() + Stream.size(), 0, static_cast<size_t>(old) - Stream.size());
    // The length goes in last: a writer that ends half way leaves nothing pending.
    Block.SetDataLength(0);
    std::memcpy(Block.PendingData(), Stream.data(), Stream.size());
    Block.SetDataSender(Sender);
    Block.SetDataTime(Now);
    Block.ClearErrorText();
    Block.SetDataLength(static_cast<int32_t>(Stream.size()));
    return true;
}

TPendingForm TakePending(TIntegrationBlock Block)
{
    TPendingForm f;
    const int32_t n = Block.DataLength();
    if (n > 0 && n <= kMaxPendingData) {
        f.Present = true;
        f.Sender = Block.DataSender();
        f.Stream.assign(Block.PendingData(), Block.PendingData() + n);
        // The rest of the area is zero already (see WritePending).
        std::memset(Block.Bytes() + TIntegrationBlock::oDataLength, 0,
                    TIntegrationBlock::oPendingData - TIntegrationBlock::oDataLength +
                        static_cast<size_t>(n));
        return f;
    }
    Block.ClearPending();
    return f;
}

bool FindInstance(TIntegrationBlock Block, uint64_t ProcessId, int32_t InstanceId,
                  TPluginInstanceRecord* Record)
{
    if (ProcessId == 0 && InstanceId == 0) return false;
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        const TPluginInstanceRecord r = Block.Instance(i);
        if (r.ProcessId == 0) continue;
        // Ids repeat across processes: with both given, both must match.
        const bool pidMatch = ProcessId != 0 && r.ProcessId == ProcessId;
        const bool idMatch = InstanceId != 0 && r.InstanceId == InstanceId;
        if (ProcessId != 0 && InstanceId != 0 ? !(pidMatch && idMatch) : !(pidMatch || idMatch)) continue;
        // A record of a process that ended (or of a process id another user now has) is stale.
        if (r.ProcessId > 0x7FFFFFFFu || !IsOwnProcess(static_cast<uint32_t>(r.ProcessId))) continue;
        if (Record) *Record = r;
        return true;
    }
    return false;
}

} // namespace IntegrationBlock

// ---------------------------------------------------------------------------------------------
// Coordinates

namespace
{
TMonitorProvider defaultProvider;
std::atomic<TMonitorProvider*> currentProvider{nullptr};

int32_t RoundCoord(float V)
{
    const float r = std::nearbyint(V);
    if (!(r > -2147483648.0f)) return INT32_MIN;
    if (!(r < 2147483648.0f)) return INT32_MAX;
    return static_cast<int32_t>(r);
}
} // namespace

uint64_t TMonitorProvider::MonitorFromWindow(uint64_t)
{
    return 0;
}
bool TMonitorProvider::GetMonitorRect(uint64_t, TFormRect&)
{
    return false;
}
bool TMonitorProvider::LogicalToPhysicalPoint(uint64_t, int32_t&, int32_t&)
{
    return false;
}
TMonitorProvider& TMonitorProvider::Current()
{
    TMonitorProvider* p = currentProvider.load();
    return p ? *p : defaultProvider;
}
void TMonitorProvider::SetCurrent(TMonitorProvider* Provider)
{
    currentProvider.store(Provider);
}

TMonitorCoordConverter::TMonitorCoordConverter(uint64_t Window)
{
    Setup(TMonitorProvider::Current().MonitorFromWindow(Window));
}

TMonitorCoordConverter TMonitorCoordConverter::CreateForMonitor(uint64_t Monitor)
{
    TMonitorCoordConverter c;
    c.Setup(Monitor);
    return c;
}

void TMonitorCoordConverter::Setup(uint64_t AMonitor)
{
    Factor = 1.0f;
    if (AMonitor == 0) return;
    TMonitorProvider& p = TMonitorProvider::Current();
    TFormRect r;
    if (!p.GetMonitorRect(AMonitor, r)) return;
    LogicalArea = PhysicalArea = r;
    TFormRect phys = r;
    if (!p.LogicalToPhysicalPoint(AMonitor, phys.Left, phys.Top) ||
        !p.LogicalToPhysicalPoint(AMonitor, phys.Right, phys.Bottom))
        return;
    PhysicalArea = phys;
    const int64_t physWidth = static_cast<int64_t>(phys.Right) - phys.Left;
    // A monitor whose physical width is not positive cannot be converted.
    if (physWidth <= 0) return;
    Monitor = AMonitor;
    Factor = static_cast<float>(static_cast<int64_t>(LogicalArea.Right) - LogicalArea.Left) /
             static_cast<float>(physWidth);
}

TFormRect TMonitorCoordConverter::MapRect(const TFormRect& Src, const TFormRect& FromArea,
                                          const TFormRect& ToArea) const
{
    if (Factor == 1.0f) return Src;
    const float fromWidth = static_cast<float>(static_cast<int64_t>(FromArea.Right) - FromArea.Left);
    if (fromWidth == 0.0f) return Src;
    const float x = static_cast<float>(static_cast<int64_t>(ToArea.Right) - ToArea.Left) / fromWidth;
    const auto map = [&](int32_t v, int32_t from, int32_t to) {
        const float shifted = static_cast<float>(static_cast<int64_t>(v) - from);
        return RoundCoord(RoundCoord(shifted * x) + static_cast<float>(to));
    };
    TFormRect d;
    d.Left = map(Src.Left, FromArea.Left, ToArea.Left);
    d.Top = map(Src.Top, FromArea.Top, ToArea.Top);
    d.Right = map(Src.Right, FromArea.Left, ToArea.Left);
    d.Bottom = map(Src.Bottom, FromArea.Top, ToArea.Top);
    return d;
}

void TFormData::ToPhysical()
{
    if (Window == 0 || Physical) return;
    Physical = true;
    TMonitorCoordConverter c(Window);
    if (c.Factor != 1.0f) {
        Bounds = c.LogicalToPhysical(Bounds);
        Scale(1.0f / c.Factor);
    }
}

void TFormData::ToLogical()
{
    if (Window == 0) return;
    Physical = false;
    TMonitorCoordConverter c(Window);
    if (c.Factor != 1.0f) {
        Bounds = c.PhysicalToLogical(Bounds);
        Scale(c.Factor);
    }
}

// ---------------------------------------------------------------------------------------------
// The channel

namespace
{

struct TChannel {
    std::atomic<uint32_t> Message{0};
    std::unique_ptr<TNamedMutex> Mutex;
    std::unique_ptr<TNamedEvent> Event;
    std::unique_ptr<TNamedEvent> AppEvent;
    std::unique_ptr<TFileMapping> Mapping;
};
TChannel channel;
thread_local int lockDepth = 0;

[[noreturn]] void RaiseIncompatible()
{
    throw EIntegrationError(Format(kIntegrationIncompatible, {kProductName}));
}

// A block that nobody has set up yet is all zeros; whoever holds the lock first gives it its
// version (the creator, or an opener that came in between the creation and the set-up).
void SetupFreshBlock(TIntegrationBlock b)
{
    if (b.Version() == 0) {
        std::memset(b.Bytes(), 0, kIntegrationBlockSize);
        b.SetVersion(kIntegrationVersion);
    }
}

} // namespace

void CloseIntegrationObjects()
{
    // Named objects here outlive their last user: a form this process wrote and nobody read
    // (it may hold passwords) does not stay behind it.
    if (channel.Mutex && channel.Mapping) {
        try {
            if (LockIntegration(false, 1000)) {
                TIntegrationBlock b(channel.Mapping->Data());
                if (b.Version() == kIntegrationVersion && b.DataLength() != 0 &&
                    HandleCreatorPid(b.DataSender()) == GetCurrentProcessId())
                    b.ClearPending();
                UnlockIntegration();
            }
        } catch (const Exception&) {
        }
    }
    channel.Mapping.reset();
    channel.AppEvent.reset();
    channel.Event.reset();
    channel.Mutex.reset();
}

void InitIntegration(bool ViaBroker)
{
    (void)ViaBroker; // no integrity levels: the broker is never needed to reach the objects
    channel.Message = RegisterWindowMessage(kIntMessageName);
    CloseIntegrationObjects();
    try {
        channel.Mutex = TNamedMutex::Create(kIntegrationMutexName);
        if (!channel.Mutex->Existed()) SetObjectLowIntegrity(*channel.Mutex);
    } catch (const Exception&) {
        channel.Mutex.reset(); // every later access raises "Integration not inited."
    }
    try {
        channel.Event = TNamedEvent::Create(kIntegrationEventName, false);
        channel.AppEvent = TNamedEvent::Create(kIntegrationAppEventName, false);
    } catch (const Exception&) {
        CloseIntegrationObjects();
        return;
    }
    try {
        // An existing mapping of another size (or another user's) is refused.
        channel.Mapping = TFileMapping::Create(kIntegrationDataName, kIntegrationBlockSize);
    } catch (const Exception&) {
        CloseIntegrationObjects();
        return;
    }
    if (!channel.Mutex) return;
    try {
        const bool locked = LockIntegration(false, kIntegrationLockTimeout);
        SetupFreshBlock(TIntegrationBlock(channel.Mapping->Data()));
        if (locked) UnlockIntegration();
    } catch (const Exception&) {
        CloseIntegrationObjects();
    }
}

bool IntegrationInited()
{
    return channel.Mutex != nullptr;
}

void CheckIntegrationInited()
{
    if (!channel.Mutex) throw EIntegrationError(kIntegrationNotInited);
}

uint32_t IntegrationMessage()
{
    return channel.Message;
}

TNamedEvent* IntegrationEvent()
{
    return channel.Event.get();
}

TNamedEvent* IntegrationAppEvent()
{
    return channel.AppEvent.get();
}

bool LockIntegration(bool RaiseOnTimeout, uint32_t Timeout)
{
    CheckIntegrationInited();
    const uint64_t deadline = DeadlineAfter(Timeout);
    for (;;) {
        const uint64_t now = GetTickCount64();
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        // Short real-time slices, so that the deadline follows the current clock.
        const TWaitResult r = channel.Mutex->Wait(static_cast<uint32_t>(std::min<uint64_t>(left, 20)));
        if (r == wrSignaled || r == wrAbandoned) {
            ++lockDepth;
            if (r == wrAbandoned && channel.Mapping) {
                // The owner ended inside its access: what it left pending may be torn.
                TIntegrationBlock b(channel.Mapping->Data());
                if (b.Version() == kIntegrationVersion) b.ClearPending();
            }
            return true;
        }
        if (r == wrError) throw EOSError(ERROR_GEN_FAILURE);
        if (left == 0 || GetTickCount64() >= deadline) {
            if (RaiseOnTimeout) throw EIntegrationError(kIntegrationLockFailed);
            return false;
        }
    }
}

void UnlockIntegration()
{
    CheckIntegrationInited();
    if (channel.Mutex->Release() && lockDepth > 0) --lockDepth;
}

int IntegrationLockDepth()
{
    return lockDepth;
}

TIntegrationBlock MapIntegrationData()
{
    LockIntegration(true, kIntegrationLockTimeout);
    try {
        if (!channel.Mapping) throw EOSError(ERROR_FILE_NOT_FOUND);
        TIntegrationBlock b(channel.Mapping->Data());
        SetupFreshBlock(b);
        if (b.Version() != kIntegrationVersion) RaiseIncompatible();
        return b;
    } catch (...) {
        UnlockIntegration();
        throw;
    }
}

void UnmapIntegrationData()
{
    UnlockIntegration();
}

bool WriteFormDataToBlock(const TFormData& FormData)
{
    bool result = false;
    {
        TMappedIntegrationData m;
        std::string stream = FormData.SaveToString();
        result = IntegrationBlock::WritePending(m.Block(), stream, FormData.SenderWindow, GetTickCount());
        WipeMemory(stream.data(), stream.capacity());
    }
    if (channel.Event) channel.Event->SetEvent();
    return result;
}

bool ReadFormDataFromBlock(TFormData& FormData)
{
    TPendingForm f;
    {
        TMappedIntegrationData m;
        // A pending error is raised (once) before anything is read.
        if (m->ErrorLength() != 0) {
            std::string text = m->ErrorText();
            m->ClearErrorText();
            throw EIntegrationError(std::move(text));
        }
        f = IntegrationBlock::TakePending(m.Block());
    }
    if (channel.Event) channel.Event->SetEvent();
    if (!f.Present) return false;
    FormData.LoadFromString(
        std::string_view(reinterpret_cast<const char*>(f.Stream.data()), f.Stream.size()));
    FormData.SenderWindow = f.Sender;
    return true;
}

void CheckIntegrationError()
{
    std::string text;
    {
        TMappedIntegrationData m;
        if (m->ErrorLength() == 0) return;
        text = m->ErrorText();
        m->ClearErrorText();
    }
    throw EIntegrationError(text);
}

void SetIntegrationError(std::string_view Text)
{
    TMappedIntegrationData m;
    m->SetErrorText(Text);
}

bool FindPluginInstance(uint64_t ProcessId, int32_t InstanceId, TPluginInstanceRecord* Record)
{
    TMappedIntegrationData m;
    return IntegrationBlock::FindInstance(m.Block(), ProcessId, InstanceId, Record);
}

bool PingClientWindow(TIntegrationBlock Block)
{
    const HWND wnd = Block.ClientWindow();
    const uint64_t pid = Block.ClientProcessId();
    int64_t answer = 0;
    // The window must be a live endpoint of the recorded process, and that process this user's.
    const bool alive =
        wnd != 0 && pid != 0 && pid <= 0x7FFFFFFFu && GetWindowThreadProcessId(wnd) == pid &&
        IsOwnProcess(static_cast<uint32_t>(pid)) &&
        SendMessageTimeout(wnd,
                           channel.Message ? channel.Message.load() : RegisterWindowMessage(kIntMessageName),
                           imPing, -1, kPingTimeout, answer) &&
        answer == imPing;
    if (!alive) {
        Block.SetClientWindow(0);
        Block.SetClientProcessId(0);
    }
    return alive;
}

void AllowForegroundFor(uint32_t ProcessId, bool ViaBroker)
{
    (void)ViaBroker;
    TForegroundSeam::Current().AllowSetForegroundWindow(ProcessId);
}

bool WaitIntegrationEvent(TNamedEvent& Event, uint32_t TimeoutMs)
{
    // On the system clock one wait keeps the event's promise that a set followed at once by a
    // reset still wakes the waiter; another clock is followed in short slices.
    if (dynamic_cast<TSystemClock*>(&TClock::Current())) return Event.Wait(TimeoutMs) == wrSignaled;
    const uint64_t deadline = DeadlineAfter(TimeoutMs);
    for (;;) {
        const uint64_t now = GetTickCount64();
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        if (Event.Wait(static_cast<uint32_t>(std::min<uint64_t>(left, 20))) == wrSignaled) return true;
        if (left == 0 || GetTickCount64() >= deadline) return false;
    }
}

} // namespace kastelo
