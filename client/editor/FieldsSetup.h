#pragma once
#include <string>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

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

// "Integer", "Float", "String", "Date and Time", "Date", "Checkbox"; "?" for anything else.
std::string FieldDataTypeName(int DataType);
// "Predefined", or the kind word followed by the set flags, joined by ",".
std::string FieldOptionsText(int Options);
// Loose: not a check box and not predefined. Strict: a string that is neither a URL nor
// multi-line text and not predefined.
bool IsHotkeyAllowed(int DataType, int Options, bool Strict);
// The copy hot key of Options: 1 to 9, 0 for "Auto" (values above 9 count as 0).
int FieldHotkey(int Options);

// Puts Dest in edit state unless it edits or inserts, then copies every data field of Source's
// current row into Dest's field of the same name (case ignored); missing fields are skipped.
void CopyRecordFields(TDataSet& Source, TDataSet& Dest);

} // namespace kastelo
