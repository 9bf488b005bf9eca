/*
 * Captures a hot key in a dialog and keeps it as one number, the key code in the low bits plus the
 * modifier bits in the high word. Key and mouse presses on the read-only field reach SetKey
 * through the event filter, while a timer polls the modifiers so that they show before a key is
 * chosen. Both write HotKey, refresh the field's text and the OK button, and coordinate through
 * KeyTaken and ModifiersSeen.
 */
#include "client/main/HotKeyForm.h"

#include "client/app/Hotkeys.h"
#include "platform/vcl/UiClock.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

constexpr uint32_t kLeftButton = 1, kRightButton = 2, kMiddleButton = 4;
constexpr uint32_t kF1 = 112, kF2 = 113, kF24 = 135;

bool IsModifierKey(uint32_t Key)
{
    return Key == 16 || Key == 17 || Key == 18 || Key == 91 || Key == 92;
}

} // namespace

uint32_t GetHotKeyModifiers()
{
    // Queries the keyboard itself instead of the state left by the last event, since the timer
    // asks when no key event has arrived.
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    uint32_t bits = 0;
    if (m & Qt::ShiftModifier) bits |= hkShift;
    if (m & Qt::ControlModifier) bits |= hkCtrl;
    if (m & Qt::AltModifier) bits |= hkAlt;
    if (m & Qt::MetaModifier) bits |= hkWin;
    return bits;
}

std::function<uint32_t()>& THotKeyForm::ModifierSource()
{
    static std::function<uint32_t()> source = GetHotKeyModifiers;
    return source;
}

THotKeyForm::THotKeyForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("HotKeyForm");
    setWindowTitle(tr("Set hot key"));
    SetHelpContext(104);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    SetPosition(vcl::TPosition::poScreenCenter);
    auto* lay = new QVBoxLayout(this);
    txSetHotKey = new QLabel(tr(SetHotKeyText), this);
    txSetHotKey->setObjectName("txSetHotKey");
    txSetHotKey->setWordWrap(true);
    lay->addWidget(txSetHotKey);
    edHotKey = new QLineEdit(this);
    edHotKey->setObjectName("edHotKey");
    edHotKey->setReadOnly(true);
    edHotKey->setContextMenuPolicy(Qt::PreventContextMenu); // a right click is a key
    edHotKey->installEventFilter(this);
    lay->addWidget(edHotKey);
    const vcl::TDialogButtons b = vcl::AddDialogButtons(*this, *lay);
    btOk = b.Ok;
    btCancel = b.Cancel;
    connect(btOk, &QPushButton::clicked, this, &THotKeyForm::btOkClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The timer's handler captures this, so the destructor stops it first.
    UpdTimer = vcl::TUiClock::Current().CreateTimer();
    UpdTimer->SetInterval(UpdInterval);
    UpdTimer->OnTimer = [this] { UpdTimerTimer(); };
    UpdTimer->Start();
    resize(380, 120);
}

THotKeyForm::~THotKeyForm()
{
    UpdTimer->Stop();
}

void THotKeyForm::showEvent(QShowEvent* event)
{
    // Shows a HotKey set before the dialog opens.
    edHotKey->setText(QString::fromStdString(HotKeyToText(HotKey)));
    UpdateOkButton();
    edHotKey->setFocus();
    vcl::TForm::showEvent(event);
}

bool THotKeyForm::SetKey(uint32_t Key)
{
    // A modifier alone is refused here; UpdTimerTimer displays it instead.
    if (IsModifierKey(Key)) return false;
    const uint32_t m = ModifierSource()();
    bool accept = false;
    // With no modifier only F2 to F24 pass: F5 (116) is stored as 116, but F1 (112) is refused.
    // Shift alone adds F1 and the three mouse buttons; any other combination takes every
    // non-modifier key.
    if (m == 0)
        accept = Key >= kF2 && Key <= kF24;
    else if (m == hkShift)
        accept =
            Key == kLeftButton || Key == kRightButton || Key == kMiddleButton || (Key >= kF1 && Key <= kF24);
    else
        accept = true;
    if (!accept) return false;
    HotKey = Key + m;
    edHotKey->setText(QString::fromStdString(HotKeyToText(HotKey)));
    UpdateOkButton();
    KeyTaken = true;
    return true;
}

void THotKeyForm::UpdTimerTimer()
{
    const uint32_t m = ModifierSource()();
    if (m != 0) ModifiersSeen = true;
    // KeyTaken protects a finished choice while its modifiers are let go. After Ctrl+K, releasing
    // Ctrl gives m = 0, which would otherwise overwrite HotKey with 0. ModifiersSeen keeps a key
    // taken without modifiers, and the initial value, from being touched by idle ticks.
    if (!KeyTaken && ModifiersSeen && m != (HotKey & 0xFFFF0000u)) {
        HotKey = m;
        edHotKey->setText(QString::fromStdString(HotKeyToText(m)));
        UpdateOkButton();
    }
    // Once all modifiers are up, the next combination can start.
    if (m == 0) {
        KeyTaken = false;
        ModifiersSeen = false;
    }
}

void THotKeyForm::UpdateOkButton()
{
    // Modifiers without a key leave the low bits zero, so OK stays disabled.
    btOk->setEnabled((HotKey & hkKeyMask) != 0);
}

void THotKeyForm::btOkClick()
{
    UpdateOkButton();
    if (btOk->isEnabled()) accept();
}

bool THotKeyForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == edHotKey) {
        if (Event->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(Event);
            const uint32_t vk = VirtualKeyOfQtKey(k->key());
            // A refused key goes on: Enter reaches OK and Esc Cancel.
            if (vk != 0 && SetKey(vk)) return true;
        } else if (Event->type() == QEvent::MouseButtonPress) {
            auto* e = static_cast<QMouseEvent*>(Event);
            const uint32_t key = e->button() == Qt::LeftButton     ? kLeftButton
                                 : e->button() == Qt::RightButton  ? kRightButton
                                 : e->button() == Qt::MiddleButton ? kMiddleButton
                                                                   : 0;
            if (key != 0) SetKey(key);
        }
    }
    return vcl::TForm::eventFilter(Watched, Event);
}

} // namespace kastelo
