#pragma once
// Test-only writer of sister database files, built from the same layout the reader follows, for
// every version gate: header, cipher list, plain part, encrypted body with or without the buffer
// layer, attachment blocks, index and trailer.
#include "exchange/pwdbase/CryptStream.h"
#include "exchange/pwdbase/IconList.h"
#include "exchange/pwdbase/PwdBase.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kastelo::test
{

using Guid = TPwdGuid;
Guid G(uint8_t n); // a recognisable id: all bytes n

// Little-endian byte writer.
struct Bytes {
    std::string s;
    void U8(uint8_t v) { s.push_back(char(v)); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            U8(uint8_t(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void F64(double v);
    void Raw(std::string_view v) { s.append(v); }
    void Id(const Guid& g) { s.append(reinterpret_cast<const char*>(g.data()), 16); }
    void Str(std::string_view v)
    {
        U32(uint32_t(v.size()));
        Raw(v);
    }
};

std::string Zlib(std::string_view Data);

// A one-part or two-part encrypted stream as a writer produces it.
struct StreamSpec {
    std::string CipherIds; // one byte per id, first = outermost
    std::string Password;  // UTF-8
    bool Utf8 = false;
    bool BufferLayer = true;
    bool TwoParts = true;
    uint32_t FirstBlockMask = kFirstBlockLengthMask;
};
std::string WriteCryptStream(const StreamSpec& Spec, std::string_view Plain, std::string_view Body);

// A value kept in a block (tag and payload).
struct WExtra {
    uint8_t Tag;
    std::string Payload; // for tags 8 and 9 the bytes after the length
};

struct WPerm {
    Guid Account;
    std::string Allowed, Denied;
};

struct WField {
    uint8_t DataType = 1, Kind = 0;
    int32_t Id = 0;
    std::string Name;
    int32_t Position = 0;
    uint8_t Visible = 1;
    int32_t Width = 70;
    uint8_t Group = 0;
    std::string Description;
    int32_t Order = 0, Reserved = 0;
    std::string Default, List;
    Guid Uid{};
};
struct WFieldList {
    std::vector<WField> Fields;
    std::vector<std::string> Groups = {"General", "Advanced"};
};
// The ten predefined fields as the reader creates them.
WFieldList PredefinedFields();

struct WAttach {
    Guid Id;
    std::string FileName, Comment, Content;
    uint32_t Attributes = 0x20;
    uint64_t Created = 0, Written = 0;
    int SharedGroup = 0;       // attachments with the same non-zero group share one block
    int32_t DeclaredSize = -1; // -1: the content's size
};
struct WForm {
    std::string Key;
    std::vector<std::pair<std::string, int32_t>> Mappings;
    std::string Hash;
};
struct WRecord {
    Guid Id;
    int32_t Icon = 5;
    std::optional<std::vector<WPerm>> Perms;
    std::vector<std::string> Values; // raw bytes per field of the effective list (text as UTF-8)
    std::string PackedOverride;      // when set, written instead of Values
    double Expiry = 0;
    std::vector<WForm> Forms;
    std::vector<WAttach> Files;
    std::vector<WExtra> Extra;
    // Major 150 and below: expiry, created, modified, then six strings.
    double Created = 0, Modified = 0;
    std::vector<std::string> OldStrings;
};
struct WFolder;
using WItem = std::variant<WFolder, WRecord>;
struct WFolder {
    Guid Id;
    int32_t Icon = 2;
    std::optional<std::vector<WPerm>> Perms;
    std::string Name;
    std::optional<WFieldList> Fields;
    int32_t SettingValue = 7;
    uint8_t SettingFlag = 1;
    std::vector<WItem> Items;
    uint8_t KindOverride = 0; // writes this kind byte instead
};
struct WUser {
    Guid Id;
    std::string Name, Verifier, Rights, Description;
    uint8_t Kind = 0;
    std::string Ref;
    uint8_t Enabled = 1;
    std::vector<Guid> Related;
    std::vector<WExtra> Extra;
};
struct WChange {
    double Time = 45000.5;
    Guid User, Item, Folder;
    uint8_t Action = 1;
    int32_t Subject = -1;
    std::string Old, New, Further;
    Guid Key, SubjectId;
    std::string Further2, Further3;
};
struct WIcon {
    Guid Id;
    TIconImage Icon;
};

struct WDb {
    uint16_t Major = 330;
    uint16_t Minor = 0;
    int32_t Extended = 40001; // written when the computed version is >= 33000
    Guid RootId = G(0xA0);
    std::string Name = "Family vault", Description = "Shared passwords";
    std::vector<WUser> Users;
    WFieldList RootFields = PredefinedFields();
    bool LogChanges = true, CloseAfterLoad = false;
    std::vector<WChange> Changes;
    std::vector<WIcon> Icons;
    int32_t Options = 1;
    std::vector<std::string> Strings = {"alpha", "beta"};
    std::vector<WExtra> TopExtra;
    WFolder Root;
    StreamSpec Stream{std::string("\x09\x1A", 2), "correct horse"};
    bool TextSignature = false;
    TPwdSignature Signature = kTessarySignature;
    bool WithArchive = true; // major >= 212

    int Version() const;
};

std::string WriteDb(const WDb& Db);

// Verifier of an account password: SHA-1 of its code-page bytes.
std::string Verifier(std::string_view Password);

} // namespace kastelo::test
