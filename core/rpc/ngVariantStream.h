#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/rpc/ngErrors.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

// Raw payload bytes; wiped on release.
using TngBytes = SecureBytes;

constexpr const char* ngInvalidLengthMessage = "Invalid length.";
constexpr const char* ngByRefMessage = "SendVariant: Variant ByRef is not supported.";
constexpr const char* ngUnsupportedTypePattern = "SendVariant: Unsupported variant type: %d.";
constexpr const char* ngInvalidTypePattern = "Invalid variant type: %d";
constexpr const char* ngTooManyBoundsMessage = "Too many array bounds.";
constexpr const char* ngZeroBoundsMessage = "Zero array bounds.";
constexpr const char* ngUnsupportedArrayTypePattern = "Unsupported variant array type: %d";
constexpr const char* ngArrayCreateMessage = "Unable to create variant array.";
constexpr const char* ngInvalidErrorReplyMessage = "Invalid error reply.";
constexpr const char* ngNestingMessage = "Variant nesting is too deep.";

constexpr uint16_t ngTypeAnsiText = 0x0100;
constexpr uint16_t ngTypeArray = 0x2000;
constexpr uint16_t ngTypeByRef = 0x4000;
constexpr int ngMaxDimensions = 100;
// Arrays nested in arrays deeper than this are refused (protects the reader's stack).
constexpr int ngMaxNesting = 64;

struct TngVariantStreamOptions {
    // Wide text travels as single-byte code-page text; received single-byte text stays so.
    bool AnsiText = true;
    // 0: none. Applies to every text length and array size read.
    int64_t IncomingLimit = 0;
};

// Reads `bytes` bytes into `out`; above 1 MiB in steps into growing storage, so that memory
// follows the bytes that really arrive, not the size a peer claims.
void ngReadInSteps(TStream& stream, SecureBytes& out, int64_t bytes);
// Length check of every length, count and computed size read from the wire.
void ngCheckLength(int64_t value, int64_t incomingLimit);
// Wire payload size of a scalar base type (0 for types without a fixed payload).
size_t ngPayloadSize(uint16_t baseType);
// True for the element types that travel as one raw block.
bool ngIsBlockType(uint16_t baseType);

// Serialised size of a value. It also checks everything that writing would check (types, texts
// that the code page cannot represent), so that a value that passes can be written whole.
int64_t ngSerialisedSize(const Variant& value, const TngVariantStreamOptions& opts);
void ngWriteVariant(TStream& stream, const Variant& value, const TngVariantStreamOptions& opts);
Variant ngReadVariant(TStream& stream, const TngVariantStreamOptions& opts);

std::vector<uint8_t> ngVariantToBytes(const Variant& value, const TngVariantStreamOptions& opts);
Variant ngVariantFromBytes(const uint8_t* data, size_t size, const TngVariantStreamOptions& opts);

// Small helpers over Variant used by the remote-call code.
inline bool ngIsArray(const Variant& v)
{
    return v.IsArray();
}
inline bool ngIsEmpty(const Variant& v)
{
    return v.IsEmpty();
}
bool ngIsVariantArray(const Variant& v);
bool ngIsText(const Variant& v);
// Every element in storage order.
std::vector<Variant> ngArrayItems(const Variant& v);
Variant ngVarArray(std::vector<Variant> items);
inline Variant ngWideFromUtf8(const std::string& utf8)
{
    return Variant(utf8);
}
std::string ngVarToStr(const Variant& v);
int ngVarToInt(const Variant& v);
bool ngVarToBool(const Variant& v);
Variant ngByteArray(const uint8_t* data, size_t size);
// UTF-8 to code-page bytes; a character the code page cannot hold fails.
std::string ngToAnsi(const std::string& utf8);
// The exception that an error reply (command 8) stands for.
ECIOError ngErrorFromReply(const Variant& payload);

} // namespace kastelo
