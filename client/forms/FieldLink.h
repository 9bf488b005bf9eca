#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kastelo
{

enum class TLinkFieldKind { Other, Integer, Float, String };

// What a data-aware control needs of its field link: the bound field's value and the link's
// edit state. The client-dataset layer's field data link is bound through this interface.
class IFieldLink
{
public:
    virtual ~IFieldLink()
    {
        if (subscriber_ && gone_) gone_();
    }

    // The handlers of the control that shows this link. They run only while Control lives (a
    // control that dies unhooks itself), a later Subscribe or Unsubscribe replaces them, and a
    // link that dies first tells its control through Gone. No side clears them by hand.
    struct THandlers {
        std::function<void()> DataChange, EditingChange, UpdateData, ActiveChange, Gone;
    };
    void Subscribe(QObject* Control, THandlers H)
    {
        subscriber_ = Control;
        auto bind = [guard = QPointer<QObject>(Control)](std::function<void()> f) -> std::function<void()> {
            if (!f) return nullptr;
            return [guard, f = std::move(f)] {
                if (guard) f();
            };
        };
        OnDataChange = bind(std::move(H.DataChange));
        OnEditingChange = bind(std::move(H.EditingChange));
        OnUpdateData = bind(std::move(H.UpdateData));
        OnActiveChange = bind(std::move(H.ActiveChange));
        gone_ = std::move(H.Gone);
    }
    // Drops Control's handlers (nothing when another control holds the link).
    void Unsubscribe(const QObject* Control)
    {
        if (subscriber_ != Control) return;
        subscriber_ = nullptr;
        OnDataChange = OnEditingChange = OnUpdateData = OnActiveChange = nullptr;
        gone_ = nullptr;
    }

    virtual bool Active() const = 0;
    virtual bool HasField() const = 0;
    virtual TLinkFieldKind FieldKind() const = 0;
    virtual bool IsNull() const = 0;
    virtual double AsFloat() const = 0;
    virtual int64_t AsInteger() const = 0;
    virtual std::string EditFormat() const = 0;
    virtual std::string DisplayFormat() const = 0;
    virtual int Size() const = 0;
    virtual void SetFloat(double value) = 0;
    virtual void SetInteger(int64_t value) = 0;
    virtual void SetNull() = 0;

    // The dataset can be modified and the link is not read-only.
    virtual bool CanModify() const = 0;
    virtual bool Editing() const = 0;
    // Enters edit state; true when editing afterwards.
    virtual bool Edit() = 0;
    virtual void Modified() = 0;
    // Throws the control's change away (the field is shown again).
    virtual void Reset() = 0;
    // Asks the control to write its value (OnUpdateData) when it changed it.
    virtual void UpdateRecord() = 0;
    virtual bool ReadOnly() const = 0;
    virtual void SetReadOnly(bool value) = 0;

    // Fired by the link's dataset side; set through Subscribe.
    std::function<void()> OnDataChange;
    std::function<void()> OnEditingChange;
    std::function<void()> OnUpdateData;
    std::function<void()> OnActiveChange;

private:
    QPointer<QObject> subscriber_;
    std::function<void()> gone_;
};

// A field link over one value held here: for controls not bound to a dataset, and for tests.
class TValueFieldLink : public IFieldLink
{
public:
    explicit TValueFieldLink(TLinkFieldKind kind = TLinkFieldKind::Integer) : kind_(kind) {}

    bool Active() const override { return active_; }
    bool HasField() const override { return hasField_; }
    TLinkFieldKind FieldKind() const override { return kind_; }
    bool IsNull() const override { return !value_.has_value(); }
    double AsFloat() const override { return value_.value_or(0); }
    int64_t AsInteger() const override { return static_cast<int64_t>(value_.value_or(0)); }
    std::string EditFormat() const override { return editFormat_; }
    std::string DisplayFormat() const override { return displayFormat_; }
    int Size() const override { return size_; }
    void SetFloat(double value) override { value_ = value; }
    void SetInteger(int64_t value) override { value_ = static_cast<double>(value); }
    void SetNull() override { value_.reset(); }
    bool CanModify() const override { return active_ && hasField_ && canModify_ && !readOnly_; }
    bool Editing() const override { return editing_; }
    bool Edit() override
    {
        if (!editing_ && CanModify()) {
            editing_ = true;
            if (OnEditingChange) OnEditingChange();
        }
        return editing_;
    }
    void Modified() override { modified_ = true; }
    void Reset() override
    {
        modified_ = false;
        if (OnDataChange) OnDataChange();
    }
    void UpdateRecord() override
    {
        if (modified_ && OnUpdateData) OnUpdateData();
        modified_ = false;
    }
    bool ReadOnly() const override { return readOnly_; }
    void SetReadOnly(bool value) override { readOnly_ = value; }

    // The dataset side.
    void SetActive(bool active)
    {
        active_ = active;
        if (OnActiveChange) OnActiveChange();
        if (OnDataChange) OnDataChange();
    }
    void SetCanModify(bool value) { canModify_ = value; }
    void SetHasField(bool value) { hasField_ = value; }
    void SetKind(TLinkFieldKind kind) { kind_ = kind; }
    void SetFormats(std::string edit, std::string display)
    {
        editFormat_ = std::move(edit);
        displayFormat_ = std::move(display);
    }
    void SetSize(int size) { size_ = size; }
    // A new value arrives from the dataset (scrolling, another control).
    void Load(std::optional<double> value)
    {
        value_ = value;
        modified_ = false;
        if (OnDataChange) OnDataChange();
    }
    // Posting the record: the control writes, then edit state ends.
    void Post()
    {
        UpdateRecord();
        editing_ = false;
        if (OnEditingChange) OnEditingChange();
    }
    void Cancel()
    {
        editing_ = false;
        modified_ = false;
        if (OnEditingChange) OnEditingChange();
    }
    std::optional<double> Value() const { return value_; }
    bool IsModified() const { return modified_; }

private:
    TLinkFieldKind kind_;
    std::optional<double> value_;
    bool active_ = true, hasField_ = true, canModify_ = true, readOnly_ = false, editing_ = false,
         modified_ = false;
    std::string editFormat_, displayFormat_;
    int size_ = 0;
};

} // namespace kastelo
