/*
 * Serves a small fixed database to an exporter through one function object. Caller wraps Call,
 * which picks a packet builder by the name of the method called and returns the packet as a
 * byte-array Variant. The builders agree on folder ids, so a folder listed in one packet selects
 * the field definitions and records of the next. Packets are built anew for each call, and the
 * only changeable state is the table of clear values. An unexpected call fails the running test
 * and is answered with null.
 */
#pragma once
// An in-process stand-in for the export tests: it answers with packets of folders ("Top" with
// "Sub\Name" and "Other" below it, "Away" beside it), their field definitions and records of
// awkward values, and gives protected values in clear.
#include "exchange/transfer/RecordExport.h"
#include "exchange/transfer/TransferCall.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kastelo::test
{

inline TPacketField F(const char* n, TFieldType t, int size = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    return f;
}

inline Variant PacketOf(const TDataPacket& p)
{
    // The span only points into bytes, so the written packet needs a named owner that lives
    // through the call.
    const auto bytes = p.Write();
    return VarByteArrayOf(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

inline TDbValue T(const char* s)
{
    return TDbValue::FromText(s);
}

inline const TDbValue N; // null

inline TDataPacket Folders()
{
    TDataPacket p;
    p.Fields = {F("folder_id", TFieldType::ftString, 26), F("parent_id", TFieldType::ftString, 26),
                F("fields_folder_id", TFieldType::ftString, 26), F("folder_name", TFieldType::ftString, 150)};
    // Values follow the order of p.Fields. A null parent makes top and away roots; sub takes its
    // field definitions from top through fields_folder_id, while other has its own.
    const std::vector<std::vector<TDbValue>> rows = {
        {T("top"), N, T("top"), T("Top")},
        {T("sub"), T("top"), T("top"), T("Sub\\Name")},
        {T("other"), T("top"), T("other"), T("Other")},
        {T("away"), N, T("top"), T("Away")},
    };
    for (const auto& v : rows) {
        TPacketRow r;
        r.Values = v;
        p.Rows.push_back(r);
    }
    return p;
}

inline TDataPacket Fields(const std::string& folder)
{
    TDataPacket p;
    p.Fields = {F("field_id", TFieldType::ftString, 26), F("field_name", TFieldType::ftString, 150),
                F("field_position", TFieldType::ftInteger), F("data_type", TFieldType::ftInteger),
                F("options", TFieldType::ftInteger)};
    // Each tuple is id, name, position, data type, options. The set with Title has positions 1, 5,
    // 2, 3, 4, 6, so list order and position order give different exports.
    std::vector<std::tuple<const char*, const char*, int, int, int>> defs;
    if (folder == "other")
        defs = {{"amount", "Amount", 1, 2, 0}, {"when", "When", 2, 4, 2}};
    else
        defs = {{"title", "Title", 1, 3, 1},     {"notes", "Notes", 5, 3, 0x20},
                {"user", "User; name", 2, 3, 0}, {"pass", "Password", 3, 3, 0x100},
                {"count", "Count", 4, 1, 0},     {"secret", "Hidden", 6, 3, 0x400}};
    for (const auto& [id, name, position, type, options] : defs) {
        TPacketRow r;
        r.Values = {T(id), T(name), TDbValue::FromInt(position), TDbValue::FromInt(type),
                    TDbValue::FromInt(options)};
        p.Rows.push_back(r);
    }
    return p;
}

inline TDataPacket Records(const std::string& folder)
{
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),
                F("folder_id", TFieldType::ftString, 26),
                F("record_title", TFieldType::ftString, 150),
                F("time_created", TFieldType::ftDateTime),
                F("f_user", TFieldType::ftMemo),
                F("f_pass", TFieldType::ftMemo),
                F("f_notes", TFieldType::ftMemo),
                F("f_count", TFieldType::ftInteger),
                F("f_secret", TFieldType::ftMemo),
                F("f_amount", TFieldType::ftFloat)};
    const TDbValue when = TDbValue::FromFloat(46000.5);
    // Many of these texts could be mistaken for file syntax: a semicolon in r1, a bracketed title
    // in r2, ">>>" in r3. The notes of r4 hold both a real line feed and a backslash followed by
    // n, which escaping has to keep apart.
    std::vector<std::vector<TDbValue>> rows;
    if (folder == "top")
        rows = {
            {T("r1"), T("top"), T("Caf\xC3\xA9"), when, T("a;b"), T("********"),
             T("line one\r\nline \"two\""), TDbValue::FromInt(42), T("never"), N},
            {T("r2"), T("top"), T("[Not a folder]"), when, N, N, N, N, N, N},
            {T("r3"), T("top"), T(">>>"), when, T(""), N, T(""), TDbValue::FromInt(-7), N, N},
            {T("r4"), T("top"), T("C:\\new\\temp"), when, T("tab\there"), N, T("bare\nlf bare\rcr \\n"),
             TDbValue::FromInt(0), N, N},
            {T("r5"), T("top"), T("\"quoted\""), when, T(" spaced "), T("********"), T("\r\n"), N, N, N},
        };
    else if (folder == "sub")
        rows = {{T("r6"), T("sub"), T("x"), when, T("Zo\xC3\xAB"), N, T("[a]"), N, N, N}};
    else if (folder == "other")
        rows = {{T("r7"), T("other"), T("only"), when, N, N, N, N, N, TDbValue::FromFloat(2.5)},
                {T("r8"), T("other"), T(""), when, N, N, N, N, N, TDbValue::FromFloat(-0.125)}};
    // A folder without rows, such as away, still gets a packet with all the columns.
    for (const auto& v : rows) {
        TPacketRow r;
        r.Values = v;
        p.Rows.push_back(r);
    }
    return p;
}

// Answers as the server does; protected values come in clear from GetProtectedField.
// An export of the stand-in's top folder with the given scope, in code page 1252.
inline TExportOptions TopFolderExport(int Scope)
{
    TExportOptions o;
    o.DbId = "db";
    o.FolderId = "top";
    o.Scope = Scope;
    // 1252 can hold the non-ASCII text used here: C3 A9 becomes the single byte E9, and the E2 82
    // AC in r5's clear value becomes 80.
    o.CodePage = 1252;
    return o;
}

struct TStandIn {
    // Keyed by record id. A record whose protected value is asked for needs an entry, as at()
    // throws for a missing one; r1 and r5 are the rows with a masked f_pass.
    std::map<std::string, std::string> clear = {{"r1", "p\"w;d"}, {"r5", "\xE2\x82\xAC uro"}};
    Variant Call(const std::string& m, const std::vector<Variant>& p)
    {
        if (m == "GetFolders") return PacketOf(Folders());
        if (m == "GetFields") return PacketOf(Fields(VarToStr(p[1])));
        if (m == "GetRecords") return PacketOf(Records(VarToStr(p[1])));
        if (m == "GetProtectedField") {
            EXPECT_EQ(VarToStr(p[2]), "pass");
            return Variant(clear.at(VarToStr(p[1])));
        }
        ADD_FAILURE() << "unexpected call " << m;
        return Variant::Null();
    }
    TTransferCall Caller()
    {
        return [this](const std::string& m, const std::vector<Variant>& p) { return Call(m, p); };
    }
};

} // namespace kastelo::test
