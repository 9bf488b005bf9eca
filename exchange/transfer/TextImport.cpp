#include "exchange/transfer/TextImport.h"

#include "core/session/ClientUtils.h"
#include "exchange/pwdbase/FileStreamEx.h"
#include "exchange/text/DelimitedChunkRead.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/ShortCopy.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kastelo
{

namespace
{

// Upper case of UTF-8 text, for comparisons that ignore case.
std::string Upper(std::string_view S)
{
    std::string out;
    out.reserve(S.size());
    if (std::all_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : S)
            out += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        return out;
    }
    for (std::size_t pos = 0; pos < S.size();) {
        const std::size_t at = pos;
        const int32_t c = DecodeUtf8(S, pos);
        if (c < 0) {
            out += S[at];
            pos = at + 1;
            continue;
        }
        AppendUtf8(out, UpperCodePoint(uint32_t(c)));
    }
    return out;
}

// Text without the blanks (characters up to the space) around it, as Trim.
std::string_view TrimView(std::string_view S)
{
    while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ')
        S.remove_prefix(1);
    while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ')
        S.remove_suffix(1);
    return S;
}

// The bytes from 'a' to 'z' of a word (of bytes below 0x80) in upper case; other bytes as they are.
inline uint64_t UpperWord(uint64_t W) noexcept
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    const uint64_t low7 = W & (kOnes * 0x7F);
    const uint64_t lower =
        (low7 + kOnes * (0x80 - 'a')) & ~(low7 + kOnes * (0x80 - 'z' - 1)) & ~W & (kOnes * 0x80);
    return W - (lower >> 2);
}
// The last 1 to 7 bytes of a text, zero-extended, in loads of whole words (no byte copies).
inline uint64_t TailWord(const char* P, std::size_t N) noexcept
{
    if (N >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, P, 4);
        std::memcpy(&hi, P + N - 4, 4);
        return lo | (uint64_t(hi) << (8 * (N - 4)));
    }
    const auto b = [P](std::size_t k) { return uint64_t(static_cast<unsigned char>(P[k])); };
    return b(0) | (b(N / 2) << (8 * (N / 2))) | (b(N - 1) << (8 * (N - 1)));
}

// Upper into Out, reusing its storage (wiped before it grows: it holds titles): ASCII eight
// bytes at a time, other text as Upper.
void UpperInto(std::string_view S, std::string& Out)
{
    if (S.size() > Out.capacity()) {
        const std::size_t room = std::max(S.size(), 2 * Out.capacity());
        WipeString(Out);
        Out.reserve(room);
    }
    Out.resize(S.size());
    constexpr uint64_t kOnes = 0x0101010101010101u;
    const char* p = S.data();
    char* q = Out.data();
    uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= S.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
        w = UpperWord(w);
        std::memcpy(q + i, &w, 8);
    }
    for (; i < S.size(); ++i) {
        const char c = p[i];
        high |= static_cast<unsigned char>(c);
        q[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    if (high & (kOnes * 0x80)) {
        std::string upper = Upper(S);
        if (upper.size() > Out.capacity()) WipeString(Out);
        Out.assign(upper);
        WipeString(upper);
    }
}

using fields::Str;

Variant IdOrNull(const std::string& id)
{
    return id.empty() ? Variant::Null() : Variant(id);
}

// The first Chars characters of UTF-8 text, in place.
std::string_view CutPrefix(std::string_view S, std::size_t Chars, bool& Cut)
{
    std::size_t pos = 0, n = 0;
    while (pos < S.size() && n < Chars) {
        ++pos;
        while (pos < S.size() && (static_cast<unsigned char>(S[pos]) & 0xC0) == 0x80)
            ++pos;
        ++n;
    }
    Cut = pos < S.size();
    return S.substr(0, pos);
}

// The longest title the records take.
std::size_t TitleSize(const TField& F)
{
    return F.Size() > 0 ? std::size_t(F.Size()) : 150;
}

// The title a record of Text gets before it is made unique: trimmed, "-" for none, cut to size.
std::string_view RowTitle(std::string_view Text, const TField& F)
{
    std::string_view title = TrimView(Text);
    if (title.empty()) title = "-";
    const std::size_t size = TitleSize(F);
    bool cut = false;
    if (title.size() > size) title = CutPrefix(title, size, cut);
    return title;
}

// Upper-case titles, for the check that a title is new: open addressing over one buffer that
// holds each title after its length, so that a title costs no allocation of its own and few bytes
// (the buffer is wiped when it grows and when it goes). A slot holds 32 bits of the title's hash
// and the title's place in the buffer (in steps of 4 bytes), plus one.
// A large table is read at a cache miss per title. A filter of two bits per title, a few bits a
// slot, answers most checks: a title it does not know is new, and its slot is written later, with
// others, their reads overlapping; a title it may know is looked up once the pending slots are in.
class TTitleSet
{
public:
    void Clear()
    {
        text_.WipeAll();
        count_ = 0;
        table_.clear();
        filter_.clear();
        pending_.clear();
    }
    // Room for N titles in all, so that the table is built once rather than at each doubling.
    void Reserve(std::size_t N)
    {
        std::size_t slots = 64;
        while (slots * 3 < N * 4)
            slots *= 2;
        if (slots > table_.size()) Rehash(slots);
        if (count_ && N > count_) text_.Reserve(text_.Size() / count_ * (N - count_) + 64);
    }
    // Adds Upper; false when it is there already.
    bool Insert(std::string_view Upper)
    {
        const std::size_t start = text_.Size();
        uint8_t* const p = Extend(Upper.size(), 0);
        if (!Upper.empty()) std::memcpy(p, Upper.data(), Upper.size());
        return Take(Hash(Upper), start, std::string_view(reinterpret_cast<const char*>(p), Upper.size()));
    }
    // Adds the upper case of ASCII text, as Insert does the text UpperInto gives: each 8-byte
    // word upper-cased, stored and hashed at once.
    bool InsertAscii(std::string_view Ascii)
    {
        const std::size_t start = text_.Size(), n = Ascii.size();
        // (Room for a whole last word: the bytes past the title are written, then dropped.)
        uint8_t* const p = Extend(n, 8);
        const char* q = Ascii.data();
        uint64_t h = HashStart(n);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, q + i, 8);
            w = UpperWord(w);
            std::memcpy(p + i, &w, 8);
            HashMix(h, w);
        }
        if (i < n) {
            const uint64_t w = UpperWord(TailWord(q + i, n - i));
            std::memcpy(p + i, &w, 8);
            HashMix(h, w);
        }
        return Take(HashEnd(h), start, std::string_view(reinterpret_cast<const char*>(p), n));
    }

private:
    // Room after the titles for a title of N bytes and Slack bytes more: its length is written,
    // the title goes at the place returned; the text ends after the title.
    uint8_t* Extend(std::size_t N, std::size_t Slack)
    {
        if ((count_ + 1) * 4 > table_.size() * 3) Grow();
        const std::size_t start = text_.Size(), off = (start + 3) & ~std::size_t(3);
        if (off / 4 >= 0xFFFFFFFFu || N > 0xFFFFFFFFu) throw Exception("The file has too many titles.");
        const uint32_t len = uint32_t(N);
        uint8_t* p = text_.Extend(off - start + 4 + N + Slack) + (off - start);
        std::memcpy(p, &len, 4);
        text_.Truncate(off + 4 + N);
        return p + 4;
    }
    // Keeps the title just written at Start (Title, of hash H) when it is new; else drops it.
    bool Take(uint64_t H, std::size_t Start, std::string_view Title)
    {
        const uint64_t bits = Bits(H);
        const std::size_t fmask = filter_.size() - 1;
        const uint64_t& w1 = filter_[std::size_t(bits) & fmask];
        const uint64_t& w2 = filter_[std::size_t(bits >> 32) & fmask];
        const uint64_t b1 = uint64_t(1) << ((bits >> 20) & 63), b2 = uint64_t(1) << ((bits >> 52) & 63);
        if ((w1 & b1) && (w2 & b2)) {
            Flush();
            const std::size_t mask = table_.size() - 1;
            for (std::size_t i = std::size_t(H) & mask; table_[i]; i = (i + 1) & mask) {
                if ((table_[i] >> 32) != H) continue;
                if (At(table_[i]) == Title) {
                    text_.Truncate(Start);
                    return false;
                }
            }
        }
        const uint64_t place =
            uint64_t(reinterpret_cast<const uint8_t*>(Title.data()) - 4 - text_.Data()) / 4;
        const uint64_t e = (H << 32) | (place + 1);
        Mark(e);
        pending_.push_back(e);
        ++count_;
        if (pending_.size() >= kPending) Flush();
        return true;
    }
    static constexpr std::size_t kPending = 32;
    // 32 bits of a hash of S: its 8-byte words (the last one zero-extended), each multiplied in,
    // and a final mix.
    static uint64_t HashStart(std::size_t N) noexcept
    {
        return 0x9E3779B97F4A7C15u ^ (uint64_t(N) * 0xC2B2AE3D27D4EB4Fu);
    }
    static void HashMix(uint64_t& H, uint64_t W) noexcept
    {
        H = (H ^ (W * 0x87C37B91114253D5u));
        H = ((H << 31) | (H >> 33)) * 0x4CF5AD432745937Fu;
    }
    static uint64_t HashEnd(uint64_t H) noexcept
    {
        H ^= H >> 33;
        H *= 0xFF51AFD7ED558CCDu;
        H ^= H >> 33;
        H *= 0xC4CEB9FE1A85EC53u;
        H ^= H >> 33;
        return H & 0xFFFFFFFFu;
    }
    static uint64_t Hash(std::string_view S) noexcept
    {
        uint64_t h = HashStart(S.size());
        const char* p = S.data();
        std::size_t n = S.size();
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            HashMix(h, w);
        }
        if (n) HashMix(h, TailWord(p, n));
        return HashEnd(h);
    }
    // The filter's two words (low bits of each half) and bits (bits 20 and 52 on) of a slot's
    // hash, mixed again so that they do not repeat the bits that pick the slot.
    static uint64_t Bits(uint64_t Hash32) noexcept
    {
        uint64_t x = (Hash32 + 0x9E3779B97F4A7C15u) * 0xBF58476D1CE4E5B9u;
        x ^= x >> 31;
        x *= 0x94D049BB133111EBu;
        return x ^ (x >> 29);
    }
    void Mark(uint64_t Slot) noexcept
    {
        const uint64_t bits = Bits(Slot >> 32);
        const std::size_t fmask = filter_.size() - 1;
        filter_[std::size_t(bits) & fmask] |= uint64_t(1) << ((bits >> 20) & 63);
        filter_[std::size_t(bits >> 32) & fmask] |= uint64_t(1) << ((bits >> 52) & 63);
    }
    // Writes the pending slots into the table: their first slots asked for together, then filled.
    void Flush() noexcept
    {
        const std::size_t mask = table_.size() - 1;
        for (const uint64_t e : pending_)
            __builtin_prefetch(&table_[std::size_t(e >> 32) & mask], 1);
        for (const uint64_t e : pending_)
            Place(e);
        pending_.clear();
    }
    void Place(uint64_t Slot) noexcept
    {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = std::size_t(Slot >> 32) & mask;
        while (table_[i])
            i = (i + 1) & mask;
        table_[i] = Slot;
    }
    std::string_view At(uint64_t Slot) const
    {
        const std::size_t off = (std::size_t(Slot & 0xFFFFFFFFu) - 1) * 4;
        uint32_t len;
        std::memcpy(&len, text_.Data() + off, 4);
        return std::string_view(reinterpret_cast<const char*>(text_.Data()) + off + 4, len);
    }
    void Grow() { Rehash(std::max<std::size_t>(64, table_.size() * 2)); }
    // A table of Slots slots (a power of two) and a filter of 4 bits a slot.
    void Rehash(std::size_t Slots)
    {
        std::vector<uint64_t> old(Slots, 0);
        old.swap(table_);
        filter_.assign(std::max<std::size_t>(1, Slots / 16), 0);
        for (const uint64_t e : old)
            if (e) {
                Place(e);
                Mark(e);
            }
        for (const uint64_t e : pending_)
            Mark(e);
        Flush();
    }
    TPacketBytes text_;
    std::size_t count_ = 0;
    std::vector<uint64_t> table_;   // hash << 32 | place + 1; 0 for an empty slot
    std::vector<uint64_t> filter_;  // two bits set per title
    std::vector<uint64_t> pending_; // slots of titles taken, not yet in the table
};

// Field types whose SetAsString stores the text itself (no conversion to a number or a date).
bool KeepsText(TFieldType T)
{
    return !IsIntegerType(T) && T != TFieldType::ftBoolean && T != TFieldType::ftFloat && !IsDateType(T);
}

// Field types whose values the dataset refuses beyond the field's size.
bool LimitsLength(TFieldType T)
{
    return T == TFieldType::ftString || T == TFieldType::ftWideString || T == TFieldType::ftFixedChar ||
           T == TFieldType::ftGuid || T == TFieldType::ftBytes || T == TFieldType::ftVarBytes;
}

constexpr uint8_t kTakesText = 1, kLimitsLength = 2;

// Copies ASCII text to P; false (P holding some of it) when S has another byte.
inline bool CopyAscii(uint8_t* P, std::string_view S) noexcept
{
    const std::size_t n = S.size();
    const char* q = S.data();
    constexpr uint64_t kHigh = 0x8080808080808080u;
    if (n >= 8 && n <= 16) {
        // Two words that overlap.
        uint64_t a, b;
        std::memcpy(&a, q, 8);
        std::memcpy(&b, q + n - 8, 8);
        std::memcpy(P, &a, 8);
        std::memcpy(P + n - 8, &b, 8);
        return !((a | b) & kHigh);
    }
    if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, q, 4);
        std::memcpy(&b, q + n - 4, 4);
        std::memcpy(P, &a, 4);
        std::memcpy(P + n - 4, &b, 4);
        return !((a | b) & uint32_t(kHigh));
    }
    if (n > 16 && n <= 64) {
        // Checked while copied, in words, the last one overlapping the one before.
        uint64_t high = 0, w;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&w, q + i, 8);
            high |= w;
            std::memcpy(P + i, &w, 8);
        }
        std::memcpy(&w, q + n - 8, 8);
        std::memcpy(P + n - 8, &w, 8);
        return !((high | w) & kHigh);
    }
    if (!IsAsciiText(S)) return false;
    std::memcpy(P, q, n);
    return true;
}

// The bytes CopyAsciiPadded reads and writes.
constexpr std::size_t kWordRoom = 64;

// As CopyAscii for text of 1 to 64 bytes that is followed by bytes that can be read, to P that
// has room for 64: 64 bytes copied and checked at once, the check kept to the text's bytes (no
// branch on the length, which varies from value to value).
inline bool CopyAsciiPadded(uint8_t* P, std::string_view S) noexcept
{
#if defined(__SSE2__)
    const char* q = S.data();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(P), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(P + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(P + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(P + 48), d);
    const uint64_t high =
        uint64_t(uint32_t(_mm_movemask_epi8(a))) | uint64_t(uint32_t(_mm_movemask_epi8(b))) << 16 |
        uint64_t(uint32_t(_mm_movemask_epi8(c))) << 32 | uint64_t(uint32_t(_mm_movemask_epi8(d))) << 48;
    return !(high & (~uint64_t(0) >> (kWordRoom - S.size())));
#else
    return CopyAscii(P, S);
#endif
}

// The length prefix of a value: Prefix (1, 2 or 4) bytes, little-endian.
inline void PutLength(uint8_t* P, std::size_t Prefix, std::size_t N) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        if (Prefix == 4) {
            const uint32_t n = uint32_t(N);
            std::memcpy(P, &n, 4);
            return;
        }
        if (Prefix == 2) {
            const uint16_t n = uint16_t(N);
            std::memcpy(P, &n, 2);
            return;
        }
    }
    P[0] = static_cast<uint8_t>(N);
    if (Prefix >= 2) P[1] = static_cast<uint8_t>(N >> 8);
    if (Prefix == 4) {
        P[2] = static_cast<uint8_t>(N >> 16);
        P[3] = static_cast<uint8_t>(N >> 24);
    }
}

// A file column whose common values go into their cells at once: ASCII text of 1 to MaxLength
// bytes, after a Prefix-byte length (MaxLength 0: no value goes that way).
struct TFastColumn {
    std::size_t MaxLength = 0;
    uint32_t Slot = 0;
    uint8_t Prefix = 0;
    bool Title = false;
};

// A piece of a row written at once: a run of the start values (Column -1: Len bytes at Off of
// the start bytes, the cells Slot on) or the value of file column Column for cell Slot.
// A value's part carries its column's TFastColumn limits, so that a row reads one table.
struct TDirectPart {
    int Column = -1;
    uint32_t Slot = 0, Off = 0, Len = 0;
    bool Required = false; // an empty value takes the long way (it gets a stand-in)
    bool Title = false;
    uint8_t Prefix = 0;
    std::size_t MaxLength = 0;
};

struct TColumn {
    std::string Column; // record column; empty: not imported
    int DataType = fdtString;
    int Options = 0;
};

// The file being imported and its reader.
struct alignas(64) TInput {
    TFileStreamEx File;
    TTextLineSource Source;
    TDelimitedReader Reader;
    explicit TInput(const TTextImportOptions& O)
        : File(O.FileName, 0), Source(File, O.CodePage),
          Reader(Source, TDelimitedReader::DelimiterFromText(O.Delimiter), O.StartLine)
    {
    }
};

} // namespace

struct TTextImport::TState {
    TTextImportResult Result;
    std::string Db, Base, Current, BaseFields, CurrentFields;
    std::map<std::string, std::string> FolderByPath;
    std::vector<std::string> Names;
    std::vector<TColumn> Map;
    // The folder's records packet gives the fields; the rows to send are written straight into a
    // delta of those fields, in the bytes the dataset would write after Append and Post: each
    // value is put in its wire form when it is stored, which also checks that the field takes it.
    TClientDataSet Records;
    TDataPacket Delta;
    std::unique_ptr<TPacketRowWriter> Writer;
    TPacketBytes Out; // the delta being filled
    int OutRows = 0;
    std::vector<TPacketRowWriter::TCell> Cells; // the open row, per slot
    TPacketBytes CellBytes;
    // The values every row starts with, for the time Now gave them.
    std::vector<TPacketRowWriter::TCell> StartCells;
    TPacketBytes StartBytes;
    TDateTime StartTime = 0;
    bool StartReady = false;
    // The open row's title, when it has one: the file's text (which stays while its line is
    // stored) or TitleText.
    std::string_view TitleView;
    std::string TitleText;
    bool HasTitle = false;
    bool TitleInCell = false; // the title cell holds TitleView as it stands
    // Per slot, what the field does with text (kTakesText, kLimitsLength) and the length prefix
    // of ASCII text the writer takes as it stands (0: none), found once per load.
    std::vector<uint8_t> SlotText, SlotPrefix;
    std::string UpperTitle;
    std::string Suffixed;                            // a title made unique
    std::unordered_map<std::string, int> LastNumber; // per title made unique, the number it got last
    // The records dataset's fields, found once per load of its packet.
    TField *RecordId = nullptr, *FolderId = nullptr, *Created = nullptr, *Modified = nullptr,
           *ModifiedBy = nullptr, *UserName = nullptr, *Options = nullptr, *Title = nullptr;
    std::vector<TField*> Columns;  // per entry of Map; null when the dataset lacks the column
    std::vector<TFastColumn> Fast; // per entry of Map
    // The row of a data line written straight into Out, its cells in the order of the fields,
    // when every imported column takes its values at once (Direct); in Parts, the start values
    // and the file's columns in that order, found again when the start values are.
    bool Direct = false;
    bool CellsStale = false; // Cells and CellBytes hold the row before (StartRow(false))
    std::vector<TDirectPart> Parts;
    TPacketBytes DirectHead;  // the row's status and null bitmap with the start values in
    uint64_t DirectNulls = 0; // its bitmap, when it takes at most 8 bytes (DirectNullBytes)
    std::size_t DirectNullBytes = 0;
    std::vector<int> ColumnOfSlot; // per slot, the file column written to it; -1: none
    bool Open = false, RowOpen = false, RowHasData = false;
    bool PaddedValues = false; // the lines' values are followed by kWordRoom bytes that can be read
    int Characters = 0, Pending = 0, Limit = 0;
    TTitleSet Titles;
    // The file, for an estimate of the records it holds once some are read: its size and the
    // bytes the reader had taken when it delivered the line being stored.
    int64_t FileBytes = 0, BytesRead = 0;
    bool TitlesReserved = false;
    ~TState()
    {
        WipeString(TitleText);
        WipeString(UpperTitle);
        WipeString(Suffixed);
    }
};

namespace
{
std::atomic<TTextImportReading> gReading{TTextImportReading::Thread};
} // namespace

void SetTextImportReading(TTextImportReading Reading) noexcept
{
    gReading.store(Reading, std::memory_order_relaxed);
}

TTextImportReading TextImportReading() noexcept
{
    return gReading.load(std::memory_order_relaxed);
}

TTextImport::TTextImport(TTransferCall Call, TTextImportOptions Options)
    : call_(std::move(Call)), o_(std::move(Options)), s_(std::make_unique<TState>())
{
}

TTextImport::~TTextImport() = default;

std::string TTextImport::Summary(const TTextImportResult& R)
{
    std::string s = "The import is complete.\r\rRecords: " + std::to_string(R.Records);
    if (R.Folders) s += "\rFolders: " + std::to_string(R.Folders);
    if (R.Shortened) s += "\rValues shortened: " + std::to_string(R.Shortened);
    if (R.Dropped) s += "\rValues the fields could not take: " + std::to_string(R.Dropped);
    return s;
}

void TTextImport::Put(const TField& F, const TDbValue& V)
{
    TState& s = *s_;
    TDbValue v = F.Normalized(V);
    s.Records.CheckFieldValue(F, v);
    const std::size_t slot = std::size_t(F.Slot());
    TPacketRowWriter::TCell& cell = s.Cells.at(slot);
    if (&F == s.Title) {
        s.TitleInCell = false;
        s.HasTitle = v.GetKind() == TDbValue::Kind::Text;
        s.TitleText.assign(s.HasTitle ? v.Text() : std::string_view());
        s.TitleView = s.TitleText;
    }
    if (v.IsNull()) {
        cell = {};
        return;
    }
    const std::size_t at = s.CellBytes.Size();
    try {
        s.Writer->AppendValue(s.CellBytes, slot, v);
    } catch (...) {
        s.CellBytes.Truncate(at);
        throw;
    }
    cell = {uint32_t(at), uint32_t(s.CellBytes.Size() - at), false};
}

// As Put(F, F.ValueOfText(Text)), without the value in between for a field that keeps text.
void TTextImport::Put(const TField& F, std::string_view Text)
{
    TState& s = *s_;
    const std::size_t slot = std::size_t(F.Slot());
    const uint8_t kind = s.SlotText.at(slot);
    if (Text.empty() || !(kind & kTakesText)) {
        Put(F, F.ValueOfText(Text));
        return;
    }
    const TFieldType type = F.DataType();
    // The dataset's length rule; a value it refuses goes the dataset's way, for its message.
    if (F.Size() > 0 && Text.size() > std::size_t(F.Size()) && (kind & kLimitsLength)) {
        const std::size_t length = IsBinaryType(type)
                                       ? Text.size()
                                       : std::size_t(std::count_if(Text.begin(), Text.end(), [](char c) {
                                             return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                                         }));
        if (length > std::size_t(F.Size())) {
            Put(F, TDbValue::FromText(Text));
            return;
        }
    }
    TPacketRowWriter::TCell& cell = s.Cells.at(slot);
    const std::size_t at = s.CellBytes.Size();
    try {
        s.Writer->AppendText(s.CellBytes, slot, Text);
    } catch (const EDataPacketError&) {
        s.CellBytes.Truncate(at);
        Put(F, TDbValue::FromText(Text));
        return;
    }
    cell = {uint32_t(at), uint32_t(s.CellBytes.Size() - at), false};
    if (&F == s.Title && s.RowOpen) { // (the title a closing row puts is not read again)
        s.HasTitle = true;
        s.TitleView = Text;
        s.TitleInCell = true;
    }
}

void TTextImport::StartRow(bool Cells)
{
    TState& s = *s_;
    // Departure: the clock is read once per batch, not once per record: the records sent together
    // get, as created and modified, the time the first of them was read (the times go with whole
    // milliseconds, and a batch is mostly read in less than one).
    const TDateTime now = s.StartReady && s.OutRows ? s.StartTime : Now();
    if (!s.StartReady || now != s.StartTime) {
        s.Cells.assign(s.Delta.Fields.size(), {});
        s.CellBytes.Truncate(0);
        s.HasTitle = false;
        Put(*s.RecordId, "-");
        if (!s.Current.empty()) Put(*s.FolderId, s.Current);
        Put(*s.Created, TDbValue::FromFloat(now));
        Put(*s.Modified, TDbValue::FromFloat(now));
        Put(*s.ModifiedBy, TDbValue::FromInt(0));
        Put(*s.UserName, "-");
        Put(*s.Options, TDbValue::FromInt(0));
        // The values laid out in the order of the fields, so that the row copies them in runs.
        s.StartCells = s.Cells;
        s.StartBytes.Truncate(0);
        for (TPacketRowWriter::TCell& c : s.StartCells) {
            if (c.Null) continue;
            const uint32_t off = uint32_t(s.StartBytes.Size());
            s.StartBytes.Append(s.CellBytes.Data() + c.Off, c.Len);
            c.Off = off;
        }
        s.Cells = s.StartCells;
        s.CellBytes = s.StartBytes;
        s.StartTime = now;
        s.StartReady = true;
        PlanDirect();
    } else if (!Cells) {
        s.CellsStale = true;
        return;
    }
    ResetCells();
}

void TTextImport::ResetCells()
{
    TState& s = *s_;
    // CellBytes starts with StartBytes: rows only append to it and take back what they added.
    s.Cells = s.StartCells;
    s.CellBytes.Truncate(s.StartBytes.Size());
    s.CellsStale = false;
    s.HasTitle = false;
    s.TitleInCell = false;
    s.TitleView = {};
}

void TTextImport::PlanDirect()
{
    TState& s = *s_;
    s.Direct = false;
    s.Parts.clear();
    const std::size_t fields = s.StartCells.size();
    s.ColumnOfSlot.assign(fields, -1);
    bool title = false;
    for (std::size_t i = 0; i < s.Columns.size(); ++i) {
        if (!s.Columns[i]) continue;
        const TFastColumn& c = s.Fast[i];
        // A column whose values may take the long way, two columns for one field, or a column
        // for a field with a start value: rows go cell by cell.
        if (!c.MaxLength || c.Slot >= fields || s.ColumnOfSlot[c.Slot] >= 0 || !s.StartCells[c.Slot].Null)
            return;
        s.ColumnOfSlot[c.Slot] = int(i);
        title = title || c.Title;
    }
    if (!title) return;
    s.DirectHead.Truncate(0);
    s.Writer->BeginRow(s.DirectHead, packet::dsRecNew);
    for (std::size_t slot = 0; slot < fields; ++slot) {
        const TPacketRowWriter::TCell& c = s.StartCells[slot];
        if (!c.Null) {
            TPacketRowWriter::Present(s.DirectHead, 0, slot);
            TDirectPart* last = s.Parts.empty() ? nullptr : &s.Parts.back();
            if (last && last->Column < 0 && last->Off + last->Len == c.Off)
                last->Len += c.Len;
            else
                s.Parts.push_back({-1, uint32_t(slot), c.Off, c.Len});
        } else if (const int column = s.ColumnOfSlot[slot]; column >= 0) {
            const TFastColumn& f = s.Fast[std::size_t(column)];
            s.Parts.push_back({column, uint32_t(slot), 0, 0,
                               (s.Map[std::size_t(column)].Options & foRequired) != 0, f.Title, f.Prefix,
                               f.MaxLength});
        }
    }
    s.DirectNullBytes = s.DirectHead.Size() - 1;
    s.DirectNulls = 0;
    if (s.DirectNullBytes <= 8) std::memcpy(&s.DirectNulls, s.DirectHead.Data() + 1, s.DirectNullBytes);
    s.Direct = true;
}

bool TTextImport::StoreDirect(const std::vector<std::string_view>& V)
{
    TState& s = *s_;
    const bool fresh = s.Out.Empty();
    if (fresh) s.Writer->Begin(s.Out);
    // (Locals: the row's bytes are written through a byte pointer, which may alias any member.)
    const std::string_view* const values = V.data();
    const std::size_t count = V.size();
    const TDirectPart* const parts = s.Parts.data();
    const TDirectPart* const partsEnd = parts + s.Parts.size();
    const std::size_t row = s.Out.Size(), head = s.DirectHead.Size(), nullBytes = s.DirectNullBytes;
    // Room for the row and a whole last word of a value read in words (written, then dropped):
    // the line's values lie one after another in a batch, so that their span bounds them.
    std::size_t need = head + s.StartBytes.Size() + 4 * s.Parts.size() + kWordRoom;
    const bool padded = s.PaddedValues;
    if (padded && count)
        need += std::size_t(values[count - 1].data() + values[count - 1].size() - values[0].data());
    else
        for (std::size_t i = 0; i < count; ++i)
            need += values[i].size();
    uint8_t* const start = s.Out.Extend(need);
    CopyShort(start, s.DirectHead.Data(), head);
    uint8_t* w = start + head;
    const uint8_t* const startBytes = s.StartBytes.Data();
    const bool inRegister = nullBytes <= 8 && std::endian::native == std::endian::little;
    uint64_t nulls = s.DirectNulls;
    std::string_view title;
    std::size_t characters = 0;
    bool whole = true;
    for (const TDirectPart* p = parts; p != partsEnd; ++p) {
        if (p->Column < 0) {
            CopyShort(w, startBytes + p->Off, p->Len);
            w += p->Len;
            continue;
        }
        if (std::size_t(p->Column) >= count) continue; // a value the line lacks stays null
        const std::string_view v = values[p->Column];
        if (v.empty() && !p->Required) continue; // (a required field gets a stand-in the long way)
        // As StoreLine's common value: ASCII text, not blank, within the limits.
        const std::size_t prefix = p->Prefix;
        if (v.size() - 1 >= p->MaxLength || static_cast<unsigned char>(v.front()) <= ' ' ||
            !(padded && v.size() <= kWordRoom ? CopyAsciiPadded(w + prefix, v) : CopyAscii(w + prefix, v))) {
            whole = false;
            break;
        }
        PutLength(w, prefix, v.size());
        w += prefix + v.size();
        if (inRegister)
            nulls &= ~(uint64_t(3) << (2 * p->Slot));
        else
            TPacketRowWriter::Present(s.Out, row, p->Slot);
        characters += v.size();
        if (p->Title) title = v;
    }
    // The row's title as the file gives it (not trimmed, not cut), when it is new; else the row
    // is stored cell by cell, which finds its title the same way.
    whole = whole && !title.empty() && TrimView(title).size() == title.size() &&
            title.size() <= TitleSize(*s.Title);
    if (whole) whole = s.Titles.InsertAscii(title); // (ASCII: CopyAscii took it)
    if (!whole) {
        WipeMemory(start, need);
        s.Out.Truncate(fresh ? 0 : row);
        return false;
    }
    if (inRegister) CopyShort(start + 1, reinterpret_cast<const uint8_t*>(&nulls), nullBytes);
    s.Out.Truncate(row + std::size_t(w - start));
    s.Characters += int(characters);
    s.RowOpen = false;
    RowAdded();
    return true;
}

void TTextImport::RowAdded()
{
    TState& s = *s_;
    if (!s.TitlesReserved && s.Result.Records + s.Pending >= 256 && s.BytesRead > 0) {
        // The titles the whole file holds at the rate of its first records (memory of the order of
        // the file's size, as the titles would take anyway).
        s.TitlesReserved = true;
        const double rows = double(s.FileBytes) * double(s.Result.Records + s.Pending) / double(s.BytesRead);
        s.Titles.Reserve(std::size_t(std::min(rows * 1.1, double(s.FileBytes) / 32)));
    }
    ++s.OutRows;
    ++s.Pending;
    if (s.OutRows >= BatchRecords || s.Characters >= BatchCharacters) Send();
}

void TTextImport::BindRecordFields()
{
    TState& s = *s_;
    s.RecordId = &s.Records.FieldByName("record_id");
    s.FolderId = &s.Records.FieldByName("folder_id");
    s.Created = &s.Records.FieldByName("time_created");
    s.Modified = &s.Records.FieldByName("time_modified");
    s.ModifiedBy = &s.Records.FieldByName("modified_by");
    s.UserName = &s.Records.FieldByName("user_name");
    s.Options = &s.Records.FieldByName("options");
    s.Title = &s.Records.FieldByName("record_title");
    s.SlotText.assign(s.Delta.Fields.size(), 0);
    s.SlotPrefix.assign(s.Delta.Fields.size(), 0);
    for (int i = 0; i < s.Records.FieldCount(); ++i) {
        const TField& f = s.Records.Fields(i);
        const std::size_t slot = std::size_t(f.Slot());
        if (slot >= s.SlotText.size()) continue;
        s.SlotText[slot] = uint8_t((KeepsText(f.DataType()) ? kTakesText : 0) |
                                   (LimitsLength(f.DataType()) ? kLimitsLength : 0));
        if (KeepsText(f.DataType())) s.SlotPrefix[slot] = uint8_t(s.Writer->AsciiPrefix(slot));
    }
    s.Columns.clear();
    for (const TColumn& c : s.Map)
        s.Columns.push_back(c.Column.empty() ? nullptr : s.Records.FindField(c.Column));
}

void TTextImport::LoadRecords(const std::string& FolderId)
{
    TState& s = *s_;
    s.Records.SetData(
        call_("GetRecords", {Variant(s.Db), Variant(FolderId), Variant(0), Variant(), Variant::Null()}));
    s.Titles.Clear();
    s.LastNumber.clear();
    for (s.Records.First(); !s.Records.Eof(); s.Records.Next())
        s.Titles.Insert(Upper(Str(s.Records, "record_title")));
    s.Records.EmptyDataSet();
    s.Writer.reset();
    s.Delta = s.Records.DeltaPacket();
    s.Delta.Rows.clear();
    s.Writer = std::make_unique<TPacketRowWriter>(s.Delta);
    s.StartReady = false;
    s.Direct = false;
    s.Open = true;
    BindRecordFields();
    if (!s.Limit) {
        int memos = 0;
        for (int i = 0; i < s.Records.FieldCount(); ++i)
            if (s.Records.Fields(i).DataType() == TFieldType::ftMemo) ++memos;
        s.Limit = ValueLimit / (1 + memos);
    }
    // The values that go into their cells at once: not for a check box, nor for a field whose
    // text takes the long way; up to the value limit, the field's size where the dataset checks
    // it, and what the length prefix can tell.
    s.Fast.assign(s.Columns.size(), {});
    for (std::size_t i = 0; i < s.Columns.size(); ++i) {
        const TField* f = s.Columns[i];
        if (!f || s.Map[i].DataType == fdtCheckBox) continue;
        const std::size_t slot = std::size_t(f->Slot());
        if (slot >= s.SlotPrefix.size() || !s.SlotPrefix[slot]) continue;
        TFastColumn& c = s.Fast[i];
        c.Slot = uint32_t(slot);
        c.Prefix = s.SlotPrefix[slot];
        c.Title = f == s.Title;
        c.MaxLength = std::size_t(s.Limit);
        if ((s.SlotText[slot] & kLimitsLength) && f->Size() > 0)
            c.MaxLength = std::min(c.MaxLength, std::size_t(f->Size()));
        if (c.Prefix == 1) c.MaxLength = std::min<std::size_t>(c.MaxLength, 255);
    }
}

void TTextImport::MapColumnsByName(const std::string& FieldsFolderId)
{
    TState& s = *s_;
    TClientDataSet defs;
    defs.SetData(call_("GetFields", {Variant(s.Db), Variant(FieldsFolderId)}));
    s.Map.assign(s.Names.size(), {});
    for (std::size_t i = 0; i < s.Names.size(); ++i) {
        const std::string want = Upper(s.Names[i]);
        for (defs.First(); !defs.Eof(); defs.Next()) {
            if (Upper(Str(defs, "field_name")) != want) continue;
            const int options = defs.FieldByName("options").AsInteger();
            s.Map[i] = {GetRecordColumnName(Str(defs, "field_id"), options & foPredefinedMask),
                        defs.FieldByName("data_type").AsInteger(), options};
            break;
        }
    }
}

void TTextImport::SetUpFields(const std::string& FolderId)
{
    TState& s = *s_;
    TClientDataSet sections, fields;
    sections.SetData(call_("GetSections", {Variant(s.Db), Variant(FolderId)}));
    std::string section;
    if (sections.IsEmpty()) {
        sections.Append();
        sections.FieldByName("section_id").SetAsString("-");
        sections.FieldByName("section_name").SetAsString("Data");
        sections.FieldByName("section_position").SetAsInteger(1);
        if (TField* f = sections.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        sections.Post();
        section = "-";
    } else {
        sections.First();
        section = Str(sections, "section_id");
    }
    fields.SetData(call_("GetFields", {Variant(s.Db), Variant(FolderId)}));
    if (fields.IsEmpty() && !FolderId.empty()) {
        // A folder without definitions starts from the database's predefined ones.
        TClientDataSet base;
        base.SetData(call_("GetFields", {Variant(s.Db), Variant(std::string())}));
        for (base.First(); !base.Eof(); base.Next()) {
            if (!(base.FieldByName("options").AsInteger() & foPredefinedMask)) continue;
            fields.Append();
            for (int i = 0; i < base.FieldCount(); ++i) {
                const std::string& name = base.Fields(i).FieldName();
                if (TField* f = fields.FindField(name)) f->SetValue(base.Fields(i).Value());
            }
            fields.FieldByName("field_id").SetAsString("-");
            fields.FieldByName("section_id").SetAsString(section);
            if (TField* f = fields.FindField("folder_id")) f->SetAsString(FolderId);
            fields.Post();
        }
    }
    std::set<std::string> names;
    for (const auto& n : s.Names)
        names.insert(Upper(n));
    bool haveTitle = false;
    std::set<std::string> defined;
    for (fields.First(); !fields.Eof(); fields.Next()) {
        fields.Edit();
        if ((fields.FieldByName("options").AsInteger() & foPredefinedMask) == rcTitle && !haveTitle) {
            haveTitle = true;
            fields.FieldByName("field_position").SetAsInteger(1);
            if (!names.count(Upper(Str(fields, "field_name"))))
                fields.FieldByName("field_name").SetAsString(s.Names[0]);
            section = Str(fields, "section_id");
        } else {
            fields.FieldByName("field_position").SetAsInteger(0);
        }
        fields.Post();
        defined.insert(Upper(Str(fields, "field_name")));
    }
    if (!haveTitle) {
        fields.Append();
        fields.FieldByName("field_id").SetAsString("-");
        fields.FieldByName("field_name").SetAsString(s.Names[0]);
        fields.FieldByName("section_id").SetAsString(section);
        if (TField* f = fields.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        fields.FieldByName("field_position").SetAsInteger(1);
        fields.FieldByName("data_type").SetAsInteger(fdtString);
        fields.FieldByName("options").SetAsInteger(rcTitle);
        fields.Post();
        defined.insert(Upper(s.Names[0]));
    }
    int position = 2;
    for (const auto& n : s.Names) {
        if (n.empty() || defined.count(Upper(n))) continue;
        defined.insert(Upper(n));
        fields.Append();
        fields.FieldByName("field_id").SetAsString("-");
        fields.FieldByName("field_name").SetAsString(n);
        fields.FieldByName("section_id").SetAsString(section);
        if (TField* f = fields.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        fields.FieldByName("field_position").SetAsInteger(position++);
        fields.FieldByName("data_type").SetAsInteger(fdtString);
        fields.FieldByName("options").SetAsInteger(0);
        fields.Post();
    }
    for (fields.First(); !fields.Eof(); fields.Next()) {
        if (fields.FieldByName("field_position").AsInteger() != 0) continue;
        fields.Edit();
        fields.FieldByName("field_position").SetAsInteger(position++);
        fields.Post();
    }
    call_("ApplyFields",
          {Variant(s.Db), fields.Delta(), sections.ChangeCount() ? sections.Delta() : Variant::Null()});
}

void TTextImport::OpenFolder(const std::string& Path)
{
    TState& s = *s_;
    if (s.Open) Send();
    s.Current = s.Base;
    s.CurrentFields = s.BaseFields;
    if (!Path.empty()) {
        std::string key;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = Path.find('\\', start);
            const std::string part =
                Path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (part.empty()) break;
            key += "\\" + Upper(part);
            auto it = s.FolderByPath.find(key);
            if (it != s.FolderByPath.end()) {
                s.Current = it->second;
            } else {
                TClientDataSet folders;
                folders.SetData(call_("GetFolders", {Variant(s.Db), Variant(), Variant(std::string("-"))}));
                const std::string name =
                    VarToStr(call_("GetNewFolderName", {Variant(s.Db), IdOrNull(s.Current), Variant(part)}));
                folders.Append();
                folders.FieldByName("folder_id").SetAsString("-");
                folders.FieldByName("options").SetAsInteger(0);
                if (!s.Current.empty()) folders.FieldByName("parent_id").SetAsString(s.Current);
                folders.FieldByName("folder_name").SetAsString(name);
                folders.Post();
                TClientDataSet reply;
                reply.SetData(
                    call_("ApplyFolders", {Variant(s.Db), folders.Delta(), Variant(false), Variant::Null()}));
                reply.First();
                if (reply.IsEmpty()) throw Exception("The server did not create the folder '" + part + "'.");
                s.Current = Str(reply, "folder_id");
                s.CurrentFields = Str(reply, "fields_folder_id");
                s.FolderByPath[key] = s.Current;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        ++s.Result.Folders;
    }
    if (!s.Names.empty()) {
        SetUpFields(s.Current);
        s.CurrentFields = s.Current;
        MapColumnsByName(s.CurrentFields);
        s.Names.clear();
    }
    s.Result.LastFolderId = s.Current;
    LoadRecords(s.Current);
}

void TTextImport::Send()
{
    TState& s = *s_;
    s.RowOpen = false;
    if (s.OutRows) {
        s.Writer->Finish(s.Out, uint32_t(s.OutRows));
        // The arguments are built in place: a list of them would copy the packet once more.
        std::vector<Variant> args;
        args.reserve(3);
        args.emplace_back(s.Db);
        args.push_back(VarByteArrayOf(std::span<const uint8_t>(s.Out.Data(), s.Out.Size())));
        args.push_back(Variant::Null());
        s.Out.WipeAll(); // (with what rows wrote past their end)
        s.OutRows = 0;
        call_("ApplyRecords", args);
        s.Result.Records += s.Pending;
    }
    s.Pending = 0;
    s.Characters = 0;
}

void TTextImport::EndRow()
{
    TState& s = *s_;
    if (!s.RowOpen) return;
    s.RowOpen = false;
    if (!s.RowHasData) return;
    TField& t = *s.Title;
    const std::string_view title = RowTitle(s.HasTitle ? s.TitleView : std::string_view(), t);
    const std::size_t size = TitleSize(t);
    bool cut = false;
    std::string_view candidate = title;
    UpperInto(candidate, s.UpperTitle);
    // The title is taken when it is new (an import that fails on it stops there). A title met
    // again goes on from the number it got last: the ones before are taken and stay taken, so
    // many records of one title do not try every number again.
    int used = 0;
    for (int n = 2; !s.Titles.Insert(s.UpperTitle); ++n) {
        if (!used) {
            const auto it = s.LastNumber.find(std::string(title));
            if (it != s.LastNumber.end()) n = it->second + 1;
        }
        used = n;
        const std::string suffix = " (" + std::to_string(n) + ")";
        s.Suffixed.assign(CutPrefix(title, size > suffix.size() ? size - suffix.size() : 1, cut));
        s.Suffixed += suffix;
        candidate = s.Suffixed;
        UpperInto(candidate, s.UpperTitle);
    }
    if (used) s.LastNumber[std::string(title)] = used;
    // The title the row put stays when it is taken as it stands.
    if (!(s.TitleInCell && candidate.data() == s.TitleView.data() && candidate.size() == s.TitleView.size()))
        Put(t, candidate);
    if (s.Out.Empty()) s.Writer->Begin(s.Out);
    s.Writer->AddRow(s.Out, packet::dsRecNew, s.Cells, s.CellBytes);
    RowAdded();
}

bool TTextImport::Store(std::string_view Value, int Index, TDelimitedMode Mode)
{
    TState& s = *s_;
    if (Mode == TDelimitedMode::Folder) {
        OpenFolder(std::string(Value));
        return true;
    }
    if (Mode == TDelimitedMode::FieldName) {
        // Names are taken for a new database, and for the folders the file creates.
        if (Index >= 0 && (o_.NewDatabase || s.Current != s.Base)) {
            if (Index == 0) s.Names.clear();
            s.Names.emplace_back(Value);
        }
        return true;
    }
    if (!s.Open) OpenFolder("");
    if (Index == 0) {
        StartRow();
        s.RowOpen = true;
        s.RowHasData = false;
    }
    if (Index < 0) {
        EndRow();
        return true;
    }
    StoreValue(Value, std::size_t(Index));
    return true;
}

bool TTextImport::StoreLine(const std::vector<std::string_view>& V, TDelimitedMode Mode)
{
    TState& s = *s_;
    if (Mode == TDelimitedMode::Folder) return Store(V.at(0), -1, Mode);
    if (Mode != TDelimitedMode::Value || V.empty()) {
        for (std::size_t i = 0; i < V.size(); ++i)
            Store(V[i], int(i), Mode);
        return Store(std::string_view(), -1, Mode);
    }
    if (!s.Open) OpenFolder("");
    StartRow(!s.Direct);
    s.RowOpen = true;
    s.RowHasData = false;
    if (s.Direct && StoreDirect(V)) return true;
    if (s.CellsStale) ResetCells();
    const std::size_t n = std::min(V.size(), s.Fast.size());
    for (std::size_t i = 0; i < n; ++i) {
        const TFastColumn& c = s.Fast[i];
        const std::string_view v = V[i];
        // The common value at once: text the field keeps as it stands (ASCII, not blank, within
        // the limits), as StoreValue and Put would store it.
        if (v.size() - 1 < c.MaxLength && static_cast<unsigned char>(v.front()) > ' ') {
            const std::size_t at = s.CellBytes.Size(), len = c.Prefix + v.size();
            uint8_t* p = s.CellBytes.Extend(len);
            if (CopyAscii(p + c.Prefix, v)) {
                PutLength(p, c.Prefix, v.size());
                s.Cells[c.Slot] = {uint32_t(at), uint32_t(len), false};
                s.Characters += int(v.size());
                s.RowHasData = true;
                if (c.Title) {
                    s.HasTitle = true;
                    s.TitleView = v;
                    s.TitleInCell = true;
                }
                continue;
            }
            s.CellBytes.Truncate(at);
        }
        if (s.Columns[i]) StoreValue(v, i);
    }
    EndRow();
    return true;
}

void TTextImport::StoreValue(std::string_view Value, std::size_t Index)
{
    TState& s = *s_;
    if (!s.RowOpen || Index >= s.Columns.size() || !s.Columns[Index]) return;
    const TColumn& c = s.Map[Index];
    TField* f = s.Columns[Index];
    bool stored = false;
    // Not blank after trimming (characters up to the space are blank), without a trimmed copy.
    const bool blank = std::all_of(Value.begin(), Value.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) <= ' '; });
    if (!blank) {
        try {
            if (c.DataType == fdtCheckBox) {
                const std::string v = LowerCase(Trim(Value));
                if (v != "false" && v != "no" && v != "0" && v != "-") {
                    Put(*f, TDbValue::FromInt(1));
                    stored = true;
                }
            } else {
                bool cut = false;
                const std::string_view text = Value.size() <= std::size_t(s.Limit)
                                                  ? Value
                                                  : CutPrefix(Value, std::size_t(s.Limit), cut);
                if (cut) ++s.Result.Shortened;
                Put(*f, text);
                s.Characters += int(text.size());
                stored = true;
            }
            if (stored) s.RowHasData = true;
        } catch (const Exception&) {
            ++s.Result.Dropped;
            stored = false;
        }
    }
    if (!stored && (c.Options & foRequired)) {
        const bool text = f->DataType() == TFieldType::ftString || f->DataType() == TFieldType::ftMemo ||
                          f->DataType() == TFieldType::ftWideString ||
                          f->DataType() == TFieldType::ftWideMemo;
        try {
            Put(*f, text ? "-" : "0");
        } catch (const Exception&) {
        }
    }
}

TTextImportResult TTextImport::Run()
{
    TState& s = *s_;
    int64_t line = 0;
    try {
        if (o_.NewDatabase) {
            TClientDataSet dbs;
            dbs.SetData(call_("GetDatabases", {Variant(std::string())}));
            const std::string stem = std::filesystem::path(o_.FileName).stem().string();
            const std::string name = VarToStr(call_("GetAvailableDbName", {Variant(stem)}));
            dbs.EmptyDataSet();
            dbs.Append();
            dbs.FieldByName("db_id").SetAsString("-");
            dbs.FieldByName("db_name").SetAsString(name);
            dbs.FieldByName("options").SetAsInteger(0);
            dbs.Post();
            s.Db = VarToStr(call_("ApplyDatabases", {dbs.Delta(), Variant(std::string())}));
            s.Names = o_.ColumnNames;
        } else {
            s.Db = o_.DbId;
            s.Base = o_.FolderId;
            if (!s.Base.empty()) {
                TClientDataSet f;
                f.SetData(call_("GetFolders", {Variant(s.Db), Variant(), Variant(s.Base)}));
                if (f.IsEmpty()) throw Exception("Cuurent folder not found.");
                s.BaseFields = Str(f, "fields_folder_id");
            }
            TClientDataSet defs;
            defs.SetData(call_("GetFields", {Variant(s.Db), Variant(s.BaseFields)}));
            for (const auto& id : o_.ColumnFields) {
                TColumn c;
                if (id == "record_title") {
                    c = {"record_title", fdtString, rcTitle};
                } else if (!id.empty() && defs.Locate("field_id", Variant(id))) {
                    const int options = defs.FieldByName("options").AsInteger();
                    c = {GetRecordColumnName(id, options & foPredefinedMask),
                         defs.FieldByName("data_type").AsInteger(), options};
                }
                s.Map.push_back(c);
            }
        }
        s.Result.DbId = s.Db;
        s.Current = s.Base;
        s.CurrentFields = s.BaseFields;
        // The file and its reader in cache lines of their own: a reader thread writes them at
        // every line, and the stored line's state here on the stack must not share their lines.
        const auto in = std::make_unique<TInput>(o_);
        TTextLineSource& source = in->Source;
        TDelimitedReader& reader = in->Reader;
        s.FileBytes = in->File.Size();
        // The reader threads, when there are any, are stopped and joined when this goes, before
        // the reader and the file (on every way out, a failing server call included).
        std::unique_ptr<TDelimitedChunkRead> ahead;
        if (TextImportReading() == TTextImportReading::Thread) {
            try {
                ahead = std::make_unique<TDelimitedChunkRead>(
                    reader, source,
                    TDelimitedChunkRead::TFile{in->File.Handle(), o_.CodePage,
                                               TDelimitedReader::DelimiterFromText(o_.Delimiter),
                                               o_.StartLine});
            } catch (const std::system_error&) {
                // No thread to be had: the file is read on this one.
            }
        }
        try {
            if (ahead) {
                // The lines in the reader's order, each with the line number and the bytes read
                // the reader had when it delivered it; a reading that failed raises its error
                // once every line before is stored.
                std::vector<std::string_view> values;
                static_assert(TDelimitedLineBatch::TextPadding >= kWordRoom);
                s.PaddedValues = true;
                bool more = true;
                while (more) {
                    const TDelimitedLineBatch* batch = ahead->Next();
                    if (!batch) break;
                    for (const TDelimitedLineBatch::TLine& l : batch->Lines()) {
                        line = batch->LineOf(l);
                        s.BytesRead = batch->BytesReadOf(l);
                        batch->ValuesOf(l, values);
                        if (!StoreLine(values, l.Mode)) {
                            more = false;
                            break;
                        }
                    }
                    ahead->Release(batch);
                }
            } else {
                reader.ReadLines([this, &reader, &source, &line](const std::vector<std::string_view>& v,
                                                                 TDelimitedMode m) {
                    line = reader.CurrentLine();
                    s_->BytesRead = source.BytesRead();
                    return StoreLine(v, m);
                });
            }
        } catch (const EDelimitedError& e) {
            // The lines before the one that failed are whole records: they are stored.
            line = e.Line();
            Send();
            throw;
        }
        Send();
    } catch (const Exception& e) {
        std::string m = e.Message();
        if (!s.Db.empty()) {
            m += "\r\n\r\nThe import stopped";
            if (line > 0) m += " at line " + std::to_string(line);
            m += ". Stored before it stopped: records: " + std::to_string(s.Result.Records) +
                 "; folders: " + std::to_string(s.Result.Folders) + ".";
            if (o_.NewDatabase) m += " They are in the new database.";
        }
        throw ETextImportError(m);
    }
    return s.Result;
}

} // namespace kastelo
