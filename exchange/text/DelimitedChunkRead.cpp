#include "exchange/text/DelimitedChunkRead.h"

#include "platform/rtl/Classes.h"
#include "platform/rtl/Wipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kastelo
{

namespace
{

// The bytes looked at for a part's start: its first ones (a start past them is none).
constexpr std::size_t kStartWindow = 64 * 1024;

// In P[0, N) (P[0] the byte before the bytes looked at), the offset of the first place before
// Limit where a record starts as far as the bytes show, or -1. The quotes are read twice, with the
// first place outside a quoted value and inside one: a quote opens a value only after a
// delimiter, a line break or a quote, and closes one only before them, and the reading that
// breaks this first is the wrong one (neither breaking: outside). A record starts after a line
// break outside quotes, at a data line. A guess: the caller checks it by reading.
int64_t RecordStart(const char* P, std::size_t N, char Delim, std::size_t Limit)
{
    const auto ends = [Delim](char C) { return C == Delim || C == '\r' || C == '\n' || C == '"'; };
    std::size_t broken[2] = {N, N};
    for (int inside0 = 0; inside0 < 2; ++inside0) {
        bool inside = inside0 != 0;
        for (std::size_t i = 1; i < N; ++i) {
            if (P[i] != '"') continue;
            const bool fits = inside ? (i + 1 >= N || ends(P[i + 1])) : ends(P[i - 1]);
            if (!fits) {
                broken[inside0] = i;
                break;
            }
            inside = !inside;
        }
    }
    bool inside = broken[1] > broken[0];
    for (std::size_t i = 1; i < N; ++i) {
        const char c = P[i];
        if (c == '"') {
            inside = !inside;
            continue;
        }
        if (inside || (c != '\n' && c != '\r')) continue;
        std::size_t next = i + 1;
        if (c == '\r' && next < N && P[next] == '\n') ++next;
        if (next >= Limit || next >= N) return -1;
        if (TDelimitedReader::StartsDataLine(P[next], Delim)) return int64_t(next);
    }
    return -1;
}

} // namespace

TDelimitedChunkRead::TDelimitedChunkRead(TDelimitedReader& Reader, TTextLineSource& Source, TFile File,
                                         int64_t PartSize)
    : reader_(Reader), source_(Source), file_(std::move(File)), partBytes_(std::max<int64_t>(PartSize, 1))
{
    bool inParts = TDelimitedReader::ScansInBlocks(file_.Delimiter) &&
                   DelimitedScan() != TDelimitedScan::Lines &&
                   std::thread::hardware_concurrency() > unsigned(Workers);
    if (inParts) {
        try {
            size_ = TFilePartStream::FileSize(file_.Handle);
            TFilePartStream f(file_.Handle, 0, size_);
            unsigned char mark[3] = {};
            const int64_t n = f.Read(mark, int64_t(sizeof mark));
            if (n >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF)))
                inParts = false; // UTF-16
            else if (n == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)
                encoding_ = TTextEncoding::Utf8;
            parts_ = (size_ + partBytes_ - 1) / partBytes_;
            inParts = inParts && parts_ >= 2 * Workers;
        } catch (const Exception&) {
            inParts = false; // the reading on one thread says what fails
        }
    }
    if (inParts) {
        workers_ = std::make_unique<TWorker[]>(Workers);
        try {
            for (int w = 0; w < Workers; ++w) {
                for (TDelimitedLineBatch& b : workers_[w].Batches)
                    workers_[w].Free.push_back(&b);
                workers_[w].Thread = std::thread([this, w] { Work(w); });
            }
            return;
        } catch (const std::system_error&) {
            StopWorkers(); // no threads to be had: one reads the file
        }
    }
    single_ = std::make_unique<TDelimitedReadAhead>(reader_, source_);
}

TDelimitedChunkRead::~TDelimitedChunkRead()
{
    StopWorkers();
}

void TDelimitedChunkRead::StopWorkers() noexcept
{
    if (!workers_) return;
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopping_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
    for (int w = 0; w < Workers; ++w)
        if (workers_[w].Thread.joinable()) workers_[w].Thread.join();
}

int64_t TDelimitedChunkRead::PartStart(int64_t Part) const
{
    if (Part == 0) return 0;
    const int64_t at = Part * partBytes_ - 1; // the byte before
    TFilePartStream f(file_.Handle, at, size_ - at);
    const std::size_t window = std::min(kStartWindow, std::size_t(partBytes_)) + 1;
    std::unique_ptr<char[]> bytes(new char[window]);
    std::size_t n = 0;
    while (n < window) {
        const int64_t got = f.Read(bytes.get() + n, int64_t(window - n));
        if (got <= 0) break;
        n += std::size_t(got);
    }
    const int64_t off = RecordStart(bytes.get(), n, file_.Delimiter[0], std::size_t(partBytes_) + 1);
    WipeMemory(bytes.get(), n);
    return off < 0 ? -1 : at + off;
}

int64_t TDelimitedChunkRead::FirstLineEnd(int64_t At) const
{
    if (At >= size_) return size_;
    TFilePartStream f(file_.Handle, At, size_ - At);
    char bytes[4096];
    bool cr = false; // the last byte read was a CR
    for (int64_t pos = At;;) {
        const int64_t n = f.Read(bytes, sizeof bytes);
        if (n <= 0) return pos;
        for (int64_t i = 0; i < n; ++i) {
            if (cr) return pos + i + (bytes[i] == '\n' ? 1 : 0);
            if (bytes[i] == '\n') return pos + i + 1;
            cr = bytes[i] == '\r';
        }
        pos += n;
    }
}

int64_t TDelimitedChunkRead::PartEnd(int64_t Part) const
{
    for (int64_t next = Part + 1; next < parts_; ++next)
        if (const int64_t start = PartStart(next); start >= 0) return start;
    return size_;
}

TDelimitedLineBatch* TDelimitedChunkRead::TakeFree(int W)
{
    TWorker& w = workers_[W];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || !w.Free.empty(); });
    if (stop_) return nullptr;
    TDelimitedLineBatch* b = w.Free.back();
    w.Free.pop_back();
    lock.unlock();
    b->Reset();
    return b;
}

void TDelimitedChunkRead::Push(int W, const TItem& Item)
{
    {
        const std::lock_guard lock(mutex_);
        TWorker& w = workers_[W];
        // Once an item could not be handed over, none after it is: the caller takes the items
        // before it, then reads the file on one thread.
        if (w.Broken) return;
        try {
            w.Full.push_back(Item);
        } catch (const std::bad_alloc&) {
            w.Broken = true;
        }
    }
    changed_.notify_all();
}

void TDelimitedChunkRead::Work(int W) noexcept
{
    for (int64_t part = W; part < parts_; part += Workers) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        TItem last;
        try {
            last.Start = PartStart(part);
            if (last.Start >= 0) {
                last.End = PartEnd(part);
                ReadPart(W, part, last.Start, last.End, last);
            }
        } catch (...) {
            last.Failed = true; // the reading on one thread says why
        }
        Push(W, last);
    }
}

void TDelimitedChunkRead::ReadPart(int W, int64_t Part, int64_t Start, int64_t End, TItem& Last)
{
    if (End <= Start) return;
    TFilePartStream bytes(file_.Handle, Start, End - Start);
    TTextLineSource source(bytes, file_.CodePage);
    if (Part > 0) source.StartAt(encoding_);
    TDelimitedReader reader(source, file_.Delimiter, Part == 0 ? file_.StartLine : 1);
    // What waits for the end of the part goes, in a reading of the whole file, once the next
    // part's first line is read: with the bytes read up to that line's end.
    const int64_t atEnd = FirstLineEnd(End) - End;
    TDelimitedLineBatch* batch = TakeFree(W);
    if (!batch) return;
    const auto hand = [&] {
        batch->Seal();
        Push(W, {std::exchange(batch, nullptr), Start, End});
        batch = TakeFree(W);
        return batch != nullptr;
    };
    const auto giveBack = [&] {
        if (!batch) return;
        const std::lock_guard lock(mutex_);
        workers_[W].Free.push_back(std::exchange(batch, nullptr));
    };
    try {
        reader.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode m) {
            if (stopping_.load(std::memory_order_relaxed)) return false;
            const int64_t bytes = source.BytesRead() + (reader.Ending() ? atEnd : 0);
            return TDelimitedReadAhead::AddLine(batch, v, m, reader.CurrentLine(), bytes, hand);
        });
        if (batch && batch->LineCount()) {
            batch->Seal();
            Push(W, {std::exchange(batch, nullptr), Start, End});
        }
    } catch (...) {
        giveBack();
        throw;
    }
    giveBack();
    Last.Lines = source.LineNumber();
    Last.HoldsBack = reader.HoldsBack();
}

void TDelimitedChunkRead::ReadOnOneThread()
{
    StopWorkers();
    single_ = std::make_unique<TDelimitedReadAhead>(reader_, source_, delivered_);
}

const TDelimitedLineBatch* TDelimitedChunkRead::Next()
{
    while (!single_) {
        if (part_ == parts_) return nullptr;
        TWorker& w = workers_[part_ % Workers];
        TItem item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !w.Full.empty() || w.Broken; });
            if (w.Full.empty()) {
                lock.unlock();
                ReadOnOneThread();
                break;
            }
            item = w.Full.front();
            w.Full.pop_front();
        }
        // A part reads as the whole file does there when it starts where the part before ended
        // (its first line then starts a record: the part before ended outside a quoted value),
        // nothing waits at its end, and no line of it comes before the start line.
        if (item.Start >= 0 && item.Start != expectStart_) {
            ReadOnOneThread();
            break;
        }
        if (item.Batch) {
            item.Batch->Rebase(linesBefore_, item.Start);
            delivered_ += int64_t(item.Batch->Lines().size());
            return item.Batch;
        }
        ++part_;
        if (item.Start < 0) continue; // no part starts there: the one before reads on
        linesBefore_ += item.Lines;
        expectStart_ = item.End;
        if (item.Failed || (part_ < parts_ && (item.HoldsBack || linesBefore_ + 1 < file_.StartLine)))
            ReadOnOneThread();
    }
    return single_->Next();
}

void TDelimitedChunkRead::Release(const TDelimitedLineBatch* Batch)
{
    if (workers_) {
        for (int w = 0; w < Workers; ++w) {
            for (TDelimitedLineBatch& b : workers_[w].Batches) {
                if (&b != Batch) continue;
                {
                    const std::lock_guard lock(mutex_);
                    workers_[w].Free.push_back(&b);
                }
                changed_.notify_all();
                return;
            }
        }
    }
    if (single_) single_->Release(Batch);
}

} // namespace kastelo
