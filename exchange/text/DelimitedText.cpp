#include "exchange/text/DelimitedText.h"

#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace kastelo
{

namespace
{

constexpr std::size_t kChunk = 64 * 1024;

std::string LineText(int64_t Line)
{
    return "Line " + std::to_string(Line);
}

// The offset of the first byte of S that does not start a valid UTF-8 character.
std::size_t BadUtf8Offset(std::string_view S)
{
    std::size_t pos = 0;
    while (pos < S.size()) {
        std::size_t at = pos;
        if (DecodeUtf8(S, pos) < 0) return at;
    }
    return S.size();
}

// The first byte in [P, E) that is A, B or C; E when there is none. Sixteen bytes at a time; the
// last bytes are read as the sixteen that end at E when the text from Lo holds that many.
inline const char* FindAny(const char* Lo, const char* P, const char* E, char A, char B, char C) noexcept
{
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(A), b = _mm_set1_epi8(B), c = _mm_set1_epi8(C);
    auto matches = [&](const char* Q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
        return unsigned(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)), _mm_cmpeq_epi8(v, c))));
    };
    for (; E - P >= 16; P += 16)
        if (const unsigned m = matches(P)) return P + __builtin_ctz(m);
    if (P < E && E - Lo >= 16) {
        const unsigned m = matches(E - 16) >> (16 - (E - P));
        return m ? P + __builtin_ctz(m) : E;
    }
#else
    (void)Lo;
#endif
    for (; P < E; ++P)
        if (*P == A || *P == B || *P == C) return P;
    return E;
}

// Appends the value text T as it reads: a doubled quote (when Doubled) as one, a line feed as
// CR LF, and the escapes "\\", "\n" and "\r" as the characters they stand for.
void AppendDecoded(std::string_view T, bool Doubled, std::string& Out)
{
    const char* p = T.data();
    const char* const e = p + T.size();
    while (p < e) {
        const char* q = FindAny(T.data(), p, e, '\n', '\\', Doubled ? '"' : '\n');
        Out.append(p, q);
        if (q == e) break;
        if (*q == '\n') {
            Out += "\r\n";
            p = q + 1;
        } else if (*q == '\\') {
            if (q + 1 < e && (q[1] == '\\' || q[1] == 'n' || q[1] == 'r')) {
                Out += q[1] == '\\' ? '\\' : q[1] == 'n' ? '\n' : '\r';
                p = q + 2;
            } else {
                Out += '\\';
                p = q + 1;
            }
        } else {
            Out += '"';
            p = q + 1 < e && q[1] == '"' ? q + 2 : q + 1;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

TTextLineSource::TTextLineSource(TStream& Stream, int CodePage, std::size_t MaxLineBytes)
    : stream_(Stream), codePage_(CodePage ? CodePage : kastelo::CodePage()), maxLine_(MaxLineBytes)
{
}

TTextLineSource::~TTextLineSource()
{
    WipeMemory(buf_.get(), used_);
    WipeString(decoded_);
}

bool TTextLineSource::Fill()
{
    if (eof_) return false;
    char* b = buf_.get();
    if (pos_ > 0) {
        std::memmove(b, b + pos_, size_ - pos_);
        size_ -= pos_;
        pos_ = 0;
    }
    if (cap_ - size_ < kChunk) {
        const std::size_t cap = std::max(cap_ * 2, size_ + kChunk);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (size_) std::memcpy(grown.get(), b, size_);
        WipeMemory(b, used_);
        buf_ = std::move(grown);
        used_ = size_;
        cap_ = cap;
        b = buf_.get();
    }
    const int64_t n = stream_.Read(b + size_, int64_t(kChunk));
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    size_ += std::size_t(n);
    used_ = std::max(used_, size_);
    return true;
}

std::string_view TTextLineSource::Decode(std::string_view Raw)
{
    if (encoding_ == TTextEncoding::Utf16LE || encoding_ == TTextEncoding::Utf16BE) {
        if (Raw.size() % 2) throw EDelimitedError(LineText(line_) + " is not valid UTF-16 text.", line_);
        std::u16string w(Raw.size() / 2, u'\0');
        const bool le = encoding_ == TTextEncoding::Utf16LE;
        for (std::size_t i = 0; i < w.size(); ++i) {
            const auto a = static_cast<unsigned char>(Raw[2 * i]),
                       b = static_cast<unsigned char>(Raw[2 * i + 1]);
            w[i] = char16_t(le ? (a | (b << 8)) : ((a << 8) | b));
        }
        try {
            WipeString(decoded_);
            decoded_ = Utf16ToUtf8(w);
        } catch (const ECodePageError&) {
            WipeString(w);
            throw EDelimitedError(LineText(line_) + " is not valid UTF-16 text.", line_);
        }
        WipeString(w);
        return decoded_;
    }
    // ASCII is the same text in every code page this program converts.
    if (IsAsciiText(Raw)) return Raw;
    if (encoding_ == TTextEncoding::Utf8 || codePage_ == kCodePageUtf8) {
        if (!IsValidUtf8(Raw)) {
            throw EDelimitedError(LineText(line_) + " is not valid UTF-8 text (byte " +
                                      std::to_string(BadUtf8Offset(Raw) + 1) + ").",
                                  line_);
        }
        return Raw;
    }
    try {
        WipeString(decoded_);
        decoded_ = AnsiToUtf8(Raw, codePage_);
    } catch (const ECodePageError& e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(e.Character() & 0xFF));
        throw EDelimitedError(LineText(line_) + ": the byte " + hex + " at position " +
                                  std::to_string(e.Offset() + 1) + " has no character in code page " +
                                  std::to_string(codePage_) + ".",
                              line_);
    }
    return decoded_;
}

bool TTextLineSource::Next(std::string& Line)
{
    std::string_view v;
    if (!Next(v)) return false;
    Line.assign(v);
    return true;
}

bool TTextLineSource::Next(std::string_view& Line)
{
    if (!started_) {
        started_ = true;
        while (size_ < 3 && Fill()) {
        }
        auto at = [&](std::size_t i) { return i < size_ ? static_cast<unsigned char>(buf_[i]) : 0u; };
        if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
            encoding_ = TTextEncoding::Utf8;
            pos_ = 3;
        } else if (at(0) == 0xFF && at(1) == 0xFE) {
            encoding_ = TTextEncoding::Utf16LE;
            pos_ = 2;
        } else if (at(0) == 0xFE && at(1) == 0xFF) {
            encoding_ = TTextEncoding::Utf16BE;
            pos_ = 2;
        }
        consumed_ = int64_t(pos_);
    }
    const bool wide = encoding_ == TTextEncoding::Utf16LE || encoding_ == TTextEncoding::Utf16BE;
    const std::size_t unit = wide ? 2 : 1;
    // Code unit i (from pos_) as a character, for the line-end search.
    auto unitAt = [&](std::size_t i) -> unsigned {
        if (!wide) return static_cast<unsigned char>(buf_[i]);
        const auto a = static_cast<unsigned char>(buf_[i]), b = static_cast<unsigned char>(buf_[i + 1]);
        return encoding_ == TTextEncoding::Utf16LE ? (a | (b << 8)) : ((a << 8) | b);
    };
    // The first line break at or after From, npos when the buffer holds none.
    auto lineEnd = [&](std::size_t From) -> std::size_t {
        if (!wide) {
            const char* b = buf_.get();
            const char* q = FindAny(b, b + From, b + size_, '\n', '\r', '\n');
            return q == b + size_ ? std::string::npos : std::size_t(q - b);
        }
        for (std::size_t i = From; i + unit <= size_; i += unit) {
            const unsigned c = unitAt(i);
            if (c == '\n' || c == '\r') return i;
        }
        return std::string::npos;
    };
    std::size_t scan = pos_;
    for (;;) {
        const std::size_t end = lineEnd(scan);
        if (end != std::string::npos) {
            std::size_t next = end + unit;
            if (unitAt(end) == '\r') {
                if (next + unit > size_ && !eof_) {
                    scan = end; // the LF of a CR LF may be in the next chunk
                    const std::size_t keep = scan - pos_;
                    Fill();
                    scan = pos_ + keep;
                    continue;
                }
                if (next + unit <= size_ && unitAt(next) == '\n') next += unit;
            }
            ++line_;
            if (end - pos_ > maxLine_) {
                throw EDelimitedError(
                    LineText(line_) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_);
            }
            const std::string_view raw(buf_.get() + pos_, end - pos_);
            consumed_ += int64_t(next - pos_);
            pos_ = next;
            Line = Decode(raw);
            return true;
        }
        const std::size_t pending = size_ - pos_;
        if (pending > maxLine_) {
            throw EDelimitedError(
                LineText(line_ + 1) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_ + 1);
        }
        scan = size_ - (pending % unit); // whole code units already searched
        const std::size_t keep = scan - pos_;
        if (!Fill()) {
            if (size_ == pos_) return false;
            ++line_;
            const std::string_view raw(buf_.get() + pos_, size_ - pos_);
            consumed_ += int64_t(raw.size());
            pos_ = size_;
            Line = Decode(raw);
            return true;
        }
        scan = pos_ + keep;
    }
}

// ---------------------------------------------------------------------------------------------

bool ExtractCsvField(std::string_view Line, std::size_t& Pos, std::string_view Delimiter, std::string& Value,
                     bool& Last, bool* Quoted)
{
    const std::size_t start = std::min(Pos, Line.size());
    const std::string_view delim = Delimiter.empty() ? std::string_view(";") : Delimiter;
    bool doubled = false;
    std::size_t from = start;
    const bool quoted = start < Line.size() && Line[start] == '"' && delim != "\"";
    if (Quoted) *Quoted = quoted;
    if (quoted) {
        std::size_t closing = std::string_view::npos;
        for (std::size_t i = start + 1; i < Line.size(); ++i) {
            if (Line[i] != '"') continue;
            if (i + 1 < Line.size() && Line[i + 1] == '"') {
                doubled = true;
                ++i;
                continue;
            }
            closing = i;
            break;
        }
        if (closing == std::string_view::npos) {
            Value.assign(Line.substr(start));
            Pos = Line.size();
            Last = true;
            return false;
        }
        from = closing;
    }
    const std::size_t d = Line.find(delim, from);
    std::string_view text;
    if (d == std::string_view::npos) {
        text = Line.substr(start);
        Pos = Line.size();
        Last = true;
    } else {
        text = Line.substr(start, d - start);
        Pos = d + delim.size();
        Last = false;
    }
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    Value.clear();
    Value.reserve(text.size());
    AppendDecoded(text, doubled, Value);
    return true;
}

// ---------------------------------------------------------------------------------------------

TDelimitedReader::TDelimitedReader(TTextLineSource& Source, std::string Delimiter, int StartLine)
    : source_(Source), delim_(Delimiter.empty() ? std::string(";") : std::move(Delimiter)),
      startLine_(std::max(StartLine, 1))
{
}

TDelimitedReader::~TDelimitedReader()
{
    for (std::string* s : {&cont_, &joined_, &value_, &pending_.text, &header_.text, &work_.text})
        WipeString(*s);
}

std::string TDelimitedReader::DelimiterFromText(std::string_view Text)
{
    if (Text.size() == 3 && std::toupper(static_cast<unsigned char>(Text[0])) == 'T' &&
        std::toupper(static_cast<unsigned char>(Text[1])) == 'A' &&
        std::toupper(static_cast<unsigned char>(Text[2])) == 'B')
        return "\t";
    return std::string(Text);
}

// Keeps the raw text of a quoted value that the line does not close; false.
bool TDelimitedReader::Unclosed(std::string_view Raw)
{
    cont_.assign(Raw);
    cont_ += '\n';
    if (cont_.size() > kMaxDelimitedRecordBytes) {
        throw EDelimitedError(LineText(contLine_) +
                                  ": the quoted value that starts on this line is not closed "
                                  "within " +
                                  std::to_string(kMaxDelimitedRecordBytes) + " bytes.",
                              contLine_);
    }
    return false;
}

// The values of a line with a delimiter of one character other than the quote, by the rules of
// ExtractCsvField, in one pass that copies each value once.
bool TDelimitedReader::SplitOneCharacter(std::string_view Line, Record& Rec)
{
    const char delim = delim_[0];
    const char* const b = Line.data();
    const char* const e = b + Line.size();
    const char* s = b;
    for (;;) {
        const bool quoted = s < e && *s == '"';
        bool doubled = false, escapes = false; // escapes: a line feed or a backslash
        const char* from = s;
        if (quoted) {
            const char* closing = nullptr;
            for (const char* q = s + 1;;) {
                q = FindAny(b, q, e, '"', '\\', '\n');
                if (q == e) break;
                if (*q != '"') {
                    escapes = true;
                    ++q;
                } else if (q + 1 < e && q[1] == '"') {
                    doubled = true;
                    q += 2;
                } else {
                    closing = q;
                    break;
                }
            }
            if (!closing) return Unclosed(std::string_view(s, std::size_t(e - s)));
            from = closing;
        }
        const char* d = from;
        for (;;) {
            d = FindAny(b, d, e, delim, '\\', '\n');
            if (d == e || *d == delim) break;
            escapes = true;
            ++d;
        }
        std::string_view text(s, std::size_t(d - s));
        if (text.size() > 1 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        const std::size_t off = Rec.text.size();
        if (escapes || doubled)
            AppendDecoded(text, doubled, Rec.text);
        else
            Rec.text.append(text);
        Rec.cells.push_back({off, Rec.text.size() - off, quoted});
        if (d == e) break;
        s = d + 1;
    }
    return true;
}

bool TDelimitedReader::Split(std::string_view Line, Record& Rec)
{
    if (delim_.size() == 1 && delim_[0] != '"') {
        if (!SplitOneCharacter(Line, Rec)) return false;
    } else {
        std::size_t pos = 0;
        for (;;) {
            bool last = false, quoted = false;
            if (!ExtractCsvField(Line, pos, delim_, value_, last, &quoted)) return Unclosed(value_);
            Rec.cells.push_back({Rec.text.size(), value_.size(), quoted});
            Rec.text += value_;
            if (last) break;
        }
    }
    cont_.clear();
    // Trailing delimiters carry no value: empty unquoted values at the end are dropped. Departure:
    // the delimiters are not stripped from the line's text, which would also strip them inside a
    // quoted value that goes on on the next line.
    while (!Rec.cells.empty() && Rec.cells.back().len == 0 && !Rec.cells.back().quoted)
        Rec.cells.pop_back();
    maxFields_ = std::max(maxFields_, int(Rec.cells.size()));
    return true;
}

bool TDelimitedReader::Deliver(Record& Rec, TDelimitedMode Mode, const TLineCallback& Callback)
{
    current_ = Rec.line;
    const char* text = Rec.text.data();
    views_.clear();
    for (const Record::Cell& c : Rec.cells)
        views_.emplace_back(text + c.off, c.len);
    return Callback(views_, Mode);
}

void TDelimitedReader::Read(const TCallback& Callback)
{
    std::string value;
    struct TWipe {
        std::string& S;
        ~TWipe() { WipeString(S); }
    } wipe{value};
    ReadViews([&](std::string_view v, int i, TDelimitedMode m) {
        value.assign(v);
        return Callback(value, i, m);
    });
}

void TDelimitedReader::ReadViews(const TViewCallback& Callback)
{
    ReadLines([&](const std::vector<std::string_view>& Values, TDelimitedMode Mode) {
        if (Mode == TDelimitedMode::Folder) return Callback(Values.at(0), -1, Mode);
        for (std::size_t i = 0; i < Values.size(); ++i)
            if (!Callback(Values[i], int(i), Mode)) return false;
        return Callback(std::string_view(), -1, Mode);
    });
}

void TDelimitedReader::ReadLines(const TLineCallback& Callback)
{
    Record &pending = pending_, &header = header_, &work = work_;
    pending.Clear();
    header.Clear();
    work.Clear();
    bool hasPending = false, hasHeader = false, hasFolder = false, inValue = false;
    std::string folder;
    std::string_view line;
    int64_t folderLine = 0;
    const auto flushHeaderAndFolder = [&]() {
        if (hasHeader) {
            hasHeader = false;
            if (!Deliver(header, TDelimitedMode::FieldName, Callback)) return false;
        }
        if (hasFolder) {
            hasFolder = false;
            current_ = folderLine;
            views_.assign(1, folder);
            if (!Callback(views_, TDelimitedMode::Folder)) return false;
        }
        return true;
    };
    const auto flushPending = [&]() {
        if (!hasPending) return true;
        hasPending = false;
        if (pending.cells.empty() || pending.line < startLine_) return true;
        if (!flushHeaderAndFolder()) return false;
        return Deliver(pending, TDelimitedMode::Value, Callback);
    };
    for (;;) {
        try {
            if (!source_.Next(line)) break;
        } catch (const EDelimitedError&) {
            // The record before the line that cannot be read is whole.
            if (!inValue) flushPending();
            throw;
        }
        const int64_t n = source_.LineNumber();
        if (inValue) {
            // The line continues a quoted value. Until a line closes it, the line is only appended
            // (quotes inside the value come in pairs, which never span a line break).
            bool closes = false;
            const char* const e = line.data() + line.size();
            for (const char* q = line.data(); q < e;) {
                q = static_cast<const char*>(std::memchr(q, '"', std::size_t(e - q)));
                if (!q) break;
                if (q + 1 < e && q[1] == '"') {
                    q += 2;
                } else {
                    closes = true;
                    break;
                }
            }
            if (!closes) {
                cont_ += line;
                cont_ += '\n';
                if (cont_.size() > kMaxDelimitedRecordBytes) {
                    throw EDelimitedError(
                        LineText(contLine_) +
                            ": the quoted value that starts on this line is not closed within " +
                            std::to_string(kMaxDelimitedRecordBytes) + " bytes.",
                        contLine_);
                }
                continue;
            }
            joined_.assign(cont_);
            joined_ += line;
            if (Split(joined_, work)) {
                inValue = false;
                pending.Swap(work);
                hasPending = true;
            }
            continue;
        }
        std::string_view view(line);
        while (view.size() >= delim_.size() && view.substr(view.size() - delim_.size()) == delim_)
            view.remove_suffix(delim_.size());
        if (view.empty()) {
            if (!flushPending()) return;
            continue;
        }
        if (view == ">>>" && hasPending) {
            hasPending = false;
            if (pending.line < startLine_) {
                header.Swap(pending);
                hasHeader = true;
            } else {
                hasHeader = false;
                if (!Deliver(pending, TDelimitedMode::FieldName, Callback)) return;
            }
            continue;
        }
        if (view.size() >= 2 && view.front() == '[' && view.back() == ']') {
            // A data line right before a folder line belongs to the folder before it.
            if (!flushPending()) return;
            folder.assign(view.substr(1, view.size() - 2));
            folderLine = n;
            hasFolder = true;
            if (n >= startLine_ && !flushHeaderAndFolder()) return;
            continue;
        }
        if (!flushPending()) return;
        work.Clear();
        work.line = n;
        contLine_ = n;
        if (Split(line, work)) {
            pending.Swap(work);
            hasPending = true;
        } else {
            inValue = true;
        }
    }
    if (inValue) {
        throw EDelimitedError(
            LineText(contLine_) + ": the quoted value that starts on this line is not closed.", contLine_);
    }
    flushPending();
}

// ---------------------------------------------------------------------------------------------

namespace
{

// Marks the bytes a value may not hold as they are: those that are escaped or make it quoted.
void MarkSpecialBytes(bool (&Special)[256], std::string_view Delimiter)
{
    std::fill(std::begin(Special), std::end(Special), false);
    for (unsigned char c : std::string_view("\r\n\\\""))
        Special[c] = true;
    for (unsigned char c : Delimiter)
        Special[c] = true;
}

// Appends "\"" + S + "\"" with each quote doubled.
template <class Str> void AppendQuoted(Str& Out, std::string_view S)
{
    Out += '"';
    for (std::size_t at = 0;;) {
        const std::size_t q = S.find('"', at);
        if (q == std::string_view::npos) {
            Out.append(S.substr(at));
            break;
        }
        Out.append(S.substr(at, q + 1 - at));
        Out += '"';
        at = q + 1;
    }
    Out += '"';
}

// Appends Value as the writer puts it on a line; Scratch holds the escaped text of a value that
// needs escaping or quotes.
template <class Str>
void AppendDelimitedValue(Str& Out, std::string_view Value, std::string_view Delimiter,
                          const bool (&Special)[256], Str& Scratch)
{
    std::size_t first = 0;
    while (first < Value.size() && !Special[static_cast<unsigned char>(Value[first])])
        ++first;
    if (first == Value.size()) {
        Out.append(Value); // nothing to escape, no quote, no delimiter
        return;
    }
    Scratch.clear();
    Scratch.append(Value.substr(0, first));
    bool lf = false;
    for (std::size_t i = first; i < Value.size(); ++i) {
        const char c = Value[i];
        if (c == '\r' && i + 1 < Value.size() && Value[i + 1] == '\n') {
            Scratch += '\n'; // a line break of the value: LF inside quotes
            lf = true;
            ++i;
        } else if (c == '\r') {
            Scratch += "\\r";
        } else if (c == '\n') {
            Scratch += "\\n";
        } else if (c == '\\') {
            Scratch += "\\\\";
        } else {
            Scratch += c;
        }
    }
    // With a delimiter of several characters, a value holding any of them is quoted: "a|" before
    // "||" would otherwise be split inside the value.
    const std::string_view out(Scratch.data(), Scratch.size());
    const bool quote = lf || out.find('"') != std::string_view::npos ||
                       (Delimiter.size() == 1 ? out.find(Delimiter) != std::string_view::npos
                                              : out.find_first_of(Delimiter) != std::string_view::npos);
    if (quote)
        AppendQuoted(Out, out);
    else
        Out.append(out);
}

} // namespace

// Departures, so that every value reads back as it was: a backslash is written doubled (the
// reader decodes "\\", "\n" and "\r", which a path such as C:\new would otherwise lose); a line
// feed or a carriage return alone is written as "\n" or "\r" (only CR LF is a line break of the
// value); a line that would read as a folder line or as ">>>" gets its first value quoted.
std::string EncodeDelimitedValue(std::string_view Value, std::string_view Delimiter)
{
    bool special[256];
    MarkSpecialBytes(special, Delimiter);
    std::string out, scratch;
    out.reserve(Value.size() + 2);
    AppendDelimitedValue(out, Value, Delimiter, special, scratch);
    return out;
}

TDelimitedWriter::TDelimitedWriter(TStream& Stream, std::string Delimiter, TTextEncoding Encoding,
                                   int CodePage)
    : stream_(Stream), delim_(Delimiter.empty() ? std::string(";") : std::move(Delimiter)),
      encoding_(Encoding), codePage_(CodePage ? CodePage : kastelo::CodePage()),
      utf8_(encoding_ == TTextEncoding::Utf8 || codePage_ == kCodePageUtf8),
      asciiAsIs_(utf8_ || CodePageKeepsAscii(codePage_))
{
    MarkSpecialBytes(special_, delim_);
    out_.reserve(kFlushAt + 4096);
}

void TDelimitedWriter::WriteValues(const std::vector<std::string>& Values)
{
    line_.clear();
    std::size_t firstEnd = 0;
    for (std::size_t i = 0; i < Values.size(); ++i) {
        if (i) line_ += delim_;
        AppendDelimitedValue(line_, Values[i], delim_, special_, scratch_);
        if (i == 0) firstEnd = line_.size();
    }
    // A line the reader would take for a folder line or the field-name mark is quoted.
    std::string_view view(line_.data(), line_.size());
    while (view.size() >= delim_.size() && view.substr(view.size() - delim_.size()) == delim_)
        view.remove_suffix(delim_.size());
    if (!Values.empty() && !view.empty() &&
        (view == ">>>" || (view.size() >= 2 && view.front() == '[' && view.back() == ']'))) {
        scratch_.clear();
        AppendQuoted(scratch_, std::string_view(line_.data(), firstEnd));
        scratch_.append(line_.data() + firstEnd, line_.size() - firstEnd);
        line_.swap(scratch_);
    }
    WriteLine(std::string_view(line_.data(), line_.size()));
}

void TDelimitedWriter::WriteFieldNames(const std::vector<std::string>& Names)
{
    WriteValues(Names);
    WriteLine(">>>");
}

void TDelimitedWriter::WriteFolder(std::string_view Path)
{
    WriteLine("");
    WriteLine("[" + std::string(Path) + "]");
}

void TDelimitedWriter::WriteLine(std::string_view Utf8Text)
{
    if (!started_) {
        started_ = true;
        if (encoding_ == TTextEncoding::Utf8) out_ += "\xEF\xBB\xBF";
    }
    if (asciiAsIs_ && IsAsciiText(Utf8Text)) {
        out_.append(Utf8Text);
    } else if (utf8_) {
        if (!IsValidUtf8(Utf8Text)) throw ECodePageError("Invalid UTF-8 text.");
        out_.append(Utf8Text);
    } else {
        const SecureString bytes = Utf8ToAnsiSecure(Utf8Text, codePage_);
        out_.append(bytes.View());
    }
    out_ += "\r\n";
    if (out_.size() >= kFlushAt) Flush();
}

void TDelimitedWriter::Flush()
{
    if (!started_ && encoding_ == TTextEncoding::Utf8) {
        started_ = true;
        out_ += "\xEF\xBB\xBF";
    }
    if (out_.empty()) return;
    stream_.WriteBuffer(out_.data(), int64_t(out_.size()));
    written_ += int64_t(out_.size());
    out_.clear();
}

} // namespace kastelo
