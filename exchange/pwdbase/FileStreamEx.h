#pragma once
// A file stream whose open and create failures carry the system's own error text, and which reads
// a text file line by line through a read-ahead buffer with a limit on the line length.
#include "platform/rtl/Classes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

inline constexpr std::string_view kCannotCreateFile = "Cannot create file %s";
inline constexpr std::string_view kCannotOpenFile = "Cannot open file %s";
// Creates the file (replacing one that exists); any other mode opens with its access bits.
inline constexpr uint32_t kFileStreamExCreate = 0xFFFF;
inline constexpr std::size_t kLineReadAhead = 10240;
inline constexpr std::size_t kDefaultMaxLineLength = 512;

class TFileStreamEx : public THandleStream
{
public:
    // Raises EFCreateError "Cannot create file <name>\r\n<reason>" or EFOpenError
    // "Cannot open file <name>\r\n<reason>".
    TFileStreamEx(const std::string& FileName, uint32_t Mode);
    ~TFileStreamEx() override;
    TFileStreamEx(const TFileStreamEx&) = delete;
    TFileStreamEx& operator=(const TFileStreamEx&) = delete;

    // The next line without its delimiter. A line ends at the delimiter, at the maximum length (the
    // rest follows on the next call) or at the end of the file. With the default delimiter CR LF a
    // line feed alone also ends a line, so that files with Unix line ends read line by line.
    void ReadLine(std::string& Line);
    bool Eof();
    // Whether the last line read ended with its delimiter (not cut by the length limit or the end).
    bool LastLineEnded() const { return fEnded; }
    void SetMaxLineLength(std::size_t Bytes) { fMaxLine = Bytes ? Bytes : 1; }
    void SetDelimiter(std::string_view Delimiter)
    {
        fDelimiter = Delimiter.empty() ? std::string("\r\n") : std::string(Delimiter);
    }

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;

private:
    bool Refill();
    std::string fFileName;
    std::string fDelimiter = "\r\n";
    std::string fBuffer;
    std::size_t fScan = 0;
    int64_t fLogical = 0; // file offset of fBuffer[fScan]
    bool fShort = false;  // the last refill reached the end of the file
    std::size_t fMaxLine = kDefaultMaxLineLength;
    bool fStale = true;
    bool fEof = false;
    bool fEnded = false;
};

} // namespace kastelo
