#include "core/rpc/ngMultiIO.h"

#include "platform/rtl/Clock.h"
#include "platform/rtl/TempFiles.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

// Waits and time-outs run on the replaceable clock.
int64_t NowMs()
{
    return static_cast<int64_t>(GetTickCount64());
}

// Remaining time of a wait that began at `start`; negative timeout means no limit.
int Remaining(int timeout, int64_t start)
{
    if (timeout < 0) return -1;
    int64_t left = timeout - (NowMs() - start);
    return left > 0 ? static_cast<int>(left) : 0;
}

constexpr const char* InvalidKindPattern = "Invalid packet kind: %d.";

// Closes the descriptor on scope exit.
struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Header

uint8_t ngHeaderChecksum(const uint8_t header[ngHeaderSize])
{
    unsigned sum = 0;
    for (size_t i = 1; i < ngHeaderSize; ++i)
        sum += header[i];
    return static_cast<uint8_t>(sum);
}

void ngEncodeHeader(uint8_t out[ngHeaderSize], uint8_t kind, uint16_t command, uint8_t sequence,
                    uint32_t length)
{
    out[1] = kind;
    out[2] = static_cast<uint8_t>(command);
    out[3] = static_cast<uint8_t>(command >> 8);
    out[4] = sequence;
    for (int i = 0; i < 4; ++i)
        out[5 + i] = static_cast<uint8_t>(length >> (8 * i));
    out[0] = ngHeaderChecksum(out);
}

// ---------------------------------------------------------------------------------------------
// Wait list

void TngWaitList::Enter(TngWaitEntry& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    bool used[256] = {};
    int highest = 0;
    for (const TngWaitEntry* e : entries_) {
        if (e->Command == entry.Command) {
            used[e->Sequence] = true;
            highest = std::max<int>(highest, e->Sequence);
        }
    }
    int seq = highest + 1;
    if (highest == 255) {
        seq = 0;
        for (int i = 1; i <= 255; ++i) {
            if (!used[i]) {
                seq = i;
                break;
            }
        }
        if (seq == 0) throw EngError(OverflowMessage);
    }
    entry.Sequence = static_cast<uint8_t>(seq);
    entry.Active = false;
    entries_.push_back(&entry);
    listed_.store(entries_.size(), std::memory_order_relaxed);
}

bool TngWaitList::Remove(TngWaitEntry& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find(entries_.begin(), entries_.end(), &entry);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    listed_.store(entries_.size(), std::memory_order_relaxed);
    return true;
}

std::vector<std::thread::id> TngWaitList::Release(uint16_t command, uint8_t sequence, TngPacketPtr& packet)
{
    std::vector<std::thread::id> released;
    std::vector<TngWaitEntry*> woken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (command == 0) {
            woken = entries_;
            entries_.clear();
        } else {
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                TngWaitEntry* e = *it;
                if (e->Command == command && (sequence == 0 || e->Sequence == sequence)) {
                    e->Reply = std::move(packet);
                    entries_.erase(it);
                    woken.push_back(e);
                    break;
                }
            }
        }
        for (TngWaitEntry* e : woken) {
            released.push_back(e->Thread);
            e->Pending.store(true);
        }
        listed_.store(entries_.size(), std::memory_order_relaxed);
    }
    // Set after the list is unlocked: a woken caller that calls again at once does not sleep on
    // the lock. The entry lives until Pending is cleared (see ~TngWaitEntry).
    for (TngWaitEntry* e : woken) {
        e->Event.Set();
        e->Pending.store(false, std::memory_order_release);
    }
    return released;
}

bool TngWaitList::ReleaseOne(uint16_t command, uint8_t sequence, TngPacketPtr& packet)
{
    TngWaitEntry* woken = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            TngWaitEntry* e = *it;
            if (e->Command == command && (sequence == 0 || e->Sequence == sequence)) {
                e->Reply = std::move(packet);
                entries_.erase(it);
                woken = e;
                woken->Pending.store(true);
                break;
            }
        }
        listed_.store(entries_.size(), std::memory_order_relaxed);
    }
    if (!woken) return false;
    woken->Event.Set();
    woken->Pending.store(false, std::memory_order_release);
    return true;
}

void TngWaitList::MarkActive(uint16_t command, uint8_t sequence)
{
    // Called for every read of a packet: nothing to do while no request waits (a server's
    // requests, or a call without reply). A request entered meanwhile sees its reply's reads.
    if (listed_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    for (TngWaitEntry* e : entries_)
        if (e->Command == command && e->Sequence == sequence) e->Active = true;
}

void TngWaitList::MarkAllActive()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (TngWaitEntry* e : entries_)
        e->Active = true;
}

size_t TngWaitList::Count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// TngMultiIO

TngMultiIO::TngMultiIO(TngTransport* transport, int replyTimeout)
    : ReplyTimeout(replyTimeout), OwnerThread(std::this_thread::get_id())
{
    try {
        TempFolder = GetTempFolder();
    } catch (const std::exception&) {
        // No safe private folder: received files are refused.
    }
    SetTransport(transport);
}

TngMultiIO::~TngMultiIO()
{
    SetTransport(nullptr);
    for (auto& p : handedOff_)
        FreePacket(std::move(p));
}

void TngMultiIO::SetTransport(TngTransport* transport)
{
    if (transport_ == transport) return;
    if (TngTransport* old = transport_) {
        old->Close();
        old->MultiIO_ = nullptr;
        transport_ = nullptr;
        if (old->OwnedByMultiIO) delete old;
    }
    transport_ = transport;
    if (transport_) transport_->MultiIO_ = this;
}

TngVariantStreamOptions TngMultiIO::StreamOptions() const
{
    TngVariantStreamOptions o;
    o.AnsiText = AnsiText;
    o.IncomingLimit = IncomingLimit;
    return o;
}

void TngMultiIO::HandleError(const std::exception& e)
{
    if (OnError) OnError(e);
}

void TngMultiIO::PacketReceived(TngPacketPtr packet)
{
    if (OnPacket && packet) OnPacket(*packet);
    FreePacket(std::move(packet));
}

TngPacketPtr TngMultiIO::SendPacket(uint8_t kind, uint16_t command, uint8_t sequence, const void* buffer,
                                    int64_t size, bool waitReply, int timeout, const TngPayloadWriter& writer,
                                    bool inlinePump)
{
    TngTransport* t = transport_;
    if (!t || !t->Active()) throw EIOTransportError(TngTransport::NotOpenMessage);
    if (OutgoingLimit > 0 && OutgoingLimit < size) throw Exception(TngTransport::TooBigMessage);
    if (size < 0 || size > UINT32_MAX) throw Exception(ngInvalidLengthMessage);

    std::optional<TngWaitEntry> entry;
    if (waitReply) {
        entry.emplace();
        entry->Command = command;
        entry->Thread = std::this_thread::get_id();
        waitList_.Enter(*entry);
        sequence = entry->Sequence;
    }
    const uint32_t lengthField = static_cast<uint32_t>(kind == ngKindVariant ? ngVariantLengthField : size);
    try {
        std::lock_guard<std::recursive_mutex> guard(sendLock_);
        uint8_t header[ngHeaderSize];
        ngEncodeHeader(header, kind, command, sequence, lengthField);
        try {
            t->WriteBuffer(header, ngHeaderSize);
            if (writer)
                writer(*t);
            else if (size > 0 && buffer && kind != ngKindValue)
                t->WriteBuffer(buffer, size);
            t->Flush();
        } catch (...) {
            t->Flush(true);
            throw;
        }
    } catch (...) {
        if (entry) waitList_.Remove(*entry);
        throw;
    }
    if (!entry) return nullptr;
    WaitForReply(*entry, timeout, inlinePump);
    return std::move(entry->Reply);
}

struct TngMultiIO::TTurnHold {
    TngMultiIO& Io;
    bool Held;
    bool WakeListener = false;
    void Release()
    {
        if (Held) Io.ReleaseTurn(WakeListener);
        Held = false;
    }
    ~TTurnHold() { Release(); }
};

bool TngMultiIO::TryTakeTurn()
{
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(turnLock_);
    if (turnOwner_ != std::thread::id() && turnOwner_ != self) return false;
    // Packets handed to the listener go first: the server may wait for the answer to one of them
    // before it answers anything else, and a caller holding the turn would keep the listener
    // from dispatching it. (A packet is handed off only while the turn is held, so it is seen
    // here once the turn is free.)
    if (HandedOffPending()) return false;
    if (turnOwner_ != self) ++turnTakes_;
    turnOwner_ = self;
    ++turnDepth_;
    return true;
}

bool TngMultiIO::TakeTurn(int timeout)
{
    const auto self = std::this_thread::get_id();
    const int64_t start = NowMs();
    std::unique_lock<std::mutex> lock(turnLock_);
    if (turnOwner_ != std::thread::id() && turnOwner_ != self) {
        TngTransport* t = transport_;
        if (!t || !t->Active() || QuitSeen()) return false;
        const int left = timeout < 0 ? ReadinessPoll : std::min(ReadinessPoll, Remaining(timeout, start));
        if (left <= 0) return false;
        // A caller that reads for itself is done within a moment as a rule: the short first
        // waits end by themselves, so that the caller need not wake this thread when it leaves
        // (the listener then only misses a moment of input). The wait doubles up to the poll
        // time while callers go on holding the turn.
        turnPark_ = std::min(left, turnPark_);
        const uint64_t holding = turnTakes_;
        ++turnWaiters_;
        turnFree_.wait_for(lock, std::chrono::milliseconds(turnPark_));
        --turnWaiters_;
        if (turnOwner_ != std::thread::id() && turnOwner_ != self) {
            // Only while the same caller holds on does the wait grow.
            turnPark_ = turnTakes_ == holding ? std::min(2 * turnPark_, ReadinessPoll) : 1;
            return false;
        }
    }
    turnPark_ = 1;
    if (turnOwner_ != self) ++turnTakes_;
    turnOwner_ = self;
    ++turnDepth_;
    return true;
}

void TngMultiIO::ReleaseTurn(bool wakeListener)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(turnLock_);
        if (--turnDepth_ > 0) return;
        turnOwner_ = std::thread::id();
        wake = turnWaiters_ > 0 && (wakeListener || turnPark_ > ShortTurnWait);
    }
    if (wake) turnFree_.notify_all();
}

void TngMultiIO::WakeTurnWaiter()
{
    {
        std::lock_guard<std::mutex> guard(turnLock_);
        if (turnWaiters_ == 0) return;
    }
    turnFree_.notify_all();
}

bool TngMultiIO::ReadOwnReply(TngWaitEntry& entry, int timeout, int64_t& start)
{
    const int mode = PumpMode == ngPumpAll ? ngPumpAll : (PumpMode == ngPumpPaint ? ngPumpPaint : 0);
    for (;;) {
        // A set event means the release took the entry off the list already.
        if (entry.Event.IsSet()) break;
        const TngPumpResult r = Pump(Remaining(timeout, start), true, mode, TReader::Caller, &entry.Event);
        if (r == TngPumpResult::OnePacket) continue;
        if (r == TngPumpResult::HandedOff) return false;
        if (r == TngPumpResult::Timeout && entry.Active.exchange(false)) {
            start = NowMs();
            continue;
        }
        break;
    }
    // Input taken from the connection already and not read yet would wait unseen by the listener,
    // which watches only the connection: it is read before the turn goes back.
    if (TngTransport* t = transport_) {
        while (t->Active() && t->HasBufferedInput()) {
            const TngPumpResult r = Pump(0, true, mode, TReader::Caller);
            if (r == TngPumpResult::HandedOff) break;
            if (r != TngPumpResult::OnePacket) break;
        }
    }
    waitList_.Remove(entry);
    return true;
}

void TngMultiIO::WaitForReply(TngWaitEntry& entry, int timeout, bool inlinePump)
{
    if (timeout == 0) timeout = ReplyTimeout > 0 ? ReplyTimeout : -1;
    const bool onOwner = std::this_thread::get_id() == OwnerThread.load();
    if (onOwner || inlinePump || WantsInlinePump()) {
        std::lock_guard<std::recursive_mutex> guard(sendLock_);
        for (;;) {
            if (entry.Event.IsSet()) break;
            const int mode = PumpMode == ngPumpAll ? ngPumpAll : (PumpMode == ngPumpPaint ? ngPumpPaint : 0);
            TngPumpResult r = PumpLoop(timeout, true, mode, false, &entry.Event);
            if (r == TngPumpResult::OnePacket) continue;
            if (r == TngPumpResult::Timeout && entry.Active.exchange(false)) continue;
            waitList_.Remove(entry);
            break;
        }
        return;
    }
    // While no other thread reads, the caller reads its reply itself: the reply then wakes the
    // caller directly instead of a reading thread that would have to wake it in turn. On the main
    // thread the work queued for it meanwhile runs between packets and poll slices (ReadinessPoll),
    // as for a caller without listener, not at once; server packets go to the listener, and the
    // caller then waits as any other, so work that they queue for the main thread runs at once.
    int64_t start = NowMs();
    // Socket waits cannot follow a replaced clock: with one, the reply is waited for as an event.
    const bool systemClock = dynamic_cast<TSystemClock*>(&TClock::Current()) != nullptr;
    // An event loop's thread waits as before: the work it runs while it waits (timers, window
    // events, work queued by other threads) may itself wait for another thread's call, whose
    // reply the listener must then be free to read.
    if (systemClock && MayReadDirectly() && !ngMain::IsEventLoopThread() && TryTakeTurn()) {
        bool done;
        {
            TTurnHold hold{*this, true};
            done = ReadOwnReply(entry, timeout, start);
            // A packet for the listener ends the caller's reading, and the caller waits on as any
            // other. The listener is woken at once for it, while the turn is still held, so that
            // no other caller reading by then sees the wake-up.
            if (!done || HandedOffPending()) {
                hold.WakeListener = true;
                if (TngTransport* t = transport_) t->InterruptWait();
            }
        }
        if (done) return;
    }
    for (;;) {
        if (PumpMode != ngPumpNone && !ngMain::ProcessMessages(PumpMode)) {
            // The program is quitting: the quit stays pending for the main loop.
            waitList_.Remove(entry);
            break;
        }
        // A set event means the release took the entry off the list already.
        if (entry.Event.IsSet()) return;
        const int left = Remaining(timeout, start);
        const bool set = PumpMode != ngPumpNone ? ngMain::WaitEventOrWork(entry.Event, left, PumpMode)
                                                : entry.Event.WaitFor(left);
        if (set && entry.Event.IsSet()) return;
        if (set) break;
        if (timeout >= 0 && NowMs() - start >= timeout) {
            if (entry.Active.exchange(false)) {
                start = NowMs();
                continue;
            }
            waitList_.Remove(entry);
            break;
        }
    }
    // A release that raced with the time-out may still have stored a reply.
    waitList_.Remove(entry);
}

TngPacketPtr TngMultiIO::SendVariant(uint16_t command, const Variant& value, bool waitReply, int timeout,
                                     uint8_t sequence)
{
    const TngVariantStreamOptions opts = StreamOptions();
    // Sizing checks everything that writing checks, so a failure sends nothing.
    const int64_t size = ngSerialisedSize(value, opts);
    if (OutgoingLimit > 0 && size > OutgoingLimit) throw Exception(TngTransport::TooBigMessage);
    return SendPacket(ngKindVariant, command, sequence, nullptr, 0, waitReply, timeout,
                      [&](TngTransport& t) { ngWriteVariant(t, value, opts); });
}

TngPacketPtr TngMultiIO::SendFile(uint16_t command, const std::string& fileName, bool sendName, int timeout,
                                  bool waitReply, uint8_t sequence)
{
    FdGuard fd{::open(fileName.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) throw Exception("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    struct stat st {
    };
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Exception("Cannot open file \"" + fileName + "\".");
    std::string name;
    if (sendName) {
        name = std::filesystem::path(fileName).filename().string();
        if (name.size() > 255) name.resize(255);
    }
    const int64_t size = st.st_size;
    if (OutgoingLimit > 0 && OutgoingLimit < size) throw Exception(TngTransport::TooBigMessage);
    return SendPacket(ngKindFile, command, sequence, nullptr, size, waitReply, timeout, [&](TngTransport& t) {
        uint8_t n = static_cast<uint8_t>(name.size());
        t.WriteBuffer(&n, 1);
        t.WriteBuffer(name.data(), n);
        SecureBytes chunk(65536);
        int64_t left = size;
        while (left > 0) {
            ssize_t r =
                ::read(fd.fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())));
            if (r <= 0) throw Exception("Stream read error");
            t.WriteBuffer(chunk.data(), r);
            left -= r;
        }
    });
}

TngPacketPtr TngMultiIO::SendData(uint16_t command, const void* buffer, int64_t size, bool waitReply,
                                  int timeout, uint8_t sequence)
{
    return SendPacket(ngKindRaw, command, sequence, buffer, size, waitReply, timeout);
}

TngPacketPtr TngMultiIO::SendCommand(uint16_t command, uint32_t value, bool waitReply, int timeout,
                                     uint8_t sequence)
{
    return SendPacket(ngKindValue, command, sequence, nullptr, value, waitReply, timeout);
}

void TngMultiIO::ReplyValue(const TngPacket& request, uint32_t value)
{
    // The length field carries the value; the outgoing limit does not apply to it.
    TngTransport* t = transport_;
    if (!t || !t->Active()) throw EIOTransportError(TngTransport::NotOpenMessage);
    std::lock_guard<std::recursive_mutex> guard(sendLock_);
    uint8_t header[ngHeaderSize];
    ngEncodeHeader(header, ngKindValue, request.Command, request.Sequence, value);
    try {
        t->WriteBuffer(header, ngHeaderSize);
        t->Flush();
    } catch (...) {
        t->Flush(true);
        throw;
    }
}

void TngMultiIO::ReplyVariant(const TngPacket& request, const Variant& value)
{
    SendVariant(request.Command, value, false, 0, request.Sequence);
}

Variant TngMultiIO::RequestVariant(uint16_t command, const Variant& value, int timeout)
{
    return PacketToVariant(SendVariant(command, value, true, timeout));
}

Variant TngMultiIO::RequestCommand(uint16_t command, uint32_t value, int timeout)
{
    return PacketToVariant(SendCommand(command, value, true, timeout));
}

Variant TngMultiIO::RequestFile(uint16_t command, const std::string& fileName, bool sendName, int timeout)
{
    return PacketToVariant(SendFile(command, fileName, sendName, timeout, true));
}

Variant TngMultiIO::RequestData(uint16_t command, const void* buffer, int64_t size, int timeout)
{
    return PacketToVariant(SendData(command, buffer, size, true, timeout));
}

TngPacketPtr TngMultiIO::ReadPacket()
{
    TngTransport* t = transport_;
    if (!t) throw EIOTransportError(TngTransport::NotOpenMessage);
    uint8_t header[ngHeaderSize];
    t->ReadBuffer(header, ngHeaderSize);
    if (ngHeaderChecksum(header) != header[0]) {
        t->Close();
        return nullptr;
    }
    auto p = std::make_unique<TngPacket>();
    p->Kind = header[1];
    p->Command = static_cast<uint16_t>(header[2] | (header[3] << 8));
    p->Sequence = header[4];
    p->Length = static_cast<uint32_t>(header[5]) | (static_cast<uint32_t>(header[6]) << 8) |
                (static_cast<uint32_t>(header[7]) << 16) | (static_cast<uint32_t>(header[8]) << 24);

    struct ReadingMark {
        TngTransport* t;
        ~ReadingMark() { t->readingPacket_ = false; }
    } mark{t};
    t->readingCommand_ = p->Command;
    t->readingSequence_ = p->Sequence;
    t->readingPacket_ = true;
    switch (p->Kind) {
    case ngKindRaw:
        ngCheckLength(p->Length, IncomingLimit);
        // The length field is only a claim: storage grows with the bytes that arrive.
        ngReadInSteps(*t, p->Data, p->Length);
        break;
    case ngKindFile: {
        if (!FileTransfer) throw Exception(FileTransferDisabledMessage);
        if (IncomingFileLimit > 0 && IncomingFileLimit < static_cast<int64_t>(p->Length))
            throw Exception(TngTransport::TooBigMessage);
        ngCheckLength(p->Length, 0);
        // The shared folder goes when the user's last instance ends: it is made again when gone.
        if (TempFolder == TempFolderPath() + "/") {
            try {
                TempFolder = GetTempFolder();
            } catch (const std::exception&) {
                TempFolder.clear();
            }
        }
        if (TempFolder.empty()) throw Exception(FileTransferDisabledMessage);
        uint8_t n = 0;
        t->ReadBuffer(&n, 1);
        std::string name(n, '\0');
        t->ReadBuffer(name.data(), n);
        // Only a plain base name is taken from the wire.
        std::replace(name.begin(), name.end(), '\\', '/');
        name = std::filesystem::path(name).filename().string();
        if (name == "." || name == "..") name.clear();
        std::string target =
            name.empty() ? NewTempFileName() : (std::filesystem::path(TempFolder) / name).string();
        FdGuard fd{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (fd.fd < 0) throw Exception("Cannot create file \"" + target + "\". " + std::strerror(errno));
        p->FileName = target;
        SecureBytes chunk(65536);
        int64_t left = p->Length;
        while (left > 0) {
            const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
            t->ReadBuffer(chunk.data(), want);
            if (::write(fd.fd, chunk.data(), static_cast<size_t>(want)) != want)
                throw Exception("Cannot write file \"" + target + "\".");
            left -= want;
        }
        break;
    }
    case ngKindValue:
        break;
    case ngKindVariant: {
        struct LimitReset {
            TngTransport* t;
            ~LimitReset() { t->SetReadLimit(0); }
        } reset{t};
        t->SetReadLimit(IncomingLimit);
        p->Value = ngReadVariant(*t, StreamOptions());
        break;
    }
    default:
        throw Exception(FormatMessage(InvalidKindPattern, {std::to_string(p->Kind)}));
    }
    return p;
}

Variant TngMultiIO::PacketToVariant(TngPacketPtr packet)
{
    if (!packet) throw Exception(FormatMessage(NoConversionPattern, {"nil"}));
    switch (packet->Kind) {
    case ngKindFile:
        return Variant(ngWideFromUtf8(packet->FileName));
    case ngKindValue:
        return Variant(static_cast<int32_t>(packet->Length));
    case ngKindVariant:
        return std::move(packet->Value);
    case ngKindRaw:
        if (!packet->Data.empty()) return ngByteArray(packet->Data.data(), packet->Data.size());
        break;
    default:
        break;
    }
    throw Exception(FormatMessage(NoConversionPattern, {std::to_string(packet->Kind)}));
}

void TngMultiIO::FreePacket(TngPacketPtr packet)
{
    if (packet && packet->Kind == ngKindFile && !packet->FileName.empty()) {
        std::error_code ec;
        std::filesystem::remove(packet->FileName, ec);
    }
}

std::string TngMultiIO::NewTempFileName()
{
    if (TempFolder.empty()) throw Exception("No temporary folder.");
    return CreateTempFile(TempPrefix, TempFolder);
}

bool TngMultiIO::ReleaseWait(uint16_t command, uint8_t sequence, TngPacketPtr& packet,
                             std::vector<std::thread::id>* released)
{
    if (command != 0 && !released) return waitList_.ReleaseOne(command, sequence, packet);
    auto threads = waitList_.Release(command, sequence, packet);
    if (released) *released = threads;
    if (command == 0) {
        // Every wait ends when the connection goes: the listener's for the turn too. Server
        // packets still waiting for the listener go with the connection (their answers could
        // not be sent), so that a connection opened again never dispatches them.
        if (!transport_ || !transport_->Active()) {
            std::deque<TngPacketPtr> dropped;
            {
                std::lock_guard<std::mutex> guard(handOffLock_);
                dropped.swap(handedOff_);
            }
            for (auto& p : dropped)
                FreePacket(std::move(p));
        }
        WakeTurnWaiter();
    }
    return !threads.empty();
}

TngPumpResult TngMultiIO::PumpLoop(int timeout, bool returnAfterOne, int messageMode, bool yieldToCaller,
                                   const TngEvent* until)
{
    return Pump(timeout, returnAfterOne, messageMode, yieldToCaller ? TReader::Listener : TReader::Inline,
                until);
}

void TngMultiIO::DispatchHandedOff(TngTransport& t)
{
    for (;;) {
        TngPacketPtr p;
        {
            std::lock_guard<std::mutex> guard(handOffLock_);
            if (handedOff_.empty()) return;
            p = std::move(handedOff_.front());
            handedOff_.pop_front();
        }
        try {
            PacketReceived(std::move(p));
        } catch (const EIOTransportError& e) {
            if (e.ErrorCode == EIOTransportError::ClosedCode || !t.Active()) return;
            HandleError(e);
        } catch (const std::exception& e) {
            if (!t.Active()) return;
            HandleError(e);
        }
    }
}

bool TngMultiIO::HandedOffPending()
{
    std::lock_guard<std::mutex> guard(handOffLock_);
    return !handedOff_.empty();
}

TngPumpResult TngMultiIO::Pump(int timeout, bool returnAfterOne, int messageMode, TReader reader,
                               const TngEvent* until)
{
    const int64_t start = NowMs();
    bool withBuffered = true;
    for (;;) {
        TngTransport* t = transport_;
        if (!t || !t->Active()) return TngPumpResult::Closed;
        if (messageMode != ngPumpNone && !ngMain::ProcessMessages(messageMode)) return TngPumpResult::Quit;
        if (QuitSeen()) return TngPumpResult::Quit;
        // Work run just now may have called the server and read this call's reply on the way.
        if (until && until->IsSet()) return TngPumpResult::OnePacket;
        bool handled = false;
        bool broken = false;
        bool handOff = false;
        // The listener holds the turn from the read through the dispatch, so that packets are
        // dispatched in the order they came.
        TTurnHold hold{*this, false};
        try {
            int poll = ReadinessPoll;
            if (timeout >= 0) poll = std::max(1, std::min(poll, Remaining(timeout, start)));
            bool ready;
            if (reader == TReader::Listener) {
                // Packets that a caller read for the listener come first.
                if (HandedOffPending()) {
                    hold.Held = TakeTurn(poll);
                    if (hold.Held) DispatchHandedOff(*t);
                    hold.Release();
                    continue;
                }
                // Watched without being taken: a caller reading for itself may take it first.
                ready = t->WaitReadable(poll, withBuffered);
                withBuffered = true;
                if (ready) {
                    hold.Held = TakeTurn(poll);
                    if (!hold.Held || HandedOffPending()) {
                        ready = false;
                    } else {
                        // The caller that held the turn may have read what was there.
                        ready = t->CanRead(0);
                        // Only a part of a record is buffered: wait for the socket next time.
                        if (!ready) withBuffered = false;
                    }
                }
            } else {
                ready = t->CanRead(poll);
            }
            if (ready) {
                TngPacketPtr p;
                {
                    // Held only while the packet is read: dispatching may run work that calls
                    // the server again and reads its reply on another thread.
                    std::lock_guard<std::mutex> guard(recvLock_);
                    try {
                        p = ReadPacket();
                    } catch (...) {
                        broken = true;
                        throw;
                    }
                }
                if (p) {
                    PacketArrived(*p);
                    const uint16_t cmd = p->Command;
                    const uint8_t seq = p->Sequence;
                    if (!ReleaseWait(cmd, seq, p)) {
                        if (reader == TReader::Caller) {
                            // Server calls, errors and the rest are the listener's.
                            std::lock_guard<std::mutex> guard(handOffLock_);
                            handedOff_.push_back(std::move(p));
                            handOff = true;
                        } else {
                            PacketReceived(std::move(p));
                        }
                    }
                }
                handled = true;
            }
        } catch (const EIOTransportError& e) {
            // A closed transport has released every waiting call already.
            if (e.ErrorCode == EIOTransportError::ClosedCode || !t->Active()) return TngPumpResult::Closed;
            HandleError(e);
            handled = true;
        } catch (const std::exception& e) {
            if (!t->Active()) return TngPumpResult::Closed;
            HandleError(e);
            handled = true;
        }
        if (broken) {
            // The rest of a broken packet cannot be told from the next header.
            if (TngTransport* tt = transport_) tt->Close();
        }
        if (handOff) return TngPumpResult::HandedOff;
        if (handled && returnAfterOne) return TngPumpResult::OnePacket;
        if (timeout >= 0 && NowMs() - start >= timeout) return TngPumpResult::Timeout;
    }
}

} // namespace kastelo
