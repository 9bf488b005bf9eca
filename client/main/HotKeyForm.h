#pragma once
#include "platform/vcl/Form.h"

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kastelo
{
namespace vcl
{
class TUiTimer;
}

// Captures one hot key: a key (or mouse button) pressed while the wanted modifiers are held.
class THotKeyForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr int UpdInterval = 250;
    static constexpr const char* SetHotKeyText = "Press a keys sequence to be used for %1 action:";

    explicit THotKeyForm(QWidget* Owner = nullptr);
    ~THotKeyForm() override;

    QLabel* txSetHotKey;
    QLineEdit* edHotKey;
    QPushButton* btOk;
    QPushButton* btCancel;
    std::unique_ptr<vcl::TUiTimer> UpdTimer;

    bool ModifiersSeen = false;
    bool KeyTaken = false;
    uint32_t HotKey = 0;

    // The modifier bits held now (hot-key form); the keyboard's state unless a test sets it.
    static std::function<uint32_t()>& ModifierSource();

    bool SetKey(uint32_t Key);
    void UpdTimerTimer();
    void UpdateOkButton();
    void btOkClick();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
};

// The modifiers held now, from the keyboard (Meta counts as Win).
uint32_t GetHotKeyModifiers();

} // namespace kastelo
