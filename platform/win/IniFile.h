#pragma once
// INI files with the rules of the Windows profile functions:
// - "[section]" lines and "key=value" lines; section and key names are compared without regard
//   to case; where a section or key occurs twice the first one wins (erasing a section erases
//   every copy of it);
// - names and values are trimmed of spaces and tabs; a value enclosed in matching double or
//   single quotes loses them; lines without "=" are kept but hold no key;
// - the file is UTF-8 (a UTF-8 byte-order mark is kept); a file with a UTF-16LE byte-order mark
//   is read and written as UTF-16LE; a file that is not valid UTF-8 (an INI file of another
//   system) is read in the ANSI code page and written back as UTF-8. The encoding is decided for
//   the whole file: UTF-8 text with a few bytes that are not UTF-8 stays UTF-8, those bytes read
//   in the ANSI code page. Written names and values are UTF-8; bytes in them that are not are
//   taken in the ANSI code page, so the file stays UTF-8. Line ends follow the file (LF for a
//   new file).
// Writes collect in memory, and reads see them at once; UpdateFile (and the destructor) applies
// them: under an flock on the file's folder the file is read again, the writes are replayed on
// it and the result replaces the file atomically and durably (ReplaceFileContents), so writers
// in other processes lose nothing.
// Names or values that would break the line structure (line breaks, NUL; "=" or a leading "["
// in a key; "]" in a section name) raise EIniFileException.
#include "platform/rtl/Exception.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastelo
{

class EIniFileException : public Exception
{
public:
    using Exception::Exception;
};

class TIniFile
{
public:
    explicit TIniFile(std::string fileName);
    ~TIniFile(); // UpdateFile; errors are dropped (call UpdateFile to see them)
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return fileName_; }

    std::string ReadString(const std::string& section, const std::string& ident, const std::string& def);
    int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def);
    bool ReadBool(const std::string& section, const std::string& ident, bool def);
    void WriteString(const std::string& section, const std::string& ident, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
    void WriteBool(const std::string& section, const std::string& ident, bool value);

    bool SectionExists(const std::string& section);
    bool ValueExists(const std::string& section, const std::string& ident);
    // Key names of a section, and its name/value pairs (first occurrence of each key).
    std::vector<std::string> ReadSection(const std::string& section);
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section);
    std::vector<std::string> ReadSections();

    void DeleteKey(const std::string& section, const std::string& ident);
    void EraseSection(const std::string& section);

    // Applies the collected writes to the file. Raises EIniFileException when the file cannot be
    // read or written; the writes then stay collected.
    void UpdateFile();
    bool HasPendingChanges() const { return !pending_.empty(); }

    // Decoding of files that are not UTF-8 (default: the program's ANSI code page).
    using AnsiDecoder = std::function<std::string(std::string_view)>;
    static void SetAnsiDecoder(AnsiDecoder decoder);

    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Ansi };

    // The document: lines of UTF-8 text, and the encoding and line end of the file.
    struct Document {
        std::vector<std::string> Lines;
        Encoding Enc = Encoding::Utf8;
        bool Crlf = false;
    };

private:
    struct Stamp {
        bool Exists = false;
        uint64_t Dev = 0, Ino = 0, Size = 0;
        int64_t MtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    using Op = std::function<void(Document&)>;

    void Refresh();
    void Apply(Op op);
    Stamp CurrentStamp() const;
    Document ReadDisk(Stamp& stamp) const;

    std::string fileName_;
    Document doc_;
    Stamp stamp_;
    bool loaded_ = false;
    std::vector<Op> pending_;
};

// Exposed for tests: parsing and writing the INI text.
TIniFile::Document ParseIniText(std::string_view bytes);
std::string SerializeIniText(const TIniFile::Document& doc);

} // namespace kastelo
