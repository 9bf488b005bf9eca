/*
 * Carries bytes between stream callers and a concrete transport's RecvBuffer and SendBuffer,
 * waiting unlocked and holding lock_ for one call at a time. Writes can collect in a buffer that
 * Flush sends. An exception inside a read or write goes through CloseAfter, which stores the
 * reason and closes. SetActive performs every open and close, and tells the attached TngMultiIO
 * and the hooks only after its own hold on lock_ has ended.
 */
#include "core/rpc/ngTransport.h"

#include <cstring>

#include "core/rpc/ngMultiIO.h"

namespace kastelo
{

TngTransport::TngTransport() = default;

TngTransport::~TngTransport()
{
    // Derived transports close themselves in their destructors (Disconnect is virtual); here
    // only the buffer is dropped.
    writeBuffer_.clear();
}

// Returns fewer bytes than asked when a wait times out, the peer ends the stream or another thread
// closes the transport; callers must check the count.
int64_t TngTransport::Read(void* buffer, int64_t count)
{
    if (!Active()) throw EIOTransportError(NotOpenMessage);
    // Checked before receiving and outside the try, so the transport stays open: with a limit of
    // 100 and 90 bytes counted, a read of 20 throws and takes nothing.
    if (readLimit_ > 0 && readCount_ + count > readLimit_) throw EIOTransportError(TooBigMessage);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    try {
        while (done < count) {
            if (!CanRead(IOTimeout)) break;
            int n;
            {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                // Another thread may have closed the transport between the unlocked wait and
                // getting the lock.
                if (!Active()) break;
                const int64_t want = std::min<int64_t>(count - done, 1 << 30);
                n = RecvBuffer(out + done, static_cast<int>(want));
            }
            if (n <= 0) break;
            done += n;
            if (readingPacket_.load() && MultiIO_) MultiIO_->MarkActive(readingCommand_, readingSequence_);
        }
    } catch (...) {
        CloseAfter(std::current_exception());
        throw;
    }
    if (readLimit_ > 0) readCount_ += done;
    return done;
}

int64_t TngTransport::WriteDirect(const uint8_t* data, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        if (!CanWrite(IOTimeout)) break;
        int n;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (!Active()) break;
            const int64_t want = std::min<int64_t>(count - done, 1 << 30);
            n = SendBuffer(data + done, static_cast<int>(want));
        }
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TngTransport::Write(const void* buffer, int64_t count)
{
    if (!Active()) throw EIOTransportError(NotOpenMessage);
    const auto* data = static_cast<const uint8_t*>(buffer);
    try {
        if (buffered_) {
            // With 65000 bytes held, 1000 more would pass 65535, so the held bytes go out first
            // and the 1000 start a new buffer. A block of 70000 is sent directly, but after the
            // flush, which keeps the order.
            if (writeBuffer_.size() + static_cast<uint64_t>(count) > WriteBufferLimit) {
                Flush();
                if (static_cast<uint64_t>(count) > WriteBufferLimit) return WriteDirect(data, count);
            }
            writeBuffer_.insert(writeBuffer_.end(), data, data + count);
            return count;
        }
        return WriteDirect(data, count);
    } catch (...) {
        CloseAfter(std::current_exception());
        throw;
    }
}

int64_t TngTransport::Seek(int64_t, int)
{
    return 0;
}

void TngTransport::Flush(bool discard)
{
    // The buffer keeps its storage for the next packet; what it held is wiped.
    struct Drop {
        SecureBytes& b;
        ~Drop()
        {
            WipeMemory(b.data(), b.size());
            b.clear();
        }
    } drop{writeBuffer_};
    // Drop also runs on this return, which is how discard empties the buffer without sending.
    if (discard || writeBuffer_.empty()) return;
    const int64_t size = static_cast<int64_t>(writeBuffer_.size());
    // A short send throws and the unsent rest is dropped, so a later Flush cannot repeat half a
    // packet.
    if (WriteDirect(writeBuffer_.data(), size) != size) throw EWriteError(kStreamWriteError);
}

void TngTransport::SetBuffered(bool on)
{
    // Held bytes must leave before later direct writes overtake them; if Flush throws, buffering
    // stays on.
    if (buffered_ && !on) Flush();
    buffered_ = on;
}

void TngTransport::SetReadLimit(int64_t limit)
{
    readLimit_ = limit;
    readCount_ = 0;
}

void TngTransport::CloseAfter(std::exception_ptr error)
{
    if (Active()) {
        std::string reason;
        try {
            std::rethrow_exception(error);
        } catch (const EIOTransportError& e) {
            if (e.ErrorCode != EIOTransportError::ClosedCode) reason = e.what();
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        // Kept before closing releases the waiting calls, so that they find it.
        std::lock_guard<std::mutex> guard(reasonLock_);
        closeReason_ = reason;
    }
    // The guard on reasonLock_ has ended by now, so a hook run by Close can call CloseReason
    // without locking that mutex twice.
    Close();
}

std::string TngTransport::CloseReason() const
{
    std::lock_guard<std::mutex> guard(reasonLock_);
    return closeReason_;
}

void TngTransport::SetActive(bool on)
{
    if (on) {
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (Active()) return;
            Connect();
            {
                std::lock_guard<std::mutex> reason(reasonLock_);
                closeReason_.clear();
            }
            // Set only after Connect returned; if it throws, the transport stays inactive and no
            // hook runs.
            active_ = true;
        }
        if (MultiIO_) MultiIO_->TransportConnected();
        if (OnAfterConnect) OnAfterConnect(*this);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!Active()) return;
        // Cleared before Disconnect, so loops in Read and WriteDirect that get the lock next stop
        // instead of using a closed connection.
        active_ = false;
        try {
            Disconnect();
        } catch (...) {
            // A failing close still leaves the transport closed.
        }
    }
    if (MultiIO_) {
        TngPacketPtr none;
        MultiIO_->ReleaseWait(0, 0, none);
        MultiIO_->TransportDisconnected();
    }
    if (OnAfterDisconnect) OnAfterDisconnect(*this);
}

bool TngTransport::CheckAlive(int timeout)
{
    if (Active() && CanRead(timeout) && Active()) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        try {
            char dummy;
            // Asks for zero bytes, so the probe hands over no input; the answer is whether the
            // transport is still active afterwards.
            RecvBuffer(&dummy, 0);
        } catch (...) {
        }
    }
    return Active();
}

} // namespace kastelo
