/*
 * Loads a folder's field definitions with one server call and lets them be found by column code as
 * well as by id or name. The code is computed from a row's id and options; an index from code to
 * record number is built at the first such lookup and dropped when the data closes. Items and
 * lookups share the list's current row, so a row must be located before its columns are read.
 */
#include "api/FieldList.h"

#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

void TFieldList::LoadData(TClientDataSet& Data)
{
    TFolder* folder = Folder();
    if (!folder) RaiseDetached();
    const std::string parent = folder->IsDatabase() ? std::string() : folder->Id();
    Data.SetData(folder->DatabaseObject()->Client().Call(
        "GetFields", {Variant(folder->DatabaseObject()->Id()), Variant(parent)}));
    // The value is not used: the call makes a result without this column fail at load instead of
    // at a later code lookup.
    Data.FieldByName("options");
}

TIdItem* TFieldList::MakeItem(const std::string& Id)
{
    return new TDataField(this, Id);
}

void TFieldList::CloseData()
{
    // Record numbers hold only for the rows now open, so the index must go with them.
    codeIndex_.clear();
    codeIndexBuilt_ = false;
    TDataList::CloseData();
}

int TFieldList::CurrentOptions()
{
    return Data().FieldByName("options").AsInteger();
}

TComPtr<TIdItem> TFieldList::ItemByCode(const std::string& Code)
{
    TClientDataSet& d = Data();
    if (!codeIndexBuilt_) {
        TField& id = d.FieldByName(IdFieldName());
        TField& options = d.FieldByName("options");
        for (d.First(); !d.Eof(); d.Next())
            codeIndex_.emplace(UpperCase(GetRecordColumnName(id.AsString(), options.AsInteger())), d.RecNo());
        codeIndexBuilt_ = true;
    }
    std::string code = Code;
    // "?abc" looks up ABC and gives none on a miss, while "abc" raises an error that quotes the
    // text as given.
    const bool optional = !code.empty() && code[0] == '?';
    if (optional) code.erase(0, 1);
    // Several definitions without a column share the empty code: the first row of them answers.
    const auto it = codeIndex_.find(UpperCase(code));
    if (it == codeIndex_.end()) {
        if (optional) return {};
        throw EOleException(FormatMessage1(kFieldNotFoundPattern, Code));
    }
    d.SetRecNo(it->second);
    return GetItem(d.FieldByName(IdFieldName()).AsString());
}

TComPtr<TIdItem> TFieldList::FindByName(const std::string& Name)
{
    // "$abc" searches by code, so an unknown one raises unless it is written "$?abc".
    if (!Name.empty() && Name[0] == '$') return ItemByCode(Name.substr(1));
    return TDataList::FindByName(Name);
}

Variant TFieldList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    if (M.DispId == 401)
        return Variant::FromDispatch(static_cast<IDispatch*>(ItemByCode(VarToStr(Args[0])).Get()));
    return TDataList::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
int TDataField::Options()
{
    // -1 marks options not read yet. The row is located first because CurrentOptions reads
    // wherever the list's cursor stands.
    if (optionsCache_ < 0) {
        Locate(true);
        optionsCache_ = static_cast<TFieldList*>(List())->CurrentOptions();
    }
    return optionsCache_;
}

std::string TDataField::Code()
{
    return LowerCase(GetRecordColumnName(Id(), Options()));
}

Variant TDataField::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 301:
        return Variant(Code());
    case 302:
        return Variant(IsProtected());
    }
    return TIdItem::DoInvoke(M, Args);
}

} // namespace kastelo::api
