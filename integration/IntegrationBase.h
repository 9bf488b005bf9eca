#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "integration/IntegrationFormData.h"
#include "platform/rtl/Exception.h"
#include "platform/win/Messages.h"

namespace kastelo
{

class TNamedEvent;

// Names of the channel's objects; one set per user and logon.
inline constexpr const char* kIntMessageName = "kastelo_IntMessage";
inline constexpr const char* kIntegrationMutexName = "kastelo_IntegrationMutex";
inline constexpr const char* kIntegrationEventName = "kastelo_IntegrationEvent";
inline constexpr const char* kIntegrationAppEventName = "kastelo_IntegrationAppEvent";
inline constexpr const char* kIntegrationDataName = "kastelo_IntegrationData";

inline constexpr uint8_t kIntegrationVersion = 25;
inline constexpr size_t kIntegrationBlockSize = 131682;
inline constexpr int32_t kMaxPendingData = 131073;
inline constexpr uint32_t kIntegrationLockTimeout = 3000;
// Unread data younger than this is not overwritten.
inline constexpr uint32_t kPendingDataLifetime = 3000;
// Bound of the alive check, well below the lock wait of other processes.
inline constexpr uint32_t kPingTimeout = 1000;
inline constexpr int kMaxPluginInstances = 20;

// Message codes (wParam of kastelo_IntMessage).
enum : int64_t {
    imSaveForm = 1,
    imFillForm = 2,
    imGenPwd = 3,
    imOpenApp = 4,
    imAutoFill = 5,
    imAutoSave = 6,
    imGetFormData = 7,
    imActivate = 8,
    imAllowForeground = 9,
    imQuit = 10,
    imSettingsChanged = 11,
    imPing = 12,
};

// Names of the user actions 1 to 4.
inline constexpr const char* kIntegrationActionNames[] = {"SaveForm", "FillForm", "GenPwd", "OpenApp"};

inline constexpr const char* kIntegrationNotInited = "Integration not inited.";
inline constexpr const char* kIntegrationLockFailed = "Unable to set integration lock.";
inline constexpr const char* kIntegrationIncompatible =
    "Incompatible %s integration version.\r\nYou need to reinstall the integration.";
inline constexpr const char* kProductName = "Kastelo";

class EIntegrationError : public Exception
{
public:
    using Exception::Exception;
};

struct TPluginInstanceRecord {
    int32_t InstanceId = 0;
    uint64_t ProcessId = 0;
    int32_t UseCount = 0;
};

// A view of the shared block: fields at their fixed offsets, little-endian, no alignment.
class TIntegrationBlock
{
public:
    enum : size_t {
        oVersion = 0,
        oClientWindow = 1,
        oClientProcessId = 9,
        oErrorText = 17,
        oInstances = 273,
        oDataLength = 593,
        oDataSender = 597,
        oDataTime = 605,
        oPendingData = 609,
    };
    explicit TIntegrationBlock(uint8_t* Bytes = nullptr) : p_(Bytes) {}
    uint8_t* Bytes() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    uint8_t Version() const { return p_[oVersion]; }
    void SetVersion(uint8_t V) { p_[oVersion] = V; }
    HWND ClientWindow() const { return Get(oClientWindow, 8); }
    void SetClientWindow(HWND V) { Put(oClientWindow, V, 8); }
    uint64_t ClientProcessId() const { return Get(oClientProcessId, 8); }
    void SetClientProcessId(uint64_t V) { Put(oClientProcessId, V, 8); }
    // The length-prefixed error text (at most 255 bytes).
    std::string ErrorText() const;
    // Stores the first 255 bytes of Text, never cutting a UTF-8 character.
    void SetErrorText(std::string_view Text);
    uint8_t ErrorLength() const { return p_[oErrorText]; }
    void ClearErrorText() { p_[oErrorText] = 0; }
    // Records 1 to 20.
    TPluginInstanceRecord Instance(int Index) const;
    void SetInstance(int Index, const TPluginInstanceRecord& R);
    int32_t DataLength() const { return static_cast<int32_t>(Get(oDataLength, 4)); }
    void SetDataLength(int32_t V) { Put(oDataLength, static_cast<uint32_t>(V), 4); }
    HWND DataSender() const { return Get(oDataSender, 8); }
    void SetDataSender(HWND V) { Put(oDataSender, V, 8); }
    uint32_t DataTime() const { return static_cast<uint32_t>(Get(oDataTime, 4)); }
    void SetDataTime(uint32_t V) { Put(oDataTime, V, 4); }
    uint8_t* PendingData() const { return p_ + oPendingData; }
    // Zeroes length, sender, time and the whole data area.
    void ClearPending();

private:
    uint64_t Get(size_t Offset, int N) const;
    void Put(size_t Offset, uint64_t V, int N);
    uint8_t* p_;
};

// What a reader took out of the pending area: the stream and its writer.
struct TPendingForm {
    bool Present = false;
    HWND Sender = 0;
    SecureBytes Stream;
};

// Block logic without the lock and mapping (used by the routines below and by fuzz tests).
namespace IntegrationBlock
{
// Puts a stream into the pending area; false while unread data younger than 3000 ms is there
// or when the stream is longer than 131073 bytes.
bool WritePending(TIntegrationBlock Block, std::string_view Stream, HWND Sender, uint32_t Now);
// Takes the pending stream (0 < length <= 131073) and zeroes the pending area in every case.
TPendingForm TakePending(TIntegrationBlock Block);
// The first record of (ProcessId, InstanceId); see FindPluginInstance. Records of processes
// that are gone or not this user's are passed over.
bool FindInstance(TIntegrationBlock Block, uint64_t ProcessId, int32_t InstanceId,
                  TPluginInstanceRecord* Record);
} // namespace IntegrationBlock

// A form with the window that wrote it into the block, and coordinate conversion.
class TFormData : public TBasicFormData
{
public:
    void ToPhysical() override;
    void ToLogical() override;
    // All 8 bytes of the sender endpoint, as the block stores them.
    HWND SenderWindow = 0;
};

// Monitor queries behind the coordinate conversion. The default knows no monitors, so every
// conversion is the identity; a GUI or a test installs another.
class TMonitorProvider
{
public:
    virtual ~TMonitorProvider() = default;
    // The monitor that holds Window (MONITOR_DEFAULTTONULL); 0 when none.
    virtual uint64_t MonitorFromWindow(uint64_t Window);
    virtual bool GetMonitorRect(uint64_t Monitor, TFormRect& Rect);
    // Converts a point of Rect's monitor from logical to physical pixels.
    virtual bool LogicalToPhysicalPoint(uint64_t Monitor, int32_t& X, int32_t& Y);

    static TMonitorProvider& Current();
    static void SetCurrent(TMonitorProvider* Provider); // nullptr restores the default
};

class TMonitorCoordConverter
{
public:
    explicit TMonitorCoordConverter(uint64_t Window);
    static TMonitorCoordConverter CreateForMonitor(uint64_t Monitor);

    TFormRect MapRect(const TFormRect& Src, const TFormRect& FromArea, const TFormRect& ToArea) const;
    TFormRect LogicalToPhysical(const TFormRect& Src) const
    {
        return MapRect(Src, LogicalArea, PhysicalArea);
    }
    TFormRect PhysicalToLogical(const TFormRect& Src) const
    {
        return MapRect(Src, PhysicalArea, LogicalArea);
    }

    uint64_t Monitor = 0;
    float Factor = 1.0f;
    TFormRect LogicalArea;
    TFormRect PhysicalArea;

private:
    TMonitorCoordConverter() = default;
    void Setup(uint64_t Monitor);
};

// --- The channel of this process.

// Opens or creates the named objects. ViaBroker is accepted for the callers' sake: on Linux every
// process of the user opens the objects itself, so both paths are the direct one.
void InitIntegration(bool ViaBroker);
// Closes this process's handles; unread form data that this process wrote is cleared first.
void CloseIntegrationObjects();
bool IntegrationInited();
void CheckIntegrationInited();
// The registered message; 0 before InitIntegration.
uint32_t IntegrationMessage();
TNamedEvent* IntegrationEvent();
TNamedEvent* IntegrationAppEvent();

// Waits on the current clock; an owner that ended while holding the lock leaves it acquired.
bool LockIntegration(bool RaiseOnTimeout, uint32_t Timeout = kIntegrationLockTimeout);
void UnlockIntegration();
// How often this thread holds the lock now (the fault guard restores it).
int IntegrationLockDepth();

// Locks (raising, 3000 ms) and checks the version; UnmapIntegrationData unlocks.
TIntegrationBlock MapIntegrationData();
void UnmapIntegrationData();

// Map/unmap for a scope.
class TMappedIntegrationData
{
public:
    TMappedIntegrationData() : block_(MapIntegrationData()) {}
    ~TMappedIntegrationData() { UnmapIntegrationData(); }
    TMappedIntegrationData(const TMappedIntegrationData&) = delete;
    TMappedIntegrationData& operator=(const TMappedIntegrationData&) = delete;
    TIntegrationBlock* operator->() { return &block_; }
    TIntegrationBlock Block() const { return block_; }

private:
    TIntegrationBlock block_;
};

bool WriteFormDataToBlock(const TFormData& FormData);
bool ReadFormDataFromBlock(TFormData& FormData);
void CheckIntegrationError();
void SetIntegrationError(std::string_view Text);
bool FindPluginInstance(uint64_t ProcessId, int32_t InstanceId, TPluginInstanceRecord* Record);
// The caller holds the lock. The client counts as alive only when its window belongs to the
// recorded process of this user and answers 12 within kPingTimeout; otherwise both client
// fields are cleared.
bool PingClientWindow(TIntegrationBlock Block);
void AllowForegroundFor(uint32_t ProcessId, bool ViaBroker);

// Waits for one of the channel's events on the current clock; true when it was set.
bool WaitIntegrationEvent(TNamedEvent& Event, uint32_t TimeoutMs);

} // namespace kastelo
