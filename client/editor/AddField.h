#pragma once
#include "core/ui/FormEx.h"
#include "platform/db/ClientDataSet.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace kastelo
{

inline constexpr const char* kNoFieldName = "No field name specified.";
inline constexpr const char* kInvalidDefaultValue = "An invalid default value for this data type specified.";
inline constexpr const char* kDataTypeChangeQuestion =
    "Changing of the field data type can lead to data loss.\r\rAre you sure you want to change the field's "
    "data type?";

// "Ctrl+1" .. "Ctrl+9" for 1 to 9, "Auto" for anything else.
std::string FieldHotkeyText(int Hotkey);

// The properties of one field definition: edits the current row of the fields dataset (which
// the caller puts in edit or insert state).
class TAddFieldForm : public TFormEx
{
    Q_OBJECT
public:
    explicit TAddFieldForm(TDataSet& Fields, QWidget* Owner = nullptr);

    QLineEdit* edFieldName;
    QComboBox* cbDataType;
    QComboBox* cbOptions;
    QCheckBox* cbProtected;
    QCheckBox* cbRequired;
    QLineEdit* edDefValue;
    QLineEdit* edDescription;
    QPushButton* btDictionary;
    QComboBox* cbHotkey;
    QCheckBox* cbDefHidden;
    QPushButton* btOk;
    QPushButton* btCancel;

    void FormShow();
    void UpdateOptions();
    void cbOptionsChange();
    void cbProtectedClick();
    void btDictionaryClick();
    void btOkClick();
    int DataType() const;
    int Kind() const;

private:
    TDataSet& fields_;
    int oldDataType_ = 0;
    int shownDataType_ = 0;
    bool loading_ = false;
    bool shown_ = false;

protected:
    void showEvent(QShowEvent* Event) override;
};

} // namespace kastelo
