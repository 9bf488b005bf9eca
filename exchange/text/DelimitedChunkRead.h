#pragma once
// A delimited file read in parts, each on one of a few threads, the parts' lines handed to the
// caller in the file's order: the lines, line numbers and bytes read a reading of the whole file
// on one thread gives. A part starts where the bytes show a record starts; each part is checked
// to read as the whole file does there (it ends where the next starts, outside a quoted value,
// with nothing left waiting). Where that fails, or a part cannot be read, the file is read again
// from its start on one thread, past the lines the caller took, and that reading says what fails.
#include "exchange/text/DelimitedReadAhead.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kastelo
{

class TDelimitedChunkRead
{
public:
    static constexpr int64_t PartBytes = 256 * 1024; // where parts are looked for
    static constexpr int Workers = 2;
    static constexpr int WorkerBatches = 4;

    // The file, as Reader and Source read it: open as Handle (which must stay open while this
    // lives; the parts are read with positioned reads, which leave its position as it is).
    struct TFile {
        int Handle = -1;
        int CodePage = 0;
        std::string Delimiter;
        int StartLine = 1;
    };
    // Reader and Source read File from its start and have read nothing yet; they read it when it
    // is read on one thread, and must outlive this object. Files of few parts, UTF-16 files and
    // delimiters the block scan does not read are read on one thread from the start.
    // PartSize: where parts are looked for (tests take small ones).
    TDelimitedChunkRead(TDelimitedReader& Reader, TTextLineSource& Source, TFile File,
                        int64_t PartSize = PartBytes);
    ~TDelimitedChunkRead();
    TDelimitedChunkRead(const TDelimitedChunkRead&) = delete;
    TDelimitedChunkRead& operator=(const TDelimitedChunkRead&) = delete;
    // As TDelimitedReadAhead's.
    const TDelimitedLineBatch* Next();
    void Release(const TDelimitedLineBatch* Batch);
    // Whether the lines still come from the parts (not from a reading on one thread).
    bool InParts() const noexcept { return !single_; }

private:
    // What goes from a worker to the caller: a sealed batch of a part, or the part's end.
    struct TItem {
        TDelimitedLineBatch* Batch = nullptr; // null: the part's end
        int64_t Start = 0, End = 0;           // the part's bytes in the file; Start -1: no part
        int64_t Lines = 0;                    // at its end: the part's lines
        bool HoldsBack = false;               // a line before the start line still waits
        bool Failed = false;                  // the part could not be read to its end
    };
    struct TWorker {
        TDelimitedLineBatch Batches[WorkerBatches];
        std::vector<TDelimitedLineBatch*> Free;
        std::deque<TItem> Full;
        bool Broken = false; // an item could not be handed over
        std::thread Thread;
    };
    void Work(int W) noexcept;
    void ReadPart(int W, int64_t Part, int64_t Start, int64_t End, TItem& Last);
    int64_t PartStart(int64_t Part) const; // -1: none starts in the part's bytes
    int64_t PartEnd(int64_t Part) const;
    int64_t FirstLineEnd(int64_t At) const; // the end of the line at At, its break included
    TDelimitedLineBatch* TakeFree(int W);   // nullptr once stopped
    void Push(int W, const TItem& Item);
    void StopWorkers() noexcept;
    void ReadOnOneThread(); // from the start, past the lines the caller took
    TDelimitedReader& reader_;
    TTextLineSource& source_;
    TFile file_;
    TTextEncoding encoding_ = TTextEncoding::CodePage; // of the text after the byte-order mark
    int64_t partBytes_, size_ = 0, parts_ = 0;
    std::unique_ptr<TWorker[]> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    // The caller's side: the part it takes lines of, the lines before it, where it must start,
    // and the lines taken in all.
    int64_t part_ = 0, linesBefore_ = 0, expectStart_ = 0, delivered_ = 0;
    std::unique_ptr<TDelimitedReadAhead> single_;
};

} // namespace kastelo
