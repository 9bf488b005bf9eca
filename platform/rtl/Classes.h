#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

class EStreamError : public Exception
{
public:
    using Exception::Exception;
};
class EReadError : public EStreamError
{ // "Stream read error"
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError
{ // "Stream write error"
public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError
{ // "Cannot open file \"%s\". %s"
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError
{ // "Cannot create file \"%s\". %s"
public:
    using EStreamError::EStreamError;
};

inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";

// Seek origins.
enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Byte stream base. Read and Write move up to Count bytes and return how many moved (0 at the
// end of the data); ReadBuffer and WriteBuffer insist on the whole count.
class TStream
{
public:
    virtual ~TStream() = default;

    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Origin is a TSeekOrigin; returns the new position.
    virtual int64_t Seek(int64_t Offset, int Origin) = 0;

    // Reads exactly Count bytes (looping over short reads); fewer fail with EReadError
    // "Stream read error".
    void ReadBuffer(void* Buffer, int64_t Count);
    // Writes exactly Count bytes; fewer fail with EWriteError "Stream write error".
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copies Count bytes from Source's current position (0: all of Source, from its start);
    // short source data fails with EReadError. Returns the bytes copied.
    int64_t CopyFrom(TStream& Source, int64_t Count);

    int64_t Position();
    void SetPosition(int64_t Pos);
    virtual int64_t Size();
    // Streams that cannot change size fail with EStreamError.
    virtual void SetSize(int64_t NewSize);
};

// A stream over a POSIX file descriptor (not owned). A read that fails raises EReadError with the
// system's reason; a write that fails moves nothing (WriteBuffer raises EWriteError).
class THandleStream : public TStream
{
public:
    explicit THandleStream(int Handle) : handle_(Handle) {}
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    void SetSize(int64_t NewSize) override;
    int Handle() const { return handle_; }

protected:
    int handle_;
};

// Bytes [Start, Start + Count) of a file descriptor (not owned), read with positioned reads: any
// number of them may read one open file at once, and the descriptor's own position stays where
// it is. A failing read raises EReadError with the system's reason.
class TFilePartStream : public TStream
{
public:
    TFilePartStream(int Handle, int64_t Start, int64_t Count) : handle_(Handle), start_(Start), count_(Count)
    {
    }
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override; // raises EWriteError
    int64_t Seek(int64_t Offset, int Origin) override;
    int64_t Size() override { return count_; }
    // The size of the file open as Handle; raises EStreamError.
    static int64_t FileSize(int Handle);

private:
    int handle_;
    int64_t start_, count_, pos_ = 0;
};

// File open modes (the share bits are accepted and ignored).
inline constexpr uint32_t fmCreate = 0xFF00; // create or truncate, read and write
inline constexpr uint32_t fmOpenRead = 0x0000;
inline constexpr uint32_t fmOpenWrite = 0x0001;
inline constexpr uint32_t fmOpenReadWrite = 0x0002;
inline constexpr uint32_t fmShareCompat = 0x0000;
inline constexpr uint32_t fmShareExclusive = 0x0010;
inline constexpr uint32_t fmShareDenyWrite = 0x0020;
inline constexpr uint32_t fmShareDenyRead = 0x0030;
inline constexpr uint32_t fmShareDenyNone = 0x0040;

// A file opened by name; closed on destruction. Failures: EFOpenError "Cannot open file
// \"%s\". <reason>" or, for fmCreate, EFCreateError "Cannot create file \"%s\". <reason>".
class TFileStream : public THandleStream
{
public:
    TFileStream(const std::string& FileName, uint32_t Mode, unsigned Rights = 0666);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};

// A growable in-memory stream. Its storage is wiping (SecureBytes): released and reallocated
// memory is overwritten.
class TMemoryStream : public TStream
{
public:
    TMemoryStream() = default;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }
    // Shrinking wipes the dropped bytes; the position is kept within the new size.
    void SetSize(int64_t NewSize) override;

    uint8_t* Memory() { return data_.data(); }
    const uint8_t* Memory() const { return data_.data(); }
    const SecureBytes& Bytes() const { return data_; }
    // Wipes the contents and empties the stream.
    void Clear();
    void LoadFromStream(TStream& Source); // whole source, from its start
    void SaveToStream(TStream& Dest);     // whole contents, position unchanged
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

private:
    SecureBytes data_;
    int64_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
class EStringListError : public Exception
{
public:
    using Exception::Exception;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

// A list of strings (UTF-8) with an integer object per entry, Name=Value access, line text,
// delimited text and optional sorting. Comparison is ASCII-case-insensitive unless
// CaseSensitive. Errors: EStringListError "List index out of bounds (%d)", "Operation not
// allowed on sorted list", "String list does not allow duplicates".
class TStringList
{
public:
    TStringList() = default;
    TStringList(const TStringList& Other);
    TStringList& operator=(const TStringList& Other);
    virtual ~TStringList() = default;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    const std::string& operator[](int Index) const { return Get(Index); }
    const std::string& Get(int Index) const;
    virtual void Put(int Index, std::string S);
    intptr_t Objects(int Index) const;
    virtual void PutObject(int Index, intptr_t Object);

    // Sorted lists insert at the sorted place (and apply Duplicates); returns the index.
    int Add(std::string S);
    int AddObject(std::string S, intptr_t Object);
    void AddStrings(const TStringList& Other);
    void Insert(int Index, std::string S) { InsertObject(Index, std::move(S), 0); }
    virtual void InsertObject(int Index, std::string S, intptr_t Object);
    virtual void Delete(int Index);
    virtual void Clear();
    void Exchange(int Index1, int Index2);
    void Move(int CurIndex, int NewIndex);
    virtual void Assign(const TStringList& Source);

    int IndexOf(std::string_view S) const;
    int IndexOfName(std::string_view Name) const;
    int IndexOfObject(intptr_t Object) const;
    // Binary search of a sorted list; Index gets the match or the insertion place.
    bool Find(std::string_view S, int& Index) const;

    // Name=Value entries (NameValueSeparator).
    std::string Names(int Index) const;
    std::string ValueFromIndex(int Index) const;
    void SetValueFromIndex(int Index, std::string_view Value);
    std::string Values(std::string_view Name) const;
    // An empty value deletes the entry; a new name is added.
    void SetValue(std::string_view Name, std::string_view Value);

    // Every entry followed by LineBreak. Setting splits at CR LF, CR or LF.
    std::string Text() const;
    void SetText(std::string_view Text) { SetTextStr(Text); }
    virtual void SetTextStr(std::string_view Text);
    // Delimiter/QuoteChar separated text. Quoted entries keep blanks and delimiters; a doubled
    // quote stands for one quote. Unless StrictDelimiter, blanks also separate entries.
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view Text);
    std::string CommaText() const;
    void SetCommaText(std::string_view Text);

    bool Sorted() const { return sorted_; }
    void SetSorted(bool Value);
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool Value);
    void Sort();
    // Compare(List, Index1, Index2) < 0 when the first goes first; stable.
    void CustomSort(const std::function<int(const TStringList&, int, int)>& Compare);

    // UTF-8 files; a leading UTF-8 byte-order mark is skipped on reading.
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName) const;
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream) const;

    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();

    TDuplicates Duplicates = dupIgnore;
    char Delimiter = ',';
    char QuoteChar = '"';
    char NameValueSeparator = '=';
    bool StrictDelimiter = false;
    std::string LineBreak = "\r\n";
    std::function<void()> OnChange;
    std::function<void()> OnChanging;

protected:
    virtual int CompareStrings(std::string_view A, std::string_view B) const;
    virtual void Changing();
    virtual void Changed();
    void CheckIndex(int Index) const;

private:
    struct Item {
        std::string Text;
        intptr_t Object = 0;
    };
    void InsertItem(int Index, std::string S, intptr_t Object);
    std::vector<Item> items_;
    bool sorted_ = false;
    bool caseSensitive_ = false;
    int updateCount_ = 0;
};

} // namespace kastelo
