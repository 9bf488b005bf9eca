#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/Exception.h"

namespace kastelo
{

// Remote-call failure with an integer error code.
class EngError : public Exception
{
public:
    explicit EngError(std::string message, int errorCode = 0)
        : Exception(std::move(message)), ErrorCode(errorCode)
    {
    }
    int ErrorCode;
};

// Transport failure. Code -1: the connection was closed; -2: the TLS handshake failed.
class EIOTransportError : public EngError
{
public:
    static constexpr int ClosedCode = -1;
    static constexpr int HandshakeCode = -2;
    using EngError::EngError;
};

// Error reply of the server for the request with the given command and sequence number.
class ECIOError : public EngError
{
public:
    ECIOError(std::string message, int errorCode = 0, uint16_t command = 0, uint8_t sequence = 0)
        : EngError(std::move(message), errorCode), Command(command), Sequence(sequence)
    {
    }
    uint16_t Command;
    uint8_t Sequence;
};

// The most of a server's error text that an error keeps (bytes of UTF-8); the rest is cut off
// with an ellipsis, so a hostile or broken server cannot make every later step carry megabytes.
constexpr size_t ngMaxErrorText = 64 * 1024;

// Raised when a packet or a size read from the wire exceeds a limit.
constexpr const char* ngTooBigMessage = "Packet is too big.";

// Replaces the first "%s" or "%d" of a message pattern in turn with the given texts.
std::string FormatMessage(const char* pattern, std::initializer_list<std::string> args);

} // namespace kastelo
