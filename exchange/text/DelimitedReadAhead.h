#pragma once
// A delimited reader run on a thread of its own, ahead of the caller that takes its lines: the
// lines go over in batches (owned copies of their values) through a queue of a few batches, so
// that the memory held follows what the caller has not taken yet and stays bounded.
#include "exchange/text/DelimitedText.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace kastelo
{

// Lines of a file as the reader delivered them, with the reader's state at each. Aligned to a
// cache line: the reader fills one batch while the caller reads another, and batches side by side
// would share the line that holds their sizes.
// The reader's thread adds the lines to memory of its own; Seal copies them, with stores that
// bypass the caches, into the memory the caller reads. A batch the caller gave back is still in
// the caches of the caller's core, and writing into it line by line stalled the reader at every
// cache line (it took three times as long as reading alone).
class alignas(64) TDelimitedLineBatch
{
public:
    // 24 bytes a line, the fewer for the caller's thread to take over: offsets in the batch, and
    // the reader's state as steps from the batch's first line (LineOf, BytesReadOf).
    struct TLine {
        uint32_t Text = 0;  // where the line's values start in the text
        uint32_t First = 0; // its first value's length in the lengths
        uint32_t Count = 0; // its values
        uint32_t Line = 0;  // the reader's CurrentLine() when it delivered the line, less Line0
        uint32_t Bytes = 0; // the source's BytesRead() then, less BytesRead0
        TDelimitedMode Mode = TDelimitedMode::Value;
    };
    TDelimitedLineBatch() = default;
    TDelimitedLineBatch(const TDelimitedLineBatch&) = delete;
    TDelimitedLineBatch& operator=(const TDelimitedLineBatch&) = delete;
    ~TDelimitedLineBatch();
    // Whether a line the reader delivered at Line, with BytesRead, can join the batch: its steps
    // from the first line fit a line's entry (an empty batch takes any).
    bool Takes(int64_t Line, int64_t BytesRead) const noexcept;
    // Adds a line the batch Takes.
    void Add(const std::vector<std::string_view>& Values, TDelimitedMode Mode, int64_t Line,
             int64_t BytesRead);
    int64_t LineOf(const TLine& L) const noexcept { return line0_ + L.Line; }
    int64_t BytesReadOf(const TLine& L) const noexcept { return bytes0_ + L.Bytes; }
    // Moves the lines' numbers and bytes read on by Lines and Bytes: for lines read from a part
    // of a file, once the lines and bytes before the part are known.
    void Rebase(int64_t Lines, int64_t Bytes) noexcept
    {
        line0_ += Lines;
        bytes0_ += Bytes;
    }
    // Empties the batch (its storage is kept for the next lines). The text the caller read is
    // not wiped here: the next Seal writes over it and wipes what it leaves of it, so that each
    // byte is written once rather than wiped and written again.
    void Reset() noexcept;
    // Hands the lines added over to the caller's side: their text, lengths and entries, and
    // wipes the text of the lines before Reset that they did not overwrite.
    void Seal();
    // The lines added (the reader's side), and the lines the last Seal handed over.
    std::size_t LineCount() const noexcept { return lines_.size(); }
    std::span<const TLine> Lines() const noexcept { return {linesOut_.get(), sealed_}; }
    // The values of a line of Lines(), as views of the batch's text (valid until Reset). The text
    // is followed by TextPadding bytes that can be read (not a line's), so that a caller may read
    // a value in whole words.
    static constexpr std::size_t TextPadding = 64;
    void ValuesOf(const TLine& L, std::vector<std::string_view>& Out) const;
    std::size_t TextBytes() const noexcept { return size_; } // of the lines added

private:
    // The reader's side: the values' bytes, one after another, [0, size_) of a buffer of
    // scratchCap_ bytes ([0, scratchUsed_) ever written, wiped when it is replaced or freed);
    // their lengths (a line holds at most kMaxDelimitedRecordBytes: the fewer bytes the caller's
    // thread takes over, the better) and the lines' entries.
    std::unique_ptr<char[]> scratch_;
    std::size_t scratchCap_ = 0, scratchUsed_ = 0, size_ = 0;
    std::vector<uint32_t> lengths_;
    std::vector<TLine> lines_;
    int64_t line0_ = 0, bytes0_ = 0; // the first line's CurrentLine() and BytesRead()
    // The caller's side, as the last Seal left it: the text in [0, shown_) of a buffer of cap_
    // bytes, wiped when it is sealed over, replaced or freed ([shown_, stale_) holds text of
    // lines before), the lengths and the sealed_ lines' entries.
    std::unique_ptr<char[]> text_;
    std::size_t cap_ = 0, shown_ = 0, stale_ = 0;
    std::unique_ptr<uint32_t[]> lengthsOut_;
    std::unique_ptr<TLine[]> linesOut_;
    std::size_t lengthsCap_ = 0, linesCap_ = 0, sealed_ = 0;
};

// Reads Reader's lines on a thread started by the constructor. The destructor stops the thread
// (at the next line the reader delivers) and joins it, on every path. Reader and its source must
// outlive this object and are not used by anyone else while it lives.
class TDelimitedReadAhead
{
public:
    static constexpr std::size_t BatchLines = 1024;
    static constexpr std::size_t BatchBytes = 128 * 1024;
    static constexpr int Batches = 3;

    // Skip: the lines the reader delivers first that the caller took already (another reading
    // of the same file delivered them).
    TDelimitedReadAhead(TDelimitedReader& Reader, const TTextLineSource& Source, int64_t Skip = 0);
    ~TDelimitedReadAhead();
    TDelimitedReadAhead(const TDelimitedReadAhead&) = delete;
    TDelimitedReadAhead& operator=(const TDelimitedReadAhead&) = delete;
    // The next batch of lines, in the file's order, waiting for it; nullptr at the end. When the
    // reading failed, the batches of the lines before the failure come first, then Next raises
    // the reader's exception (once). A batch taken goes back with Release before the next Next;
    // its text is wiped when the reader takes it again, or when this goes.
    const TDelimitedLineBatch* Next();
    void Release(const TDelimitedLineBatch* Batch);

    // Adds a line the reader delivered (at Line, with Bytes read) to *Batch, handing the batch on
    // with Hand (which seals it and puts the next one in *Batch) when the line does not fit it or
    // it is full. False when Hand gives no next batch: the reading stops.
    template <class THand>
    static bool AddLine(TDelimitedLineBatch*& Batch, const std::vector<std::string_view>& Values,
                        TDelimitedMode Mode, int64_t Line, int64_t Bytes, THand&& Hand)
    {
        if (!Batch->Takes(Line, Bytes) && !Hand()) return false;
        Batch->Add(Values, Mode, Line, Bytes);
        if (Batch->LineCount() < BatchLines && Batch->TextBytes() < BatchBytes) return true;
        return Hand();
    }

private:
    void Run() noexcept;
    TDelimitedLineBatch* TakeFree(); // nullptr once stopped
    void Push(TDelimitedLineBatch* Batch);
    TDelimitedReader& reader_;
    const TTextLineSource& source_;
    TDelimitedLineBatch batches_[Batches];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TDelimitedLineBatch*> free_;
    std::deque<TDelimitedLineBatch*> full_; // in the file's order
    bool stop_ = false, done_ = false;
    std::atomic<bool> stopping_{false}; // stop_, for the reader to see at every line
    std::exception_ptr error_;
    int64_t skip_;       // lines still to skip (the reader's thread)
    std::thread thread_; // last: started once the rest is set up
};

} // namespace kastelo
