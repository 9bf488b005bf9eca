#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DbValue.h"
#include "platform/rtl/Exception.h"

// Choices where the layout leaves something open (reader and writer agree on each):
// - Single-byte strings (type 9, varying and fixed), memos (SUBTYPE "Text") and field names
//   carry bytes in the program's code page (CodePage(), default 1252), as the server writes
//   them; the dataset holds them as UTF-8. Text that the code page cannot represent is refused
//   on write with EDataPacketError. WIDTH counts characters, the length prefix bytes. Strings
//   wider than 255 use a 2-byte prefix. A WIDTH-less string reads as width 255 (prefix 1) or
//   65535 (prefix 2).
// - Fixed strings (type 9 without 0x40) are padded with zero bytes, which the reader strips; a
//   GUID is such a string of 38 with SUBTYPE "Guid". Fixed bytes (type 11) are kept as they are.
// - Wide strings (type 10 | 0x40, prefix 2) and wide memos (SUBTYPE "WideText") carry UTF-16LE;
//   the length prefix counts bytes. Variable bytes: type 11 | 0x40 with prefix 2 and WIDTH.
//   Property values pass through as raw bytes.
// - Booleans are written as 1 and 0; any non-zero value reads as true.
// - Dates count days and date-times milliseconds from day 1 = 0001-01-01, so 1899-12-30 00:00
//   is day 693594 and 693594 x 86400000 ms. Times are rounded to whole milliseconds.
// - A data packet of a dataset with pending changes holds its records in load order, deleted
//   ones in their place, each changed record as the versions its logged changes made: an inserted
//   record as status 4, a modified one as its original (status 1); every logged modification
//   adds a row of status 8 whose unchanged values (blank code 2) equal the version before it,
//   and a logged deletion adds a row of status 2 holding the values it deleted. CHANGE_LOG holds
//   one triple per logged change, oldest first: the row (1-based) of the version the change
//   made, the row of the version before it (0 for an insertion or the deletion of an unchanged
//   record) and that row's status. Read back, a row of status 8 without an original before it
//   continues the record of the row before, and a row of status 2 does so when CHANGE_LOG names
//   that row as its previous one. A delta holds only the net change of each changed record
//   (an inserted row; a deleted row with its original values; an original and a modified row),
//   in the order of the record's first change, and DATASET_DELTA = 1.
namespace kastelo
{

// A data packet that cannot be read or written.
class EDataPacketError : public Exception
{
public:
    using Exception::Exception;
};

// Wire constants of the packet layout.
namespace packet
{
inline constexpr uint8_t kSignature[4] = {0x96, 0x19, 0xE0, 0xBD};
inline constexpr int32_t kVersion = 1;
inline constexpr int32_t kHeaderWord2 = 18;
inline constexpr int32_t kHeaderWord3 = 3;
inline constexpr size_t kFixedHeaderSize = 24;
// Most values (rows x fields) a packet may hold: a null costs two bits on the wire but a cell in
// memory, so this bounds what a small hostile packet can make the reader allocate.
inline constexpr uint64_t kMaxCells = 32u * 1024 * 1024;

// Field type word: low 6 bits base type, plus flags.
inline constexpr uint16_t kTypeMask = 0x3F;
inline constexpr uint16_t kVarying = 0x40;
inline constexpr uint16_t kArray = 0x80;
enum BaseType : uint16_t {
    dsfldINT = 1,
    dsfldUINT = 2,
    dsfldBOOL = 3,
    dsfldFLOATIEEE = 4,
    dsfldBCD = 5,
    dsfldDATE = 6,
    dsfldTIME = 7,
    dsfldTIMESTAMP = 8,
    dsfldZSTRING = 9,
    dsfldUNICODE = 10,
    dsfldBYTES = 11,
    dsfldADT = 12,
    dsfldARRAY = 13,
    dsfldEMBEDDEDTBL = 14,
    dsfldREF = 15,
};

// Field attributes.
inline constexpr uint16_t fldAttrHIDDEN = 1;
inline constexpr uint16_t fldAttrREADONLY = 2;
inline constexpr uint16_t fldAttrREQUIRED = 4;
inline constexpr uint16_t fldAttrLINK = 8;

// Row status byte.
inline constexpr uint8_t dsRecUnmodified = 0x00;
inline constexpr uint8_t dsRecOrg = 0x01;
inline constexpr uint8_t dsRecDeleted = 0x02;
inline constexpr uint8_t dsRecNew = 0x04;
inline constexpr uint8_t dsRecModified = 0x08;
inline constexpr uint8_t dsRecUnused = 0x20;
inline constexpr uint8_t dsDetUpd = 0x40;

// Blank codes of the row bitmap.
inline constexpr uint8_t kBlankValue = 0;
inline constexpr uint8_t kBlankNull = 1;
inline constexpr uint8_t kBlankNotChanged = 2;

// Property and sub-type names.
inline constexpr std::string_view kPropLCID = "LCID";
inline constexpr std::string_view kPropChangeLog = "CHANGE_LOG";
inline constexpr std::string_view kPropDelta = "DATASET_DELTA";
inline constexpr std::string_view kPropPrimaryKey = "PRIMARY_KEY";
inline constexpr std::string_view kPropFieldLinks = "MD_FIELDLINKS";
inline constexpr std::string_view kPropWidth = "WIDTH";
inline constexpr std::string_view kPropSubType = "SUBTYPE";
inline constexpr std::string_view kSubTypeText = "Text";
inline constexpr std::string_view kSubTypeWideText = "WideText";
inline constexpr std::string_view kSubTypeBinary = "Binary";
inline constexpr std::string_view kSubTypeGraphics = "Graphics";
inline constexpr std::string_view kSubTypeGuid = "Guid";

// TDateTime <-> wire. Date: int32 days, day 1 = 0001-01-01 (so 1899-12-30 = 693594).
// Date-time: double milliseconds from the same day 1, so 1899-12-30 00:00 = 59926521600000.
inline constexpr int32_t kDateDelta = 693594;
inline constexpr double kMsPerDay = 86400000.0;
inline constexpr double kDateTimeEpochMs = kDateDelta * kMsPerDay;
} // namespace packet

// A packet or field property: its name, type word and raw value bytes (without length prefix or
// count). Kept raw so that unknown properties pass through unchanged.
struct TPacketProperty {
    std::string Name;
    uint16_t Size = 0;
    uint16_t Type = 0;
    std::string Value;  // fixed: Size bytes; varying: the bytes; array: count x Size bytes
    uint32_t Count = 0; // array element count

    static TPacketProperty UInt32(std::string_view Name, uint32_t V);
    static TPacketProperty UInt16(std::string_view Name, uint16_t V);
    static TPacketProperty Text(std::string_view Name, std::string_view V);
    static TPacketProperty UInt32Array(std::string_view Name, const std::vector<uint32_t>& V);

    uint32_t AsUInt32() const; // fixed unsigned or signed integer of size 1, 2 or 4
    std::string AsText() const { return Value; }
    std::vector<uint32_t> AsUInt32Array() const;
    bool operator==(const TPacketProperty&) const = default;
};

// A field descriptor of a packet.
struct TPacketField {
    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    int Size = 0;                       // declared width for strings and bytes, 0 otherwise
    uint16_t Attributes = 0;            // packet::fldAttr*
    std::vector<TPacketProperty> Props; // beyond WIDTH and SUBTYPE, which follow from DataType/Size

    bool operator==(const TPacketField&) const = default;
};

struct TPacketRow {
    uint8_t Status = packet::dsRecUnmodified;
    std::vector<TDbValue> Values; // one per field; NotChanged only in modified rows of a delta
};

// A data packet in memory. Read checks every length and count against the bytes that remain and
// raises EDataPacketError on anything inconsistent; it never reads outside the buffer.
class TDataPacket
{
public:
    std::vector<TPacketField> Fields;
    std::vector<TPacketProperty> Props;
    std::vector<TPacketRow> Rows;

    static TDataPacket Read(const uint8_t* Data, size_t Size);
    static TDataPacket Read(std::string_view Bytes)
    {
        return Read(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    }
    std::vector<uint8_t> Write() const;
    void WriteTo(std::vector<uint8_t>& Out) const;

    const TPacketProperty* FindProp(std::string_view Name) const;
    void SetProp(TPacketProperty P); // replaces a property of the same name
    bool IsDelta() const;
    int FieldIndex(std::string_view Name) const; // case-insensitive (ASCII); -1 when absent
};

// Bytes of a packet being written: appends without setting the bytes first; the storage is wiped
// when it grows and when it goes (values may be secrets).
class TPacketBytes
{
public:
    TPacketBytes() = default;
    TPacketBytes(const TPacketBytes& O) { *this = O; }
    TPacketBytes& operator=(const TPacketBytes& O)
    {
        if (this != &O) {
            size_ = 0;
            Append(O.data_, O.size_);
        }
        return *this;
    }
    ~TPacketBytes();
    const uint8_t* Data() const noexcept { return data_; }
    uint8_t* Data() noexcept { return data_; }
    size_t Size() const noexcept { return size_; }
    bool Empty() const noexcept { return size_ == 0; }
    // Wipes the bytes held and empties the buffer (its storage is kept).
    void Wipe() noexcept;
    // Wipes every byte the storage ever held (those Truncate dropped too) and empties it.
    void WipeAll() noexcept;
    // Drops the bytes from N on (they stay in the storage until it is wiped).
    void Truncate(size_t N) noexcept { size_ = N < size_ ? N : size_; }
    // N more bytes at the end, not yet set.
    uint8_t* Extend(size_t N)
    {
        if (cap_ - size_ < N) Grow(N);
        uint8_t* p = data_ + size_;
        size_ += N;
        if (size_ > used_) used_ = size_;
        return p;
    }
    void Append(const void* P, size_t N)
    {
        if (N) std::memcpy(Extend(N), P, N);
    }
    // Room for N more bytes without growing.
    void Reserve(size_t N)
    {
        if (cap_ - size_ < N) Grow(N);
    }

private:
    void Grow(size_t N);
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0; // bytes of the storage ever written, which wiping covers
    size_t cap_ = 0;
};

// Writes a packet row by row from cells already in wire form, for a writer that does not hold
// its rows as TPacketRow (the import): the bytes are those Write gives for the same values.
class TPacketRowWriter
{
public:
    // A cell of a row: null, or Len bytes at Off of the row's cell bytes.
    struct TCell {
        uint32_t Off = 0;
        uint32_t Len = 0;
        bool Null = true;
    };

    // Fields and properties of Shape (its rows are not used), which must outlive the writer and
    // keep its fields and properties while it is used.
    explicit TPacketRowWriter(const TDataPacket& Shape);
    ~TPacketRowWriter();
    TPacketRowWriter(const TPacketRowWriter&) = delete;
    TPacketRowWriter& operator=(const TPacketRowWriter&) = delete;

    // The wire form of a value of field Index, appended to Out; raises EDataPacketError where
    // Write would (a kind, width or code page the field does not take). Text is UTF-8 as a text
    // value holds it.
    void AppendValue(TPacketBytes& Out, size_t Index, const TDbValue& V);
    void AppendText(TPacketBytes& Out, size_t Index, std::string_view Text);
    // The length prefix (1, 2 or 4) AppendText writes before ASCII text of field Index, which it
    // copies as it stands; 0 when such text is not copied as it stands.
    size_t AsciiPrefix(size_t Index) const;

    // Out becomes the start of a packet: the header, no rows.
    void Begin(TPacketBytes& Out);
    // A row after Begin: its status and one cell per field, from CellBytes.
    void AddRow(TPacketBytes& Out, uint8_t Status, const std::vector<TCell>& Cells,
                const TPacketBytes& CellBytes) const;
    // A row after Begin written in place: BeginRow appends its status and marks every cell null,
    // returning where the row starts; the caller then appends the present cells' bytes in the
    // order of the fields and marks each of them with Present. The bytes are those AddRow gives.
    size_t BeginRow(TPacketBytes& Out, uint8_t Status) const;
    static void Present(TPacketBytes& Out, size_t Row, size_t Field) noexcept
    {
        Out.Data()[Row + 1 + Field / 4] &= static_cast<uint8_t>(~(3u << (2 * (Field % 4))));
    }
    // The bytes BeginRow writes: the status and the null bitmap.
    size_t RowHeaderBytes() const noexcept { return 1 + (shape_.Fields.size() + 3) / 4; }
    // Sets the row count of the packet Begin started in Out.
    void Finish(TPacketBytes& Out, uint32_t Rows) const;

private:
    struct TImpl;
    const TDataPacket& shape_;
    std::unique_ptr<TImpl> impl_;
};

// Wire type word and size of a field type.
void PacketTypeOf(TFieldType T, int Width, uint16_t& Type, int16_t& Size);
// Checks a value against a field type (kind, width, code page) before it is written; Why, when
// given, receives the reason of a refusal.
bool ValueFitsField(const TPacketField& F, const TDbValue& V, std::string* Why = nullptr);

} // namespace kastelo
