/*
 * Adapts a TFieldDataLink to IFieldLink, so that controls written for the interface can work on a
 * dataset field. Calls go to the one link held here, and questions about a missing field get
 * neutral answers instead of following a null pointer.
 */
#pragma once
#include <string_view>

#include "client/forms/FieldLink.h"
#include "platform/db/DataSource.h"

namespace kastelo
{

// A control's field link over the client-dataset layer's field data link.
class TDataFieldLink : public IFieldLink
{
public:
    TDataFieldLink();
    ~TDataFieldLink() override;

    // The constructor has set handlers on this link; replacing them from outside would cut off the
    // subscribed control.
    TFieldDataLink& Link() { return link_; }
    void SetDataSource(TDataSource* source) { link_.SetDataSource(source); }
    void SetDataField(std::string_view name) { link_.SetFieldName(name); }

    bool Active() const override { return link_.Active(); }
    bool HasField() const override { return link_.Field() != nullptr; }
    TLinkFieldKind FieldKind() const override;
    // A missing field counts as null, so callers can tell it from a real 0, which AsFloat and
    // AsInteger also return without a field.
    bool IsNull() const override { return !link_.Field() || link_.Field()->IsNull(); }
    double AsFloat() const override { return link_.Field() ? link_.Field()->AsFloat() : 0; }
    int64_t AsInteger() const override { return link_.Field() ? link_.Field()->AsLargeInt() : 0; }
    std::string EditFormat() const override
    {
        return link_.Field() ? link_.Field()->EditFormat() : std::string();
    }
    std::string DisplayFormat() const override
    {
        return link_.Field() ? link_.Field()->DisplayFormat() : std::string();
    }
    // 0 also stands for no field; TDBSpinEdit sets a length limit only above 0.
    int Size() const override { return link_.Field() ? link_.Field()->Size() : 0; }
    void SetFloat(double value) override;
    void SetInteger(int64_t value) override;
    void SetNull() override;
    bool CanModify() const override { return link_.CanModify(); }
    bool Editing() const override { return link_.Editing(); }
    bool Edit() override { return link_.Edit(); }
    void Modified() override { link_.Modified(); }
    void Reset() override { link_.Reset(); }
    void UpdateRecord() override { link_.UpdateRecord(); }
    bool ReadOnly() const override { return link_.ReadOnly(); }
    void SetReadOnly(bool value) override { link_.SetReadOnly(value); }

private:
    TFieldDataLink link_;
};

} // namespace kastelo
