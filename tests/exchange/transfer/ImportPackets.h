#pragma once
// What a database whose top level has the title and user fields answers the import: its field
// definitions and its records list (no rows).
#include "platform/db/DataPacket.h"
#include "tests/exchange/transfer/ExportStandIn.h"

namespace kastelo::test
{

inline TDataPacket TitleUserFieldsPacket()
{
    TDataPacket p;
    p.Fields = {F("field_id", TFieldType::ftString, 26), F("field_name", TFieldType::ftString, 150),
                F("data_type", TFieldType::ftInteger), F("options", TFieldType::ftInteger)};
    p.Rows = {{0, {T("title"), T("Title"), TDbValue::FromInt(3), TDbValue::FromInt(1)}},
              {0, {T("user"), T("User"), TDbValue::FromInt(3), TDbValue::FromInt(0)}}};
    return p;
}

inline TDataPacket TitleUserRecordsPacket()
{
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),
                F("folder_id", TFieldType::ftString, 26),
                F("options", TFieldType::ftInteger),
                F("modified_by", TFieldType::ftInteger),
                F("record_title", TFieldType::ftString, 150),
                F("time_created", TFieldType::ftDateTime),
                F("time_modified", TFieldType::ftDateTime),
                F("user_name", TFieldType::ftString, 150),
                F("f_user", TFieldType::ftMemo)};
    return p;
}

} // namespace kastelo::test
