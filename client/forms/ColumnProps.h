#pragma once
#include <QString>

#include "platform/db/Field.h"
#include "platform/vcl/Canvas.h"
#include "platform/vcl/Form.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kastelo
{

inline constexpr const char* kNoTitle = "No title was specified.";
inline constexpr const char* kMoreColors = "More colors...";

// What "Defaults" puts back.
struct TColumnDefaults {
    QString Caption;
    int Width = 10;
    TAlignment Alignment = TAlignment::taLeftJustify;
    vcl::TColor TextColor = vcl::clr::clWindowText;
    vcl::TColor Color = vcl::clr::clWindow;
};

// "Column properties": title, width in characters, alignment and colours of one column.
class TColumnPropsForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TColumnPropsForm(QWidget* Owner = nullptr);
    // With the defaults "Defaults" shows.
    TColumnPropsForm(QWidget* Owner, const TColumnDefaults& Defaults);

    QLineEdit* edCaption;
    QSpinBox* edWidth;
    QComboBox* cbAlgnment;
    QComboBox* cbTextColor;
    QComboBox* cbBkgColor;
    QLabel* SamplePanel;
    QPushButton* btUseDefault;
    QPushButton* btOk;
    QPushButton* btCancel;

    void SetAlignment(TAlignment A);
    TAlignment Alignment() const;
    // Colours as RGB values (0x00BBGGRR); a colour not in the list is added as a custom entry.
    void SetTextColor(vcl::TColor C);
    void SetBkgColor(vcl::TColor C);
    vcl::TColor TextColor() const;
    vcl::TColor BkgColor() const;

    void UpdateSample();
    void btUseDefaultClick();
    void btOkClick();
    // Asks for a colour with the colour dialog (tests replace it).
    std::function<bool(vcl::TColor& Color)> PickColor;

private:
    void Build();
    void SelectColor(QComboBox* Box, vcl::TColor C);
    TColumnDefaults defaults_;
};

} // namespace kastelo
