#include "core/transport/ngMemoryTransport.h"

#include "platform/rtl/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kastelo
{

namespace
{

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Writes all bytes, waiting for room up to the timeout; false when it ran out.
bool WriteAll(TngSyncFifo& fifo, const void* buffer, int count, int timeout)
{
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeout);
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int n = fifo.Write(p, count);
        p += n;
        count -= n;
        if (count == 0) break;
        const uint64_t now = NowMs();
        if (now >= end) return false;
        fifo.WriteEvent()->Wait(static_cast<uint32_t>(end - now));
    }
    return true;
}

// Reads exactly count bytes, waiting for data up to the timeout; false when it ran out.
bool ReadAll(TngSyncFifo& fifo, void* buffer, int count, int timeout)
{
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeout);
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int n = fifo.Read(p, count);
        p += n;
        count -= n;
        if (count == 0) break;
        const uint64_t now = NowMs();
        if (now >= end) return false;
        fifo.ReadEvent()->Wait(static_cast<uint32_t>(end - now));
    }
    return true;
}

[[noreturn]] void RaiseSystem(const EOSError& e)
{
    throw EIOTransportError(
        FormatMessage(TngMemoryTransport::SystemErrorPattern, {std::to_string(e.ErrorCode), e.Message()}),
        e.ErrorCode);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TngFifoEngine

void TngFifoEngine::Attach(uint8_t* place, uint32_t size, bool create)
{
    if (size < MinSize) throw Exception(FormatMessage(MinSizePattern, {std::to_string(MinSize)}));
    header_ = place;
    data_ = place + HeaderSize;
    capacity_ = size - HeaderSize;
    if (create) {
        InitHeader(place, size);
    } else {
        try {
            Load();
        } catch (...) {
            Detach();
            throw;
        }
    }
}

void TngFifoEngine::InitHeader(uint8_t* place, uint32_t size)
{
    // Written whole from a copy: over a header already set up the same way (a new mapping is
    // filled before it is linked in) no byte changes, so an opening process never sees a zero
    // capacity in between.
    uint8_t h[HeaderSize] = {};
    PutLE32(h, size - HeaderSize);
    std::memcpy(place, h, HeaderSize);
}

void TngFifoEngine::Detach()
{
    header_ = data_ = nullptr;
    capacity_ = 0;
}

TngFifoEngine::THeader TngFifoEngine::Load() const
{
    if (!header_) throw Exception(InvalidStateMessage);
    // One copy of what the other process wrote; only the copy is trusted after the check.
    uint8_t raw[HeaderSize];
    std::memcpy(raw, header_, HeaderSize);
    THeader h{GetLE32(raw), GetLE32(raw + 4), GetLE32(raw + 8), raw[12] != 0};
    if (h.Capacity != capacity_ || h.ReadPos >= h.Capacity || h.WritePos >= h.Capacity ||
        (h.Full && h.ReadPos != h.WritePos))
        throw Exception(InvalidStateMessage);
    return h;
}

void TngFifoEngine::Store(const THeader& h)
{
    PutLE32(header_ + 4, h.ReadPos);
    PutLE32(header_ + 8, h.WritePos);
    header_[12] = h.Full ? 1 : 0;
}

uint32_t TngFifoEngine::Advance(uint32_t pos, int64_t distance) const
{
    if (distance < 0 || distance > capacity_) throw Exception(InvalidDistanceMessage);
    uint64_t p = pos + static_cast<uint64_t>(distance);
    if (p >= capacity_) p -= capacity_;
    return static_cast<uint32_t>(p);
}

int TngFifoEngine::Read(void* buffer, int count)
{
    THeader h = Load();
    auto* out = static_cast<uint8_t*>(buffer);
    int done = 0;
    while (done < count && !(h.ReadPos == h.WritePos && !h.Full)) {
        const uint32_t end = h.WritePos > h.ReadPos ? h.WritePos : h.Capacity;
        const uint32_t n = std::min<uint32_t>(end - h.ReadPos, static_cast<uint32_t>(count - done));
        std::memcpy(out + done, data_ + h.ReadPos, n);
        std::memset(data_ + h.ReadPos, WipeByte, n);
        h.ReadPos = Advance(h.ReadPos, n);
        h.Full = false;
        done += static_cast<int>(n);
    }
    Store(h);
    return done;
}

int TngFifoEngine::Write(const void* buffer, int count)
{
    THeader h = Load();
    const auto* in = static_cast<const uint8_t*>(buffer);
    int done = 0;
    while (done < count && !h.Full) {
        const uint32_t end = h.ReadPos > h.WritePos ? h.ReadPos : h.Capacity;
        const uint32_t n = std::min<uint32_t>(end - h.WritePos, static_cast<uint32_t>(count - done));
        std::memcpy(data_ + h.WritePos, in + done, n);
        h.WritePos = Advance(h.WritePos, n);
        h.Full = h.WritePos == h.ReadPos;
        done += static_cast<int>(n);
    }
    Store(h);
    return done;
}

void TngFifoEngine::Clear()
{
    if (!header_) return;
    Store(THeader{capacity_, 0, 0, false});
}

bool TngFifoEngine::IsEmpty() const
{
    const THeader h = Load();
    return h.ReadPos == h.WritePos && !h.Full;
}

bool TngFifoEngine::IsFull() const
{
    return Load().Full;
}

uint32_t TngFifoEngine::State() const
{
    return header_ ? GetLE32(header_ + 16) : 0;
}

void TngFifoEngine::SetState(uint32_t state)
{
    if (header_) PutLE32(header_ + 16, state);
}

// ---------------------------------------------------------------------------------------------
// TngSyncFifo

void TngSyncFifo::Open(const std::string& name, std::shared_ptr<TFileMapping> mapping, uint32_t offset,
                       uint32_t size, bool create)
{
    if (!mapping || static_cast<uint64_t>(offset) + size > mapping->Size())
        throw EOSError(ERROR_INVALID_PARAMETER);
    Attach(mapping->Data() + offset, size, create);
    mapping_ = std::move(mapping);
    try {
        accMutex_ = TNamedMutex::Create(name + "_AccMutex");
        readEvent_ = TNamedEvent::Create(name + "_ReadEvent");
        writeEvent_ = TNamedEvent::Create(name + "_WriteEvent");
        // Under the access mutex, as every reader and writer sets them: a look at the ring taken
        // while the other side writes could otherwise reset the read event after that side set
        // it for the bytes it wrote (a second client opening the listener's rings while the
        // first one's hello arrives), and the bytes would wait unseen.
        const TWaitResult w = accMutex_->Wait(WaitTime);
        TRelease release{*accMutex_, w == wrSignaled || w == wrAbandoned};
        UpdateEvents();
    } catch (...) {
        Detach();
        throw;
    }
    SetState(1);
}

void TngSyncFifo::Close()
{
    SetState(0);
    if (readEvent_) readEvent_->SetEvent();
    Detach();
}

// The named objects stay open until the ring buffer is destroyed: a thread of this process may
// still be waiting on one of its events (it holds a reference to the ring buffer).
void TngSyncFifo::Leave()
{
    Detach();
}

void TngSyncFifo::UpdateEvents()
{
    if (IsFull())
        writeEvent_->ResetEvent();
    else
        writeEvent_->SetEvent();
    if (IsEmpty())
        readEvent_->ResetEvent();
    else
        readEvent_->SetEvent();
}

int TngSyncFifo::UnlockAndSignal(TRelease& release, int result)
{
    // Resets while the lock is held (a reset after it could undo the other side's set); sets after
    // it, so that the woken side does not sleep on the lock at once. A set that a drain overtook
    // only makes the other side look once more.
    const bool full = IsFull(), empty = IsEmpty();
    if (full) writeEvent_->ResetEvent();
    if (empty) readEvent_->ResetEvent();
    release.Now();
    if (!full) writeEvent_->SetEvent();
    if (!empty) readEvent_->SetEvent();
    return result;
}

int TngSyncFifo::Read(void* buffer, int count)
{
    if (!Attached() || !readEvent_ || !readEvent_->IsSet()) return 0;
    const TWaitResult w = accMutex_->Wait(WaitTime);
    if (w != wrSignaled && w != wrAbandoned) return 0;
    TRelease release{*accMutex_};
    writeEvent_->ResetEvent();
    const int n = TngFifoEngine::Read(buffer, count);
    return UnlockAndSignal(release, n);
}

int TngSyncFifo::Write(const void* buffer, int count)
{
    if (!Attached() || !writeEvent_ || !writeEvent_->IsSet()) return 0;
    const TWaitResult w = accMutex_->Wait(WaitTime);
    if (w != wrSignaled && w != wrAbandoned) return 0;
    TRelease release{*accMutex_};
    readEvent_->ResetEvent();
    const int n = TngFifoEngine::Write(buffer, count);
    return UnlockAndSignal(release, n);
}

void TngSyncFifo::Clear()
{
    if (!Attached() || !accMutex_) return;
    const TWaitResult w = accMutex_->Wait(WaitTime);
    if (w != wrSignaled && w != wrAbandoned) return;
    TngFifoEngine::Clear();
    UpdateEvents();
    accMutex_->Release();
}

// ---------------------------------------------------------------------------------------------
// TngMemoryTransport

TngMemoryTransport::TngMemoryTransport()
{
    SetName(TransportName);
    SetHost("localhost");
    // A packet goes into the ring buffer in one piece where it fits, waking the reader once.
    SetBuffered(true);
}

TngMemoryTransport::~TngMemoryTransport()
{
    Close();
    Unmap();
}

std::string TngMemoryTransport::ObjectName(const std::string& port, const std::string& suffix) const
{
    return std::string(SessionLocal ? "" : GlobalPrefix) + NamePrefix + port + suffix;
}

std::string TngMemoryTransport::ConnectionSuffix(uint32_t n)
{
    char text[16];
    std::snprintf(text, sizeof text, "_%08X", n);
    return text;
}

std::string TngMemoryTransport::CheckedPort() const
{
    if (Port().empty()) throw EIOTransportError(PortRequiredMessage, PortRequiredCode);
    return Port();
}

void TngMemoryTransport::Map(const std::string& port, uint32_t ringSize, bool create, bool client)
{
    if (mapping_) throw EIOTransportError(AlreadyAllocatedMessage, PortRequiredCode);
    const std::string name = ObjectName(port, "_Buffer");
    std::shared_ptr<TFileMapping> mapping;
    try {
        // A new mapping holds both ring headers before a client can open it: a client that came
        // between the listener's creation and its set-up read an empty header as a damaged one.
        mapping = create ? TFileMapping::Create(name, 2 * ringSize,
                                                [ringSize](uint8_t* mem) {
                                                    TngFifoEngine::InitHeader(mem, ringSize);
                                                    TngFifoEngine::InitHeader(mem + ringSize, ringSize);
                                                })
                         : TFileMapping::Open(name, 2 * ringSize);
    } catch (const EOSError& e) {
        if (e.ErrorCode == ERROR_FILE_NOT_FOUND && client)
            throw EIOTransportError(FormatMessage(NoListenerPattern, {Port()}), NoListenerCode);
        RaiseSystem(e);
    }
    auto ringIn = std::make_shared<TngSyncFifo>();
    auto ringOut = std::make_shared<TngSyncFifo>();
    ringIn->WaitTime = ringOut->WaitTime = static_cast<uint32_t>(IOTimeout);
    // "_IN" carries client to server, "_OUT" server to client.
    auto& toServer = client ? ringOut : ringIn;
    auto& toClient = client ? ringIn : ringOut;
    toServer->Open(name + "_IN", mapping, 0, ringSize, create);
    try {
        toClient->Open(name + "_OUT", mapping, ringSize, ringSize, create);
    } catch (...) {
        toServer->Close();
        throw;
    }
    WipeMemory(rbuf_.data(), rbuf_.size());
    rpos_ = rlen_ = 0;
    std::lock_guard<std::mutex> guard(ringsLock_);
    mapping_ = std::move(mapping);
    in_ = std::move(ringIn);
    out_ = std::move(ringOut);
    dead_ = false;
}

void TngMemoryTransport::Unmap(bool closed)
{
    TRings r;
    {
        std::lock_guard<std::mutex> guard(ringsLock_);
        r.In = std::move(in_);
        r.Out = std::move(out_);
        mapping_.reset();
    }
    // A waiting reader on either side wakes up and sees the closed state.
    for (auto* ring : {r.In.get(), r.Out.get()})
        if (ring) {
            if (closed)
                ring->Close();
            else
                ring->Leave();
        }
}

TngMemoryTransport::TRings TngMemoryTransport::Rings() const
{
    std::lock_guard<std::mutex> guard(ringsLock_);
    return TRings{in_, out_};
}

bool TngMemoryTransport::Alive()
{
    if (dead_) return false;
    const TRings r = Rings();
    if (!r.In || !r.Out || !r.In->Attached() || !r.Out->Attached() || r.In->State() != 1 ||
        r.Out->State() != 1) {
        dead_ = true;
        return false;
    }
    if (liveness_) {
        const uint64_t now = NowMs();
        if (now - lastCheck_ >= static_cast<uint64_t>(LivenessPeriod)) {
            lastCheck_ = now;
            if (!TNamedMutex::Exists(peerMutex_)) {
                dead_ = true;
                return false;
            }
        }
    }
    return true;
}

void TngMemoryTransport::RaiseDead()
{
    bool damaged = false;
    {
        const TRings r = Rings();
        for (const TngSyncFifo* ring : {r.In.get(), r.Out.get()})
            if (ring && ring->Attached() && ring->State() > 1) damaged = true;
    }
    Close();
    if (damaged) throw EIOTransportError(TngFifoEngine::InvalidStateMessage);
    throw EIOTransportError(ClosedMessage, EIOTransportError::ClosedCode);
}

void TngMemoryTransport::Connect()
{
    if (acceptedPending_) {
        acceptedPending_ = false;
        return;
    }
    const std::string port = CheckedPort();
    if (Rings().In) throw EIOTransportError(AlreadyAllocatedMessage, PortRequiredCode);
    std::unique_ptr<TNamedMutex> listenerMutex;
    bool locked = false;
    auto leaveListener = [&] {
        Unmap(false);
        if (listenerMutex && locked) listenerMutex->Release();
        listenerMutex.reset();
        locked = false;
    };
    uint32_t n = 0;
    try {
        Map(port, ListenerRingSize, false, true);
        try {
            listenerMutex = TNamedMutex::Create(ObjectName(port, "_ConnMutex"));
        } catch (const EOSError& e) {
            RaiseSystem(e);
        }
        const TWaitResult w = listenerMutex->Wait(static_cast<uint32_t>(IOTimeout));
        if (w == wrTimeout) throw EIOTransportError(TimeoutMessage);
        if (w == wrError) throw EOSError(ERROR_GEN_FAILURE);
        locked = true;
        const TRings r = Rings();
        uint8_t hello[4];
        PutLE32(hello, ngMemoryHelloNumber);
        uint8_t reply[4];
        if (!WriteAll(*r.Out, hello, 4, HandshakeTimeout) || !ReadAll(*r.In, reply, 4, HandshakeTimeout))
            throw EIOTransportError(NotRespondingMessage);
        n = GetLE32(reply);
        leaveListener();

        connPort_ = port + ConnectionSuffix(n);
        Map(connPort_, ConnectionRingSize, false, true);
        try {
            connMutex_ = TNamedMutex::Create(ObjectName(connPort_, "_ConnMutex"));
        } catch (const EOSError& e) {
            RaiseSystem(e);
        }
        connMutex_->Wait(ConnMutexTimeout);
        uint8_t confirm[4];
        PutLE32(confirm, n);
        if (!WriteAll(*Rings().Out, confirm, 4, HandshakeTimeout))
            throw EIOTransportError(NotRespondingMessage);
    } catch (...) {
        if (listenerMutex)
            leaveListener();
        else
            Unmap(true);
        connMutex_.reset();
        throw;
    }
    // The local server holds its listener's connection mutex while it runs; once it is gone,
    // this side counts the connection dead within the liveness period.
    peerMutex_ = ObjectName(port, "_ConnMutex");
    lastCheck_ = NowMs();
    liveness_ = true;
}

void TngMemoryTransport::Disconnect()
{
    if (const TRings r = Rings(); r.Out && r.Out->Attached() && !listening_) {
        for (int i = 0; i < DrainSteps; ++i) {
            try {
                if (r.Out->IsEmpty() || r.Out->State() != 1 || (r.In && r.In->State() != 1)) break;
            } catch (const std::exception&) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(DrainStepMs));
        }
    }
    if (connMutex_) {
        if (!listening_) connMutex_->Release();
        connMutex_.reset();
    }
    Unmap();
    listening_ = false;
}

void TngMemoryTransport::Listen()
{
    const std::string port = CheckedPort();
    if (Rings().In) // before the clean-up below, which would undo the existing mapping
        throw EIOTransportError(AlreadyAllocatedMessage, PortRequiredCode);
    try {
        Map(port, ListenerRingSize, true, false);
        try {
            connMutex_ = TNamedMutex::Create(ObjectName(port, "_ConnMutex"));
        } catch (const EOSError& e) {
            RaiseSystem(e);
        }
    } catch (...) {
        connMutex_.reset();
        Unmap();
        throw;
    }
    listening_ = true;
}

std::unique_ptr<TngTransport> TngMemoryTransport::Accept(int timeout)
{
    const TRings r = Rings();
    if (!listening_ || !r.In) throw EIOTransportError(NotOpenMessage);
    if (r.In->ReadEvent()->Wait(static_cast<uint32_t>(timeout < 0 ? 0 : timeout)) != wrSignaled)
        return nullptr;
    uint8_t hello[4];
    if (!ReadAll(*r.In, hello, 4, AcceptReadTimeout) || GetLE32(hello) != ngMemoryHelloNumber) return nullptr;
    auto t = std::make_unique<TngMemoryTransport>();
    t->SessionLocal = SessionLocal;
    t->IOTimeout = IOTimeout;
    t->LivenessPeriod = LivenessPeriod;
    const uint32_t n = ++connections_;
    t->SetPort(Port());
    t->connPort_ = Port() + ConnectionSuffix(n);
    t->Map(t->connPort_, ConnectionRingSize, true, false);
    t->peerMutex_ = ObjectName(t->connPort_, "_ConnMutex");
    t->lastCheck_ = NowMs();
    uint8_t number[4];
    PutLE32(number, n);
    uint8_t confirm[4] = {};
    if (!WriteAll(*r.Out, number, 4, HandshakeTimeout) ||
        !ReadAll(*t->Rings().In, confirm, 4, HandshakeTimeout) || GetLE32(confirm) != n) {
        r.Out->Clear();
        throw EIOTransportError(NotConnectedMessage);
    }
    t->liveness_ = true;
    t->acceptedPending_ = true;
    t->Open();
    return t;
}

bool TngMemoryTransport::CanRead(int timeout)
{
    return WaitInput(timeout, nullptr);
}

bool TngMemoryTransport::WaitReadable(int timeout, bool withBuffered)
{
    (void)withBuffered; // what was received is read through the ring buffer's event anyway
    return WaitInput(timeout, &interrupt_) && !interrupt_.exchange(false);
}

void TngMemoryTransport::InterruptWait()
{
    interrupt_ = true;
    // Wakes the waiting thread of this side; the other side never waits on this event.
    if (const TRings r = Rings(); r.In && r.In->Attached()) r.In->ReadEvent()->Pulse();
}

bool TngSpinEstimate::Spin(TTime start, const std::function<bool()>& ready, bool spare)
{
    const uint32_t mean = meanUs_.load(std::memory_order_relaxed);
    // After a spin that saw nothing, the next ones are left out (more of them each time).
    if (const uint32_t skip = skip_.load(std::memory_order_relaxed); skip > 0) {
        skip_.store(skip - 1, std::memory_order_relaxed);
        return false;
    }
    if (spare && mean <= MaxSpinUs) {
        const auto limit = start + std::chrono::microseconds(std::min<uint32_t>(MaxSpinUs, 2 * mean + 4));
        for (int i = 0;; ++i) {
            if (ready()) {
                Record(start);
                backoff_.store(1, std::memory_order_relaxed);
                return true;
            }
            if (std::chrono::steady_clock::now() >= limit) break;
            // Gives the processor to a runnable thread (the other side's, on a busy machine).
            if (i % 8 == 7) std::this_thread::yield();
        }
        const uint32_t backoff = backoff_.load(std::memory_order_relaxed);
        skip_.store(backoff, std::memory_order_relaxed);
        backoff_.store(std::min<uint32_t>(2 * backoff, MaxSkip), std::memory_order_relaxed);
    }
    return false;
}

void TngSpinEstimate::Record(TTime start)
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const uint32_t took = static_cast<uint32_t>(std::min<int64_t>(us.count(), 1000000));
    // A moving mean over about eight waits.
    const uint32_t mean = meanUs_.load(std::memory_order_relaxed);
    meanUs_.store(mean - mean / 8 + took / 8, std::memory_order_relaxed);
}

bool TngMemoryTransport::WaitInput(int timeout, const std::atomic<bool>* stop)
{
    if (rpos_ < rlen_) return true;
    if (!Alive()) return true; // the following read reports the closed connection
    const TRings r = Rings();
    // A reader that waits for an answer (not the listener, which waits for anything at all)
    // looks at the ring buffer for a short while first, as long as recent answers came that
    // fast: waking a sleeping thread costs more than the whole exchange.
    const bool spun = !stop && timeout > 0;
    const auto began = std::chrono::steady_clock::now();
    if (spun && spin_.Spin(
                    began, [&] { return r.In->ReadEvent()->IsSet(); }, SpareProcessors()))
        return true;
    struct TMeasure {
        TngSpinEstimate* Spin;
        TngSpinEstimate::TTime Began;
        bool Ready = false;
        ~TMeasure()
        {
            if (Spin && Ready) Spin->Record(Began);
        }
    } measure{spun ? &spin_ : nullptr, began};
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeout < 0 ? 0 : timeout);
    for (;;) {
        const uint64_t now = NowMs();
        const uint64_t left = end > now ? end - now : 0;
        const uint64_t slice =
            liveness_ ? std::min<uint64_t>(left, static_cast<uint64_t>(LivenessPeriod)) : left;
        const bool ready = r.In->ReadEvent()->Wait(static_cast<uint32_t>(slice), stop) == wrSignaled;
        if (!Alive()) return true;
        if (stop && stop->load()) return true;
        if (ready) {
            measure.Ready = true;
            return true;
        }
        if (NowMs() >= end) return false;
    }
}

bool TngMemoryTransport::CanWrite(int timeout)
{
    if (!Alive()) return true; // the following send reports the closed connection
    const TRings r = Rings();
    return r.Out->WriteEvent()->Wait(static_cast<uint32_t>(timeout < 0 ? 0 : timeout)) == wrSignaled ||
           !Alive();
}

int TngMemoryTransport::RecvBuffer(void* buffer, int count)
{
    if (rpos_ < rlen_) {
        const size_t take = std::min(static_cast<size_t>(count), rlen_ - rpos_);
        std::memcpy(buffer, rbuf_.data() + rpos_, take);
        WipeMemory(rbuf_.data() + rpos_, take);
        rpos_ += take;
        return static_cast<int>(take);
    }
    if (!Alive()) RaiseDead();
    if (count == 0) return 0;
    // The other side resets the read event while it works on the ring buffer, so a read that
    // found nothing waits for the event again (within the I/O timeout) instead of ending short.
    const TRings r = Rings();
    // A small read takes what the ring buffer holds (up to its size) at once.
    const bool small = static_cast<uint32_t>(count) < ConnectionRingSize;
    if (small && rbuf_.size() != ConnectionRingSize) rbuf_.resize(ConnectionRingSize);
    const uint64_t end = NowMs() + static_cast<uint64_t>(IOTimeout);
    for (;;) {
        if (small) {
            const int got = r.In->Read(rbuf_.data(), static_cast<int>(rbuf_.size()));
            if (got > 0) {
                rpos_ = 0;
                rlen_ = static_cast<size_t>(got);
                return RecvBuffer(buffer, count);
            }
        } else if (const int n = r.In->Read(buffer, count); n > 0) {
            return n;
        }
        const uint64_t now = NowMs();
        if (now >= end) return 0;
        r.In->ReadEvent()->Wait(static_cast<uint32_t>(std::min<uint64_t>(end - now, DrainStepMs)));
        if (!Alive()) RaiseDead();
    }
}

int TngMemoryTransport::SendBuffer(const void* buffer, int count)
{
    if (!Alive()) RaiseDead();
    const TRings r = Rings();
    const uint64_t end = NowMs() + static_cast<uint64_t>(IOTimeout);
    for (;;) {
        const int n = r.Out->Write(buffer, count);
        if (n > 0 || count == 0) return n;
        const uint64_t now = NowMs();
        if (now >= end) return 0;
        r.Out->WriteEvent()->Wait(static_cast<uint32_t>(std::min<uint64_t>(end - now, DrainStepMs)));
        if (!Alive()) RaiseDead();
    }
}

std::unique_ptr<TngTransport> TngMemoryTransport::Create() const
{
    auto t = std::make_unique<TngMemoryTransport>();
    t->SetHost(Host());
    t->SetPort(Port());
    t->IOTimeout = IOTimeout;
    t->SessionLocal = SessionLocal;
    t->LivenessPeriod = LivenessPeriod;
    return t;
}

} // namespace kastelo
