#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/ole/Variant.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

// Kinds of a record column (low four bits of the kind).
enum : int { rcField = 0, rcTitle = 1, rcTimeCreated = 2, rcTimeModified = 3, rcUserName = 4 };

inline constexpr const char* kFieldColumnPrefix = "f_";
inline constexpr const char* kMacroDateTime = "%DATETIME%";
inline constexpr const char* kMacroDate = "%DATE%";
inline constexpr const char* kMacroTime = "%TIME%";

// Data types of field definitions.
enum : int { fdtInteger = 1, fdtFloat = 2, fdtString = 3, fdtDateTime = 4, fdtDate = 5, fdtCheckBox = 6 };

// Bits of a field definition's options.
enum : int {
    foPredefinedMask = 0x000F,
    foKindMask = 0x00F0,
    foKindRegular = 0x00,
    foKindUrl = 0x10,
    foKindMultiline = 0x20,
    foKindDictionary = 0x30,
    foKindReminder = 0x40,
    foProtected = 0x0100,
    foRequired = 0x0200,
    foHidden = 0x0400,
    foHotkeyMask = 0xF000,
};

// "f_" + field id, "record_title", "time_created", "time_modified" or "user_name" by the low
// four bits of Kind; an empty text for any other kind.
std::string GetRecordColumnName(const std::string& FieldId, int Kind);

// Replaces "%DATETIME%", then "%DATE%", then "%TIME%" (case ignored) by the moment in the local
// formats.
std::string ExpandDateMacros(const std::string& Text, TDateTime Moment);
std::string ExpandDateMacros(const std::string& Text);

// The default value of a field definition row (its `default_value` and `data_type` columns) as
// the record editor fills it in.
std::string GetFieldDefaultValue(const Variant& DefaultValue, int DataType, TDateTime Moment);
std::string GetFieldDefaultValue(const Variant& DefaultValue, int DataType);

// "Name=Value" and CR LF appended to a server request text. A line break in the value becomes a
// space: it would end the line and let the rest pass for lines of their own.
void AddRequestLine(std::string& Request, const char* Name, const std::string& Value);

// The 29-character form of a 16-byte certificate digest (five groups of five code characters
// joined by "-"); "?" for a digest of any other length.
std::string FingerprintText(std::span<const uint8_t> Digest);

} // namespace kastelo
