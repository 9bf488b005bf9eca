/*
 * Converts text between UTF-8, UTF-16 and a code page, and checks, repairs and shortens UTF-8.
 * UTF-16 is the hub: conversions between UTF-8 and a code page pass through it, except that UTF-8
 * to 65001 is only validated and copied. Page 1252 uses the table here, 65001 the UTF-8 routines,
 * and other pages iconv. The templates do the work for plain and wiping strings, and the public
 * functions choose the string types. Overloads without a page read the process-wide setting at
 * each call. Bad input makes a conversion throw, while SanitizeUtf8 replaces it.
 */
#include "platform/rtl/CodePage.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

#include "platform/rtl/Wipe.h"

namespace kastelo
{

namespace
{

std::atomic<int> g_codePage{kDefaultCodePage};

// Windows-1252 0x80-0x9F. The five bytes without a character there (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the C1 controls of the same value, so that every byte round-trips.
constexpr char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Gives the 1252 byte for one UTF-16 unit, or -1 when there is none. U+20AC is entry 0 of the
// table and gives 0x80, but U+0080 itself is not in the table and gives -1. Surrogates fail the
// same way, so callers need no separate test for them.
int From1252(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) return 0x80 + i;
    return -1;
}

// The offset is an index into the caller's input, and the message names only the code page, not
// the character.
[[noreturn]] void RaiseUnmappable(uint32_t c, std::size_t offset, int cp)
{
    throw ECodePageError("The text contains a character that code page " + std::to_string(cp) +
                             " cannot represent.",
                         c, offset);
}

std::string IconvName(int cp)
{
    if (cp == 20127) return "ASCII";
    if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
    if (cp == 20866) return "KOI8-R";
    if (cp == 21866) return "KOI8-U";
    if (cp == 932) return "CP932";
    if (cp == 936) return "CP936";
    if (cp == 949) return "CP949";
    if (cp == 950) return "CP950";
    return "CP" + std::to_string(cp);
}

// Owns one iconv descriptor. Callers must test ok() before using get(), because a page name iconv
// does not know only shows there. Copying is deleted, as two owners would close the same
// descriptor twice.
class Iconv
{
public:
    Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv()
    {
        // A failed iconv_open gives -1, which is no descriptor and must not be closed.
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Converts through iconv; returns false and the offset of the failing input on EILSEQ/EINVAL.
template <class Str> bool RunIconv(Iconv& cv, const char* in, size_t inLen, Str& out, size_t& failOffset)
{
    // Four output bytes for each input byte plus 16 make a second round rare, but the loop does
    // not depend on it: a full buffer is emptied into out and used again.
    std::vector<char, WipeAllocator<char>> buf(inLen * 4 + 16);
    char* inp = const_cast<char*>(in);
    size_t inLeft = inLen;
    out.clear();
    while (true) {
        char* outp = buf.data();
        size_t outLeft = buf.size();
        // iconv moves inp and inLeft past what it has converted, so the next round goes on from
        // there. For empty input the null pointers make the call touch only the shift state.
        size_t r = iconv(cv.get(), inLeft ? &inp : nullptr, inLeft ? &inLeft : nullptr, &outp, &outLeft);
        // Appended before the result is tested, since a call that stops with E2BIG has already
        // written valid output that must be kept.
        out.append(buf.data(), buf.size() - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // iconv stops at the start of the sequence it rejects, so with 10 input bytes and 4
            // left the failing offset is 6.
            failOffset = inLen - inLeft;
            return false;
        }
        if (inLeft == 0) {
            // Flush shift state.
            outp = buf.data();
            outLeft = buf.size();
            iconv(cv.get(), nullptr, nullptr, &outp, &outLeft);
            out.append(buf.data(), buf.size() - outLeft);
            WipeMemory(buf.data(), buf.size());
            return true;
        }
    }
}

// Takes the string type as a parameter so that wiping strings are filled directly, with no plain
// temporary. U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2
// 82 AC.
template <class Str> void AppendUtf8To(Str& Out, uint32_t CodePoint)
{
    if (CodePoint < 0x80) {
        Out.push_back(static_cast<char>(CodePoint));
    } else if (CodePoint < 0x800) {
        Out.push_back(static_cast<char>(0xC0 | (CodePoint >> 6)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    } else if (CodePoint < 0x10000) {
        Out.push_back(static_cast<char>(0xE0 | (CodePoint >> 12)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    } else {
        Out.push_back(static_cast<char>(0xF0 | (CodePoint >> 18)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    }
}

} // namespace

void AppendUtf8(std::string& Out, uint32_t CodePoint)
{
    AppendUtf8To(Out, CodePoint);
}

int32_t DecodeUtf8(std::string_view S, std::size_t& i) noexcept
{
    unsigned char c = static_cast<unsigned char>(S[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // n is the number of continuation bytes that the lead byte announces, and cp starts with the
    // lead's payload bits.
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0)
        n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 3, cp = c & 0x07;
    else
        return -1;
    // The last byte needed is at i + n, so a lead byte too close to the end fails before anything
    // beyond S is read.
    if (i + static_cast<size_t>(n) >= S.size()) return -1;
    for (int k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(S[i + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n continuation bytes. C0 80 decodes to 0, which is below
    // 0x80, and is refused as overlong.
    static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // The position moves only here, after every check has passed; SanitizeUtf8 relies on it still
    // pointing at the bad byte after a failure.
    i += static_cast<size_t>(n) + 1;
    return static_cast<int32_t>(cp);
}

int CodePage()
{
    return g_codePage.load(std::memory_order_relaxed);
}

bool IsCodePageSupported(int cp)
{
    if (cp == 1252 || cp == kCodePageUtf8) return true;
    if (cp <= 0) return false;
    // Opens a converter just to see whether iconv knows the name; it is closed on return.
    Iconv cv("UTF-16LE", IconvName(cp));
    return cv.ok();
}

void SetCodePage(int cp)
{
    // Checked before the store, so a refused page leaves the current one in force.
    if (!IsCodePageSupported(cp))
        throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    g_codePage.store(cp, std::memory_order_relaxed);
}

bool CodePageKeepsAscii(int Cp)
{
    if (Cp == kDefaultCodePage || Cp == kCodePageUtf8) return true;
    // The last page that answered yes and the last that answered no are kept apart, so two pages
    // with different answers do not push each other out. Each value is a whole answer in itself,
    // so racing threads at worst repeat the test.
    static std::atomic<int> same{0}, differs{0};
    if (same.load(std::memory_order_relaxed) == Cp) return true;
    if (differs.load(std::memory_order_relaxed) == Cp) return false;
    // Builds the bytes 0 to 127 and decodes them once; the page passes only if the UTF-8 result is
    // identical.
    std::string ascii(128, '\0');
    for (size_t i = 0; i < ascii.size(); ++i)
        ascii[i] = static_cast<char>(i);
    bool ok = false;
    try {
        ok = AnsiToUtf8(ascii, Cp) == ascii;
    } catch (const Exception&) {
        // a code page that cannot be converted keeps nothing as it is
    }
    (ok ? same : differs).store(Cp, std::memory_order_relaxed);
    return ok;
}

bool IsAsciiText(std::string_view S) noexcept
{
    const char* p = S.data();
    const size_t n = S.size();
#if defined(__SSE2__)
    if (n >= 16) {
        // ORs the blocks together and tests the top bits once at the end. For 40 bytes the first
        // read covers 24-39 and the loop 0-15 and 16-31; the overlap is harmless because a
        // repeated OR changes nothing.
        const char* const e = p + n;
        // The last 16 bytes are read first, overlapping the loop's last block.
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16));
        for (; e - p > 16; p += 16)
            high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm_movemask_epi8(high) == 0;
    }
#endif
    // Word-wide; the last word and short texts are read overlapping rather than byte by byte.
    auto load = [](const char* q, size_t k) {
        uint64_t w = 0;
        // memcpy allows reads at any alignment; with k = 4 the other bytes of w stay zero and
        // cannot look like non-ASCII.
        std::memcpy(&w, q, k);
        return w;
    };
    uint64_t high = 0;
    if (n >= 8) {
        // With 20 bytes the loop reads 0-7 and 8-15, and the final load reads 12-19.
        for (size_t i = 0; i + 8 < n; i += 8)
            high |= load(p + i, 8);
        high |= load(p + n - 8, 8);
    } else if (n >= 4) {
        high = load(p, 4) | load(p + n - 4, 4);
    } else if (n > 0) {
        // For one to three bytes, the first, middle and last index together cover them all.
        high = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
               static_cast<unsigned char>(p[n - 1]);
    }
    return (high & 0x8080808080808080ull) == 0;
}

bool IsValidUtf8(std::string_view S)
{
    for (size_t i = 0; i < S.size();)
        if (DecodeUtf8(S, i) < 0) return false;
    return true;
}

namespace
{

// The conversions, for plain and for wiping strings alike: with wiping strings every block that
// growth releases is wiped too, so a secret leaves no copy behind.

template <class WStr> WStr Utf8ToUtf16T(std::string_view S)
{
    WStr out;
    // Enough for the whole result, as no character takes more UTF-16 units than UTF-8 bytes (four
    // bytes become two units).
    out.reserve(S.size());
    for (size_t i = 0; i < S.size();) {
        int32_t cp = DecodeUtf8(S, i);
        if (cp < 0) {
            WipeString(out);
            throw ECodePageError("Invalid UTF-8 text.");
        }
        if (cp >= 0x10000) {
            // Splits a character above U+FFFF into a surrogate pair. U+1F600 leaves 0xF600, whose
            // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

template <class Str> Str Utf16ToUtf8T(std::u16string_view S)
{
    // Sized once, so that growing leaves no partial copy of the text (it may be a secret) behind.
    std::size_t bytes = 0;
    // A high surrogate counts for the whole pair (4 bytes) and a low one for nothing. Unpaired
    // surrogates make the count wrong, but the loop below then throws anyway.
    for (const char16_t c : S)
        bytes += c < 0x80                     ? 1
                 : c < 0x800                  ? 2
                 : c >= 0xD800 && c <= 0xDBFF ? 4
                 : c >= 0xDC00 && c <= 0xDFFF ? 0
                                              : 3;
    Str out;
    out.reserve(bytes);
    for (size_t i = 0; i < S.size(); ++i) {
        uint32_t c = S[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= S.size() || S[i + 1] < 0xDC00 || S[i + 1] > 0xDFFF) {
                WipeString(out);
                throw ECodePageError("Invalid UTF-16 text.");
            }
            // Joins the pair again: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
            // half is then skipped, so a low surrogate met by the loop itself is unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            WipeString(out);
            throw ECodePageError("Invalid UTF-16 text.");
        }
        AppendUtf8To(out, c);
    }
    return out;
}

// Encodes UTF-16 in the given page and fails at the first character without a form there. Partial
// output is wiped before each throw that follows a started conversion.
template <class Str> Str WideToAnsiT(std::u16string_view S, int cp)
{
    if (cp == 1252) {
        // Each UTF-16 unit that 1252 can hold becomes exactly one byte, so the result is sized at
        // once and filled by index.
        Str out(S.size(), '\0');
        for (size_t i = 0; i < S.size(); ++i) {
            int b = From1252(S[i]);
            if (b < 0) {
                uint32_t c = S[i];
                // Joins a valid pair only for the error, so that it reports the whole character;
                // the offset stays at the high surrogate.
                if (c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 &&
                    S[i + 1] <= 0xDFFF)
                    c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00u);
                WipeString(out);
                RaiseUnmappable(c, i, cp);
            }
            out[i] = static_cast<char>(b);
        }
        return out;
    }
    if (cp == kCodePageUtf8) return Utf16ToUtf8T<Str>(S);
    Iconv cv(IconvName(cp), "UTF-16LE");
    if (!cv.ok()) throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    Str out;
    size_t fail = 0;
    if (!RunIconv(cv, reinterpret_cast<const char*>(S.data()), S.size() * 2, out, fail)) {
        WipeString(out);
        // iconv counts bytes, callers count UTF-16 units: byte offset 6 is unit 3.
        size_t idx = fail / 2;
        uint32_t c = idx < S.size() ? S[idx] : 0;
        RaiseUnmappable(c, idx, cp);
    }
    return out;
}

// Str is the byte string type used for iconv's UTF-16LE output.
template <class WStr, class Str> WStr AnsiToWideT(std::string_view Bytes, int cp)
{
    if (cp == 1252) {
        WStr out(Bytes.size(), u'\0');
        for (size_t i = 0; i < Bytes.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(Bytes[i]);
            // Only 0x80-0x9F need the table; every other 1252 byte equals its code point.
            out[i] = (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : static_cast<char16_t>(b);
        }
        return out;
    }
    if (cp == kCodePageUtf8) return Utf8ToUtf16T<WStr>(Bytes);
    Iconv cv("UTF-16LE", IconvName(cp));
    if (!cv.ok()) throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    Str raw;
    size_t fail = 0;
    if (!RunIconv(cv, Bytes.data(), Bytes.size(), raw, fail)) {
        WipeString(raw);
        uint32_t b = fail < Bytes.size() ? static_cast<unsigned char>(Bytes[fail]) : 0;
        throw ECodePageError("The text is not valid in code page " + std::to_string(cp) + ".", b, fail);
    }
    WStr out(raw.size() / 2, u'\0');
    // Puts each unit together from its low byte first, as UTF-16LE orders them: AC 20 becomes
    // 0x20AC.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                       (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    WipeString(raw);
    return out;
}

// Target 65001 needs no change of bytes, only a check that they are valid. Other pages go through
// UTF-16 in w, which is wiped on success and on failure, so its type matters as much as that of
// the result.
template <class Str, class WStr> Str Utf8ToAnsiT(std::string_view S, int cp)
{
    if (cp == kCodePageUtf8) {
        if (!IsValidUtf8(S)) throw ECodePageError("Invalid UTF-8 text.");
        return Str(S.data(), S.size());
    }
    WStr w = Utf8ToUtf16T<WStr>(S);
    try {
        Str r = WideToAnsiT<Str>(w, cp);
        WipeString(w);
        return r;
    } catch (...) {
        WipeString(w);
        throw;
    }
}

// The reverse route, also through UTF-16. For 65001 it decodes and encodes again, so malformed
// bytes are refused here too.
template <class Str, class WStr> Str AnsiToUtf8T(std::string_view Bytes, int cp)
{
    WStr w = AnsiToWideT<WStr, Str>(Bytes, cp);
    try {
        Str r = Utf16ToUtf8T<Str>(w);
        WipeString(w);
        return r;
    } catch (...) {
        WipeString(w);
        throw;
    }
}

// Number of bytes, from S[Pos] on, of the longest start of a well-formed sequence (at least 1);
// called where DecodeUtf8 failed, so that the bytes make no whole character.
std::size_t IllFormedLength(std::string_view S, std::size_t Pos)
{
    const unsigned char c = static_cast<unsigned char>(S[Pos]);
    int n;
    // The narrower ranges refuse what no further byte could mend: overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    // For E2 82 41 the byte 82 fits and 41 does not, so the length is 2 and 41 is read as a
    // character of its own. For E0 80 the second byte is below A0 and the length is 1.
    for (int k = 1; k <= n && Pos + len < S.size(); ++k, ++len) {
        const unsigned char cc = static_cast<unsigned char>(S[Pos + len]);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
    }
    return len;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view S)
{
    return Utf8ToUtf16T<std::u16string>(S);
}

std::string Utf16ToUtf8(std::u16string_view S)
{
    return Utf16ToUtf8T<std::string>(S);
}

std::string TruncateUtf8(std::string_view S, std::size_t MaxBytes)
{
    if (S.size() <= MaxBytes) return std::string(S);
    // S is longer than MaxBytes here, so S[end] exists. With a limit of 2, 61 E2 82 AC 62 steps
    // back from 82 to E2 and keeps only 61. The ellipsis comes on top, so the result may exceed
    // MaxBytes by up to three bytes.
    std::size_t end = MaxBytes;
    // Step back over continuation bytes to the start of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(S[end]) & 0xC0) == 0x80)
        --end;
    std::string out(S.substr(0, end));
    out += "\xE2\x80\xA6";
    return out;
}

std::string SanitizeUtf8(std::string_view S)
{
    std::string out;
    // The largest result at once: every byte may become the three bytes of U+FFFD.
    out.reserve(S.size() * 3);
    for (size_t i = 0; i < S.size();) {
        // Remembers the start, because a successful decode moves i past the character that is then
        // copied unchanged.
        const size_t at = i;
        if (DecodeUtf8(S, i) >= 0) {
            out.append(S.data() + at, i - at);
        } else {
            AppendUtf8To(out, 0xFFFD);
            // The length is at least 1, so the loop advances on any input.
            i += IllFormedLength(S, i);
        }
    }
    return out;
}

std::string WideToAnsi(std::u16string_view S, int cp)
{
    return WideToAnsiT<std::string>(S, cp);
}

std::u16string AnsiToWide(std::string_view Bytes, int cp)
{
    return AnsiToWideT<std::u16string, std::string>(Bytes, cp);
}

std::string WideToAnsi(std::u16string_view S)
{
    return WideToAnsi(S, CodePage());
}
std::u16string AnsiToWide(std::string_view Bytes)
{
    return AnsiToWide(Bytes, CodePage());
}

std::string Utf8ToAnsi(std::string_view S, int cp)
{
    return Utf8ToAnsiT<std::string, std::u16string>(S, cp);
}

std::string AnsiToUtf8(std::string_view Bytes, int cp)
{
    return AnsiToUtf8T<std::string, std::u16string>(Bytes, cp);
}

std::string Utf8ToAnsi(std::string_view S)
{
    return Utf8ToAnsi(S, CodePage());
}
std::string AnsiToUtf8(std::string_view Bytes)
{
    return AnsiToUtf8(Bytes, CodePage());
}

// Choosing wiping types for both the result and the UTF-16 step is all that differs from
// Utf8ToAnsi.
SecureString Utf8ToAnsiSecure(std::string_view S, int cp)
{
    return Utf8ToAnsiT<SecureString, SecureWideString>(S, cp);
}
SecureString Utf8ToAnsiSecure(std::string_view S)
{
    return Utf8ToAnsiSecure(S, CodePage());
}
SecureString AnsiToUtf8Secure(std::string_view Bytes, int cp)
{
    return AnsiToUtf8T<SecureString, SecureWideString>(Bytes, cp);
}
SecureString AnsiToUtf8Secure(std::string_view Bytes)
{
    return AnsiToUtf8Secure(Bytes, CodePage());
}

// For 1252 it only checks each unit and allocates nothing, as units and bytes correspond one to
// one. Other pages are converted in full to learn the length, and the temporary text is wiped.
std::size_t AnsiLength(std::u16string_view S, int cp)
{
    if (cp == 1252) {
        for (size_t i = 0; i < S.size(); ++i)
            if (From1252(S[i]) < 0) RaiseUnmappable(S[i], i, cp);
        return S.size();
    }
    std::string t = WideToAnsi(S, cp);
    size_t n = t.size();
    WipeString(t);
    return n;
}

} // namespace kastelo
