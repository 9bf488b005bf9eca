#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{

// Fixed-layout records of the connection handshake (kind-1 payloads). Texts are single-byte strings
// in the code page: one length byte, the characters, zero padding to the field's width.

constexpr uint32_t ngProtocolVersion = 11;
constexpr size_t ngHelloSize = 6;
constexpr size_t ngIdentityBaseSize = 337;
constexpr size_t ngLogonShortSize = 202;
constexpr size_t ngLogonLongSize = 353;
constexpr size_t ngAttachSize = 22;

struct TngHelloRecord {
    uint16_t ListenerMode = 0;
    uint32_t ProtocolVersion = 0;
};

struct TngIdentityRecord {
    std::string ComputerName;    // at most 255 characters
    std::string ApplicationName; // at most 80 characters
};

struct TngLogonRecord {
    std::string UserName;   // at most 250 characters travel
    std::string Credential; // at most 100 characters travel
};

struct TngAttachRecord {
    uint8_t Flag = 1;
    std::string ServiceName; // at most 20 characters
};

// Writes a length-prefixed string into a field of `width` bytes (at most width - 1 characters).
void PutShortString(uint8_t* field, size_t width, const std::string& text);
// Reads a length-prefixed string from a field; a length beyond the field fails.
std::string GetShortString(const uint8_t* field, size_t width);

std::vector<uint8_t> MakeHelloRecord(const TngHelloRecord& r);
std::vector<uint8_t> MakeIdentityRecord(const TngIdentityRecord& r);
std::vector<uint8_t> MakeLogonRecord(const TngLogonRecord& r);
std::vector<uint8_t> MakeAttachRecord(const TngAttachRecord& r);

// Readers for the receiving side; a payload of the wrong size fails.
TngHelloRecord ParseHelloRecord(const uint8_t* data, size_t size);
TngIdentityRecord ParseIdentityRecord(const uint8_t* data, size_t size);
TngLogonRecord ParseLogonRecord(const uint8_t* data, size_t size);
TngAttachRecord ParseAttachRecord(const uint8_t* data, size_t size);

} // namespace kastelo
