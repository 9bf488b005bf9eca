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
#include <string_view>
#include <thread>
#include <vector>

namespace kastelo
{

// Lines of a file as the reader delivered them, with the reader's state at each. Aligned to a
// cache line: the reader fills one batch while the caller reads another, and batches side by side
// would share the line that holds their sizes.
class alignas(64) TDelimitedLineBatch
{
public:
    struct TLine {
        std::size_t Text = 0;  // where the line's values start in the text
        std::size_t First = 0; // its first value's length in the lengths
        int64_t Line = 0;      // the reader's CurrentLine() when it delivered the line
        int64_t BytesRead = 0; // the source's BytesRead() then
        uint32_t Count = 0;    // its values
        TDelimitedMode Mode = TDelimitedMode::Value;
    };
    TDelimitedLineBatch() = default;
    TDelimitedLineBatch(const TDelimitedLineBatch&) = delete;
    TDelimitedLineBatch& operator=(const TDelimitedLineBatch&) = delete;
    ~TDelimitedLineBatch();
    void Add(const std::vector<std::string_view>& Values, TDelimitedMode Mode, int64_t Line,
             int64_t BytesRead);
    // Empties the batch (its storage is kept for the next lines). The text held is not wiped
    // here: the next lines write over it, and Seal wipes what they leave of it, so that each
    // byte is written once rather than wiped and written again.
    void Reset() noexcept;
    // Wipes the text of the lines before Reset that the lines added since did not overwrite.
    void Seal() noexcept;
    const std::vector<TLine>& Lines() const noexcept { return lines_; }
    // The values of a line, as views of the batch's text (valid until Reset).
    void ValuesOf(const TLine& L, std::vector<std::string_view>& Out) const;
    std::size_t TextBytes() const noexcept { return size_; }

private:
    // The values' bytes, one after another: [0, size_) of a buffer of cap_ bytes, wiped when it
    // is sealed, replaced or freed. Their lengths in lengths_ (a line holds at most
    // kMaxDelimitedRecordBytes): the fewer bytes the caller's thread takes over, the better.
    std::unique_ptr<char[]> text_;
    std::size_t cap_ = 0, size_ = 0;
    std::size_t stale_ = 0; // [size_, stale_) holds text of the lines before Reset
    std::vector<uint32_t> lengths_;
    std::vector<TLine> lines_;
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

    TDelimitedReadAhead(TDelimitedReader& Reader, const TTextLineSource& Source);
    ~TDelimitedReadAhead();
    TDelimitedReadAhead(const TDelimitedReadAhead&) = delete;
    TDelimitedReadAhead& operator=(const TDelimitedReadAhead&) = delete;
    // The next batch of lines, in the file's order, waiting for it; nullptr at the end. When the
    // reading failed, the batches of the lines before the failure come first, then Next raises
    // the reader's exception (once). A batch taken goes back with Release before the next Next;
    // its text is wiped when the reader takes it again, or when this goes.
    const TDelimitedLineBatch* Next();
    void Release(const TDelimitedLineBatch* Batch);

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
    std::thread thread_; // last: started once the rest is set up
};

} // namespace kastelo
