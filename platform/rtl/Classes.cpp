/*
 * Implements byte streams over descriptors, file ranges and memory, and a string list that loads
 * from and saves to them. Concrete streams supply Read, Write and Seek, and the TStream helpers
 * build exact-count transfers, copying and size queries on those calls. The position is kept by
 * the kernel for a descriptor and in pos_ for file parts and memory. The list stores text and
 * object together in items_ and brackets its edits with Changing and Changed, which stay silent
 * while an update is open. A sorted list is searched by bisection, which relies on items_ being in
 * CompareStrings order.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/SysUtils.h"

namespace kastelo
{

// ---------------------------------------------------------------------------------------------
void TStream::ReadBuffer(void* Buffer, int64_t Count)
{
    if (Count < 0) throw EReadError(kStreamReadError);
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    // One Read may deliver less than asked, so the loop goes on from where it stopped: a request
    // for 10 answered with 4 next asks for 6 at p + 4. On failure the bytes read so far are
    // already in Buffer.
    while (done < Count) {
        int64_t n = Read(p + done, Count - done);
        if (n <= 0) throw EReadError(kStreamReadError);
        done += n;
    }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count)
{
    if (Count < 0) throw EWriteError(kStreamWriteError);
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        int64_t n = Write(p + done, Count - done);
        // Zero counts as failure, which is how a stream whose Write returns 0 on error gets
        // reported; accepting it would make the loop spin without progress.
        if (n <= 0) throw EWriteError(kStreamWriteError);
        done += n;
    }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count)
{
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    if (Count < 0) throw EReadError(kStreamReadError);
    constexpr int64_t kChunk = 61440;
    // The buffer is never larger than the copy needs: 100000 bytes pass through it as 61440 and
    // then 38560. An empty source gives an empty buffer and the loop does not run.
    SecureBytes buf(static_cast<size_t>(std::min(Count, kChunk)));
    int64_t left = Count;
    while (left > 0) {
        int64_t n = std::min(left, kChunk);
        Source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return Count;
}

int64_t TStream::Position()
{
    return Seek(0, soCurrent);
}
void TStream::SetPosition(int64_t Pos)
{
    Seek(Pos, soBeginning);
}

// Measures by seeking to the end and back, so the stream must be seekable. The position is saved
// first, or the caller's next read would start at the end.
int64_t TStream::Size()
{
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t)
{
    throw EStreamError("Stream size cannot be changed");
}

// ---------------------------------------------------------------------------------------------
int64_t THandleStream::Read(void* Buffer, int64_t Count)
{
    if (Count <= 0) return 0;
    while (true) {
        ssize_t n = ::read(handle_, Buffer, static_cast<size_t>(Count));
        // A signal can interrupt the call before any byte has moved; that is not a failure, so the
        // call is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        // A read that fails is not the end of the data: a reader would take the bytes before it
        // for the whole file.
        if (n < 0) throw EReadError(std::string(kStreamReadError) + ": " + std::strerror(errno));
        return n;
    }
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count)
{
    if (Count <= 0) return 0;
    while (true) {
        ssize_t n = ::write(handle_, Buffer, static_cast<size_t>(Count));
        if (n < 0 && errno == EINTR) continue;
        // Unlike Read, a failure is returned as 0 and not thrown, so a direct caller has to
        // compare the result with Count.
        return n < 0 ? 0 : n;
    }
}

int64_t THandleStream::Seek(int64_t Offset, int Origin)
{
    int whence = Origin == soCurrent ? SEEK_CUR : (Origin == soEnd ? SEEK_END : SEEK_SET);
    off_t r = ::lseek(handle_, static_cast<off_t>(Offset), whence);
    if (r < 0) throw EStreamError(std::string("Seek failed: ") + std::strerror(errno));
    return r;
}

void THandleStream::SetSize(int64_t NewSize)
{
    if (NewSize < 0 || ::ftruncate(handle_, static_cast<off_t>(NewSize)) != 0)
        throw EStreamError(std::string("Unable to change the file size: ") + std::strerror(errno));
    // ftruncate leaves the file offset alone. After a shrink from 100 to 40 bytes an offset of 80
    // is pulled back to 40, or the next write would leave a gap before its data.
    if (Position() > NewSize) Seek(NewSize, soBeginning);
}

// ---------------------------------------------------------------------------------------------
int64_t TFilePartStream::Read(void* Buffer, int64_t Count)
{
    // Clips the request to what is left of the part: with count_ 100 and pos_ 90, a request for 50
    // becomes 10. A position past the end makes the count negative, which ends as 0 bytes.
    Count = std::min(Count, count_ - pos_);
    if (Count <= 0) return 0;
    while (true) {
        const ssize_t n =
            ::pread(handle_, Buffer, static_cast<size_t>(Count), static_cast<off_t>(start_ + pos_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EReadError(std::string(kStreamReadError) + ": " + std::strerror(errno));
        pos_ += n;
        return n;
    }
}

int64_t TFilePartStream::Write(const void*, int64_t)
{
    throw EWriteError(kStreamWriteError);
}

// Only moves pos_, without a system call. Positions are relative to the part: with count_ 100, an
// offset of -10 from soEnd gives 90 wherever the part starts. Going past the end is accepted, and
// Read then returns 0.
int64_t TFilePartStream::Seek(int64_t Offset, int Origin)
{
    const int64_t to = Origin == soCurrent ? pos_ + Offset : Origin == soEnd ? count_ + Offset : Offset;
    if (to < 0) throw EStreamError("Seek failed: before the start of the part");
    pos_ = to;
    return pos_;
}

int64_t TFilePartStream::FileSize(int Handle)
{
    struct stat st {
    };
    if (::fstat(Handle, &st) != 0)
        throw EStreamError(std::string("Cannot read the file's size: ") + std::strerror(errno));
    return int64_t(st.st_size);
}

// ---------------------------------------------------------------------------------------------
namespace
{
// Returns an open descriptor that the caller must close, or throws. The second byte of Mode
// selects creation; otherwise the low two bits choose the access, and the value 3 falls to
// read-only. Rights matter only when a file is created, and the process umask still applies to
// them.
int OpenFile(const std::string& FileName, uint32_t Mode, unsigned Rights)
{
    // Close-on-exec keeps the descriptor from being inherited by programs this process starts.
    int flags = O_CLOEXEC;
    if ((Mode & 0xFF00) == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 3) {
        case fmOpenWrite:
            flags |= O_WRONLY;
            break;
        case fmOpenReadWrite:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
            break;
        }
    }
    int fd;
    do {
        fd = ::open(FileName.c_str(), flags, static_cast<mode_t>(Rights));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Taken at once, because the calls made while building the message may change errno.
        std::string reason = std::strerror(errno);
        if ((Mode & 0xFF00) == fmCreate)
            throw EFCreateError("Cannot create file \"" + FileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + FileName + "\". " + reason);
    }
    struct stat st {
    };
    // Opening a directory read-only succeeds on POSIX systems and the trouble would show only at
    // the first read, so it is refused here. The descriptor is closed before the throw because no
    // object owns it yet.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(EISDIR));
    }
    return fd;
}
} // namespace

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode, unsigned Rights)
    : THandleStream(OpenFile(FileName, Mode, Rights)), fileName_(FileName)
{
}

// THandleStream leaves its descriptor open, so the close has to happen here. A descriptor taken
// from Handle() is therefore valid only as long as this object lives.
TFileStream::~TFileStream()
{
    if (handle_ >= 0) ::close(handle_);
}

// ---------------------------------------------------------------------------------------------
int64_t TMemoryStream::Read(void* Buffer, int64_t Count)
{
    // Seek may leave pos_ past the end. This test has to precede the subtraction below, whose
    // negative result would become a huge size in memcpy.
    if (Count <= 0 || pos_ >= Size()) return 0;
    int64_t n = std::min(Count, Size() - pos_);
    std::memcpy(Buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count)
{
    if (Count <= 0) return 0;
    int64_t end = pos_ + Count;
    if (end > Size()) {
        // Reports a size the buffer can't hold as a write of 0 bytes, which WriteBuffer turns into
        // EWriteError.
        if (static_cast<uint64_t>(end) > data_.max_size()) return 0;
        if (static_cast<size_t>(end) > data_.capacity()) {
            // Grows by half, and to at least 256 bytes, so that a run of small writes does not
            // reallocate each time. With capacity 400, a write ending at 401 reserves 600, while
            // one ending at 900 reserves 900.
            size_t cap = std::max<size_t>(static_cast<size_t>(end), data_.capacity() + data_.capacity() / 2);
            data_.reserve(std::max<size_t>(cap, 256));
        }
        data_.resize(static_cast<size_t>(end));
    }
    std::memcpy(data_.data() + pos_, Buffer, static_cast<size_t>(Count));
    pos_ = end;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, int Origin)
{
    int64_t base = Origin == soCurrent ? pos_ : (Origin == soEnd ? Size() : 0);
    int64_t p = base + Offset;
    if (p < 0) throw EStreamError("Invalid stream position");
    pos_ = p;
    return pos_;
}

void TMemoryStream::SetSize(int64_t NewSize)
{
    if (NewSize < 0) throw EStreamError("Invalid stream size");
    SecureResize(data_, static_cast<size_t>(NewSize));
    if (pos_ > NewSize) pos_ = NewSize;
}

void TMemoryStream::Clear()
{
    // clear() keeps the allocation, so the old bytes would remain in it if they were not
    // overwritten first. The wipe must come before clear(), while size() still covers them.
    WipeMemory(data_.data(), data_.size());
    data_.clear();
    pos_ = 0;
}

// Replaces the contents and leaves this stream at its start, ready for reading, with Source at its
// end. The old contents are dropped before the read, so a failing Source does not bring them back.
void TMemoryStream::LoadFromStream(TStream& Source)
{
    Source.SetPosition(0);
    int64_t n = Source.Size();
    Clear();
    data_.resize(static_cast<size_t>(n));
    if (n > 0) Source.ReadBuffer(data_.data(), n);
    pos_ = 0;
}

void TMemoryStream::SaveToStream(TStream& Dest)
{
    if (!data_.empty()) Dest.WriteBuffer(data_.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& FileName)
{
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName)
{
    TFileStream f(FileName, fmCreate);
    SaveToStream(f);
}

// ---------------------------------------------------------------------------------------------
TStringList::TStringList(const TStringList& Other)
    : Duplicates(Other.Duplicates), Delimiter(Other.Delimiter), QuoteChar(Other.QuoteChar),
      NameValueSeparator(Other.NameValueSeparator), StrictDelimiter(Other.StrictDelimiter),
      LineBreak(Other.LineBreak), items_(Other.items_), sorted_(Other.sorted_),
      caseSensitive_(Other.caseSensitive_)
{
}

// Goes through the virtual Assign, so a subclass can hook in. Neither this nor the copy
// constructor carries over OnChange, OnChanging or the update count, which belong to the
// individual list.
TStringList& TStringList::operator=(const TStringList& Other)
{
    if (this != &Other) Assign(Other);
    return *this;
}

void TStringList::CheckIndex(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
}

const std::string& TStringList::Get(int Index) const
{
    CheckIndex(Index);
    return items_[static_cast<size_t>(Index)].Text;
}

void TStringList::Put(int Index, std::string S)
{
    // A new text could belong at another place in the order. PutObject has no such check, since
    // objects play no part in CompareStrings.
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(Index);
    Changing();
    items_[static_cast<size_t>(Index)].Text = std::move(S);
    Changed();
}

intptr_t TStringList::Objects(int Index) const
{
    CheckIndex(Index);
    return items_[static_cast<size_t>(Index)].Object;
}

void TStringList::PutObject(int Index, intptr_t Object)
{
    CheckIndex(Index);
    Changing();
    items_[static_cast<size_t>(Index)].Object = Object;
    Changed();
}

int TStringList::Add(std::string S)
{
    return AddObject(std::move(S), 0);
}

int TStringList::AddObject(std::string S, intptr_t Object)
{
    int index = Count();
    if (sorted_) {
        // Find sets index to the match or the insertion place. With dupIgnore a match returns the
        // existing entry's index, and both S and Object are dropped. An unsorted list appends and
        // never looks at Duplicates.
        if (Find(S, index)) {
            if (Duplicates == dupIgnore) return index;
            if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
        }
    }
    InsertItem(index, std::move(S), Object);
    return index;
}

void TStringList::AddStrings(const TStringList& Other)
{
    // Groups the additions so that listeners get one OnChange at the end and not one per entry.
    BeginUpdate();
    for (int i = 0; i < Other.Count(); ++i)
        AddObject(Other.Get(i), Other.Objects(i));
    EndUpdate();
}

void TStringList::InsertObject(int Index, std::string S, intptr_t Object)
{
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    // Index may equal Count(), which appends; CheckIndex would reject that value.
    if (Index < 0 || Index > Count())
        throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
    InsertItem(Index, std::move(S), Object);
}

void TStringList::InsertItem(int Index, std::string S, intptr_t Object)
{
    Changing();
    items_.insert(items_.begin() + Index, Item{std::move(S), Object});
    Changed();
}

void TStringList::Delete(int Index)
{
    CheckIndex(Index);
    Changing();
    items_.erase(items_.begin() + Index);
    Changed();
}

void TStringList::Clear()
{
    if (items_.empty()) return;
    Changing();
    items_.clear();
    Changed();
}

void TStringList::Exchange(int Index1, int Index2)
{
    CheckIndex(Index1);
    CheckIndex(Index2);
    Changing();
    std::swap(items_[static_cast<size_t>(Index1)], items_[static_cast<size_t>(Index2)]);
    Changed();
}

void TStringList::Move(int CurIndex, int NewIndex)
{
    if (CurIndex == NewIndex) return;
    CheckIndex(CurIndex);
    CheckIndex(NewIndex);
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    Changing();
    // NewIndex is the final place, counted after the removal: moving 0 to 2 in A B C D first
    // leaves B C D and then gives B C A D.
    Item it = std::move(items_[static_cast<size_t>(CurIndex)]);
    items_.erase(items_.begin() + CurIndex);
    items_.insert(items_.begin() + NewIndex, std::move(it));
    Changed();
}

void TStringList::Assign(const TStringList& Source)
{
    if (&Source == this) return;
    Changing();
    items_ = Source.items_;
    sorted_ = Source.sorted_;
    caseSensitive_ = Source.caseSensitive_;
    Duplicates = Source.Duplicates;
    Delimiter = Source.Delimiter;
    QuoteChar = Source.QuoteChar;
    NameValueSeparator = Source.NameValueSeparator;
    StrictDelimiter = Source.StrictDelimiter;
    LineBreak = Source.LineBreak;
    Changed();
}

int TStringList::CompareStrings(std::string_view A, std::string_view B) const
{
    return caseSensitive_ ? CompareStr(A, B) : CompareText(A, B);
}

// Called before an edit, as Changed is called after it. Both are virtual and test the update count
// themselves, so an override that does not call the base also bypasses BeginUpdate.
void TStringList::Changing()
{
    if (updateCount_ == 0 && OnChanging) OnChanging();
}

void TStringList::Changed()
{
    if (updateCount_ == 0 && OnChange) OnChange();
}

void TStringList::EndUpdate()
{
    // With nested updates only the outermost call notifies, and it does so even if nothing was
    // edited in between. A surplus call is ignored and does not drive the count below zero.
    if (updateCount_ > 0 && --updateCount_ == 0) Changed();
}

int TStringList::IndexOf(std::string_view S) const
{
    if (sorted_) {
        int i;
        return Find(S, i) ? i : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (CompareStrings(items_[static_cast<size_t>(i)].Text, S) == 0) return i;
    return -1;
}

int TStringList::IndexOfName(std::string_view Name) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& t = items_[static_cast<size_t>(i)].Text;
        // The name ends at the first separator, so "Key=a=b" has the name Key and the value a=b.
        // Entries without a separator are skipped. The scan is linear even on a sorted list, whose
        // order is that of the whole text.
        size_t p = t.find(NameValueSeparator);
        if (p != std::string::npos && CompareStrings(std::string_view(t).substr(0, p), Name) == 0) return i;
    }
    return -1;
}

int TStringList::IndexOfObject(intptr_t Object) const
{
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].Object == Object) return i;
    return -1;
}

// Meaningful only while items_ is ordered by CompareStrings. Searching B in A C leaves lo at 1,
// the place where B would go; in an empty list the loop is skipped and Index is 0.
bool TStringList::Find(std::string_view S, int& Index) const
{
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = CompareStrings(items_[static_cast<size_t>(mid)].Text, S);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // Without dupAccept one match is enough: lo becomes mid while hi is mid - 1, which
                // ends the loop with Index on the match. With dupAccept the search goes on to the
                // left and ends at the first of the equal entries.
                if (Duplicates != dupAccept) lo = mid;
            }
        }
    }
    Index = lo;
    return found;
}

std::string TStringList::Names(int Index) const
{
    const std::string& t = Get(Index);
    size_t p = t.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : t.substr(0, p);
}

std::string TStringList::ValueFromIndex(int Index) const
{
    const std::string& t = Get(Index);
    size_t p = t.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : t.substr(p + 1);
}

void TStringList::SetValueFromIndex(int Index, std::string_view Value)
{
    // Names also checks the index, so a bad one throws before anything is changed.
    std::string name = Names(Index);
    if (Value.empty()) {
        Delete(Index);
        return;
    }
    Put(Index, name + NameValueSeparator + std::string(Value));
}

std::string TStringList::Values(std::string_view Name) const
{
    int i = IndexOfName(Name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view Name, std::string_view Value)
{
    int i = IndexOfName(Name);
    if (Value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    // An existing entry is rewritten whole, so its name takes the caller's spelling, while its
    // object stays. That path uses Put and therefore throws on a sorted list; a new name goes
    // through Add and is allowed there.
    std::string entry = std::string(Name) + NameValueSeparator + std::string(Value);
    if (i < 0)
        Add(std::move(entry));
    else
        Put(i, std::move(entry));
}

std::string TStringList::Text() const
{
    std::string out;
    for (const Item& it : items_) {
        out += it.Text;
        out += LineBreak;
    }
    return out;
}

// Text must not view an entry of this list, because Clear destroys the entries before the parsing
// starts.
void TStringList::SetTextStr(std::string_view Text)
{
    BeginUpdate();
    Clear();
    size_t i = 0;
    while (i < Text.size()) {
        size_t j = i;
        while (j < Text.size() && Text[j] != '\r' && Text[j] != '\n')
            ++j;
        Add(std::string(Text.substr(i, j - i)));
        // CR followed by LF is consumed as one break, but LF followed by CR makes two, with an
        // empty entry between them. A break at the very end adds nothing: "a" CR LF gives one
        // entry, which matches what Text() writes.
        if (j < Text.size() && Text[j] == '\r') ++j;
        if (j < Text.size() && Text[j] == '\n') ++j;
        i = j;
    }
    EndUpdate();
}

std::string TStringList::DelimitedText() const
{
    // One empty entry would otherwise produce an empty string, which reads back as a list with no
    // entries.
    if (Count() == 1 && items_[0].Text.empty()) return std::string(2, QuoteChar);
    std::string out;
    for (int i = 0; i < Count(); ++i) {
        const std::string& t = items_[static_cast<size_t>(i)].Text;
        bool quote = false;
        for (char c : t) {
            // Quotes only what would not read back intact. The entry "a b" is quoted in the loose
            // mode, where a blank separates, and stays bare under StrictDelimiter.
            if (c == QuoteChar || c == Delimiter ||
                (!StrictDelimiter && static_cast<unsigned char>(c) <= ' ') ||
                (StrictDelimiter && (c == '\r' || c == '\n'))) {
                quote = true;
                break;
            }
        }
        if (i > 0) out.push_back(Delimiter);
        if (quote)
            out += QuotedStr(t, QuoteChar);
        else
            out += t;
    }
    return out;
}

void TStringList::SetDelimitedText(std::string_view Text)
{
    BeginUpdate();
    Clear();
    size_t p = 0, n = Text.size();
    // Control characters, NUL included, count as blanks.
    auto blank = [&](size_t k) { return k < n && static_cast<unsigned char>(Text[k]) <= ' '; };
    if (!StrictDelimiter)
        while (blank(p))
            ++p;
    while (p < n) {
        std::string s;
        if (Text[p] == QuoteChar) {
            ++p;
            while (p < n) {
                if (Text[p] == QuoteChar) {
                    // A doubled quote adds one quote and the entry goes on; a single one closes
                    // it. If the closing quote is missing, the entry runs to the end of Text.
                    if (p + 1 < n && Text[p + 1] == QuoteChar) {
                        s.push_back(QuoteChar);
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                s.push_back(Text[p++]);
            }
        } else {
            size_t start = p;
            while (p < n && Text[p] != Delimiter &&
                   (StrictDelimiter || static_cast<unsigned char>(Text[p]) > ' '))
                ++p;
            s.assign(Text.substr(start, p - start));
        }
        Add(std::move(s));
        if (!StrictDelimiter)
            while (blank(p))
                ++p;
        if (p < n && Text[p] == Delimiter) {
            // A delimiter as the last character still announces an entry, so "a," gives "a" and an
            // empty one. The main loop would end without adding it. Between two delimiters, as in
            // "a,,b", the unquoted branch yields the empty entry by itself.
            if (p + 1 >= n) Add(std::string());
            do {
                ++p;
            } while (!StrictDelimiter && blank(p));
        }
    }
    EndUpdate();
}

std::string TStringList::CommaText() const
{
    // A temporary list with default settings does the formatting, so this const method leaves the
    // list's own delimiter settings untouched.
    TStringList t;
    t.items_ = items_;
    return t.DelimitedText();
}

void TStringList::SetCommaText(std::string_view Text)
{
    char d = Delimiter, q = QuoteChar;
    bool strict = StrictDelimiter;
    // SetDelimitedText reads these members, so they are switched for the call and put back after
    // it.
    Delimiter = ',';
    QuoteChar = '"';
    StrictDelimiter = false;
    SetDelimitedText(Text);
    Delimiter = d;
    QuoteChar = q;
    StrictDelimiter = strict;
}

void TStringList::SetSorted(bool Value)
{
    if (Value == sorted_) return;
    // Sorting comes before the flag is set, so the flag never promises an order that is not there
    // yet. Equal entries already in the list stay, whatever Duplicates says, and switching off
    // keeps the current order.
    if (Value) Sort();
    sorted_ = Value;
}

void TStringList::SetCaseSensitive(bool Value)
{
    if (Value == caseSensitive_) return;
    caseSensitive_ = Value;
    // The order depends on the comparison rule; without sorting again, Find would bisect a list
    // ordered by the old rule.
    if (sorted_) Sort();
}

void TStringList::Sort()
{
    CustomSort([](const TStringList& L, int A, int B) {
        return L.CompareStrings(L.items_[static_cast<size_t>(A)].Text, L.items_[static_cast<size_t>(B)].Text);
    });
}

void TStringList::CustomSort(const std::function<int(const TStringList&, int, int)>& Compare)
{
    if (Count() < 2) return;
    Changing();
    // Sorts indexes and not the items, because Compare looks entries up by index and needs them in
    // place until the sort is done. For c a b the order becomes 1 2 0, and the items are then
    // moved out in that sequence.
    std::vector<int> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Compare(*this, a, b) < 0; });
    std::vector<Item> sorted;
    sorted.reserve(items_.size());
    for (int i : order)
        sorted.push_back(std::move(items_[static_cast<size_t>(i)]));
    items_ = std::move(sorted);
    Changed();
}

void TStringList::LoadFromStream(TStream& Stream)
{
    // Reads from the current position to the end, unlike TMemoryStream::LoadFromStream, which
    // rewinds first. At or past the end the text is empty and the list is cleared.
    int64_t n = Stream.Size() - Stream.Position();
    std::string text(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
    if (n > 0) Stream.ReadBuffer(text.data(), n);
    std::string_view v(text);
    if (v.size() >= 3 && static_cast<unsigned char>(v[0]) == 0xEF &&
        static_cast<unsigned char>(v[1]) == 0xBB && static_cast<unsigned char>(v[2]) == 0xBF)
        v.remove_prefix(3);
    SetTextStr(v);
}

void TStringList::SaveToStream(TStream& Stream) const
{
    // Writes the text as it is, with no byte-order mark, so saving a file that was loaded with one
    // drops it.
    std::string t = Text();
    Stream.WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
}

void TStringList::LoadFromFile(const std::string& FileName)
{
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TStringList::SaveToFile(const std::string& FileName) const
{
    // fmCreate empties an existing file before the first byte is written, so a failed save does
    // not leave the previous contents.
    TFileStream f(FileName, fmCreate);
    SaveToStream(f);
}

} // namespace kastelo
