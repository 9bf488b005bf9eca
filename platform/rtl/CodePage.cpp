#include "platform/rtl/CodePage.h"

#include <atomic>
#include <cerrno>
#include <iconv.h>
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

int From1252(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) return 0x80 + i;
    return -1;
}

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

class Iconv
{
public:
    Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv()
    {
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
bool RunIconv(Iconv& cv, const char* in, size_t inLen, std::string& out, size_t& failOffset)
{
    std::vector<char, WipeAllocator<char>> buf(inLen * 4 + 16);
    char* inp = const_cast<char*>(in);
    size_t inLeft = inLen;
    out.clear();
    while (true) {
        char* outp = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cv.get(), inLeft ? &inp : nullptr, inLeft ? &inLeft : nullptr, &outp, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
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

} // namespace

void AppendUtf8(std::string& Out, uint32_t CodePoint)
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

int32_t DecodeUtf8(std::string_view S, std::size_t& i) noexcept
{
    unsigned char c = static_cast<unsigned char>(S[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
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
    if (i + static_cast<size_t>(n) >= S.size()) return -1;
    for (int k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(S[i + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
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
    Iconv cv("UTF-16LE", IconvName(cp));
    return cv.ok();
}

void SetCodePage(int cp)
{
    if (!IsCodePageSupported(cp))
        throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    g_codePage.store(cp, std::memory_order_relaxed);
}

bool IsValidUtf8(std::string_view S)
{
    for (size_t i = 0; i < S.size();)
        if (DecodeUtf8(S, i) < 0) return false;
    return true;
}

std::u16string Utf8ToUtf16(std::string_view S)
{
    std::u16string out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size();) {
        int32_t cp = DecodeUtf8(S, i);
        if (cp < 0) throw ECodePageError("Invalid UTF-8 text.");
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view S)
{
    std::string out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        uint32_t c = S[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= S.size() || S[i + 1] < 0xDC00 || S[i + 1] > 0xDFFF)
                throw ECodePageError("Invalid UTF-16 text.");
            c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            throw ECodePageError("Invalid UTF-16 text.");
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string WideToAnsi(std::u16string_view S, int cp)
{
    if (cp == 1252) {
        std::string out(S.size(), '\0');
        for (size_t i = 0; i < S.size(); ++i) {
            int b = From1252(S[i]);
            if (b < 0) {
                uint32_t c = S[i];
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
    if (cp == kCodePageUtf8) return Utf16ToUtf8(S);
    Iconv cv(IconvName(cp), "UTF-16LE");
    if (!cv.ok()) throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    std::string out;
    size_t fail = 0;
    if (!RunIconv(cv, reinterpret_cast<const char*>(S.data()), S.size() * 2, out, fail)) {
        WipeString(out);
        size_t idx = fail / 2;
        uint32_t c = idx < S.size() ? S[idx] : 0;
        RaiseUnmappable(c, idx, cp);
    }
    return out;
}

std::u16string AnsiToWide(std::string_view Bytes, int cp)
{
    if (cp == 1252) {
        std::u16string out(Bytes.size(), u'\0');
        for (size_t i = 0; i < Bytes.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(Bytes[i]);
            out[i] = (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : static_cast<char16_t>(b);
        }
        return out;
    }
    if (cp == kCodePageUtf8) return Utf8ToUtf16(Bytes);
    Iconv cv("UTF-16LE", IconvName(cp));
    if (!cv.ok()) throw ECodePageError("Code page " + std::to_string(cp) + " is not supported.");
    std::string raw;
    size_t fail = 0;
    if (!RunIconv(cv, Bytes.data(), Bytes.size(), raw, fail)) {
        WipeString(raw);
        uint32_t b = fail < Bytes.size() ? static_cast<unsigned char>(Bytes[fail]) : 0;
        throw ECodePageError("The text is not valid in code page " + std::to_string(cp) + ".", b, fail);
    }
    std::u16string out(raw.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                       (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    WipeString(raw);
    return out;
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
    if (cp == kCodePageUtf8) {
        if (!IsValidUtf8(S)) throw ECodePageError("Invalid UTF-8 text.");
        return std::string(S);
    }
    std::u16string w = Utf8ToUtf16(S);
    try {
        std::string r = WideToAnsi(w, cp);
        WipeString(w);
        return r;
    } catch (...) {
        WipeString(w);
        throw;
    }
}

std::string AnsiToUtf8(std::string_view Bytes, int cp)
{
    std::u16string w = AnsiToWide(Bytes, cp);
    std::string r = Utf16ToUtf8(w);
    WipeString(w);
    return r;
}

std::string Utf8ToAnsi(std::string_view S)
{
    return Utf8ToAnsi(S, CodePage());
}
std::string AnsiToUtf8(std::string_view Bytes)
{
    return AnsiToUtf8(Bytes, CodePage());
}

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
