#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DataPacket.h"
#include "platform/db/DbValue.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/Exception.h"

namespace kastelo
{

// Errors of the dataset layer (wrong state, unknown field, bad conversion, ...).
class EDatabaseError : public Exception
{
public:
    using Exception::Exception;
};

class TClientDataSet;
using TDataSet = TClientDataSet;

enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

// A field definition: one column of the dataset's records.
struct TFieldDef {
    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    int Size = 0;
    bool Required = false;
    uint16_t Attributes = 0; // packet::fldAttr*
    bool InternalCalcField = false;
    std::vector<TPacketProperty> Props;
};

class TFieldDefs
{
public:
    TFieldDef& Add(std::string_view Name, TFieldType DataType, int Size = 0, bool Required = false);
    void Clear() { items_.clear(); }
    int Count() const { return static_cast<int>(items_.size()); }
    TFieldDef& operator[](int I) { return items_.at(static_cast<size_t>(I)); }
    const TFieldDef& operator[](int I) const { return items_.at(static_cast<size_t>(I)); }
    int IndexOf(std::string_view Name) const; // case-insensitive, -1 when absent
    const TFieldDef* Find(std::string_view Name) const;
    std::vector<TFieldDef>& Items() { return items_; }
    const std::vector<TFieldDef>& Items() const { return items_; }

private:
    std::vector<TFieldDef> items_;
};

// A field of a dataset: typed access to one column of the current record (or of the edit
// buffer while editing). Subclasses only fix the type.
class TField
{
public:
    TField(TFieldType DataType, std::string_view FieldName, int Size = 0,
           TFieldKind Kind = TFieldKind::fkData);
    virtual ~TField();
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    // Identity and presentation.
    const std::string& FieldName() const { return name_; }
    void SetFieldName(std::string_view Name);
    TFieldType DataType() const { return type_; }
    TFieldKind FieldKind() const { return kind_; }
    int Size() const { return size_; }
    TDataSet* DataSet() const { return dataSet_; }
    std::string DisplayLabel() const { return displayLabel_.empty() ? name_ : displayLabel_; }
    void SetDisplayLabel(std::string_view S);
    int DisplayWidth() const;
    void SetDisplayWidth(int W);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment A);
    bool Visible() const { return visible_; }
    void SetVisible(bool V);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool V) { readOnly_ = V; }
    bool Required() const { return required_; }
    void SetRequired(bool V) { required_ = V; }
    int Tag() const { return tag_; }
    void SetTag(int T) { tag_ = T; }
    int Index() const;                        // position in the dataset's field list
    void SetIndex(int I);                     // moves the field in the list
    int FieldNo() const { return slot_ + 1; } // 1-based column of the record, 0 when unbound
    bool IsBlob() const { return IsBlobType(type_); }
    bool Calculated() const
    {
        return kind_ == TFieldKind::fkCalculated || kind_ == TFieldKind::fkInternalCalc;
    }
    bool CanModify() const;
    const std::string& DisplayFormat() const { return displayFormat_; }
    void SetDisplayFormat(std::string_view F) { displayFormat_ = F; }
    const std::string& EditFormat() const { return editFormat_; }
    void SetEditFormat(std::string_view F) { editFormat_ = F; }
    const std::string& EditMask() const { return editMask_; }
    void SetEditMask(std::string_view M) { editMask_ = M; }

    // Values of the current record.
    bool IsNull() const;
    const TDbValue& Value() const;
    void SetValue(const TDbValue& V);
    // V brought to the kind this field keeps, as SetValue stores it (raises when it cannot be).
    TDbValue Normalized(const TDbValue& V) const;
    // The value SetAsString(S) stores (null for an empty text; raises when S does not convert).
    TDbValue ValueOfText(std::string_view S) const { return S.empty() ? TDbValue() : Convert(S); }
    void Clear() { SetValue(TDbValue()); }
    std::string AsString() const;
    void SetAsString(std::string_view S);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t V);
    int64_t AsLargeInt() const;
    void SetAsLargeInt(int64_t V);
    double AsFloat() const;
    void SetAsFloat(double V);
    double AsDateTime() const; // TDateTime
    void SetAsDateTime(double V);
    bool AsBoolean() const;
    void SetAsBoolean(bool V);
    Variant AsVariant() const;           // Null for a null value; blobs and bytes as byte arrays
    void SetAsVariant(const Variant& V); // Null and Empty clear
    // The value before the pending edit and the logged changes (Null for an inserted record).
    TDbValue OldValue() const;
    std::string DisplayText() const;  // OnGetText with DisplayText = true, else the display form
    std::string Text() const;         // OnGetText with DisplayText = false, else the edit form
    void SetText(std::string_view S); // OnSetText, else AsString
    bool IsValidChar(char32_t C) const;

    // Events. OnGetText(Sender, Text, DisplayText).
    std::function<void(TField&, std::string&, bool)> OnGetText;
    std::function<void(TField&, std::string_view)> OnSetText;
    std::function<void(TField&)> OnChange;
    std::function<void(TField&)> OnValidate;
    bool HasGetTextHandler() const { return static_cast<bool>(OnGetText); }

    void FocusControl(); // asks the data-aware control showing this field to take the focus

    // Lookup fields (FieldKind fkLookup): the value is ResultField of the LookupDataSet record
    // whose LookupKeyFields equal this dataset's KeyFields (";"-separated lists of equal length).
    // With LookupCache the answers are kept per key until RefreshLookupList.
    TDataSet* LookupDataSet() const { return lookupDataSet_; }
    void SetLookupDataSet(TDataSet* D)
    {
        lookupDataSet_ = D;
        RefreshLookupList();
    }
    const std::string& KeyFields() const { return keyFields_; }
    void SetKeyFields(std::string_view S)
    {
        keyFields_ = S;
        RefreshLookupList();
    }
    const std::string& LookupKeyFields() const { return lookupKeyFields_; }
    void SetLookupKeyFields(std::string_view S)
    {
        lookupKeyFields_ = S;
        RefreshLookupList();
    }
    const std::string& LookupResultField() const { return lookupResultField_; }
    void SetLookupResultField(std::string_view S)
    {
        lookupResultField_ = S;
        RefreshLookupList();
    }
    bool LookupCache() const { return lookupCache_; }
    void SetLookupCache(bool V)
    {
        lookupCache_ = V;
        RefreshLookupList();
    }
    void RefreshLookupList() { lookupValues_.clear(); }
    bool IsLookup() const { return kind_ == TFieldKind::fkLookup; }
    // The first key field of a lookup field in its own dataset; nullptr when none.
    TField* LookupKeyField() const;

    // Dataset internals.
    void Bind(TDataSet* DataSet, int Slot)
    {
        dataSet_ = DataSet;
        slot_ = Slot;
    }
    void AttachTo(TDataSet* DataSet) { dataSet_ = DataSet; }
    int Slot() const { return slot_; }
    void SetFieldKind(TFieldKind K) { kind_ = K; }
    void SetSize(int S) { size_ = S; }
    void SetDataType(TFieldType T) { type_ = T; }

protected:
    friend class TClientDataSet;
    std::string FormatValue(bool Display) const;
    TDbValue Convert(std::string_view S) const;

private:
    TDataSet* dataSet_ = nullptr;
    int slot_ = -1;
    std::string name_;
    TFieldType type_;
    int size_;
    TFieldKind kind_;
    std::string displayLabel_;
    int displayWidth_ = -1;
    TAlignment alignment_;
    bool visible_ = true;
    bool readOnly_ = false;
    bool required_ = false;
    int tag_ = 0;
    std::string displayFormat_, editFormat_, editMask_;
    TDataSet* lookupDataSet_ = nullptr;
    std::string keyFields_, lookupKeyFields_, lookupResultField_;
    bool lookupCache_ = false;
    mutable std::vector<std::pair<std::string, TDbValue>> lookupValues_; // cache, by key text
    mutable TDbValue lookupValue_;
    const TDbValue& LookupValue() const;
};

// Typed field classes, named as the dataset code names them.
#define KASTELO_FIELD_CLASS(Name, Type)                                                                      \
    class Name : public TField                                                                               \
    {                                                                                                        \
    public:                                                                                                  \
        explicit Name(std::string_view FieldName, int Size = 0, TFieldKind Kind = TFieldKind::fkData)        \
            : TField(Type, FieldName, Size, Kind)                                                            \
        {                                                                                                    \
        }                                                                                                    \
    };
KASTELO_FIELD_CLASS(TStringField, TFieldType::ftString)
KASTELO_FIELD_CLASS(TFixedCharField, TFieldType::ftFixedChar)
KASTELO_FIELD_CLASS(TWideStringField, TFieldType::ftWideString)
KASTELO_FIELD_CLASS(TGuidField, TFieldType::ftGuid)
KASTELO_FIELD_CLASS(TMemoField, TFieldType::ftMemo)
KASTELO_FIELD_CLASS(TWideMemoField, TFieldType::ftWideMemo)
KASTELO_FIELD_CLASS(TBlobField, TFieldType::ftBlob)
KASTELO_FIELD_CLASS(TGraphicField, TFieldType::ftGraphic)
KASTELO_FIELD_CLASS(TBytesField, TFieldType::ftBytes)
KASTELO_FIELD_CLASS(TVarBytesField, TFieldType::ftVarBytes)
KASTELO_FIELD_CLASS(TShortintField, TFieldType::ftShortint)
KASTELO_FIELD_CLASS(TSmallintField, TFieldType::ftSmallint)
KASTELO_FIELD_CLASS(TIntegerField, TFieldType::ftInteger)
KASTELO_FIELD_CLASS(TLargeintField, TFieldType::ftLargeint)
KASTELO_FIELD_CLASS(TByteField, TFieldType::ftByte)
KASTELO_FIELD_CLASS(TWordField, TFieldType::ftWord)
KASTELO_FIELD_CLASS(TLongWordField, TFieldType::ftLongWord)
KASTELO_FIELD_CLASS(TBooleanField, TFieldType::ftBoolean)
KASTELO_FIELD_CLASS(TFloatField, TFieldType::ftFloat)
KASTELO_FIELD_CLASS(TDateField, TFieldType::ftDate)
KASTELO_FIELD_CLASS(TTimeField, TFieldType::ftTime)
KASTELO_FIELD_CLASS(TDateTimeField, TFieldType::ftDateTime)
#undef KASTELO_FIELD_CLASS

// Makes a field object of the class that matches DataType.
std::unique_ptr<TField> CreateField(TFieldType DataType, std::string_view FieldName, int Size = 0,
                                    TFieldKind Kind = TFieldKind::fkData);

// Value conversions between cells and Variants.
TDbValue VariantToDbValue(const Variant& V);
Variant DbValueToVariant(const TDbValue& V, TFieldType Type);

} // namespace kastelo
