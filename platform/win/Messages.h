#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kastelo
{

// Windows as message endpoints. A window handle (HWND) is a 64-bit id: the owner's process id in
// the upper half, a random number in the lower one; 0 is no window. Each endpoint is a Unix
// datagram socket in the runtime folder's "ep" folder; every message received is checked against
// the sender's kernel credentials, and messages of other users are dropped.
using HWND = uint64_t;

// The same message number for the same name in every process (0xC000 to 0xFFFF).
uint32_t RegisterWindowMessage(const std::string& Name);

struct TMessage {
    uint32_t Msg = 0;
    int64_t WParam = 0;
    int64_t LParam = 0;
    uint32_t SenderPid = 0; // from the kernel, not from the datagram
    uint32_t SenderUid = 0;
    // The bytes of a copy-data message (WM_COPYDATA: WParam holds its dwData); empty otherwise.
    std::vector<uint8_t> Data;
};

// The message number of a copy-data message, and the most bytes one carries.
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr size_t MaxCopyDataSize = 16384;

// Decides whether a datagram from (Pid, Uid) is accepted. The default accepts only the calling
// process's effective user.
using TPeerCheck = std::function<bool(uint32_t Pid, uint32_t Uid)>;
void SetPeerCheck(TPeerCheck Check); // nullptr restores the default

class TMessageEndpoint
{
public:
    // Returns the result of a sent message; ignored for posted ones.
    using THandler = std::function<int64_t(const TMessage&)>;

    // TopLevel endpoints receive broadcasts. The class name may hold letters, digits and "_".
    // Raises EOSError when the socket cannot be made.
    static std::unique_ptr<TMessageEndpoint> Create(const std::string& ClassName, bool TopLevel,
                                                    THandler Handler);
    ~TMessageEndpoint();
    TMessageEndpoint(const TMessageEndpoint&) = delete;
    // Destroys the endpoint. While one of its messages is being dispatched further up this stack
    // (its handler switched its owner off), it stops being a window at once and is freed when that
    // dispatch has returned; the messages still waiting in it are dropped.
    static void Release(std::unique_ptr<TMessageEndpoint> Endpoint);
    TMessageEndpoint& operator=(const TMessageEndpoint&) = delete;

    HWND Handle() const { return handle_; }
    // Pollable for input (event loops watch it).
    int Fd() const { return fd_; }
    const std::string& ClassName() const { return className_; }
    void SetHandler(THandler Handler) { handler_ = std::move(Handler); }
    // Runs the handler on one message (0 without a handler).
    int64_t Dispatch(const TMessage& Message);

    // Handles every message waiting now (replying to sent ones); returns how many were handled.
    int ProcessMessages();
    // Waits up to TimeoutMs (real time) for input, then handles what came; returns how many.
    int WaitAndProcess(uint32_t TimeoutMs);

private:
    struct TDispatchScope;
    TMessageEndpoint() = default;
    // Leaves the window list and removes the socket's name; the descriptor stays open.
    void Unpublish();
    HWND handle_ = 0;
    int depth_ = 0;         // dispatches running on this endpoint
    bool released_ = false; // Release came during a dispatch: freed when the last one returns
    // False once the endpoint is destroyed: its owner may destroy it inside one of its own
    // handlers, and the dispatch that runs then touches nothing of it afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool published_ = false;
    int fd_ = -1;
    std::string path_;
    std::string infoPath_;
    std::string className_;
    THandler handler_;
};

// What a descriptor watched beside an endpoint reported.
struct TFdState {
    bool Readable = false;
    bool HungUp = false;        // the other end has gone (the data still waiting can be read)
    bool Invalid = false;       // closed, or an error on it
    int Available = 0;          // bytes that can be read at once (pipes and sockets)
    bool EndpointReady = false; // the endpoint has a message waiting
};
// Waits up to TimeoutMs of real time (INFINITE: no limit) until Endpoint (nullptr: none) has a
// message waiting or Fd (-1: none) is readable (WatchInput), hung up or broken; a signal ends the
// wait early. Returns the state of Fd at the end.
TFdState WaitForEndpointOrFd(const TMessageEndpoint* Endpoint, int Fd, bool WatchInput, uint32_t TimeoutMs);

// Queues a message without waiting; false when there is no such window or its queue is full.
bool PostMessage(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam);
// Sends a message and waits up to TimeoutMs for the answer; false on time-out or no window. The
// answer counts only when it comes from the window's own process.
bool SendMessageTimeout(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam, uint32_t TimeoutMs,
                        int64_t& Result);
// Sends WM_COPYDATA with Data (at most MaxCopyDataSize bytes) and DwData, waiting up to
// TimeoutMs for the answer; false on time-out, no window, or too many bytes.
bool SendCopyData(HWND Wnd, int64_t DwData, const std::vector<uint8_t>& Data, uint32_t TimeoutMs,
                  int64_t& Result);
// The live windows of this user with that class name, oldest process first.
std::vector<HWND> FindWindows(const std::string& ClassName);
// Posts to every top-level window of this user; returns how many took it.
int BroadcastMessage(uint32_t Msg, int64_t WParam, int64_t LParam);
// True when the window exists, is this user's and its owner is alive.
bool IsWindow(HWND Wnd);
// The owner process of a window; 0 when there is no such window.
uint32_t GetWindowThreadProcessId(HWND Wnd);
// The process that made the handle (it is part of the handle), whether or not the window is
// still there; 0 for 0.
uint32_t HandleCreatorPid(HWND Wnd);
// The class name of a window (at most 1000 characters); empty when there is none.
std::string GetWindowClassName(HWND Wnd);

} // namespace kastelo
