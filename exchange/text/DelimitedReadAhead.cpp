#include "exchange/text/DelimitedReadAhead.h"

#include "platform/rtl/ShortCopy.h"

#include <algorithm>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kastelo
{

namespace
{

// memcpy with stores that bypass the caches (and evict the lines from every core's caches) where
// the processor has them; the stores are complete when it returns.
void StreamCopy(char* D, const char* S, std::size_t N) noexcept
{
#if defined(__SSE2__)
    while (N && (reinterpret_cast<uintptr_t>(D) & 15)) {
        *D++ = *S++;
        --N;
    }
    for (; N >= 16; N -= 16, D += 16, S += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(D), _mm_loadu_si128(reinterpret_cast<const __m128i*>(S)));
    if (N) std::memcpy(D, S, N);
    _mm_sfence();
#else
    std::memcpy(D, S, N);
#endif
}

} // namespace

TDelimitedLineBatch::~TDelimitedLineBatch()
{
    WipeMemory(text_.get(), std::max(shown_, stale_));
    WipeMemory(scratch_.get(), scratchUsed_);
}

bool TDelimitedLineBatch::Takes(int64_t Line, int64_t BytesRead) const noexcept
{
    return lines_.empty() ||
           (Line >= line0_ && BytesRead >= bytes0_ && uint64_t(Line - line0_) <= UINT32_MAX &&
            uint64_t(BytesRead - bytes0_) <= UINT32_MAX);
}

void TDelimitedLineBatch::Add(const std::vector<std::string_view>& Values, TDelimitedMode Mode, int64_t Line,
                              int64_t BytesRead)
{
    if (!Takes(Line, BytesRead)) throw Exception("A line does not fit the batch of lines read ahead.");
    std::size_t need = 0;
    for (const std::string_view v : Values)
        need += v.size();
    if (scratchCap_ - size_ < need) GrowWiped(scratch_, scratchCap_, size_, size_ + need);
    // (The text and the lengths of a batch stay far below 4 GB: a line holds at most
    // kMaxDelimitedRecordBytes, and a batch is handed over once it holds BatchBytes.)
    if (lines_.empty()) {
        line0_ = Line;
        bytes0_ = BytesRead;
    }
    const TLine line{uint32_t(size_),         uint32_t(lengths_.size()),     uint32_t(Values.size()),
                     uint32_t(Line - line0_), uint32_t(BytesRead - bytes0_), Mode};
    if (lengths_.capacity() - lengths_.size() < Values.size())
        lengths_.reserve(std::max(lengths_.capacity() * 2, lengths_.size() + Values.size()));
    if (lines_.capacity() == lines_.size()) lines_.reserve(std::max<std::size_t>(64, lines_.capacity() * 2));
    // Nothing below throws: a line is added whole or not at all.
    char* const text = scratch_.get();
    std::size_t size = size_;
    for (const std::string_view v : Values) {
        CopyShort(text + size, v.data(), v.size());
        lengths_.push_back(uint32_t(v.size()));
        size += v.size();
    }
    size_ = size;
    scratchUsed_ = std::max(scratchUsed_, size);
    lines_.push_back(line);
}

void TDelimitedLineBatch::Reset() noexcept
{
    stale_ = std::max(stale_, shown_);
    shown_ = 0;
    size_ = 0;
    sealed_ = 0;
    lengths_.clear();
    lines_.clear();
}

void TDelimitedLineBatch::Seal()
{
    if (cap_ < size_ + TextPadding) {
        GrowWiped(text_, cap_, 0, size_ + TextPadding);
        std::memset(text_.get(), 0, cap_); // (the padding is read)
        shown_ = stale_ = 0;               // the old storage went wiped
    }
    stale_ = std::max(stale_, shown_);
    shown_ = 0;
    StreamCopy(text_.get(), scratch_.get(), size_);
    shown_ = size_;
    if (linesCap_ < lines_.size()) {
        linesOut_ = std::make_unique_for_overwrite<TLine[]>(lines_.capacity());
        linesCap_ = lines_.capacity();
    }
    if (lengthsCap_ < lengths_.size()) {
        lengthsOut_ = std::make_unique_for_overwrite<uint32_t[]>(lengths_.capacity());
        lengthsCap_ = lengths_.capacity();
    }
    StreamCopy(reinterpret_cast<char*>(linesOut_.get()), reinterpret_cast<const char*>(lines_.data()),
               lines_.size() * sizeof(TLine));
    StreamCopy(reinterpret_cast<char*>(lengthsOut_.get()), reinterpret_cast<const char*>(lengths_.data()),
               lengths_.size() * sizeof(uint32_t));
    sealed_ = lines_.size();
    if (stale_ > shown_) WipeMemory(text_.get() + shown_, stale_ - shown_);
    stale_ = 0;
}

void TDelimitedLineBatch::ValuesOf(const TLine& L, std::vector<std::string_view>& Out) const
{
    Out.resize(L.Count);
    const char* p = text_.get() + L.Text;
    const uint32_t* n = lengthsOut_.get() + L.First;
    for (std::size_t i = 0; i < L.Count; ++i) {
        Out[i] = std::string_view(p, n[i]);
        p += n[i];
    }
}

// ---------------------------------------------------------------------------------------------

TDelimitedReadAhead::TDelimitedReadAhead(TDelimitedReader& Reader, const TTextLineSource& Source,
                                         int64_t Skip)
    : reader_(Reader), source_(Source), skip_(Skip)
{
    for (TDelimitedLineBatch& b : batches_)
        free_.push_back(&b);
    thread_ = std::thread([this] { Run(); });
}

TDelimitedReadAhead::~TDelimitedReadAhead()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopping_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TDelimitedReadAhead::Run() noexcept
{
    TDelimitedLineBatch* batch = nullptr;
    std::exception_ptr error;
    try {
        batch = TakeFree();
        if (batch)
            reader_.ReadLines([this, &batch](const std::vector<std::string_view>& v, TDelimitedMode m) {
                if (stopping_.load(std::memory_order_relaxed)) return false;
                if (skip_ > 0) {
                    --skip_;
                    return true;
                }
                // The batch goes to the caller when it is full, or when the line is too far from
                // its first (lines skipped before it), and the next one is taken; nullptr once
                // stopped: the reading ends here.
                return AddLine(batch, v, m, reader_.CurrentLine(), source_.BytesRead(), [this, &batch] {
                    batch->Seal();
                    Push(std::exchange(batch, nullptr));
                    batch = TakeFree();
                    return batch != nullptr;
                });
            });
    } catch (...) {
        error = std::current_exception();
    }
    if (batch) {
        try {
            batch->Seal();
        } catch (...) {
            // No room to hand its lines over: the reading fails after the lines before.
            if (!error) error = std::current_exception();
            batch->Reset();
        }
    }
    const std::lock_guard lock(mutex_);
    if (batch) {
        // The lines read before the end or the failure.
        if (!batch->LineCount())
            free_.push_back(batch);
        else
            full_.push_back(batch);
    }
    error_ = std::move(error);
    done_ = true;
    changed_.notify_all();
}

TDelimitedLineBatch* TDelimitedReadAhead::TakeFree()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    TDelimitedLineBatch* b = free_.back();
    free_.pop_back();
    lock.unlock();
    b->Reset(); // the text of lines stored already, which the next lines overwrite
    return b;
}

void TDelimitedReadAhead::Push(TDelimitedLineBatch* Batch)
{
    {
        const std::lock_guard lock(mutex_);
        full_.push_back(Batch);
    }
    changed_.notify_all();
}

const TDelimitedLineBatch* TDelimitedReadAhead::Next()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || done_; });
    if (!full_.empty()) {
        TDelimitedLineBatch* b = full_.front();
        full_.pop_front();
        return b;
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return nullptr;
}

void TDelimitedReadAhead::Release(const TDelimitedLineBatch* Batch)
{
    for (TDelimitedLineBatch& b : batches_) {
        if (&b != Batch) continue;
        {
            const std::lock_guard lock(mutex_);
            free_.push_back(&b);
        }
        changed_.notify_all();
        return;
    }
}

} // namespace kastelo
