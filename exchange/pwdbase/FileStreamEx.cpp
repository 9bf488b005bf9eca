/*
 * Reads text lines through a buffer while keeping the handle's own position at the logical one, so
 * line reads can be mixed with direct ones. ReadLine consumes fBuffer from fScan and moves
 * fLogical along with it, and Refill loads the next stretch from fLogical. Direct reads and writes
 * set fStale, which makes the next ReadLine or Eof drop the buffer and take its position from the
 * handle again.
 */
#include "exchange/pwdbase/FileStreamEx.h"

#include "platform/rtl/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kastelo
{

namespace
{

int OpenFile(const std::string& Name, uint32_t Mode)
{
    int flags = O_CLOEXEC;
    // Must be tested before the mask below: 0xFFFF & 3 is 3, which would open read-only.
    if (Mode == kFileStreamExCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 3) {
        case 1:
            flags |= O_WRONLY;
            break;
        case 2:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
            break;
        }
    }
    const int fd = ::open(Name.c_str(), flags, 0666);
    if (fd < 0) {
        // Taken first, since the string work below may change errno.
        const std::string reason = std::strerror(errno);
        if (Mode == kFileStreamExCreate)
            throw EFCreateError(Format(kCannotCreateFile, {Name}) + "\r\n" + reason);
        throw EFOpenError(Format(kCannotOpenFile, {Name}) + "\r\n" + reason);
    }
    return fd;
}

} // namespace

TFileStreamEx::TFileStreamEx(const std::string& FileName, uint32_t Mode)
    : THandleStream(OpenFile(FileName, Mode)), fFileName(FileName)
{
}

TFileStreamEx::~TFileStreamEx()
{
    if (handle_ >= 0) ::close(handle_);
}

int64_t TFileStreamEx::Read(void* Buffer, int64_t Count)
{
    fStale = true;
    return THandleStream::Read(Buffer, Count);
}

int64_t TFileStreamEx::Write(const void* Buffer, int64_t Count)
{
    fStale = true;
    return THandleStream::Write(Buffer, Count);
}

int64_t TFileStreamEx::Seek(int64_t Offset, int Origin)
{
    if (Offset != 0) fStale = true;
    return THandleStream::Seek(Offset, Origin);
}

// Calls the base class directly, because the overrides would mark the buffer stale. The second
// seek undoes the read-ahead. An empty result sets fEof.
bool TFileStreamEx::Refill()
{
    THandleStream::Seek(fLogical, soBeginning);
    fBuffer.resize(kLineReadAhead);
    const int64_t n = THandleStream::Read(fBuffer.data(), int64_t(fBuffer.size()));
    fBuffer.resize(std::size_t(std::max<int64_t>(n, 0)));
    fScan = 0;
    fShort = fBuffer.size() < kLineReadAhead;
    THandleStream::Seek(fLogical, soBeginning);
    if (fBuffer.empty()) {
        fEof = true;
        return false;
    }
    return true;
}

void TFileStreamEx::ReadLine(std::string& Line)
{
    Line.clear();
    fEnded = false;
    if (fStale) {
        fBuffer.clear();
        fScan = 0;
        fStale = false;
        fLogical = THandleStream::Seek(0, soCurrent);
    }
    const bool crlf = fDelimiter == "\r\n";
    std::size_t consumed = 0;
    for (;;) {
        if (fScan < fBuffer.size()) {
            const std::string_view avail(fBuffer.data() + fScan, fBuffer.size() - fScan);
            std::size_t at = avail.find(fDelimiter), dlen = fDelimiter.size();
            if (crlf) {
                const std::size_t lf = avail.find('\n');
                // A line feed counts only if it comes before the CR LF: in "ab\ncd\r\n" lf is 2
                // and at is 5, so the line is "ab" and one byte is skipped.
                if (lf != std::string_view::npos && (at == std::string_view::npos || lf < at)) {
                    at = lf;
                    dlen = 1;
                }
            }
            bool found = at != std::string_view::npos;
            std::size_t n;
            if (found) {
                n = at;
            } else if (!fShort) {
                // A delimiter may begin in the last bytes: they are read again after the refill.
                n = avail.size() >= fDelimiter.size() - 1 ? avail.size() - (fDelimiter.size() - 1) : 0;
            } else {
                n = avail.size();
            }
            // The cut leaves the rest, delimiter included, for the next call.
            if (consumed + n > fMaxLine) {
                n = fMaxLine - consumed;
                found = false;
            }
            Line.append(avail.data(), n);
            consumed += n;
            fScan += n;
            fLogical += int64_t(n);
            if (found) {
                fScan += dlen;
                fLogical += int64_t(dlen);
                fEnded = true;
            }
            if (found || consumed >= fMaxLine) {
                // Refilling now lets Eof answer true right after the last line, without another
                // ReadLine.
                if (fScan >= fBuffer.size()) Refill();
                THandleStream::Seek(fLogical, soBeginning);
                return;
            }
        }
        // At the end of the file Line keeps what was gathered and fEnded stays false.
        if (!Refill()) {
            THandleStream::Seek(fLogical, soBeginning);
            return;
        }
    }
}

bool TFileStreamEx::Eof()
{
    // After direct access fEof is out of date, so position and size are compared; otherwise
    // Refill's answer stands.
    if (fStale) {
        const int64_t pos = THandleStream::Seek(0, soCurrent);
        const int64_t size = THandleStream::Seek(0, soEnd);
        THandleStream::Seek(pos, soBeginning);
        fEof = pos == size;
        fBuffer.clear();
        fScan = 0;
        fLogical = pos;
        fStale = false;
    }
    return fEof;
}

} // namespace kastelo
