#include "client/editor/FieldsSetup.h"

#include "core/session/ClientUtils.h"
#include "platform/db/Field.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

std::string FieldDataTypeName(int DataType)
{
    switch (DataType) {
    case fdtInteger:
        return "Integer";
    case fdtFloat:
        return "Float";
    case fdtString:
        return "String";
    case fdtDateTime:
        return "Date and Time";
    case fdtDate:
        return "Date";
    case fdtCheckBox:
        return "Checkbox";
    default:
        return "?";
    }
}

std::string FieldOptionsText(int Options)
{
    if ((Options & foPredefinedMask) != 0) return "Predefined";
    std::string s;
    auto add = [&s](const char* word) {
        if (!s.empty()) s += ',';
        s += word;
    };
    switch (Options & foKindMask) {
    case foKindUrl:
        add("URL");
        break;
    case foKindMultiline:
        add("Multiline");
        break;
    case foKindDictionary:
        add("Predefined values");
        break;
    case foKindReminder:
        add("Reminder");
        break;
    default:
        break;
    }
    if (Options & foProtected) add("Protected");
    if (Options & foRequired) add("Required");
    if (Options & foHidden) add("Hidden");
    return s;
}

bool IsHotkeyAllowed(int DataType, int Options, bool Strict)
{
    if ((Options & foPredefinedMask) != 0) return false;
    if (!Strict) return DataType != fdtCheckBox;
    const int kind = Options & foKindMask;
    return DataType == fdtString && kind != foKindUrl && kind != foKindMultiline;
}

int FieldHotkey(int Options)
{
    const int key = (Options & foHotkeyMask) >> 12;
    return key > 9 ? 0 : key;
}

void CopyRecordFields(TDataSet& Source, TDataSet& Dest)
{
    const TDataSetState st = Dest.State();
    if (st != TDataSetState::dsEdit && st != TDataSetState::dsInsert) Dest.Edit();
    for (int i = 0; i < Source.FieldCount(); ++i) {
        TField& src = Source.Fields(i);
        if (src.FieldKind() != TFieldKind::fkData) continue;
        TField* dst = nullptr;
        if (i < Dest.FieldCount() && SameText(Dest.Fields(i).FieldName(), src.FieldName()))
            dst = &Dest.Fields(i);
        else
            dst = Dest.FindField(src.FieldName());
        if (!dst) continue;
        dst->SetValue(src.Value());
    }
}

} // namespace kastelo
