#include "exchange/text/DelimitedReadAhead.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kastelo
{

TDelimitedLineBatch::~TDelimitedLineBatch()
{
    WipeMemory(text_.get(), std::max(size_, stale_));
}

void TDelimitedLineBatch::Add(const std::vector<std::string_view>& Values, TDelimitedMode Mode, int64_t Line,
                              int64_t BytesRead)
{
    std::size_t need = 0;
    for (const std::string_view v : Values)
        need += v.size();
    if (cap_ - size_ < need) {
        GrowWiped(text_, cap_, size_, size_ + need);
        stale_ = 0; // the old storage went wiped
    }
    const TLine line{size_, lengths_.size(), Line, BytesRead, uint32_t(Values.size()), Mode};
    if (lengths_.capacity() - lengths_.size() < Values.size())
        lengths_.reserve(std::max(lengths_.capacity() * 2, lengths_.size() + Values.size()));
    if (lines_.capacity() == lines_.size()) lines_.reserve(std::max<std::size_t>(64, lines_.capacity() * 2));
    // Nothing below throws: a line is added whole or not at all.
    char* const text = text_.get();
    std::size_t size = size_;
    for (const std::string_view v : Values) {
        if (!v.empty()) std::memcpy(text + size, v.data(), v.size());
        lengths_.push_back(uint32_t(v.size()));
        size += v.size();
    }
    size_ = size;
    lines_.push_back(line);
}

void TDelimitedLineBatch::Reset() noexcept
{
    stale_ = std::max(stale_, size_);
    size_ = 0;
    lengths_.clear();
    lines_.clear();
}

void TDelimitedLineBatch::Seal() noexcept
{
    if (stale_ > size_) WipeMemory(text_.get() + size_, stale_ - size_);
    stale_ = 0;
}

void TDelimitedLineBatch::ValuesOf(const TLine& L, std::vector<std::string_view>& Out) const
{
    Out.resize(L.Count);
    const char* p = text_.get() + L.Text;
    const uint32_t* n = lengths_.data() + L.First;
    for (std::size_t i = 0; i < L.Count; ++i) {
        Out[i] = std::string_view(p, n[i]);
        p += n[i];
    }
}

// ---------------------------------------------------------------------------------------------

TDelimitedReadAhead::TDelimitedReadAhead(TDelimitedReader& Reader, const TTextLineSource& Source)
    : reader_(Reader), source_(Source)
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
                batch->Add(v, m, reader_.CurrentLine(), source_.BytesRead());
                if (batch->Lines().size() < BatchLines && batch->TextBytes() < BatchBytes) return true;
                batch->Seal();
                Push(std::exchange(batch, nullptr));
                batch = TakeFree();
                return batch != nullptr; // stopped: the reading ends here
            });
    } catch (...) {
        error = std::current_exception();
    }
    if (batch) batch->Seal();
    const std::lock_guard lock(mutex_);
    if (batch) {
        // The lines read before the end or the failure.
        if (batch->Lines().empty())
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
