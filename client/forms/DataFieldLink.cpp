/*
 * Passes the events of a TFieldDataLink on to the handlers that Subscribe installs, and writes
 * values into the bound field. Without a field the writes do nothing.
 */
#include "client/forms/DataFieldLink.h"

#include "platform/db/Field.h"

namespace kastelo
{

TDataFieldLink::TDataFieldLink()
{
    // The handler is looked up at each event, so a later Subscribe or Unsubscribe takes effect
    // without rewiring.
    link_.OnDataChange = [this]() {
        if (OnDataChange) OnDataChange();
    };
    link_.OnUpdateData = [this]() {
        if (OnUpdateData) OnUpdateData();
    };
    link_.OnEditingChange = [this]() {
        if (OnEditingChange) OnEditingChange();
    };
    link_.OnActiveChange = [this]() {
        if (OnActiveChange) OnActiveChange();
    };
}

TDataFieldLink::~TDataFieldLink()
{
    // The handlers go first, so that dropping the data source cannot call into an object being
    // destroyed.
    link_.OnDataChange = nullptr;
    link_.OnUpdateData = nullptr;
    link_.OnEditingChange = nullptr;
    link_.OnActiveChange = nullptr;
    link_.SetDataSource(nullptr);
}

TLinkFieldKind TDataFieldLink::FieldKind() const
{
    const TField* f = link_.Field();
    if (!f) return TLinkFieldKind::Other;
    const TFieldType t = f->DataType();
    if (IsIntegerType(t)) return TLinkFieldKind::Integer;
    if (t == TFieldType::ftFloat) return TLinkFieldKind::Float;
    if (IsTextType(t)) return TLinkFieldKind::String;
    return TLinkFieldKind::Other;
}

void TDataFieldLink::SetFloat(double value)
{
    if (TField* f = link_.Field()) f->SetAsFloat(value);
}

void TDataFieldLink::SetInteger(int64_t value)
{
    if (TField* f = link_.Field()) f->SetAsLargeInt(value);
}

void TDataFieldLink::SetNull()
{
    if (TField* f = link_.Field()) f->Clear();
}

} // namespace kastelo
