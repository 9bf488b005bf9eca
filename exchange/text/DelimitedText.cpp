#include "exchange/text/DelimitedText.h"

#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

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

} // namespace

// ---------------------------------------------------------------------------------------------

TTextLineSource::TTextLineSource(TStream& Stream, int CodePage, std::size_t MaxLineBytes)
    : stream_(Stream), codePage_(CodePage ? CodePage : kastelo::CodePage()), maxLine_(MaxLineBytes)
{
}

bool TTextLineSource::Fill()
{
    if (eof_) return false;
    if (pos_ > 0 && (pos_ >= kChunk || pos_ * 2 >= buf_.size())) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    const int64_t n = stream_.Read(buf_.data() + old, int64_t(kChunk));
    buf_.resize(old + std::size_t(n > 0 ? n : 0));
    if (n <= 0) eof_ = true;
    return n > 0;
}

void TTextLineSource::Decode(std::string& Raw, std::string& Line)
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
            Line = Utf16ToUtf8(w);
        } catch (const ECodePageError&) {
            throw EDelimitedError(LineText(line_) + " is not valid UTF-16 text.", line_);
        }
        return;
    }
    if (encoding_ == TTextEncoding::Utf8 || codePage_ == kCodePageUtf8) {
        if (!IsValidUtf8(Raw)) {
            throw EDelimitedError(LineText(line_) + " is not valid UTF-8 text (byte " +
                                      std::to_string(BadUtf8Offset(Raw) + 1) + ").",
                                  line_);
        }
        Line.swap(Raw);
        return;
    }
    // ASCII is the same text in every code page this program converts.
    if (std::all_of(Raw.begin(), Raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        Line.swap(Raw);
        return;
    }
    try {
        Line = AnsiToUtf8(Raw, codePage_);
    } catch (const ECodePageError& e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(e.Character() & 0xFF));
        throw EDelimitedError(LineText(line_) + ": the byte " + hex + " at position " +
                                  std::to_string(e.Offset() + 1) + " has no character in code page " +
                                  std::to_string(codePage_) + ".",
                              line_);
    }
}

bool TTextLineSource::Next(std::string& Line)
{
    if (!started_) {
        started_ = true;
        while (buf_.size() < 3 && Fill()) {
        }
        auto at = [&](std::size_t i) { return i < buf_.size() ? static_cast<unsigned char>(buf_[i]) : 0u; };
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
    std::size_t scan = pos_;
    for (;;) {
        std::size_t end = std::string::npos;
        for (std::size_t i = scan; i + unit <= buf_.size(); i += unit) {
            const unsigned c = unitAt(i);
            if (c == '\n' || c == '\r') {
                end = i;
                break;
            }
        }
        if (end != std::string::npos) {
            std::size_t next = end + unit;
            if (unitAt(end) == '\r') {
                if (next + unit > buf_.size() && !eof_) {
                    scan = end; // the LF of a CR LF may be in the next chunk
                    const std::size_t keep = scan - pos_;
                    Fill();
                    scan = pos_ + keep;
                    continue;
                }
                if (next + unit <= buf_.size() && unitAt(next) == '\n') next += unit;
            }
            ++line_;
            if (end - pos_ > maxLine_) {
                throw EDelimitedError(
                    LineText(line_) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_);
            }
            std::string raw(buf_, pos_, end - pos_);
            consumed_ += int64_t(next - pos_);
            pos_ = next;
            Decode(raw, Line);
            return true;
        }
        const std::size_t pending = buf_.size() - pos_;
        if (pending > maxLine_) {
            throw EDelimitedError(
                LineText(line_ + 1) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_ + 1);
        }
        scan = buf_.size() - (pending % unit); // whole code units already searched
        const std::size_t keep = scan - pos_;
        if (!Fill()) {
            if (buf_.size() == pos_) return false;
            ++line_;
            std::string raw(buf_, pos_, buf_.size() - pos_);
            consumed_ += int64_t(raw.size());
            pos_ = buf_.size();
            Decode(raw, Line);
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (doubled && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            Value += '"';
            ++i;
        } else if (c == '\n') {
            Value += "\r\n";
        } else if (c == '\\' && i + 1 < text.size() &&
                   (text[i + 1] == '\\' || text[i + 1] == 'n' || text[i + 1] == 'r')) {
            Value += text[i + 1] == '\\' ? '\\' : text[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            Value += c;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

TDelimitedReader::TDelimitedReader(TTextLineSource& Source, std::string Delimiter, int StartLine)
    : source_(Source), delim_(Delimiter.empty() ? std::string(";") : std::move(Delimiter)),
      startLine_(std::max(StartLine, 1))
{
}

std::string TDelimitedReader::DelimiterFromText(std::string_view Text)
{
    if (Text.size() == 3 && std::toupper(static_cast<unsigned char>(Text[0])) == 'T' &&
        std::toupper(static_cast<unsigned char>(Text[1])) == 'A' &&
        std::toupper(static_cast<unsigned char>(Text[2])) == 'B')
        return "\t";
    return std::string(Text);
}

bool TDelimitedReader::Split(const std::string& Line, Record& Rec)
{
    std::size_t pos = 0;
    std::string value;
    for (;;) {
        bool last = false, quoted = false;
        if (!ExtractCsvField(Line, pos, delim_, value, last, &quoted)) {
            cont_ = value;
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
        Rec.values.push_back(value);
        Rec.quoted.push_back(quoted);
        if (last) break;
    }
    cont_.clear();
    // Trailing delimiters carry no value: empty unquoted values at the end are dropped. Departure:
    // the delimiters are not stripped from the line's text, which would also strip them inside a
    // quoted value that goes on on the next line.
    while (!Rec.values.empty() && Rec.values.back().empty() && !Rec.quoted.back()) {
        Rec.values.pop_back();
        Rec.quoted.pop_back();
    }
    maxFields_ = std::max(maxFields_, int(Rec.values.size()));
    return true;
}

bool TDelimitedReader::Deliver(Record& Rec, TDelimitedMode Mode, const TCallback& Callback)
{
    current_ = Rec.line;
    for (std::size_t i = 0; i < Rec.values.size(); ++i)
        if (!Callback(Rec.values[i], int(i), Mode)) return false;
    return Callback(std::string(), -1, Mode);
}

void TDelimitedReader::Read(const TCallback& Callback)
{
    Record pending, header, work;
    bool hasPending = false, hasHeader = false, hasFolder = false, inValue = false;
    std::string folder, line;
    int64_t folderLine = 0;
    const auto flushHeaderAndFolder = [&]() {
        if (hasHeader) {
            hasHeader = false;
            if (!Deliver(header, TDelimitedMode::FieldName, Callback)) return false;
        }
        if (hasFolder) {
            hasFolder = false;
            current_ = folderLine;
            if (!Callback(folder, -1, TDelimitedMode::Folder)) return false;
        }
        return true;
    };
    const auto flushPending = [&]() {
        if (!hasPending) return true;
        hasPending = false;
        if (pending.values.empty() || pending.line < startLine_) return true;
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
            for (std::size_t i = 0; i < line.size() && !closes; ++i) {
                if (line[i] != '"') continue;
                if (i + 1 < line.size() && line[i + 1] == '"')
                    ++i;
                else
                    closes = true;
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
            std::string text = cont_;
            text += line;
            if (Split(text, work)) {
                inValue = false;
                pending = std::move(work);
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
                header = std::move(pending);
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
        work = Record();
        work.line = n;
        contLine_ = n;
        if (Split(line, work)) {
            pending = std::move(work);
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

// Whether S holds only ASCII bytes (read a word at a time).
bool IsAsciiText(std::string_view S) noexcept
{
    const char* p = S.data();
    const std::size_t n = S.size();
    uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
    }
    for (; i < n; ++i)
        high |= static_cast<unsigned char>(p[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// Whether the code page writes the characters 0-127 as the same bytes, so that ASCII text needs
// no conversion.
bool AsciiIsIdentity(int Cp)
{
    if (Cp == kDefaultCodePage || Cp == kCodePageUtf8) return true;
    std::string ascii(128, '\0');
    for (std::size_t i = 0; i < ascii.size(); ++i)
        ascii[i] = static_cast<char>(i);
    try {
        return Utf8ToAnsi(ascii, Cp) == ascii;
    } catch (const Exception&) {
        return false; // a code page that cannot be written fails at the first line
    }
}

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
      asciiAsIs_(utf8_ || AsciiIsIdentity(codePage_))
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
