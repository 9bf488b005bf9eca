// Packets from the wire: whatever arrives is read without crashing, and every Variant that is
// accepted survives writing and reading again unchanged.
#include <cstdint>
#include <cstring>
#include <deque>

#include "core/rpc/ngMultiIO.h"

using namespace kastelo;

namespace
{

// Serves the fuzz input as if it came from a peer. It keeps only a pointer, so the input must
// outlive it, and it discards whatever is sent.
class BytesTransport : public TngTransport
{
public:
    BytesTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void Connect() override {}
    void Disconnect() override {}
    void Listen() override {}
    std::unique_ptr<TngTransport> Accept(int) override { return nullptr; }
    int RecvBuffer(void* buffer, int count) override
    {
        // A read gets at most what is left. At the end that is 0 bytes, and CanRead then reports
        // false.
        const size_t n = std::min(static_cast<size_t>(count), size_ - pos_);
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int SendBuffer(const void*, int count) override { return count; }
    std::unique_ptr<TngTransport> Create() const override { return nullptr; }
    bool CanRead(int) override { return pos_ < size_; }
    bool CanWrite(int) override { return true; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte chooses the mode and the limit.
    const bool ansi = data[0] & 1;
    // A first byte of 3 selects ANSI text with a limit of 4096, and 0 selects neither.
    const int64_t limit = (data[0] & 2) ? 4096 : 0;
    auto* t = new BytesTransport(data + 1, size - 1);
    TngMultiIO io(t, 1000);
    io.AnsiText = ansi;
    io.IncomingLimit = limit;
    t->Open();
    // Sixteen packets bound the work for a single input.
    for (int i = 0; i < 16 && t->Active() && t->CanRead(0); ++i) {
        TngPacketPtr p;
        try {
            p = io.ReadPacket();
        } catch (const std::exception&) {
            break;
        }
        if (!p) break;
        // The round trip is checked only when AnsiText is off.
        if (p->Kind == ngKindVariant && !ansi) {
            const TngVariantStreamOptions opts = io.StreamOptions();
            const auto bytes = ngVariantToBytes(p->Value, opts);
            // The trap turns a wrong size into a crash the fuzzer reports. This block lies outside
            // both try blocks, so an exception while an accepted value is written or read again
            // ends the run too.
            if (static_cast<int64_t>(bytes.size()) != ngSerialisedSize(p->Value, opts)) __builtin_trap();
            if (!(ngVariantFromBytes(bytes.data(), bytes.size(), opts) == p->Value)) __builtin_trap();
        }
        // A conversion that throws is an accepted outcome and the loop goes on with the next
        // packet, whereas a throw from ReadPacket ends it.
        try {
            io.PacketToVariant(std::move(p));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
