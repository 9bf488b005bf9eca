/*
 * Lets the user edit a grid column's title, width, alignment and two colours, with a live sample.
 * Both constructors run Build, and only the one given defaults shows the Defaults button. Each
 * colour box keeps its colours as item data and ends with a "More colors" entry, which SelectColor
 * relies on when it inserts a custom colour. The box property LastIndex remembers the last real
 * choice, so a cancelled picker can return to it.
 */
#include "client/forms/ColumnProps.h"

#include <QColorDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/ui/MsgForm.h"
#include "platform/vcl/ModalSeam.h"

namespace kastelo
{

namespace
{

// The offered colours: the window colours first, then the sixteen standard ones.
const std::pair<const char*, vcl::TColor> kColors[] = {
    {"Window text", vcl::clr::clWindowText},
    {"Window", vcl::clr::clWindow},
    {"Black", 0x000000},
    {"Maroon", 0x000080},
    {"Green", 0x008000},
    {"Olive", 0x008080},
    {"Navy", 0x800000},
    {"Purple", 0x800080},
    {"Teal", 0x808000},
    {"Gray", 0x808080},
    {"Silver", 0xC0C0C0},
    {"Red", 0x0000FF},
    {"Lime", 0x00FF00},
    {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},
    {"Fuchsia", 0xFF00FF},
    {"Aqua", 0xFFFF00},
    {"White", 0xFFFFFF},
};

// Marks the "More colors" entry in the item data; SelectColor skips this value when it looks for a
// colour.
constexpr int kMoreColorsValue = -1;

QIcon Swatch(vcl::TColor C)
{
    QPixmap pm(14, 14);
    // TColor holds red in its low byte (0x0000FF is red), so it has to be converted rather than
    // passed to Qt as an RGB number.
    pm.fill(vcl::ToQColor(C));
    return QIcon(pm);
}

void FillColors(QComboBox* Box)
{
    for (const auto& [name, c] : kColors)
        Box->addItem(Swatch(c), QObject::tr(name), QVariant(static_cast<qint64>(c)));
    // This entry must stay last. The 18 colours take indexes 0 to 17 and it starts at 18.
    Box->addItem(QObject::tr(kMoreColors), QVariant(static_cast<qint64>(kMoreColorsValue)));
}

} // namespace

TColumnPropsForm::TColumnPropsForm(QWidget* Owner) : vcl::TForm(Owner)
{
    Build();
    // No defaults were given, so there is nothing for the button to restore.
    btUseDefault->hide();
}

TColumnPropsForm::TColumnPropsForm(QWidget* Owner, const TColumnDefaults& Defaults)
    : vcl::TForm(Owner), defaults_(Defaults)
{
    Build();
    btUseDefault->show();
}

void TColumnPropsForm::Build()
{
    setObjectName("ColumnPropsForm");
    setWindowTitle(tr("Column properties"));
    auto* lay = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edCaption = new QLineEdit(this);
    edCaption->setObjectName("edCaption");
    form->addRow(tr("Title:"), edCaption);
    auto* widthRow = new QHBoxLayout();
    edWidth = new QSpinBox(this);
    edWidth->setObjectName("edWidth");
    // The spin box clamps values set from code too: 0 becomes 1 and 1200 becomes 1000.
    edWidth->setRange(1, 1000);
    widthRow->addWidget(edWidth);
    widthRow->addWidget(new QLabel(tr("characters"), this));
    widthRow->addStretch(1);
    form->addRow(tr("Width:"), widthRow);
    cbAlgnment = new QComboBox(this);
    cbAlgnment->setObjectName("cbAlgnment");
    // SetAlignment and Alignment depend on this order: 0 left, 1 right, 2 center.
    cbAlgnment->addItems({tr("left"), tr("right"), tr("center")});
    form->addRow(tr("Alignment:"), cbAlgnment);
    cbTextColor = new QComboBox(this);
    cbTextColor->setObjectName("cbTextColor");
    FillColors(cbTextColor);
    form->addRow(tr("Text color:"), cbTextColor);
    cbBkgColor = new QComboBox(this);
    cbBkgColor->setObjectName("cbBkgColor");
    FillColors(cbBkgColor);
    form->addRow(tr("Background color:"), cbBkgColor);
    SamplePanel = new QLabel(this);
    SamplePanel->setObjectName("SamplePanel");
    SamplePanel->setAutoFillBackground(true);
    SamplePanel->setFrameShape(QFrame::StyledPanel);
    SamplePanel->setMinimumHeight(28);
    form->addRow(tr("Sample:"), SamplePanel);
    lay->addLayout(form);
    btUseDefault = new QPushButton(tr("Defaults"), this);
    btUseDefault->setObjectName("btUseDefault");
    const auto buttons = vcl::AddDialogButtons(*this, *lay, {btUseDefault});
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    // Returns false and leaves C untouched when the dialog is cancelled. As a replaceable member
    // it lets a host supply another picker.
    PickColor = [this](vcl::TColor& C) {
        QColorDialog d(vcl::ToQColor(C), this);
        d.setObjectName("ColorDialog");
        d.setOption(QColorDialog::DontUseNativeDialog, true);
        if (vcl::TModalSeam::Exec(d) != QDialog::Accepted) return false;
        C = vcl::FromQColor(d.selectedColor());
        return true;
    };
    for (QComboBox* box : {cbTextColor, cbBkgColor}) {
        // The activated signal comes from user choices only, so the setCurrentIndex calls made in
        // here and in SelectColor do not run this handler again.
        connect(box, &QComboBox::activated, this, [this, box](int index) {
            if (box->itemData(index).toLongLong() == kMoreColorsValue) {
                vcl::TColor c = box == cbTextColor ? TextColor() : BkgColor();
                // The box already shows "More colors" at this point, so the previous choice comes
                // from LastIndex. With Red (index 11) chosen before, cancelling goes back to 11.
                const int back = box->property("LastIndex").toInt();
                if (PickColor && PickColor(c))
                    SelectColor(box, c);
                else
                    box->setCurrentIndex(back);
            }
            box->setProperty("LastIndex", box->currentIndex());
            UpdateSample();
        });
    }
    connect(edCaption, &QLineEdit::textChanged, this, [this] { UpdateSample(); });
    connect(cbAlgnment, &QComboBox::currentIndexChanged, this, [this] { UpdateSample(); });
    connect(btUseDefault, &QPushButton::clicked, this, [this] { btUseDefaultClick(); });
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Going through the setters also gives LastIndex its first value in both boxes.
    SetTextColor(vcl::clr::clWindowText);
    SetBkgColor(vcl::clr::clWindow);
    UpdateSample();
}

// Selects the entry for C, adding one if none fits. An entry fits by its stored value or by the
// RGB value it resolves to, and the first fit wins. As the window colours stand first, 0x000000
// selects "Window text" where that resolves to black.
void TColumnPropsForm::SelectColor(QComboBox* Box, vcl::TColor C)
{
    for (int i = 0; i < Box->count(); ++i) {
        const qint64 v = Box->itemData(i).toLongLong();
        if (v != kMoreColorsValue && (v == C || vcl::ColorToRGB(static_cast<vcl::TColor>(v)) == C)) {
            Box->setCurrentIndex(i);
            Box->setProperty("LastIndex", i);
            return;
        }
    }
    // A custom entry just before "More colors...".
    const int at = Box->count() - 1;
    // Inserting at the index of "More colors" pushes that entry down by one: the first custom
    // colour lands on 18 and the entry moves to 19. Later calls with the same colour find the new
    // item instead of adding another.
    Box->insertItem(at, Swatch(C), vcl::ToQColor(C).name(), QVariant(static_cast<qint64>(C)));
    Box->setCurrentIndex(at);
    Box->setProperty("LastIndex", at);
}

void TColumnPropsForm::SetAlignment(TAlignment A)
{
    cbAlgnment->setCurrentIndex(A == TAlignment::taRightJustify ? 1 : A == TAlignment::taCenter ? 2 : 0);
}

TAlignment TColumnPropsForm::Alignment() const
{
    switch (cbAlgnment->currentIndex()) {
    case 1:
        return TAlignment::taRightJustify;
    case 2:
        return TAlignment::taCenter;
    default:
        return TAlignment::taLeftJustify;
    }
}

void TColumnPropsForm::SetTextColor(vcl::TColor C)
{
    SelectColor(cbTextColor, C);
    UpdateSample();
}
void TColumnPropsForm::SetBkgColor(vcl::TColor C)
{
    SelectColor(cbBkgColor, C);
    UpdateSample();
}
vcl::TColor TColumnPropsForm::TextColor() const
{
    // Hands back the stored value, so a window colour stays symbolic and is not resolved to RGB.
    return static_cast<vcl::TColor>(cbTextColor->currentData().toLongLong());
}
vcl::TColor TColumnPropsForm::BkgColor() const
{
    return static_cast<vcl::TColor>(cbBkgColor->currentData().toLongLong());
}

void TColumnPropsForm::UpdateSample()
{
    SamplePanel->setText(edCaption->text());
    const TAlignment a = Alignment();
    SamplePanel->setAlignment(Qt::AlignVCenter | (a == TAlignment::taRightJustify ? Qt::AlignRight
                                                  : a == TAlignment::taCenter     ? Qt::AlignHCenter
                                                                                  : Qt::AlignLeft));
    // Works on a copy of the label's palette so that its other roles survive. The Window role is
    // painted only because Build turned on autoFillBackground.
    QPalette p = SamplePanel->palette();
    p.setColor(QPalette::Window, vcl::ToQColor(BkgColor()));
    p.setColor(QPalette::WindowText, vcl::ToQColor(TextColor()));
    SamplePanel->setPalette(p);
}

void TColumnPropsForm::btUseDefaultClick()
{
    // Disabled controls keep their values, so a host can exclude a property from the reset by
    // disabling its control.
    if (edCaption->isEnabled()) edCaption->setText(defaults_.Caption);
    if (edWidth->isEnabled()) edWidth->setValue(defaults_.Width);
    if (cbAlgnment->isEnabled()) SetAlignment(defaults_.Alignment);
    if (cbTextColor->isEnabled()) SetTextColor(defaults_.TextColor);
    if (cbBkgColor->isEnabled()) SetBkgColor(defaults_.Color);
    UpdateSample();
}

void TColumnPropsForm::btOkClick()
{
    btOk->setFocus();
    // The title is required only while it can be edited; otherwise the user would be stuck with a
    // message they cannot act on. Trimming serves the test alone, and the text keeps its outer
    // blanks.
    if (edCaption->isEnabled() && edCaption->text().trimmed().isEmpty()) {
        edCaption->setFocus();
        MsgBox(kNoTitle, MB_ICONERROR);
        return;
    }
    accept();
}

} // namespace kastelo
