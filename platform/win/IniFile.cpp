/*
 * Keeps an INI file as a list of decoded text lines and edits it through queued operations.
 * ParseIniText turns the bytes into a Document, lookups scan its lines with Classify, and
 * SerializeIniText turns the lines back into bytes. Refresh rereads the file when its stamp has
 * changed and replays the queue, so doc_ is the disk content plus the pending writes. UpdateFile
 * does the same replay under a lock, stores the result and only then clears the queue. An instance
 * has no lock of its own, and its read methods change it too; only the ANSI decoder, which all
 * instances share, is guarded.
 */
#include "platform/win/IniFile.h"

#include "platform/rtl/CodePage.h"
#include "platform/rtl/FileLock.h"
#include "platform/rtl/FileReplace.h"
#include "platform/win/CaseFold.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{
namespace
{

constexpr size_t npos = std::string::npos;
// 64 * 2^20 = 67108864 bytes. ReadDisk tests it on the size that fstat reports and again while
// reading, because the file can grow in between.
constexpr uint64_t kMaxIniSize = 64u << 20;
constexpr int kFallbackCodePage = 1252;

std::mutex& DecoderMutex()
{
    // A local static is built at first use, so an INI file read during static initialisation
    // elsewhere finds it ready.
    static std::mutex m;
    return m;
}

// The program's ANSI code page; bytes that it leaves undefined fall back to Windows-1252 with
// the undefined places as the C1 controls, so a file of another system always reads.
std::string DecodeAnsi(std::string_view s)
{
    try {
        return AnsiToUtf8(s);
    } catch (const ECodePageError&) {
        return AnsiToUtf8(s, kFallbackCodePage);
    }
}

TIniFile::AnsiDecoder& Decoder()
{
    static TIniFile::AnsiDecoder d = DecodeAnsi;
    return d;
}

std::string DecodeWithAnsiDecoder(std::string_view bytes)
{
    // The mutex stays held while the decoder runs. A decoder must not call SetAnsiDecoder or read
    // an INI file that needs decoding, since std::mutex is not recursive.
    std::lock_guard<std::mutex> g(DecoderMutex());
    return Decoder()(bytes);
}

// Whether text that is not valid UTF-8 is still UTF-8 text with a few foreign bytes: it holds
// well-formed multi-byte sequences, at least as many as bytes that start none. Text of another
// system in a single-byte code page almost never forms such sequences.
bool MostlyUtf8(std::string_view bytes)
{
    size_t sequences = 0, stray = 0;
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
        } else if (DecodeUtf8(bytes, i) >= 0) {
            ++sequences;
        } else {
            ++stray;
            ++i;
        }
    }
    // The bytes C3 A9 E9 hold one sequence and one stray byte, so they count as UTF-8; a lone E9
    // among ASCII gives 0 and 1 and does not.
    return sequences > 0 && sequences >= stray;
}

// UTF-8 text in which each run of bytes that starts no well-formed sequence is decoded in the
// ANSI code page: the well-formed characters stay as they are, and nothing is lost.
std::string RepairUtf8(std::string_view bytes)
{
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    size_t i = 0;
    // Each round takes a run of stray bytes, which may be empty, and then one well-formed
    // character. The run goes to the decoder in one piece, so a code page with multi-byte
    // characters sees neighbouring bytes together.
    while (i < bytes.size()) {
        const size_t start = i;
        while (i < bytes.size()) {
            // Decoding advances its position on success, so the test works on a copy and i stays
            // at the start of a good character.
            size_t at = i;
            if (static_cast<unsigned char>(bytes[i]) >= 0x80 && DecodeUtf8(bytes, at) < 0)
                ++i;
            else
                break;
        }
        if (i > start) out += DecodeWithAnsiDecoder(bytes.substr(start, i - start));
        if (i >= bytes.size()) break;
        const size_t from = i;
        if (static_cast<unsigned char>(bytes[i]) < 0x80)
            ++i;
        else
            DecodeUtf8(bytes, i);
        out.append(bytes.substr(from, i - from));
    }
    return out;
}

std::string Utf16LeToUtf8(std::string_view s)
{
    std::string out;
    // An odd last byte forms no code unit and is dropped.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        char32_t u = static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
            const char32_t lo =
                static_cast<unsigned char>(s[i + 2]) | (static_cast<unsigned char>(s[i + 3]) << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of 2 skips the low half; a half without its partner becomes U+FFFD.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                u = 0xFFFD;
            }
        } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string Utf8ToUtf16Le(std::string_view s)
{
    std::string out;
    auto put = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    size_t i = 0;
    while (i < s.size()) {
        // A byte that starts no well-formed sequence is written as U+FFFD on its own.
        int32_t cp = DecodeUtf8(s, i);
        if (cp < 0) {
            cp = 0xFFFD;
            ++i;
        }
        if (cp >= 0x10000) {
            // The reverse of the pair above: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D and
            // lower ten bits 0x200 give D83D DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

enum class LineKind { Header, Key, Other };

// Name and Value are views into the line that was classified, so they are valid only while that
// string is neither changed nor moved.
struct LineInfo {
    LineKind Kind = LineKind::Other;
    std::string_view Name;
    std::string_view Value;
};

LineInfo Classify(const std::string& line)
{
    LineInfo info;
    const std::string_view t = Trim(line);
    if (!t.empty() && t.front() == '[') {
        info.Kind = LineKind::Header;
        const size_t close = t.find(']');
        // In "[ab]" the bracket is at 3, so two characters are taken from position 1. Without a
        // closing bracket the rest of the line is the name; text after the bracket is ignored.
        info.Name = Trim(t.substr(1, close == npos ? npos : close - 1));
        return info;
    }
    const size_t eq = t.find('=');
    if (eq == npos) return info;
    info.Kind = LineKind::Key;
    info.Name = Trim(t.substr(0, eq));
    std::string_view v = Trim(t.substr(eq + 1));
    // The length test keeps a value that is a single quote character from being taken as both ends
    // of a pair. Spaces inside the quotes survive, because the value is not trimmed again.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    info.Value = v;
    return info;
}

using Document = TIniFile::Document;

// Cheap test for a section header line (first non-blank character "[").
bool MayBeHeader(const std::string& line)
{
    for (const char c : line) {
        if (c == ' ' || c == '\t') continue;
        return c == '[';
    }
    return false;
}

size_t FindSection(const Document& d, std::string_view section, size_t from = 0)
{
    const std::string_view f = Trim(section);
    for (size_t i = from; i < d.Lines.size(); ++i) {
        if (!MayBeHeader(d.Lines[i])) continue;
        const LineInfo li = Classify(d.Lines[i]);
        if (li.Kind == LineKind::Header && SameTextFolded(li.Name, f)) return i;
    }
    return npos;
}

// Returns the index one past the section's last line, which is the next header or the end of the
// document. MayBeHeader and Classify must agree on what a header is, or this range and the one
// FindKeyLine searches would differ.
size_t SectionEnd(const Document& d, size_t header)
{
    for (size_t i = header + 1; i < d.Lines.size(); ++i)
        if (MayBeHeader(d.Lines[i])) return i;
    return d.Lines.size();
}

size_t FindKeyLine(const Document& d, size_t header, std::string_view key)
{
    const std::string_view f = Trim(key);
    for (size_t i = header + 1; i < d.Lines.size(); ++i) {
        const LineInfo li = Classify(d.Lines[i]);
        if (li.Kind == LineKind::Header) break;
        if (li.Kind == LineKind::Key && SameTextFolded(li.Name, f)) return i;
    }
    return npos;
}

void CheckSection(const std::string& section)
{
    // The length 4 is given because the set contains a NUL; without it the view would end there
    // and "]" would not be searched for.
    if (section.find_first_of(std::string_view("\r\n\0]", 4)) != npos)
        throw EIniFileException("Invalid INI section name '" + section + "'");
}

void CheckKey(const std::string& key)
{
    const std::string_view t = Trim(key);
    // The bracket is looked for after trimming, as Classify does: a key " [x" would otherwise be
    // read back as a section header.
    if (t.empty() || t.front() == '[' || key.find_first_of(std::string_view("\r\n\0=", 4)) != npos)
        throw EIniFileException("Invalid INI key name '" + key + "'");
}

void CheckValue(const std::string& key, const std::string& value)
{
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != npos)
        throw EIniFileException("Invalid character in the INI value of '" + key + "'");
}

void DoWrite(Document& d, const std::string& section, const std::string& key, const std::string& value)
{
    const std::string line = std::string(Trim(key)) + "=" + value;
    const size_t header = FindSection(d, section);
    if (header == npos) {
        d.Lines.push_back("[" + section + "]");
        d.Lines.push_back(line);
        return;
    }
    const size_t at = FindKeyLine(d, header, key);
    if (at != npos) {
        // The whole line is replaced, so its former spacing and quotes go as well. Later
        // duplicates of the key stay, hidden behind this first one.
        d.Lines[at] = line;
        return;
    }
    // A new key goes after the last non-blank line of the section, so blank lines before the next
    // header stay there. With "[a]", "x=1", "", "[b]" the end is 3 and the insert position is 2.
    size_t insert = header + 1;
    const size_t end = SectionEnd(d, header);
    for (size_t i = header + 1; i < end; ++i)
        if (!Trim(d.Lines[i]).empty()) insert = i + 1;
    d.Lines.insert(d.Lines.begin() + static_cast<std::ptrdiff_t>(insert), line);
}

void DoDeleteKey(Document& d, const std::string& section, const std::string& key)
{
    const size_t header = FindSection(d, section);
    if (header == npos) return;
    // Removes every copy of the key in this section; if only the first went, the next one would
    // become the visible value.
    for (size_t at = FindKeyLine(d, header, key); at != npos; at = FindKeyLine(d, header, key))
        d.Lines.erase(d.Lines.begin() + static_cast<std::ptrdiff_t>(at));
}

void DoErase(Document& d, const std::string& section)
{
    // After the erase the index header holds whatever followed the section, possibly another copy
    // of it, so the search resumes there and not one line later.
    for (size_t header = FindSection(d, section); header != npos; header = FindSection(d, section, header)) {
        const size_t end = SectionEnd(d, header);
        d.Lines.erase(d.Lines.begin() + static_cast<std::ptrdiff_t>(header),
                      d.Lines.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

[[noreturn]] void FailIo(const std::string& what, const std::string& file, int e)
{
    throw EIniFileException("Cannot " + what + " '" + file + "': " + std::strerror(e));
}

} // namespace

TIniFile::Document ParseIniText(std::string_view bytes)
{
    Document d;
    std::string text;
    // One encoding for the whole file: a value in another encoding must not change how every
    // other value reads.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        d.Enc = TIniFile::Encoding::Utf8Bom;
        text = RepairUtf8(bytes.substr(3));
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        d.Enc = TIniFile::Encoding::Utf16Le;
        text = Utf16LeToUtf8(bytes.substr(2));
    } else if (IsValidUtf8(bytes)) {
        // Plain ASCII and empty input come here too, and Enc keeps its default, Utf8.
        text = std::string(bytes);
    } else if (MostlyUtf8(bytes)) {
        text = RepairUtf8(bytes);
    } else {
        d.Enc = TIniFile::Encoding::Ansi;
        text = DecodeWithAnsiDecoder(bytes);
    }
    const size_t firstLf = text.find('\n');
    // The first line end decides for the whole file, so saving a file with mixed line ends makes
    // them uniform.
    d.Crlf = firstLf != npos && firstLf > 0 && text[firstLf - 1] == '\r';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        d.Lines.push_back(std::move(line));
        // Steps over the line feed. For "a=1\n" pos becomes 4, the size of the text, so a final
        // line end adds no empty line.
        pos = end + 1;
    }
    return d;
}

std::string SerializeIniText(const TIniFile::Document& doc)
{
    std::string text;
    for (const std::string& l : doc.Lines) {
        text += l;
        // Each line gets a line end, so a last line that had none gains one when the file is
        // written.
        text += doc.Crlf ? "\r\n" : "\n";
    }
    switch (doc.Enc) {
    case TIniFile::Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text;
    case TIniFile::Encoding::Utf16Le:
        return "\xFF\xFE" + Utf8ToUtf16Le(text);
    default:
        return text;
    }
}

void TIniFile::SetAnsiDecoder(AnsiDecoder decoder)
{
    std::lock_guard<std::mutex> g(DecoderMutex());
    // An empty function restores the default. Documents already loaded keep their text until they
    // are read again.
    Decoder() = decoder ? std::move(decoder) : AnsiDecoder(DecodeAnsi);
}

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

TIniFile::~TIniFile()
{
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    try {
        UpdateFile();
    } catch (...) {
    }
}

TIniFile::Stamp TIniFile::CurrentStamp() const
{
    Stamp s;
    struct stat st {
    };
    // A file that cannot be examined gives the same empty stamp as a missing one.
    if (::stat(fileName_.c_str(), &st) != 0) return s;
    s.Exists = true;
    s.Dev = st.st_dev;
    s.Ino = st.st_ino;
    s.Size = static_cast<uint64_t>(st.st_size);
    s.MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

TIniFile::Document TIniFile::ReadDisk(Stamp& stamp) const
{
    const int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            // The empty stamp equals what CurrentStamp returns for a missing file, so Refresh does
            // not try to read again until the file appears.
            stamp = Stamp{};
            return Document{};
        }
        FailIo("read", fileName_, errno);
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIniSize) {
        ::close(fd);
        throw EIniFileException("Cannot read '" + fileName_ + "': not a regular file of a usable size");
    }
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            const int e = errno;
            ::close(fd);
            FailIo("read", fileName_, e);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMaxIniSize) {
            ::close(fd);
            throw EIniFileException("Cannot read '" + fileName_ + "': the file is too large");
        }
    }
    // The stamp comes from the fstat made before reading. If the file changes during the read, the
    // stored stamp is the older one and the next Refresh can notice the difference.
    stamp.Exists = true;
    stamp.Dev = st.st_dev;
    stamp.Ino = st.st_ino;
    stamp.Size = static_cast<uint64_t>(st.st_size);
    stamp.MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    ::close(fd);
    return ParseIniText(bytes);
}

void TIniFile::Refresh()
{
    if (loaded_ && CurrentStamp() == stamp_) return;
    Stamp stamp;
    Document d = ReadDisk(stamp);
    // The queued writes are replayed in their original order on the new content, so reads still
    // see them after another process has changed the file.
    for (const Op& op : pending_)
        op(d);
    // The members change only after reading and replaying have succeeded; an exception leaves the
    // previous state whole.
    doc_ = std::move(d);
    stamp_ = stamp;
    loaded_ = true;
}

void TIniFile::Apply(Op op)
{
    Refresh();
    // Runs before the move below, which leaves op unusable.
    op(doc_);
    pending_.push_back(std::move(op));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def)
{
    Refresh();
    const size_t header = FindSection(doc_, section);
    if (header == npos) return def;
    const size_t at = FindKeyLine(doc_, header, ident);
    if (at == npos) return def;
    return std::string(Classify(doc_.Lines[at]).Value);
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def)
{
    const std::string s = ReadString(section, ident, "");
    if (s.empty()) return def;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would look like a failed conversion.
    errno = 0;
    char* end = nullptr;
    long long v = 0;
    if (s.size() > 1 && s[0] == '$')
        v = std::strtoll(s.c_str() + 1, &end, 16);
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        v = std::strtoll(s.c_str() + 2, &end, 16);
    else
        v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be a number that fits 32 bits: "$1F" and "0x1F" give 31 and "010" gives
    // 10, while "12a" and "0x80000000" (2147483648) give def.
    if (errno != 0 || !end || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return def;
    return static_cast<int32_t>(v);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def)
{
    // Any number other than 0 is true. A word such as "true" is no number and yields def.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    // Checked before anything is queued, because an operation in the queue is replayed at each
    // reload and save.
    CheckSection(section);
    CheckKey(ident);
    CheckValue(ident, value);
    // The file holds UTF-8 text only: bytes that are not UTF-8 are taken in the ANSI code page,
    // as reading takes them.
    Apply([section = RepairUtf8(section), ident = RepairUtf8(ident), value = RepairUtf8(value)](Document& d) {
        DoWrite(d, section, ident, value);
    });
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value)
{
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& section)
{
    Refresh();
    return FindSection(doc_, section) != npos;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident)
{
    Refresh();
    const size_t header = FindSection(doc_, section);
    return header != npos && FindKeyLine(doc_, header, ident) != npos;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section)
{
    Refresh();
    std::vector<std::pair<std::string, std::string>> out;
    const size_t header = FindSection(doc_, section);
    if (header == npos) return out;
    const size_t end = SectionEnd(doc_, header);
    std::vector<std::string> seen;
    for (size_t i = header + 1; i < end; ++i) {
        const LineInfo li = Classify(doc_.Lines[i]);
        if (li.Kind != LineKind::Key) continue;
        // Names are compared folded but returned as written. Skipping later duplicates keeps the
        // list in step with ReadString, which finds the first copy.
        std::string f = FoldCase(li.Name);
        bool dup = false;
        for (const std::string& s : seen)
            dup = dup || s == f;
        if (dup) continue;
        seen.push_back(std::move(f));
        out.emplace_back(std::string(li.Name), std::string(li.Value));
    }
    return out;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section)
{
    std::vector<std::string> names;
    for (auto& kv : ReadSectionValues(section))
        names.push_back(std::move(kv.first));
    return names;
}

std::vector<std::string> TIniFile::ReadSections()
{
    Refresh();
    std::vector<std::string> names, folded;
    for (const std::string& line : doc_.Lines) {
        const LineInfo li = Classify(line);
        if (li.Kind != LineKind::Header) continue;
        std::string f = FoldCase(li.Name);
        bool dup = false;
        for (const std::string& s : folded)
            dup = dup || s == f;
        if (dup) continue;
        folded.push_back(std::move(f));
        names.emplace_back(li.Name);
    }
    return names;
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident)
{
    // The names are captured by value because the operation runs again later, after the caller's
    // strings may be gone.
    Apply([section, ident](Document& d) { DoDeleteKey(d, section, ident); });
}

void TIniFile::EraseSection(const std::string& section)
{
    Apply([section](Document& d) { DoErase(d, section); });
}

void TIniFile::UpdateFile()
{
    if (pending_.empty()) return;
    std::filesystem::path file(fileName_);
    const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
    // The folder is locked and not the file, since a replacement puts a new inode under the name
    // and writers could then hold locks on different inodes.
    const TFileLock lock(folder.c_str(), O_RDONLY | O_DIRECTORY, [this](bool Opening, int Error) {
        FailIo(Opening ? "write" : "lock", fileName_, Error);
    });
    Stamp stamp;
    // Read again under the lock and not taken from doc_, which may lack what another process has
    // written since.
    Document d = ReadDisk(stamp);
    const std::vector<std::string> before = d.Lines;
    for (const Op& op : pending_)
        op(d);
    // Writes that change no line leave the file untouched, with its encoding and modification
    // time.
    if (d.Lines == before) {
        pending_.clear();
        doc_ = std::move(d);
        stamp_ = stamp;
        loaded_ = true;
        return;
    }
    // The lines are UTF-8 in memory whatever the file was. This comes after the comparison, so a
    // change of encoding alone never causes a write.
    if (d.Enc == Encoding::Ansi) d.Enc = Encoding::Utf8;
    TFileReplaceOptions options;
    options.NewFileMode = 0600;
    // A writable file in a folder that is not is rewritten in place (still under the lock).
    options.InPlaceWhenFolderReadOnly = true;
    try {
        ReplaceFileContents(fileName_, SerializeIniText(d), options);
    } catch (const EFileReplaceError& e) {
        FailIo("write", fileName_, e.Errno());
    }
    // Reached only after the replacement succeeded; on an exception the queue remains for another
    // attempt.
    pending_.clear();
    doc_ = std::move(d);
    // The stamp is taken anew, since the one from ReadDisk describes the file before it was
    // written and would cause a needless reload.
    stamp_ = CurrentStamp();
    loaded_ = true;
}

} // namespace kastelo
