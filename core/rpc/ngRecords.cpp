/*
 * Converts the connection handshake records between structs and fixed-size byte buffers. Each Make
 * function fills a zeroed buffer at fixed offsets, and the matching Parse function checks the
 * payload size before it reads the same offsets back. Texts go through one pair of length-prefixed
 * string helpers, which cut on writing and throw on reading. The functions share no state, so they
 * can be called in any order.
 */
#include "core/rpc/ngRecords.h"

#include <algorithm>
#include <cstring>

#include "core/rpc/ngErrors.h"

namespace kastelo
{

namespace
{

// Widths include the length byte, and their sums must match the record sizes in the header: 256 +
// 81 = 337 for identity, 101 + 101 = 202 and + 151 = 353 for logon, 1 + 21 = 22 for attach.
constexpr size_t IdentityComputerWidth = 256;
constexpr size_t IdentityAppWidth = 81;
constexpr size_t LogonFieldWidth = 101;
constexpr size_t LogonTailWidth = 151;
constexpr size_t AttachServiceWidth = 21;

void CheckSize(const char* what, size_t size, size_t expected)
{
    if (size != expected)
        throw EngError(std::string("Invalid ") + what + " record size: " + std::to_string(size) + ".");
}

} // namespace

void PutShortString(uint8_t* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    // Text that is too long is cut silently: with width 21, 30 characters are stored as 20. The
    // 255 limit keeps the length within its single byte.
    size_t n = std::min(text.size(), std::min<size_t>(width - 1, 255));
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

std::string GetShortString(const uint8_t* field, size_t width)
{
    size_t n = field[0];
    // The length byte comes from the payload, so it is checked before the copy to keep the read
    // inside the field.
    if (n > width - 1) throw EngError("Invalid text length in record.");
    return std::string(reinterpret_cast<const char*>(field + 1), n);
}

std::vector<uint8_t> MakeHelloRecord(const TngHelloRecord& r)
{
    std::vector<uint8_t> b(ngHelloSize);
    // Numbers are written low byte first whatever the host's byte order, so version 11 becomes 0B
    // 00 00 00.
    b[0] = static_cast<uint8_t>(r.ListenerMode);
    b[1] = static_cast<uint8_t>(r.ListenerMode >> 8);
    for (int i = 0; i < 4; ++i)
        b[2 + i] = static_cast<uint8_t>(r.ProtocolVersion >> (8 * i));
    return b;
}

std::vector<uint8_t> MakeIdentityRecord(const TngIdentityRecord& r)
{
    std::vector<uint8_t> b(ngIdentityBaseSize);
    PutShortString(b.data(), IdentityComputerWidth, r.ComputerName);
    PutShortString(b.data() + IdentityComputerWidth, IdentityAppWidth, r.ApplicationName);
    return b;
}

std::vector<uint8_t> MakeLogonRecord(const TngLogonRecord& r)
{
    // A name over 100 characters selects the long record: 230 characters travel as 100 in the
    // first field and 130 in the tail after the credential.
    const bool longName = r.UserName.size() > LogonFieldWidth - 1;
    std::vector<uint8_t> b(longName ? ngLogonLongSize : ngLogonShortSize);
    PutShortString(b.data(), LogonFieldWidth, r.UserName.substr(0, LogonFieldWidth - 1));
    PutShortString(b.data() + LogonFieldWidth, LogonFieldWidth, r.Credential);
    if (longName)
        PutShortString(b.data() + 2 * LogonFieldWidth, LogonTailWidth,
                       r.UserName.substr(LogonFieldWidth - 1));
    return b;
}

std::vector<uint8_t> MakeAttachRecord(const TngAttachRecord& r)
{
    std::vector<uint8_t> b(ngAttachSize);
    b[0] = r.Flag;
    PutShortString(b.data() + 1, AttachServiceWidth, r.ServiceName);
    return b;
}

TngHelloRecord ParseHelloRecord(const uint8_t* data, size_t size)
{
    CheckSize("hello", size, ngHelloSize);
    TngHelloRecord r;
    r.ListenerMode = static_cast<uint16_t>(data[0] | (data[1] << 8));
    for (int i = 0; i < 4; ++i)
        r.ProtocolVersion |= static_cast<uint32_t>(data[2 + i]) << (8 * i);
    return r;
}

TngIdentityRecord ParseIdentityRecord(const uint8_t* data, size_t size)
{
    // Only a shorter payload fails here; bytes beyond the base size are accepted and ignored.
    if (size < ngIdentityBaseSize) CheckSize("identity", size, ngIdentityBaseSize);
    TngIdentityRecord r;
    r.ComputerName = GetShortString(data, IdentityComputerWidth);
    r.ApplicationName = GetShortString(data + IdentityComputerWidth, IdentityAppWidth);
    return r;
}

TngLogonRecord ParseLogonRecord(const uint8_t* data, size_t size)
{
    // Two sizes are valid, 202 and 353; any other fails against the long size.
    if (size != ngLogonShortSize) CheckSize("logon", size, ngLogonLongSize);
    TngLogonRecord r;
    r.UserName = GetShortString(data, LogonFieldWidth);
    r.Credential = GetShortString(data + LogonFieldWidth, LogonFieldWidth);
    if (size == ngLogonLongSize) r.UserName += GetShortString(data + 2 * LogonFieldWidth, LogonTailWidth);
    return r;
}

TngAttachRecord ParseAttachRecord(const uint8_t* data, size_t size)
{
    CheckSize("attach", size, ngAttachSize);
    TngAttachRecord r;
    r.Flag = data[0];
    r.ServiceName = GetShortString(data + 1, AttachServiceWidth);
    return r;
}

} // namespace kastelo
