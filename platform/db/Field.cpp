/*
 * Gives dataset columns typed access to their cells. A field holds no value of its own apart from
 * the last lookup result: Value() reads the dataset's slot or runs a lookup, and the As... readers
 * convert from whatever kind that returns. Writes run the other way, through SetValue, which
 * brings the value to the kind the field type keeps and hands it to the dataset. Display and edit
 * text are built from the same readers unless an event handler takes over. Field definitions, a
 * factory for the field classes and conversion to and from Variant complete the path.
 */
#include "platform/db/Field.h"

#include <cmath>

#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

// ---- field definitions ---------------------------------------------------------------------

TFieldDef& TFieldDefs::Add(std::string_view Name, TFieldType DataType, int Size, bool Required)
{
    // The check uses the same SameText comparison as the later searches, so a name that is
    // accepted here can be found again without ambiguity.
    if (IndexOf(Name) >= 0) throw EDatabaseError("Duplicate field name '" + std::string(Name) + "'.");
    TFieldDef d;
    d.Name = Name;
    d.DataType = DataType;
    d.Size = Size;
    d.Required = Required;
    items_.push_back(std::move(d));
    // The result refers to the stored element, not to the local d, so the caller can go on filling
    // in the definition.
    return items_.back();
}

// Linear search that returns the first match, or -1; Add and Find both rest on that negative
// result.
int TFieldDefs::IndexOf(std::string_view Name) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

const TFieldDef* TFieldDefs::Find(std::string_view Name) const
{
    // Goes through IndexOf, so the names match by the same rule; an unknown name gives nullptr
    // instead of an exception.
    const int i = IndexOf(Name);
    return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

// ---- fields --------------------------------------------------------------------------------

namespace
{

TAlignment DefaultAlignment(TFieldType T)
{
    return (IsIntegerType(T) || T == TFieldType::ftFloat) ? TAlignment::taRightJustify
                                                          : TAlignment::taLeftJustify;
}

[[noreturn]] void ConvertFail(const TField& F, const char* To)
{
    throw EDatabaseError("'" + F.DisplayLabel() + "' cannot be accessed as type " + To + ".");
}

} // namespace

// A size of 0 means "not given". A guid field then gets 38, the length of its text form, and
// string and wide string fields get 20; other types keep the 0. The alignment is derived from the
// type once, here, and SetAlignment can replace it later.
TField::TField(TFieldType DataType, std::string_view FieldName, int Size, TFieldKind Kind)
    : name_(FieldName), type_(DataType), size_(Size), kind_(Kind), alignment_(DefaultAlignment(DataType))
{
    if (type_ == TFieldType::ftGuid && size_ == 0) size_ = 38;
    if ((type_ == TFieldType::ftString || type_ == TFieldType::ftWideString) && size_ == 0) size_ = 20;
}

TField::~TField() = default;

void TField::SetFieldName(std::string_view Name)
{
    // The name is frozen while the dataset is open. A field without a dataset, or with a closed
    // one, can be renamed freely.
    if (dataSet_ && dataSet_->Active())
        throw EDatabaseError("Cannot perform this operation on an open dataset.");
    name_ = Name;
}

void TField::SetDisplayLabel(std::string_view S)
{
    // A label equal to the field name is stored as empty, so displayLabel_ holds text just when it
    // differs from the name at the time of the call.
    displayLabel_ = S == name_ ? std::string() : std::string(S);
    if (dataSet_) dataSet_->DataEvent(TDataEvent::deLayoutChange);
}

// Default widths in characters, as the display controls size their columns.
int TField::DisplayWidth() const
{
    // A width set by the program wins, and 0 counts as set. Negative means unset and leads to the
    // default for the type, which is the declared size for the string and guid types.
    if (displayWidth_ >= 0) return displayWidth_;
    switch (type_) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
    case TFieldType::ftGuid:
        return size_;
    case TFieldType::ftShortint:
        return 4;
    case TFieldType::ftSmallint:
        return 6;
    case TFieldType::ftInteger:
        return 11;
    case TFieldType::ftLargeint:
        return 15;
    case TFieldType::ftByte:
        return 3;
    case TFieldType::ftWord:
        return 5;
    case TFieldType::ftLongWord:
        return 10;
    case TFieldType::ftBoolean:
        return 5;
    case TFieldType::ftFloat:
        return 10;
    case TFieldType::ftDate:
        return 10;
    case TFieldType::ftTime:
        return 8;
    case TFieldType::ftDateTime:
        return 19;
    default:
        return 10;
    }
}

void TField::SetDisplayWidth(int W)
{
    // All negative widths collapse to -1, the mark for "use the default": after
    // SetDisplayWidth(-5) an integer field reports 11 again.
    displayWidth_ = W < 0 ? -1 : W;
    if (dataSet_) dataSet_->DataEvent(TDataEvent::deLayoutChange);
}

void TField::SetAlignment(TAlignment A)
{
    alignment_ = A;
    if (dataSet_) dataSet_->DataEvent(TDataEvent::deLayoutChange);
}

void TField::SetVisible(bool V)
{
    // Setting the present state again returns early, so the dataset is not told of a layout change
    // that did not happen.
    if (V == visible_) return;
    visible_ = V;
    if (dataSet_) dataSet_->DataEvent(TDataEvent::deLayoutChange);
}

int TField::Index() const
{
    // The position is asked of the dataset and not kept here, so it cannot go stale when fields
    // are moved; a field without a dataset reports -1.
    return dataSet_ ? dataSet_->IndexOfField(*this) : -1;
}

void TField::SetIndex(int I)
{
    if (dataSet_) dataSet_->MoveField(*this, I);
}

bool TField::CanModify() const
{
    // Calculated, lookup and aggregate fields are refused whatever the state of the dataset, as
    // their values are derived. The remaining kinds also need an open dataset that itself allows
    // changes.
    if (readOnly_ || kind_ == TFieldKind::fkCalculated || kind_ == TFieldKind::fkLookup ||
        kind_ == TFieldKind::fkAggregate)
        return false;
    return dataSet_ && dataSet_->Active() && dataSet_->CanModify();
}

void TField::FocusControl()
{
    if (!dataSet_ || !dataSet_->Active()) return;
    // The event carries the address of this local pointer, not the field itself. A receiver must
    // read it before DataEvent returns and must not keep the address.
    TField* f = this;
    dataSet_->DataEvent(TDataEvent::deFocusControl, reinterpret_cast<intptr_t>(&f));
}

bool TField::IsNull() const
{
    // True for the Null kind alone. A NotChanged value is not null here, although the As...
    // readers treat both kinds as empty.
    return Value().IsNull();
}

const TDbValue& TField::Value() const
{
    // Value() returns a reference, so a field without a dataset needs a null that outlives the
    // call. For a lookup field the reference is to lookupValue_, which the next read of the same
    // field overwrites; copy it if it has to last.
    static const TDbValue null;
    if (!dataSet_) return null;
    if (kind_ == TFieldKind::fkLookup && lookupDataSet_) return LookupValue();
    return dataSet_->GetSlotValue(slot_);
}

TField* TField::LookupKeyField() const
{
    if (!dataSet_ || keyFields_.empty()) return nullptr;
    // With "A;B" this takes "A". Without a semicolon find returns npos, and substr then takes the
    // whole string.
    const std::string first = keyFields_.substr(0, keyFields_.find(';'));
    return dataSet_->FindField(first);
}

// Reads the key fields from this dataset, then asks the lookup dataset for the result field of the
// matching row. The result is kept in lookupValue_ so that a reference can be returned, and it
// stays null when the lookup dataset is closed or the key or result names are not set.
const TDbValue& TField::LookupValue() const
{
    lookupValue_ = TDbValue();
    if (!lookupDataSet_->Active() || keyFields_.empty() || lookupResultField_.empty()) return lookupValue_;
    std::vector<TDbValue> keys;
    std::string keyText;
    size_t start = 0;
    // Splits the semicolon list. The test is <= because start may equal the length after a
    // trailing semicolon: for "A;" the second round yields an empty name, which is skipped, and
    // start then passes the end.
    while (start <= keyFields_.size()) {
        size_t end = keyFields_.find(';', start);
        if (end == std::string::npos) end = keyFields_.size();
        const std::string name = keyFields_.substr(start, end - start);
        if (!name.empty()) {
            const TField& k = dataSet_->FieldByName(name);
            // One null key part is enough to end the search with a null result, before the cache
            // or the lookup dataset is consulted.
            if (k.IsNull()) return lookupValue_; // no key, no value
            keys.push_back(k.Value());
            keyText += k.AsString();
            // The separator keeps composite keys apart: without it the pairs "ab","c" and "a","bc"
            // would both give "abc" and share one cache entry.
            keyText += '\x1f';
        }
        start = end + 1;
    }
    // The cache is a list searched in order by the joined key text, so a hit costs time in
    // proportion to the number of distinct keys seen so far.
    if (lookupCache_)
        for (const auto& [k, v] : lookupValues_)
            if (k == keyText) return lookupValue_ = v;
    // When no key names are given for the lookup dataset, the same names are used on both sides.
    // One result field is requested, so the first element is the answer.
    std::vector<TDbValue> found = lookupDataSet_->Lookup(
        lookupKeyFields_.empty() ? keyFields_ : lookupKeyFields_, keys, lookupResultField_);
    if (!found.empty()) lookupValue_ = found.front();
    // Keys that were not found are stored too, with a null value, so they are not searched again
    // while the entry exists.
    if (lookupCache_) lookupValues_.emplace_back(keyText, lookupValue_);
    return lookupValue_;
}

// The As... setters end here, so the conversion to the field's own kind happens in one place,
// before the dataset sees the value. A conversion error therefore leaves the dataset untouched.
void TField::SetValue(const TDbValue& V)
{
    if (!dataSet_) throw EDatabaseError("Field '" + name_ + "' has no dataset.");
    dataSet_->SetFieldValue(*this, Normalized(V));
}

// Works on a copy and changes the kind only where it differs from the one the field type keeps;
// null passes through for all types. Text and binary fields keep Text, integer fields Int, boolean
// fields Bool, and float and date fields Float.
TDbValue TField::Normalized(const TDbValue& V) const
{
    TDbValue v = V;
    using K = TDbValue::Kind;
    // Bring the value to the kind this field keeps.
    if (!v.IsNull()) {
        if (IsTextType(type_) || IsBinaryType(type_)) {
            if (v.GetKind() != K::Text) {
                const TField* self = this;
                (void)self;
                // Numbers and booleans become their text form, so the integer 5 is stored in a
                // string field as "5".
                if (v.GetKind() == K::Int)
                    v = TDbValue::FromText(IntToStr(v.Int()));
                else if (v.GetKind() == K::Float)
                    v = TDbValue::FromText(FloatToStr(v.Float()));
                else if (v.GetKind() == K::Bool)
                    v = TDbValue::FromText(v.Bool() ? "True" : "False");
            }
        } else if (IsIntegerType(type_)) {
            if (v.GetKind() == K::Text)
                v = Convert(v.Text());
            else if (v.GetKind() == K::Float) {
                const double d = v.Float();
                // A float must be a whole number to enter an integer field: 3.0 becomes 3 and 3.5
                // is an error. The limit of 9.2e18 lies just below 2^63, about 9.223e18, beyond
                // which the cast would be undefined; infinities and NaN fail the first test.
                if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18)
                    ConvertFail(*this, "Integer");
                v = TDbValue::FromInt(static_cast<int64_t>(d));
            } else if (v.GetKind() == K::Bool)
                v = TDbValue::FromInt(v.Bool() ? 1 : 0);
        } else if (type_ == TFieldType::ftBoolean) {
            // Text has to be one of the words Convert accepts, while for numbers any nonzero value
            // is true.
            if (v.GetKind() == K::Text)
                v = Convert(v.Text());
            else if (v.GetKind() == K::Int)
                v = TDbValue::FromBool(v.Int() != 0);
            else if (v.GetKind() == K::Float)
                v = TDbValue::FromBool(v.Float() != 0);
        } else if (type_ == TFieldType::ftFloat || IsDateType(type_)) {
            // An integer is taken as a day count in date fields, so 1 becomes 1.0, which is
            // 1899-12-31. A boolean is refused here, even though AsFloat can read one as 0 or 1.
            if (v.GetKind() == K::Text)
                v = Convert(v.Text());
            else if (v.GetKind() == K::Int)
                v = TDbValue::FromFloat(static_cast<double>(v.Int()));
            else if (v.GetKind() == K::Bool)
                ConvertFail(*this, "Float");
        }
    }
    return v;
}

TDbValue TField::Convert(std::string_view S) const
{
    // Empty text means null for numeric, boolean and date fields. Text and binary fields skip this
    // test and get an empty Text value at the end.
    if (S.empty() && !IsTextType(type_) && !IsBinaryType(type_)) return TDbValue();
    try {
        if (IsIntegerType(type_)) return TDbValue::FromInt(StrToInt64(S));
        if (type_ == TFieldType::ftBoolean) {
            if (SameText(S, "true") || SameText(S, "t") || SameText(S, "yes") || SameText(S, "y") || S == "1")
                return TDbValue::FromBool(true);
            if (SameText(S, "false") || SameText(S, "f") || SameText(S, "no") || SameText(S, "n") || S == "0")
                return TDbValue::FromBool(false);
            throw EDatabaseError("'" + std::string(S) + "' is not a valid boolean value for field '" +
                                 DisplayLabel() + "'.");
        }
        if (type_ == TFieldType::ftFloat) return TDbValue::FromFloat(StrToFloat(S));
        if (IsDateType(type_)) return TDbValue::FromFloat(StrToDateTime(S));
    } catch (const EConvertError& e) {
        // Parse errors of the conversion routines are passed on as EDatabaseError with their
        // message kept, the same class the other conversion failures in these methods use.
        throw EDatabaseError(e.Message());
    }
    return TDbValue::FromText(S);
}

std::string TField::AsString() const
{
    const TDbValue& v = Value();
    using K = TDbValue::Kind;
    switch (v.GetKind()) {
    case K::Null:
    case K::NotChanged:
        return {};
    case K::Text:
        return std::string(v.Text());
    case K::Int:
        return IntToStr(v.Int());
    case K::Bool:
        return v.Bool() ? "True" : "False";
    case K::Float:
        // Dates, times and plain numbers share the Float kind, so the field type decides the form
        // of the text: a stored 1.5 is "1.5" in a float field but a day in a date field.
        if (type_ == TFieldType::ftDate) return DateToStr(v.Float());
        if (type_ == TFieldType::ftTime) return TimeToStr(v.Float());
        if (type_ == TFieldType::ftDateTime) return DateTimeToStr(v.Float());
        return FloatToStr(v.Float());
    }
    return {};
}

// An empty text stores null, as the client datasets do, for text and blob fields too.
void TField::SetAsString(std::string_view S)
{
    SetValue(ValueOfText(S));
}

int64_t TField::AsLargeInt() const
{
    const TDbValue& v = Value();
    using K = TDbValue::Kind;
    switch (v.GetKind()) {
    case K::Null:
    case K::NotChanged:
        return 0;
    case K::Int:
    // Booleans share the integer storage as 0 or 1, so Int() reads both kinds.
    case K::Bool:
        return v.Int();
    case K::Float: {
        const double d = v.Float();
        // Reading is more lenient than storing: a fraction is rounded, not refused. In the default
        // rounding mode 2.5 gives 2 and 3.5 gives 4. The range test must come before the cast, as
        // in Normalized.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) ConvertFail(*this, "Largeint");
        return static_cast<int64_t>(std::nearbyint(d));
    }
    case K::Text: {
        int64_t r;
        // r has a value to use only after success, so failure has to leave by the exception.
        if (!TryStrToInt64(v.Text(), r))
            throw EDatabaseError("'" + std::string(v.Text()) + "' is not a valid integer value.");
        return r;
    }
    }
    return 0;
}

int32_t TField::AsInteger() const
{
    const int64_t v = AsLargeInt();
    // The 64-bit result is checked before narrowing, so 3000000000 raises an error instead of
    // wrapping to a negative number.
    if (v < INT32_MIN || v > INT32_MAX)
        throw EDatabaseError("Value of field '" + DisplayLabel() + "' is out of range for an integer.");
    return static_cast<int32_t>(v);
}

void TField::SetAsInteger(int32_t V)
{
    SetValue(TDbValue::FromInt(V));
}
void TField::SetAsLargeInt(int64_t V)
{
    SetValue(TDbValue::FromInt(V));
}

double TField::AsFloat() const
{
    const TDbValue& v = Value();
    using K = TDbValue::Kind;
    switch (v.GetKind()) {
    case K::Null:
    case K::NotChanged:
        return 0;
    case K::Int:
    case K::Bool:
        return static_cast<double>(v.Int());
    case K::Float:
        return v.Float();
    case K::Text: {
        double d;
        if (!TryStrToFloat(v.Text(), d))
            throw EDatabaseError("'" + std::string(v.Text()) + "' is not a valid floating point value.");
        return d;
    }
    }
    return 0;
}

void TField::SetAsFloat(double V)
{
    SetValue(TDbValue::FromFloat(V));
}

double TField::AsDateTime() const
{
    const TDbValue& v = Value();
    // Text must be parsed as a date before AsFloat gets it, since AsFloat would expect a plain
    // number. Null falls through to AsFloat and gives 0, the day 1899-12-30.
    if (v.GetKind() == TDbValue::Kind::Text) {
        try {
            return StrToDateTime(v.Text());
        } catch (const EConvertError& e) {
            throw EDatabaseError(e.Message());
        }
    }
    if (v.GetKind() == TDbValue::Kind::Bool) ConvertFail(*this, "DateTime");
    return AsFloat();
}

void TField::SetAsDateTime(double V)
{
    SetValue(TDbValue::FromFloat(V));
}

bool TField::AsBoolean() const
{
    const TDbValue& v = Value();
    using K = TDbValue::Kind;
    switch (v.GetKind()) {
    case K::Null:
    case K::NotChanged:
        return false;
    case K::Bool:
    case K::Int:
        return v.Int() != 0;
    case K::Float:
        return v.Float() != 0;
    case K::Text: {
        // The stored text belongs to a field of another type, whose own Convert would not yield a
        // boolean. A temporary boolean field applies the same words as storing does: "yes" and "1"
        // are true, empty text becomes null and reads as false, and unknown words raise an error.
        const TDbValue b = [&] {
            TBooleanField probe("probe");
            return probe.Convert(v.Text());
        }();
        return b.Bool();
    }
    }
    return false;
}

void TField::SetAsBoolean(bool V)
{
    SetValue(TDbValue::FromBool(V));
}

TDbValue TField::OldValue() const
{
    if (!dataSet_) return {};
    return dataSet_->GetOldValue(slot_);
}

std::string TField::FormatValue(bool Display) const
{
    const TDbValue& v = Value();
    // Without a value, display text for blob and memo types is a lower-case placeholder; upper
    // case marks a cell that has content. Memos are excluded from the first test because
    // IsBlobType includes them. Edit text is empty in both cases.
    if (v.IsNull() || v.IsNotChanged()) {
        if (Display && IsBlobType(type_) && type_ != TFieldType::ftMemo && type_ != TFieldType::ftWideMemo)
            return type_ == TFieldType::ftGraphic ? "(graphic)" : "(blob)";
        if (Display && (type_ == TFieldType::ftMemo || type_ == TFieldType::ftWideMemo)) return "(memo)";
        return {};
    }
    switch (type_) {
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
        return Display ? "(MEMO)" : std::string(v.Text());
    // Binary content is replaced by a marker for display and edit text alike; among the large
    // types, memos alone give their content as edit text.
    case TFieldType::ftBlob:
        return "(BLOB)";
    case TFieldType::ftGraphic:
        return "(GRAPHIC)";
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
        return "(Bytes)";
    case TFieldType::ftFloat: {
        const std::string& fmt =
            Display ? displayFormat_ : (editFormat_.empty() ? displayFormat_ : editFormat_);
        if (!fmt.empty()) return FormatFloat(fmt, AsFloat());
        return FloatToStr(AsFloat());
    }
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
        // The display format of dates is not applied to edit text, which keeps the standard form
        // from AsString.
        if (Display && !displayFormat_.empty()) return FormatDateTime(displayFormat_, AsFloat());
        return AsString();
    default:
        return AsString();
    }
}

std::string TField::DisplayText() const
{
    // A handler replaces the formatting completely: it starts with an empty string, and if it
    // leaves it empty, nothing is shown. The last argument tells it whether display text (true) or
    // edit text (false) is wanted.
    if (OnGetText) {
        std::string t;
        OnGetText(const_cast<TField&>(*this), t, true);
        return t;
    }
    return FormatValue(true);
}

std::string TField::Text() const
{
    if (OnGetText) {
        std::string t;
        OnGetText(const_cast<TField&>(*this), t, false);
        return t;
    }
    return FormatValue(false);
}

void TField::SetText(std::string_view S)
{
    // With a handler set, nothing is stored here; the handler has to assign the field itself.
    if (OnSetText)
        OnSetText(*this, S);
    else
        SetAsString(S);
}

bool TField::IsValidChar(char32_t C) const
{
    // Judges single characters and not their order, so "1-2" passes one character at a time and is
    // caught later, when the text is converted.
    if (IsIntegerType(type_)) return (C >= '0' && C <= '9') || C == '+' || C == '-';
    if (type_ == TFieldType::ftFloat)
        return (C >= '0' && C <= '9') || C == '+' || C == '-' || C == 'e' || C == 'E' ||
               C == static_cast<unsigned char>(FormatSettings.DecimalSeparator);
    return C >= 32 || C == '\t' || C == '\r' || C == '\n';
}

std::unique_ptr<TField> CreateField(TFieldType DataType, std::string_view FieldName, int Size,
                                    TFieldKind Kind)
{
    // Maps the type to its field class. ftUnknown, or a value outside the enumeration, leaves the
    // switch and reaches the exception, so the caller does not get a null pointer.
    switch (DataType) {
    case TFieldType::ftString:
        return std::make_unique<TStringField>(FieldName, Size, Kind);
    case TFieldType::ftFixedChar:
        return std::make_unique<TFixedCharField>(FieldName, Size, Kind);
    case TFieldType::ftWideString:
        return std::make_unique<TWideStringField>(FieldName, Size, Kind);
    case TFieldType::ftGuid:
        return std::make_unique<TGuidField>(FieldName, Size, Kind);
    case TFieldType::ftMemo:
        return std::make_unique<TMemoField>(FieldName, Size, Kind);
    case TFieldType::ftWideMemo:
        return std::make_unique<TWideMemoField>(FieldName, Size, Kind);
    case TFieldType::ftBlob:
        return std::make_unique<TBlobField>(FieldName, Size, Kind);
    case TFieldType::ftGraphic:
        return std::make_unique<TGraphicField>(FieldName, Size, Kind);
    case TFieldType::ftBytes:
        return std::make_unique<TBytesField>(FieldName, Size, Kind);
    case TFieldType::ftVarBytes:
        return std::make_unique<TVarBytesField>(FieldName, Size, Kind);
    case TFieldType::ftShortint:
        return std::make_unique<TShortintField>(FieldName, Size, Kind);
    case TFieldType::ftSmallint:
        return std::make_unique<TSmallintField>(FieldName, Size, Kind);
    case TFieldType::ftInteger:
        return std::make_unique<TIntegerField>(FieldName, Size, Kind);
    case TFieldType::ftLargeint:
        return std::make_unique<TLargeintField>(FieldName, Size, Kind);
    case TFieldType::ftByte:
        return std::make_unique<TByteField>(FieldName, Size, Kind);
    case TFieldType::ftWord:
        return std::make_unique<TWordField>(FieldName, Size, Kind);
    case TFieldType::ftLongWord:
        return std::make_unique<TLongWordField>(FieldName, Size, Kind);
    case TFieldType::ftBoolean:
        return std::make_unique<TBooleanField>(FieldName, Size, Kind);
    case TFieldType::ftFloat:
        return std::make_unique<TFloatField>(FieldName, Size, Kind);
    case TFieldType::ftDate:
        return std::make_unique<TDateField>(FieldName, Size, Kind);
    case TFieldType::ftTime:
        return std::make_unique<TTimeField>(FieldName, Size, Kind);
    case TFieldType::ftDateTime:
        return std::make_unique<TDateTimeField>(FieldName, Size, Kind);
    case TFieldType::ftUnknown:
        break;
    }
    throw EDatabaseError("Field '" + std::string(FieldName) + "' is of an unknown type.");
}

} // namespace kastelo

namespace kastelo
{

TDbValue VariantToDbValue(const Variant& V)
{
    if (V.IsNull() || V.IsEmpty()) return {};
    if (V.IsArray()) {
        // A one-dimensional byte array is the one array form accepted; its bytes are held as Text,
        // the kind used for blobs and bytes. DbValueToVariant turns them back into a byte array
        // for binary field types.
        if (V.BaseType() == varByte && V.DimCount() == 1) {
            const auto b = VarArrayBytes(V);
            return TDbValue::FromText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        throw EDatabaseError("An array cannot be stored in a field.");
    }
    switch (V.BaseType()) {
    case varBoolean:
        return TDbValue::FromBool(V.AsBoolean());
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return TDbValue::FromInt(V.AsInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
        return TDbValue::FromFloat(V.AsDouble());
    case varDate:
        // The date becomes an ordinary Float, so the fact that it was a date survives only in the
        // type of the field that receives it.
        return TDbValue::FromFloat(V.AsDate());
    case varOleStr:
    case varString: {
        SecureString s(V.AsString());
        return TDbValue::FromText(s.View());
    }
    default:
        throw EDatabaseError("A value of type " + VarTypeAsText(V.VarType()) +
                             " cannot be stored in a field.");
    }
}

Variant DbValueToVariant(const TDbValue& V, TFieldType Type)
{
    using K = TDbValue::Kind;
    switch (V.GetKind()) {
    case K::Null:
    case K::NotChanged:
        return Variant::Null();
    case K::Bool:
        return Variant(V.Bool());
    case K::Int:
        // The cell holds 64 bits whatever the field type, so the cast selects the width and sign
        // of the variant. Int cells of types not listed, such as ftLargeint, come out as 64-bit.
        switch (Type) {
        case TFieldType::ftShortint:
            return Variant(static_cast<int8_t>(V.Int()));
        case TFieldType::ftSmallint:
            return Variant(static_cast<int16_t>(V.Int()));
        case TFieldType::ftInteger:
            return Variant(static_cast<int32_t>(V.Int()));
        case TFieldType::ftByte:
            return Variant(static_cast<uint8_t>(V.Int()));
        case TFieldType::ftWord:
            return Variant(static_cast<uint16_t>(V.Int()));
        case TFieldType::ftLongWord:
            return Variant(static_cast<uint32_t>(V.Int()));
        default:
            return Variant(static_cast<int64_t>(V.Int()));
        }
    case K::Float:
        // The field type is needed to tell a date from a number, as both are stored as Float.
        if (IsDateType(Type)) return Variant::FromDate(V.Float());
        return Variant(V.Float());
    case K::Text:
        if (IsBinaryType(Type)) return VarByteArrayOf(V.Text());
        return Variant(V.Text());
    }
    return Variant::Null();
}

Variant TField::AsVariant() const
{
    return DbValueToVariant(Value(), type_);
}

void TField::SetAsVariant(const Variant& V)
{
    // Two conversions follow each other: the variant's type picks a kind, then SetValue fits that
    // kind to the field. A variant holding the text "12" thus ends up as the integer 12 in an
    // integer field.
    SetValue(VariantToDbValue(V));
}

} // namespace kastelo
