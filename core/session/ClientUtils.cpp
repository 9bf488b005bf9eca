/*
 * Turns raw session values into texts: record column names, default values of fields, request
 * lines and certificate fingerprints. The functions share no state of their own, but dates and
 * numbers follow the local formats, so the same input can give different texts on two machines.
 */
#include "core/session/ClientUtils.h"

#include <cmath>

#include "core/common/Guids.h"

namespace kastelo
{

std::string GetRecordColumnName(const std::string& FieldId, int Kind)
{
    // Bits above the low four are ignored: kind 0x13 gives "time_modified" just as 3 does.
    switch (Kind & 0x0F) {
    case rcField:
        return kFieldColumnPrefix + FieldId;
    case rcTitle:
        return "record_title";
    case rcTimeCreated:
        return "time_created";
    case rcTimeModified:
        return "time_modified";
    case rcUserName:
        return "user_name";
    default:
        return {};
    }
}

std::string ExpandDateMacros(const std::string& Text, TDateTime Moment)
{
    std::string s = StringReplace(Text, kMacroDateTime, DateTimeToStr(Moment), true, true);
    s = StringReplace(s, kMacroDate, DateToStr(Moment), true, true);
    return StringReplace(s, kMacroTime, TimeToStr(Moment), true, true);
}

std::string ExpandDateMacros(const std::string& Text)
{
    return ExpandDateMacros(Text, Now());
}

std::string GetFieldDefaultValue(const Variant& DefaultValue, int DataType, TDateTime Moment)
{
    std::string text = Trim(DefaultValue.IsNull() ? std::string() : VarToStr(DefaultValue));
    if (text.empty()) return text;
    const std::string expanded = ExpandDateMacros(text, Moment);
    // Remembers whether a macro was replaced: such a text is already a formatted moment and must
    // not be read as a day number below.
    const bool changed = expanded != text;
    text = expanded;
    const std::string sep(1, FormatSettings.DecimalSeparator);
    switch (DataType) {
    case fdtFloat:
        return StringReplace(text, ".", sep);
    case fdtDateTime:
    case fdtDate: {
        if (changed) return text;
        double days = 0;
        // The server's text has a decimal point. With a local decimal comma, "45000.5" is read as
        // "45000,5", which is noon of day 45000.
        if (!TryStrToFloat(StringReplace(text, ".", sep), days) || !std::isfinite(days))
            return text; // not a day number: left as the server gave it
        return DataType == fdtDateTime ? DateTimeToStr(days) : DateToStr(days);
    }
    case fdtCheckBox:
        // An empty default has returned above, so "1" stands for any other text but "0".
        return text == "0" ? "0" : "1";
    default:
        return text;
    }
}

std::string GetFieldDefaultValue(const Variant& DefaultValue, int DataType)
{
    return GetFieldDefaultValue(DefaultValue, DataType, Now());
}

void AddRequestLine(std::string& Request, const char* Name, const std::string& Value)
{
    Request += Name;
    Request += '=';
    for (char c : Value)
        Request += c == '\r' || c == '\n' ? ' ' : c;
    Request += "\r\n";
}

std::string FingerprintText(std::span<const uint8_t> Digest)
{
    if (Digest.size() != 16) return "?";
    const std::string code = GuidToCode(std::span<const uint8_t, 16>(Digest.data(), 16));
    std::string out;
    for (size_t g = 0; g < 5; ++g) {
        if (g) out += '-';
        // Cuts the code at 0, 5, 10, 15 and 20; with four dashes that makes 25 + 4 = 29
        // characters.
        out += code.substr(g * 5, 5);
    }
    return out;
}

} // namespace kastelo
