#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Exception.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/win/WinErrors.h"

namespace kastelo
{

// A system failure with its error number; the message is the system's text for it.
class EOSError : public Exception
{
public:
    EOSError(int code, std::string message) : Exception(std::move(message)), ErrorCode(code) {}
    explicit EOSError(int code) : EOSError(code, SysErrorMessage(code)) {}
    static std::string SysErrorMessage(int code);
    int ErrorCode;
};

// The error number of an errno value.
int OSErrorFromErrno(int err);

// The per-user runtime folder: $XDG_RUNTIME_DIR/kastelo, else /tmp/kastelo-runtime-<uid> (apart
// from the temporary folder, GetTempFolder, which the same /tmp would otherwise share). Created with
// mode 0700 when missing; refused (EOSError ERROR_ACCESS_DENIED) when it is not a directory of
// its own, belongs to another user or is open to others. Read anew on every call.
std::string RuntimeFolder();
// The same checks for a given folder.
void CheckRuntimeFolder(const std::string& path);

// Named objects live as files in the runtime folder. A handle holds a shared lock on its file
// for its life, so an object "exists" exactly while some live process holds a handle; a file
// that nobody holds is stale and counts as absent. Names are case-sensitive; "Global\" and
// "Local\" prefixes are dropped, other "\" and "/" become "_".
class TNamedObject
{
public:
    virtual ~TNamedObject();
    TNamedObject(const TNamedObject&) = delete;
    TNamedObject& operator=(const TNamedObject&) = delete;

    const std::string& Name() const { return name_; }
    // True when the last Create found the object existing (ERROR_ALREADY_EXISTS on Windows).
    bool Existed() const { return existed_; }
    // True when some live handle holds the object of that name and kind.
    static bool Exists(const std::string& name, const char* kind);
    static std::string PathOf(const std::string& name, const char* kind);
    // Removes the object's name now when no other handle holds it, keeping this handle: the
    // object then ends with the process, as one whose last handle is closed does.
    void UnlinkIfLast();

protected:
    TNamedObject() = default;
    // Opens the object's file, or creates it with Size bytes set up by Init when Create is true.
    // Size 0 on open takes the file's size. Raises EOSError (ERROR_FILE_NOT_FOUND when absent).
    void Attach(const std::string& name, const char* kind, size_t size, bool create,
                void (*init)(void* memory, const void* arg), const void* arg);
    void* Memory() const { return mem_; }
    size_t MemorySize() const { return size_; }
    // Leaves the memory mapped for good (another thread still uses it).
    void KeepMapped() { mem_ = nullptr; }

private:
    std::string name_;
    std::string path_;
    int fd_ = -1;
    void* mem_ = nullptr;
    size_t size_ = 0;
    bool existed_ = false;
};

// Named shared memory of a fixed size (a file mapping).
class TFileMapping : public TNamedObject
{
public:
    static constexpr const char* Kind = "map";
    // Creates the mapping, or opens the existing one (whose size must be Size). Init fills a new
    // mapping before any other process can open it.
    static std::unique_ptr<TFileMapping> Create(const std::string& name, size_t size,
                                                const std::function<void(uint8_t*)>& init = {});
    // Opens an existing mapping; Size 0 takes its size, another value must match it.
    static std::unique_ptr<TFileMapping> Open(const std::string& name, size_t size = 0);
    uint8_t* Data() const { return static_cast<uint8_t*>(Memory()); }
    size_t Size() const { return MemorySize(); }
};

// Named mutex: robust and process-shared; recursive for its owner. An owner that ended while
// holding it leaves it abandoned, and the next wait acquires it with wrAbandoned.
class TNamedMutex : public TNamedObject
{
public:
    static constexpr const char* Kind = "mutex";
    static std::unique_ptr<TNamedMutex> Create(const std::string& name, bool initialOwner = false);
    static std::unique_ptr<TNamedMutex> Open(const std::string& name);
    static bool Exists(const std::string& name) { return TNamedObject::Exists(name, Kind); }
    // Closing a handle releases what its owning thread still holds through it; a handle
    // closed by another thread leaves the mutex to be abandoned when the owner ends.
    ~TNamedMutex() override;
    TWaitResult Wait(uint32_t timeoutMs);
    // False when the calling thread does not own it.
    bool Release();

private:
    TNamedMutex() = default;
    std::atomic<long> ownerThread_{0};
    int depth_ = 0;
};

// Named manual-reset event. A set followed at once by a reset still wakes every thread that was
// waiting when it was set.
class TNamedEvent : public TNamedObject
{
public:
    static constexpr const char* Kind = "event";
    // A new event starts in the given state (also where a stale file of a dead process was left).
    static std::unique_ptr<TNamedEvent> Create(const std::string& name, bool initialState = false);
    static std::unique_ptr<TNamedEvent> Open(const std::string& name);
    static bool Exists(const std::string& name) { return TNamedObject::Exists(name, Kind); }
    void SetEvent();
    void ResetEvent();
    bool IsSet() const;
    // Stop: ends the wait (wrSignaled) once set; a Pulse after setting it wakes the waiter.
    TWaitResult Wait(uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);
    // A mark of the sets so far. WaitSince ends (wrSignaled) once the event is set or was set
    // after the mark, even when a reset followed before the wait began: taken before a request
    // is sent, it cannot miss an answer that sets and resets the event at once.
    uint32_t Mark() const;
    TWaitResult WaitSince(uint32_t mark, uint32_t timeoutMs);
    // Wakes the threads waiting now without setting the event: their waits end as after a set
    // that a reset followed at once.
    void Pulse();

private:
    TWaitResult WaitFrom(uint32_t start, uint32_t timeoutMs);
};

} // namespace kastelo
