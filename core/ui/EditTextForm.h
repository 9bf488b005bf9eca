#pragma once
#include "core/ui/FormEx.h"

class QPlainTextEdit;
class QPushButton;

namespace kastelo
{

// A plain multi-line text editor; it remembers its size and position.
class TEditTextForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr int kHelpContext = 90;
    explicit TEditTextForm(QWidget* owner = nullptr, TCustomSettings* settings = nullptr);
    ~TEditTextForm() override;

    QPlainTextEdit* edText;
    QPushButton* btOk;
    QPushButton* btCancel;

protected:
    void FormCreate() override;

private:
    TCustomSettings* settings_;
};

} // namespace kastelo
