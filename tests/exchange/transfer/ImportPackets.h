#pragma once
// What a database whose top level has the title and user fields answers the import: its field
// definitions and its records list (no rows).
#include <string>
#include <vector>

#include "exchange/transfer/TextImport.h"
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

// Options of an import of File into that database ("db1"), code page 1252, columns to Fields.
inline TTextImportOptions TitleUserImportOptions(const std::string& File, std::vector<std::string> Fields)
{
    TTextImportOptions o;
    o.FileName = File;
    o.DbId = "db1";
    o.CodePage = 1252;
    o.ColumnFields = std::move(Fields);
    return o;
}

} // namespace kastelo::test
