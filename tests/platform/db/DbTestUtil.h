#pragma once
// Small datasets for the dataset tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

// ---- packets built byte by byte in the published layout, not by our writer ----

inline void Put(std::vector<uint8_t>& b, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutBytes(std::vector<uint8_t>& b, std::string_view s)
{
    b.insert(b.end(), s.begin(), s.end());
}
inline void PutDescriptor(std::vector<uint8_t>& b, std::string_view name, uint16_t size, uint16_t type,
                          uint16_t width = 0)
{
    Put(b, name.size(), 1);
    PutBytes(b, name);
    Put(b, size, 2);
    Put(b, type, 2);
    Put(b, 0, 2); // attributes
    Put(b, width ? 1 : 0, 2);
    if (width) {
        Put(b, 5, 1);
        PutBytes(b, "WIDTH");
        Put(b, 2, 2); // size
        Put(b, 2, 2); // unsigned integer
        Put(b, width, 2);
    }
}

// Fields id (int32), name (string 30), created (date-time) and "Straße" (a date, its name in
// code page 1252); rows of (id, 1252 bytes of name, milliseconds, days).
struct THandRow {
    int32_t Id;
    std::string_view Name;
    double Ms;
    int32_t Days;
};
inline std::vector<uint8_t> HandPacket(const std::vector<THandRow>& rows)
{
    std::vector<uint8_t> b = {0x96, 0x19, 0xE0, 0xBD};
    Put(b, 1, 4);
    Put(b, 18, 4);
    Put(b, 4, 2);
    Put(b, rows.size(), 4);
    Put(b, 3, 4);
    Put(b, 0, 2); // header size, set below
    PutDescriptor(b, "id", 4, 1);
    PutDescriptor(b, "name", 1, 9 | 0x40, 30);
    PutDescriptor(b, "created", 8, 8);
    PutDescriptor(b,
                  "Stra\xDF"
                  "e",
                  4, 6);
    Put(b, 0, 2); // packet properties
    b[22] = static_cast<uint8_t>(b.size());
    b[23] = static_cast<uint8_t>(b.size() >> 8);
    for (const THandRow& r : rows) {
        Put(b, 0, 1); // status
        Put(b, 0, 1); // bitmap: four values
        Put(b, static_cast<uint32_t>(r.Id), 4);
        Put(b, r.Name.size(), 1);
        PutBytes(b, r.Name);
        uint64_t bits;
        std::memcpy(&bits, &r.Ms, 8);
        Put(b, bits, 8);
        Put(b, static_cast<uint32_t>(r.Days), 4);
    }
    return b;
}

} // namespace kastelo::test
