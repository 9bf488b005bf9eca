#pragma once
// Delimited text files (CSV and the program's own text format): a line source that decodes the
// file's encoding, the reader of its elements (field-name lines, folder lines, data lines) and the
// writer of the same format.
#include "platform/rtl/Classes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastelo
{

// A file that cannot be read or written as delimited text; the message names the line.
class EDelimitedError : public Exception
{
public:
    EDelimitedError(std::string Message, int64_t Line) : Exception(std::move(Message)), line_(Line) {}
    int64_t Line() const { return line_; }

private:
    int64_t line_;
};

// How the bytes of a file are text: the program's code page unless a byte-order mark says otherwise.
enum class TTextEncoding { CodePage, Utf8, Utf16LE, Utf16BE };

// The longest logical line (a physical line, or the lines a quoted value spans) the reader holds.
// Memory grows with the bytes that arrive, up to this. Departure: the line reader of the sister
// format cuts lines at 131072 bytes and delivers the rest as further lines, which splits records;
// here a longer line is refused with a message naming it.
inline constexpr std::size_t kMaxDelimitedRecordBytes = 32u * 1024 * 1024;

// Reads a stream as lines of UTF-8 text. A line ends at CR LF, LF or CR alone (files may mix them);
// a byte-order mark at the start selects UTF-8 or UTF-16, else the bytes are in the code page.
// Departures: LF and CR alone end lines too (files here are mostly LF); UTF-16 marks are read as
// well; text stays UTF-8 (the program's own text) instead of being narrowed to the code page,
// which would lose characters; bytes without a character are an error naming the line.
class TTextLineSource
{
public:
    // Stream stays owned by the caller; CodePage 0 means the program's (CodePage()).
    explicit TTextLineSource(TStream& Stream, int CodePage = 0,
                             std::size_t MaxLineBytes = kMaxDelimitedRecordBytes);
    ~TTextLineSource();
    TTextLineSource(const TTextLineSource&) = delete;
    TTextLineSource& operator=(const TTextLineSource&) = delete;
    // The next line, decoded; false at the end. Raises EDelimitedError for bytes with no character
    // in the encoding and for a line longer than the limit.
    bool Next(std::string& Line);
    // As Next, without a copy: Line stays valid until the next call or the end of the source.
    bool Next(std::string_view& Line);
    int64_t LineNumber() const { return line_; }
    int64_t BytesRead() const { return consumed_; }
    TTextEncoding Encoding() const { return encoding_; }
    // Reads the stream as text in Encoding with no byte-order mark looked for: for a stream that
    // starts inside a file (Utf8 or CodePage). Call it before the reading starts.
    void StartAt(TTextEncoding Encoding)
    {
        started_ = true;
        encoding_ = Encoding;
    }

private:
    // The reader takes whole records from the buffer when the text is in bytes (not UTF-16).
    friend class TDelimitedReader;
    void Begin(); // reads the byte-order mark, once
    bool Fill();
    std::string_view Decode(std::string_view Raw);
    TStream& stream_;
    int codePage_;
    std::size_t maxLine_;
    // The bytes read and not yet consumed: [pos_, size_) of a buffer of cap_ bytes, wiped when
    // it is replaced or goes.
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
    std::size_t used_ = 0; // bytes of the buffer ever filled, which wiping covers
    std::size_t pos_ = 0;
    std::string decoded_; // a line that decoding changed
    bool eof_ = false;
    bool started_ = false;
    TTextEncoding encoding_ = TTextEncoding::CodePage;
    int64_t line_ = 0;
    int64_t consumed_ = 0;
};

// How the reader finds the values and line ends. Best scans the bytes in blocks with the widest
// instructions the processor has (chosen once), Portable in blocks with the instructions every
// x86-64 processor has, Lines a line at a time. All three deliver the same values; the setting
// is for tests and applies to readings started after it.
enum class TDelimitedScan { Best, Portable, Lines };
void SetDelimitedScan(TDelimitedScan Scan) noexcept;
TDelimitedScan DelimitedScan() noexcept;

// What the reader delivers (the modes of the import's callback).
enum class TDelimitedMode { Value = 0, Folder = 1, FieldName = 2 };

// Reader of the elements of a delimited file. Callback(Value, Index, Mode): a value of a data line
// (Mode Value, Index >= 0) or its end (Index -1), a name of a field-name line (Mode FieldName) or
// its end, a folder path (Mode Folder, Index -1). A callback returning false stops the reading.
class TDelimitedReader
{
public:
    using TCallback = std::function<bool(const std::string& Value, int Index, TDelimitedMode Mode)>;
    // As TCallback; Value stays valid until the callback returns.
    using TViewCallback = std::function<bool(std::string_view Value, int Index, TDelimitedMode Mode)>;
    // The values of a line at once (a folder line: its path as the one value), valid until the
    // callback returns.
    using TLineCallback =
        std::function<bool(const std::vector<std::string_view>& Values, TDelimitedMode Mode)>;

    TDelimitedReader(TTextLineSource& Source, std::string Delimiter, int StartLine = 1);
    ~TDelimitedReader();
    // Reads to the end (or until the callback stops it). Raises EDelimitedError naming the line
    // where a quoted value that is never closed starts.
    void Read(const TCallback& Callback);
    // As Read, handing each value as a view (no copy per value).
    void ReadViews(const TViewCallback& Callback);
    // As ReadViews, a line at a time.
    void ReadLines(const TLineCallback& Callback);
    // The highest number of values found on a data line so far.
    int MaxFieldCount() const { return maxFields_; }
    // The line of the element delivered last (for messages).
    int64_t CurrentLine() const { return current_; }
    // After a reading: whether a field-name line or a folder line before the start line still
    // waits for a data line (a reading of more lines would deliver it first).
    bool HoldsBack() const { return hasHeader_ || hasFolder_; }
    // Whether the reading delivers what waited for the end of the text (in the callback).
    bool Ending() const { return ending_; }
    // Whether a delimiter is read in blocks, and a line end then found by its bytes alone.
    static bool ScansInBlocks(std::string_view Delimiter) noexcept;
    // Whether a line starting with C is a data line (not blank, not a folder line, not ">>>").
    static bool StartsDataLine(char C, char Delim) noexcept
    {
        return C != '[' && C != '>' && C != Delim && C != '\r' && C != '\n';
    }

    // "TAB" in any case stands for the tab character.
    static std::string DelimiterFromText(std::string_view Text);

private:
    // The values of a line, one after another in text.
    struct Record {
        struct Cell {
            std::size_t off = 0, len = 0;
            bool quoted = false;
        };
        std::string text;
        std::vector<Cell> cells;
        int64_t line = 0;
        void Clear()
        {
            text.clear();
            cells.clear();
            line = 0;
        }
        void Swap(Record& O) noexcept
        {
            text.swap(O.text);
            cells.swap(O.cells);
            std::swap(line, O.line);
        }
    };
    // A record taken from the source's buffer: its values as views of the buffer, or of text
    // for the values that had escapes, pairs of quotes or line breaks.
    struct BufferRecord {
        struct Decoded {
            std::size_t index, off, len; // value index: text [off, off + len)
        };
        std::vector<std::string_view> values;
        std::vector<Decoded> decoded;
        // The decoded text, [0, size) of a buffer of cap bytes, wiped when it is replaced or goes.
        std::unique_ptr<char[]> text;
        std::size_t cap = 0, size = 0;
        int64_t line = 0;
        BufferRecord() = default;
        BufferRecord(const BufferRecord&) = delete;
        BufferRecord& operator=(const BufferRecord&) = delete;
        ~BufferRecord() { WipeMemory(text.get(), cap); }
        // Room for More bytes at size.
        char* Room(std::size_t More) { return cap - size >= More ? text.get() + size : Grow(More); }
        char* Grow(std::size_t More);
    };
    enum class TBlockStop { Lines, More, Stopped };
    bool Split(std::string_view Line, Record& Rec);
    bool SplitOneCharacter(std::string_view Line, Record& Rec);
    bool Unclosed(std::string_view Raw);
    bool Deliver(Record& Rec, TDelimitedMode Mode, const TLineCallback& Callback);
    bool FlushHeaderAndFolder(const TLineCallback& Callback);
    bool FlushPending(const TLineCallback& Callback);
    // Reads the records of the source's buffer that need no decoding line by line; Lines when
    // the next line needs it, More when the buffer ends inside a record.
    TBlockStop ReadBlocks(const TLineCallback& Callback, bool Portable);
    bool ReadBuffered(const TLineCallback& Callback, bool Portable); // false: the callback stopped
    void KeepBufferRecord(); // copies the buffer record waiting for delivery into pending_
    // Decodes the values of Rec (the first Values of cells_) from the source's code page; false
    // when a byte has no character.
    bool DecodeCodePageValues(BufferRecord& Rec, std::size_t Values);
    TTextLineSource& source_;
    std::string delim_;
    int startLine_;
    int maxFields_ = 0;
    int64_t current_ = 0;
    std::string cont_;     // raw text of an unterminated quoted value, with the line breaks
    int64_t contLine_ = 0; // the line where it started
    std::string joined_;   // cont_ and the line that closes it
    std::string value_;    // a value being decoded
    Record pending_, header_, work_;
    std::vector<std::string_view> views_; // the values being delivered
    // The state of a reading: a data line waits (hasPending_) until the next line shows whether
    // it holds field names; a field-name line and a folder line before the start line wait for
    // the first data line delivered.
    bool hasPending_ = false, hasHeader_ = false, hasFolder_ = false, ending_ = false;
    std::string folder_;
    int64_t folderLine_ = 0;
    // Buffer records: one waits for delivery (hasBufPending_) while the other, bufNext_, is read.
    BufferRecord bufRecords_[2];
    int bufNext_ = 0;
    bool hasBufPending_ = false;
    // The offsets in a batch of blocks of the value ends and of the bytes to decode.
    std::vector<uint32_t> endsAt_, dirtyAt_;
    std::vector<std::string_view> cells_; // the values of the record being read, as found
};

// One value of a line from Pos (moved past the value and its delimiter). Returns false when the
// value is quoted and the closing quote is not on the line: Value is then the raw text from the
// opening quote on. Last is set when no delimiter follows.
bool ExtractCsvField(std::string_view Line, std::size_t& Pos, std::string_view Delimiter, std::string& Value,
                     bool& Last, bool* Quoted = nullptr);

// A value as the writer puts it on a line (quoted when needed).
std::string EncodeDelimitedValue(std::string_view Value, std::string_view Delimiter);

// Writes delimited text. Lines end with CR LF; the text goes out in the code page (no byte-order
// mark) or as UTF-8 after a mark. A character the code page cannot represent raises
// ECodePageError: the caller names the record.
class TDelimitedWriter
{
public:
    TDelimitedWriter(TStream& Stream, std::string Delimiter, TTextEncoding Encoding = TTextEncoding::CodePage,
                     int CodePage = 0);
    void WriteValues(const std::vector<std::string>& Values);
    void WriteFieldNames(const std::vector<std::string>& Names); // the names, then ">>>"
    void WriteFolder(std::string_view Path);                     // an empty line, then "[path]"
    void WriteLine(std::string_view Utf8Text);
    void Flush();
    int64_t BytesWritten() const { return written_; }

private:
    static constexpr std::size_t kFlushAt = 256 * 1024;
    TStream& stream_;
    std::string delim_;
    TTextEncoding encoding_;
    int codePage_;
    bool utf8_;         // the text goes out as UTF-8
    bool asciiAsIs_;    // ASCII text goes out as it is
    bool special_[256]; // the bytes that make a value escaped or quoted
    // The text written, the line being built and the escaped value: they may hold secrets, so
    // their storage is wiped when it is released.
    SecureString out_, line_, scratch_;
    bool started_ = false;
    int64_t written_ = 0;
};

} // namespace kastelo
