/*
 * Holds a form as a list of owned fields, turns it into a byte stream and back, and scores how
 * alike two addresses are. Saving pushes the values through TStreamWriter and loading pulls them
 * through TStreamReader; the stream carries no names, so both sides must keep exactly the same
 * order. The address functions share no state with the form: CompareUrls splits and folds two
 * texts and calls NormalizeHostPair when similar hosts may count as equal.
 */
#include "integration/IntegrationFormData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/rtl/Wipe.h"
#include "platform/win/CaseFold.h"

namespace kastelo
{

namespace
{

// Covers the whole capacity, not just the length, so that bytes left behind by a longer earlier
// value are reached too.
void WipeString(std::string& S) noexcept
{
    WipeMemory(S.data(), S.capacity());
}

// Rounds in float and then clamps, because casting an out-of-range float to an integer is
// undefined. With Factor 1.25, 10 gives 12.5 and becomes 12, while 30 gives 37.5 and becomes 38.
int32_t ScaleCoord(float Factor, int32_t Value)
{
    const float v = std::nearbyint(Factor * static_cast<float>(Value)); // halves to even
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here instead of reaching the cast.
    if (!(v > static_cast<float>(std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    // The largest int32_t becomes 2147483648 as a float, one too many; requiring v to be strictly
    // below it keeps the cast in range.
    if (!(v < static_cast<float>(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

class TStreamWriter
{
public:
    explicit TStreamWriter(int CodePage) : codePage_(CodePage) {}
    ~TStreamWriter() { WipeString(out_); }

    void Int32(int32_t V) { Raw(static_cast<uint32_t>(V), 4); }
    void Byte(uint8_t V) { out_.push_back(static_cast<char>(V)); }
    void Uint64(uint64_t V) { Raw(V, 8); }
    void Rect(const TFormRect& R)
    {
        Int32(R.Left);
        Int32(R.Top);
        Int32(R.Right);
        Int32(R.Bottom);
    }
    void Text(const std::string& S)
    {
        if (codePage_ == kCodePageUtf8) {
            const size_t n = Utf8CutLength(S, kFormDataMaxText);
            Int32(static_cast<int32_t>(n));
            out_.append(S.data(), n);
            return;
        }
        std::string bytes = Utf8ToAnsi(S, codePage_);
        const size_t n = std::min(bytes.size(), kFormDataMaxText);
        Int32(static_cast<int32_t>(n));
        out_.append(bytes.data(), n);
        // The converted copy can hold a password field's text, so it is wiped before it is freed.
        WipeString(bytes);
    }
    void Reserve(size_t N) { out_.reserve(N); }
    std::string Take() { return std::move(out_); }

private:
    // Least significant byte first, whatever the machine's own order: kFormDataMarker, 0x7FFFFFFF,
    // goes out as FF FF FF 7F. N is at most 8, the size of b.
    void Raw(uint64_t V, int N)
    {
        char b[8];
        for (int i = 0; i < N; ++i)
            b[i] = static_cast<char>(V >> (8 * i));
        out_.append(b, static_cast<size_t>(N));
    }
    int codePage_;
    std::string out_;
};

// Only views the data, so the caller's bytes must outlive the reader. pos_ must never pass the end
// of data_: Need subtracts it from the size, and the unsigned result would wrap around.
class TStreamReader
{
public:
    TStreamReader(std::string_view Data, int CodePage) : data_(Data), codePage_(CodePage) {}

    int32_t Int32() { return static_cast<int32_t>(Raw(4)); }
    uint8_t Byte() { return static_cast<uint8_t>(Raw(1)); }
    uint64_t Uint64() { return Raw(8); }
    void Rect(TFormRect& R)
    {
        R.Left = Int32();
        R.Top = Int32();
        R.Right = Int32();
        R.Bottom = Int32();
    }
    // A count of 0 or less reads nothing; a count beyond the bytes left fails before anything
    // is allocated.
    void Text(std::string& S)
    {
        const int32_t n = Int32();
        if (n <= 0) {
            S.clear();
            return;
        }
        Need(static_cast<size_t>(n));
        const std::string_view bytes = data_.substr(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        if (codePage_ == kCodePageUtf8)
            S.assign(bytes);
        else
            S = AnsiToUtf8(bytes, codePage_);
    }
    void Back(size_t N) { pos_ -= N; }

private:
    void Need(size_t N) const
    {
        if (data_.size() - pos_ < N) throw EReadError(kStreamReadError);
    }
    uint64_t Raw(int N)
    {
        Need(static_cast<size_t>(N));
        uint64_t v = 0;
        for (int i = 0; i < N; ++i)
            v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
        pos_ += static_cast<size_t>(N);
        return v;
    }
    std::string_view data_;
    size_t pos_ = 0;
    int codePage_;
};

// Splits at Sep; a separator at the very end adds no empty item; an empty text has no items.
std::vector<std::string> SplitItems(const std::string& S, char Sep)
{
    std::vector<std::string> out;
    if (S.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t p = S.find(Sep, start);
        if (p == std::string::npos) {
            if (start < S.size()) out.push_back(S.substr(start));
            break;
        }
        // A leading or doubled separator does give an empty item: "a//b" splits into "a", "" and
        // "b".
        out.push_back(S.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

size_t CountDots(std::string_view S)
{
    return static_cast<size_t>(std::count(S.begin(), S.end(), '.'));
}

bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}

} // namespace

size_t Utf8CutLength(std::string_view S, size_t Max)
{
    if (S.size() <= Max) return S.size();
    // S[n] is the first byte that would be cut off; if it continues a character, the cut moves
    // back to that character's start. For "a" followed by the bytes E2 82 AC and Max 3, n goes
    // from 3 to 1 and only "a" is kept.
    size_t n = Max;
    // A UTF-8 character has at most 3 continuation bytes: never step back further (bytes that
    // are not UTF-8 are cut where they are).
    for (int back = 0; back < 3 && n > 0 && (static_cast<uint8_t>(S[n]) & 0xC0) == 0x80; ++back)
        --n;
    if ((static_cast<uint8_t>(S[n]) & 0xC0) == 0x80) return Max;
    return n;
}

// ---------------------------------------------------------------------------------------------

TFormFieldInfo::~TFormFieldInfo()
{
    WipeString(Text);
    WipeString(ListValues);
}

void TFormFieldInfo::Scale(float Factor)
{
    // Also avoids the trip through float, which is exact only up to 2^24: 16777217 would come back
    // as 16777216.
    if (Factor == 1.0f) return;
    Bounds.Left = ScaleCoord(Factor, Bounds.Left);
    Bounds.Top = ScaleCoord(Factor, Bounds.Top);
    Bounds.Right = ScaleCoord(Factor, Bounds.Right);
    Bounds.Bottom = ScaleCoord(Factor, Bounds.Bottom);
}

TBasicFormData::~TBasicFormData() = default;

// The pointer stays valid while further fields are added or sorted, since the vector moves only
// the owning pointers; Clear ends its life.
TFormFieldInfo* TBasicFormData::AddField()
{
    fields_.push_back(std::make_unique<TFormFieldInfo>(this));
    return fields_.back().get();
}

TFormFieldInfo* TBasicFormData::FindField(std::string_view Id) const
{
    for (const auto& f : fields_)
        if (SameTextFolded(f->Id, Id)) return f.get();
    return nullptr;
}

void TBasicFormData::Clear()
{
    URL.clear();
    Path.clear();
    Title.clear();
    FocusedId.clear();
    AutoAction = false;
    Window = 0;
    Properties.reset();
    Physical = false;
    // Destroys the fields, whose destructors wipe their texts; pointers from AddField or GetField
    // dangle afterwards.
    fields_.clear();
}

std::string TBasicFormData::SaveToString(int CodePage) const
{
    TStreamWriter w(CodePage);
    // An upper bound for UTF-8: 52 fixed bytes for the form and 39 for each field, plus the uncut
    // text sizes. Reserving it up front keeps the buffer from growing, which would free an old
    // block with texts still in it.
    size_t size =
        4 + 1 + 4 + Path.size() + 8 + 1 + 16 + 12 + Title.size() + URL.size() + FocusedId.size() + 2 + 4;
    for (const auto& f : fields_)
        size += 16 + f->Id.size() + f->ReservedText.size() + f->Text.size() + 4 + 2 + 16 + 1 +
                f->ListValues.size();
    w.Reserve(size);
    w.Int32(kFormDataMarker);
    w.Byte(kFormDataVersion);
    w.Text(Path);
    w.Uint64(Window);
    w.Byte(Source);
    w.Rect(Bounds);
    w.Text(Title);
    w.Text(URL);
    w.Text(FocusedId);
    w.Byte(AutoAction ? 1 : 0);
    w.Byte(RuleMatched ? 1 : 0);
    w.Int32(static_cast<int32_t>(fields_.size()));
    for (const auto& f : fields_) {
        w.Text(f->Id);
        w.Text({}); // ReservedText
        w.Text(f->Text);
        w.Int32(0); // ReservedInt
        w.Byte(f->IsPassword ? 1 : 0);
        w.Byte(f->IsReadOnly ? 1 : 0);
        w.Rect(f->Bounds);
        w.Byte(f->IsList ? 1 : 0);
        w.Text(f->ListValues);
    }
    return w.Take();
}

void TBasicFormData::LoadFromString(std::string_view Data, int CodePage)
{
    Clear();
    // Clear keeps RuleMatched; a stream older than version 13 does not carry it, and a value
    // left from an earlier form must not survive into this one.
    RuleMatched = false;
    TStreamReader r(Data, CodePage);
    int version = 0;
    // Without the marker these four bytes are already the length of Path, so they are given back
    // and version stays 0.
    if (r.Int32() == kFormDataMarker)
        version = r.Byte();
    else
        r.Back(4);
    r.Text(Path);
    Window = r.Uint64();
    Source = r.Byte();
    r.Rect(Bounds);
    r.Text(Title);
    r.Text(URL);
    r.Text(FocusedId);
    AutoAction = r.Byte() != 0;
    if (version >= 13) RuleMatched = r.Byte() != 0;
    // The count is not checked in advance. A field takes at least 39 bytes, so a count too large
    // runs out of data and raises EReadError, leaving the last field partly filled; 0 or a
    // negative count adds none.
    for (int32_t count = r.Int32(); count > 0; --count) {
        TFormFieldInfo* f = AddField();
        r.Text(f->Id);
        r.Text(f->ReservedText);
        r.Text(f->Text);
        f->ReservedInt = r.Int32();
        f->IsPassword = r.Byte() != 0;
        f->IsReadOnly = r.Byte() != 0;
        r.Rect(f->Bounds);
        f->IsList = r.Byte() != 0;
        r.Text(f->ListValues);
    }
}

void TBasicFormData::Scale(float Factor)
{
    if (Factor == 1.0f) return;
    for (auto& f : fields_)
        f->Scale(Factor);
}

int CompareFieldPositions(const TFormFieldInfo& A, const TFormFieldInfo& B)
{
    if (A.Bounds.Top != B.Bounds.Top) return A.Bounds.Top < B.Bounds.Top ? -1 : 1;
    if (A.Bounds.Left != B.Bounds.Left) return A.Bounds.Left < B.Bounds.Left ? -1 : 1;
    return 0;
}

void TBasicFormData::SortByPosition()
{
    std::stable_sort(fields_.begin(), fields_.end(),
                     [](const auto& a, const auto& b) { return CompareFieldPositions(*a, *b) < 0; });
}

// ---------------------------------------------------------------------------------------------

std::string EscapePathPart(std::string_view S)
{
    std::string out;
    out.reserve(S.size());
    for (char c : S) {
        // The escape sign is escaped itself, which makes the result reversible. '.' is 46 and
        // becomes '%' and 'N' (78), so "a.b" gives "a%Nb".
        if (c == '#' || c == '%' || c == '.' || c == '/') {
            out += '%';
            out += static_cast<char>(c + 32);
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapePathPart(std::string_view S)
{
    std::string out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == '%' && i + 1 < S.size()) {
            out += static_cast<char>(static_cast<uint8_t>(S[i + 1]) - 32);
            ++i;
        } else {
            out += S[i];
        }
    }
    return out;
}

void NormalizeHostPair(std::string& A, std::string& B)
{
    const auto host = [](const std::string& s) { return std::string_view(s).substr(0, s.find('/')); };
    const bool subA = CountDots(host(A)) > 1;
    const bool subB = CountDots(host(B)) > 1;
    const size_t dotA = A.find('.');
    const size_t dotB = B.find('.');
    // 1-based positions of the first dot, 0 when none.
    const size_t pA = dotA == std::string::npos ? 0 : dotA + 1;
    const size_t pB = dotB == std::string::npos ? 0 : dotB + 1;
    // pA > 1 means a character precedes the dot, so pA - 2 is a valid index. For
    // "mail1.example.com" and "mail2.example.com" both dots are at position 6, the digits at index
    // 4, and "mail" agrees, which leaves "example.com" twice.
    if (subA && subB && pA > 1 && pA == pB && IsDigit(A[pA - 2]) && IsDigit(B[pB - 2]) &&
        A.compare(0, pA - 2, B, 0, pA - 2) == 0) {
        A.erase(0, pA);
        B.erase(0, pB);
        return;
    }
    for (std::string* s : {&A, &B}) {
        const bool sub = s == &A ? subA : subB;
        if (!sub) continue;
        if (!s->empty() && ((*s)[0] == '.' || s->compare(0, 3, "www") == 0)) s->erase(0, s->find('.') + 1);
    }
}

// Adds up to 5 for the scheme, 95 for host and path and 45 for the query. Two equal addresses
// without a query thus reach 100; 145 needs equal queries with at least one item.
int32_t CompareUrls(std::string_view A, std::string_view B, bool Exact)
{
    int32_t score = 0;
    const auto scheme = [](std::string_view s) {
        const size_t p = s.find("://");
        return p == std::string_view::npos ? std::string_view() : s.substr(0, p + 3);
    };
    const std::string_view schemeA = scheme(A), schemeB = scheme(B);
    if (SameTextFolded(schemeA, schemeB)) score += 5;
    const auto split = [](std::string_view rest, std::string& path, std::string& query) {
        size_t p = rest.find('?');
        if (p == std::string_view::npos) p = rest.find(';');
        if (p == std::string_view::npos) {
            path = FoldCase(rest);
            query.clear();
        } else {
            path = FoldCase(rest.substr(0, p));
            query = FoldCase(rest.substr(p + 1));
        }
    };
    std::string pathA, queryA, pathB, queryB;
    split(A.substr(schemeA.size()), pathA, queryA);
    split(B.substr(schemeB.size()), pathB, queryB);

    if (pathA == pathB) {
        score += 95;
    } else {
        if (!Exact) NormalizeHostPair(pathA, pathB);
        if (!Exact && pathA == pathB) {
            score += 90;
        } else {
            const std::vector<std::string> segA = SplitItems(pathA, '/'), segB = SplitItems(pathB, '/');
            const size_t n = std::min(segA.size(), segB.size());
            if (n == 0 || segA[0] != segB[0]) return score;
            // From the same host on, the score restarts at 80 and shared leading segments add up
            // to 10. "h/a/b" and "h/a/c/d" share one segment after the host, out of at most three:
            // 10 / 3 gives 3, so 83.
            score = 80;
            size_t m = 0;
            for (size_t i = 1; i < n && segA[i] == segB[i]; ++i)
                ++m;
            size_t k = std::max(segA.size(), segB.size());
            if (k > 1) --k;
            score += static_cast<int32_t>((m * 10) / k);
        }
    }
    {
        // Sorting makes the order of the parameters irrelevant and lets the loop below walk both
        // lists in step.
        std::vector<std::string> a = SplitItems(queryA, '&'), b = SplitItems(queryB, '&');
        const auto less = [](const std::string& x, const std::string& y) { return CompareFolded(x, y) < 0; };
        std::stable_sort(a.begin(), a.end(), less);
        std::stable_sort(b.begin(), b.end(), less);
        const size_t q = std::max(a.size(), b.size());
        if (q > 0) {
            size_t i = 0;
            // Deletes whatever occurs on one side only, until both lists hold just the common
            // items. "a=1&b=2" against "b=2&c=3&d=4" leaves "b=2": 1 x 45 / 3 adds 15.
            while (i < a.size() || i < b.size()) {
                if (i >= b.size()) {
                    a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (i >= a.size()) {
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    const int c = CompareFolded(a[i], b[i]);
                    if (c < 0)
                        a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
                    else if (c > 0)
                        b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
                    else
                        ++i;
                }
            }
            score += static_cast<int32_t>((a.size() * 45) / q);
        }
    }
    return score;
}

} // namespace kastelo
