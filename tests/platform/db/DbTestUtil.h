#pragma once
// Small datasets for the dataset tests.
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo::test
{

inline TDbValue I(int64_t v)
{
    return TDbValue::FromInt(v);
}
inline TDbValue S(std::string_view v)
{
    return TDbValue::FromText(v);
}
inline TDbValue D(double v)
{
    return TDbValue::FromFloat(v);
}
inline TDbValue N()
{
    return TDbValue();
}

// Appends and posts one row, values in field order.
inline void AddRow(TClientDataSet& ds, const std::vector<TDbValue>& values)
{
    ds.Append();
    for (size_t i = 0; i < values.size(); ++i)
        ds.Fields(static_cast<int>(i)).SetValue(values[i]);
    ds.Post();
}

// id integer, name string(20), city string(20), score float: rows loaded as base data.
inline void MakePeople(TClientDataSet& ds)
{
    ds.FieldDefs().Clear();
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("name", TFieldType::ftString, 20);
    ds.FieldDefs().Add("city", TFieldType::ftString, 20);
    ds.FieldDefs().Add("score", TFieldType::ftFloat);
    ds.CreateDataSet();
    AddRow(ds, {I(1), S("anna"), S("Oslo"), D(3.5)});
    AddRow(ds, {I(2), S("Bert"), N(), D(1)});
    AddRow(ds, {I(3), S("carl"), S("Bergen"), D(3.5)});
    AddRow(ds, {I(4), S("Dora"), S("oslo"), N()});
    AddRow(ds, {I(5), S("emil"), S("Oslo"), D(2)});
    ds.MergeChangeLog();
    ds.First();
}

// The ids of all rows in the current order (the cursor is restored).
inline std::vector<int> Ids(TClientDataSet& ds, const char* field = "id")
{
    std::vector<int> out;
    TField& f = ds.FieldByName(field);
    for (int r = 0; r < ds.RecordCount(); ++r) {
        TClientDataSet::TRowScope scope(ds, r);
        out.push_back(f.IsNull() ? -1 : f.AsInteger());
    }
    return out;
}

} // namespace kastelo::test
