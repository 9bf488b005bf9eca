#pragma once
#include "client/forms/FieldLink.h"
#include "client/forms/SPINS.h"

namespace kastelo
{

// The spin edit bound to a numeric field; an empty text stores null.
class TDBSpinEdit : public TXCustomSpinEdit
{
    Q_OBJECT
public:
    explicit TDBSpinEdit(QWidget* parent = nullptr);
    ~TDBSpinEdit() override;

    // The link the control works through (not owned; nullptr unbinds).
    void SetFieldLink(IFieldLink* link);
    IFieldLink* FieldLink() const { return link_; }
    double DefaultValue() const { return defaultValue_; }
    void SetDefaultValue(double value) { defaultValue_ = value; }
    bool UseDefaultValue() const { return useDefaultValue_; }
    void SetUseDefaultValue(bool value) { useDefaultValue_ = value; }
    // The control's own enabled flag; an inactive link disables it regardless.
    bool EnabledFlag() const { return enabledFlag_; }
    void SetEnabledFlag(bool value);
    void SetMinValue(double value) override;
    void SetMaxValue(double value) override;
    void UpClick() override;
    void DownClick() override;

    void DataChange();
    void UpdateData();
    // Leaving the control: normalises the text and updates the record.
    void CommitEdit();

protected:
    void StepUpdate() override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ActiveChange();
    void EditingChange();
    IFieldLink* link_ = nullptr;
    double defaultValue_ = 0;
    bool useDefaultValue_ = false;
    bool enabledFlag_ = true;
    bool loading_ = false;
};

} // namespace kastelo
