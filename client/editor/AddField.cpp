/*
 * Lets the user edit one field definition held in the current row of a dataset. The first show
 * copies the row into the controls. After that, picking a data type refills the list of kinds, and
 * picking a kind decides which of the other boxes apply. OK checks the input and writes the row
 * back, leaving the post to the caller. The option boxes and kinds are all packed into the single
 * "options" number, so the bits read on loading and the bits written on OK must stay in step.
 * Definitions with a predefined bit keep their type and option bits apart from the hot key.
 */
#include "client/editor/AddField.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>

#include "client/editor/DicValues.h"
#include "client/editor/FieldsSetup.h"
#include "core/session/ClientUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/db/Field.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A number with "." as decimal separator, whatever the local settings.
std::string DotNumber(double v)
{
    // std::to_chars ignores the locale and gives the shortest text that reads back as the same
    // double, so 1.50 becomes "1.5". 64 characters are ample for that form, which is why the error
    // code isn't looked at.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The text is upper-cased first, so a macro counts in any letter case and anywhere in the value.
// Such defaults are kept as text on loading and saving, because turning them into a number would
// freeze them at one moment.
bool HasDateMacro(const std::string& s)
{
    const std::string u = UpperCase(s);
    return u.find(kMacroDateTime) != std::string::npos || u.find(kMacroDate) != std::string::npos ||
           u.find(kMacroTime) != std::string::npos;
}

// A copy of the user's settings with only the decimal separator replaced. It reads stored numbers,
// which DotNumber writes with a dot, without touching the global settings.
TFormatSettings DotSettings()
{
    TFormatSettings f = FormatSettings;
    f.DecimalSeparator = '.';
    return f;
}

} // namespace

std::string FieldHotkeyText(int Hotkey)
{
    if (Hotkey < 1 || Hotkey > 9) return "Auto";
    return "Ctrl+" + std::to_string(Hotkey);
}

TAddFieldForm::TAddFieldForm(TDataSet& Fields, QWidget* Owner) : TFormEx(Owner), fields_(Fields)
{
    setObjectName("AddFieldForm");
    setWindowTitle(tr("New field"));
    auto* lay = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edFieldName = new QLineEdit(this);
    edFieldName->setObjectName("edFieldName");
    cbDataType = new QComboBox(this);
    cbDataType->setObjectName("cbDataType");
    // Each item carries its type code as data. DataType() and findData work from that code, so
    // neither the order of this list nor its captions matter to the stored value.
    for (int t : {fdtString, fdtInteger, fdtFloat, fdtDate, fdtDateTime, fdtCheckBox})
        cbDataType->addItem(Q(FieldDataTypeName(t)), t);
    cbOptions = new QComboBox(this);
    cbOptions->setObjectName("cbOptions");
    cbProtected = new QCheckBox(tr("Protected field"), this);
    cbProtected->setObjectName("cbProtected");
    cbRequired = new QCheckBox(tr("Required field"), this);
    cbRequired->setObjectName("cbRequired");
    edDefValue = new QLineEdit(this);
    edDefValue->setObjectName("edDefValue");
    edDescription = new QLineEdit(this);
    edDescription->setObjectName("edDescription");
    btDictionary = new QPushButton(tr("Dictionary..."), this);
    btDictionary->setObjectName("btDictionary");
    // Without this, Enter in one of the line edits could press the dictionary button instead of
    // OK, since push buttons in a dialog are auto-default.
    btDictionary->setAutoDefault(false);
    cbHotkey = new QComboBox(this);
    cbHotkey->setObjectName("cbHotkey");
    cbHotkey->setToolTip(tr("Hot key to copy the field's value to the clipboard"));
    cbHotkey->setMaxVisibleItems(10);
    // The item's index is the hot key number itself, with 0 for "Auto". FormShow selects by that
    // number and btOkClick shifts the index into the options, so the items must stay in this
    // order.
    for (int i = 0; i <= 9; ++i)
        cbHotkey->addItem(Q(FieldHotkeyText(i)));
    cbDefHidden = new QCheckBox(tr("Field is hidden by default"), this);
    cbDefHidden->setObjectName("cbDefHidden");
    form->addRow(tr("Field name:"), edFieldName);
    form->addRow(tr("Data type:"), cbDataType);
    auto* kindRow = new QHBoxLayout();
    kindRow->addWidget(cbOptions, 1);
    kindRow->addWidget(btDictionary);
    form->addRow(tr("Kind:"), kindRow);
    form->addRow(QString(), cbProtected);
    form->addRow(QString(), cbRequired);
    form->addRow(QString(), cbDefHidden);
    form->addRow(tr("Default value:"), edDefValue);
    form->addRow(tr("Description:"), edDescription);
    form->addRow(tr("Hot key:"), cbHotkey);
    lay->addLayout(form);
    const auto dialogButtons = vcl::AddDialogButtons(*this, *lay);
    btOk = dialogButtons.Ok;
    btCancel = dialogButtons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this]() { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // loading_ silences the two list handlers while code fills the lists. Otherwise each clear()
    // and addItem() would run them against a half-filled list.
    connect(cbDataType, &QComboBox::currentIndexChanged, this, [this](int) {
        if (!loading_) UpdateOptions();
    });
    connect(cbOptions, &QComboBox::currentIndexChanged, this, [this](int) {
        if (!loading_) cbOptionsChange();
    });
    // clicked is emitted for the user's clicks and not for setChecked, so cbOptionsChange can set
    // this box without running the handler.
    connect(cbProtected, &QCheckBox::clicked, this, [this](bool) { cbProtectedClick(); });
    connect(btDictionary, &QPushButton::clicked, this, [this]() { btDictionaryClick(); });
}

int TAddFieldForm::DataType() const
{
    return cbDataType->currentData().toInt();
}
int TAddFieldForm::Kind() const
{
    // Types without kinds leave the list empty, and so does a predefined field, whose list
    // UpdateOptions doesn't fill. Both count as kind 0.
    return cbOptions->currentIndex() < 0 ? 0 : cbOptions->currentData().toInt();
}

void TAddFieldForm::showEvent(QShowEvent* Event)
{
    TFormEx::showEvent(Event);
    // The row is loaded on the first show only. Loading it again on a later show would overwrite
    // what the user has typed.
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TAddFieldForm::FormShow()
{
    loading_ = true;
    const int options = fields_.FieldByName("options").AsInteger();
    const int dataType =
        fields_.FieldByName("data_type").IsNull() ? fdtString : fields_.FieldByName("data_type").AsInteger();
    cbDataType->setCurrentIndex(std::max(0, cbDataType->findData(dataType)));
    shownDataType_ = dataType;
    // Zero marks a new row. It has no data that a type change could lose, so btOkClick then skips
    // its warning.
    oldDataType_ = fields_.State() == TDataSetState::dsInsert ? 0 : dataType;
    edFieldName->setText(Q(fields_.FieldByName("field_name").AsString()));
    edDescription->setText(Q(fields_.FieldByName("field_descr").AsString()));
    if (const int n = fields_.FieldByName("field_descr").Size(); n > 0) edDescription->setMaxLength(n);
    if (const int n = fields_.FieldByName("default_value").Size(); n > 0) edDefValue->setMaxLength(n);
    cbHotkey->setCurrentIndex(FieldHotkey(options));
    const int predefined = options & foPredefinedMask;
    const bool typeFixed = predefined != 0;
    for (QWidget* w : std::initializer_list<QWidget*>{cbDataType, cbOptions, cbProtected, cbRequired,
                                                      btDictionary, cbDefHidden})
        w->setEnabled(!typeFixed);
    if (predefined != 0 && (options & 1) == 0) {
        // Creation time and author: nothing of theirs can be changed but the name.
        edDefValue->setEnabled(false);
        edDescription->setEnabled(false);
        cbHotkey->setEnabled(false);
    }
    loading_ = false;
    // The list signals were muted above, so the dependent controls are brought up to date by this
    // direct call.
    UpdateOptions();
    // The default value as the user reads it.
    const TField& def = fields_.FieldByName("default_value");
    // The stored text uses a dot and, for dates, a day number; the user sees local forms. With a
    // comma as separator "1.5" shows as "1,5", and a date default of "45000" shows as 15 March
    // 2023 in the local format. Text that isn't a number is shown as stored.
    std::string text = def.IsNull() ? std::string() : def.AsString();
    if (!text.empty() && dataType == fdtFloat) {
        for (char& c : text)
            if (c == '.') c = FormatSettings.DecimalSeparator;
    } else if (!text.empty() && (dataType == fdtDate || dataType == fdtDateTime) && !HasDateMacro(text)) {
        double v = 0;
        if (TryStrToFloat(text, v, DotSettings()))
            text = dataType == fdtDate ? DateToStr(v) : DateTimeToStr(v);
    }
    edDefValue->setText(Q(text));
}

// Runs on loading and after each type change. The required and hidden boxes are set from the
// stored options again, so ticks not yet saved are dropped when the type changes.
void TAddFieldForm::UpdateOptions()
{
    const int options = fields_.FieldByName("options").AsInteger();
    cbRequired->setChecked((options & foRequired) != 0);
    cbDefHidden->setChecked((options & foHidden) != 0);
    if (cbDataType->isEnabled()) {
        loading_ = true;
        const int t = DataType();
        cbOptions->clear();
        if (t == fdtString) {
            cbOptions->addItem(tr("Regular string"), foKindRegular);
            cbOptions->addItem(tr("Multiline text"), foKindMultiline);
            cbOptions->addItem(tr("Clickable URL"), foKindUrl);
            cbOptions->addItem(tr("Predefined values"), foKindDictionary);
        } else if (t == fdtDate || t == fdtDateTime) {
            cbOptions->addItem(tr("Regular date value"), foKindRegular);
            cbOptions->addItem(tr("Reminder"), foKindReminder);
        }
        cbOptions->setEnabled(cbOptions->count() > 0);
        cbRequired->setEnabled(t != fdtCheckBox);
        if (t == fdtCheckBox) cbRequired->setChecked(false);
        // Keeps the stored kind if the new type offers it and otherwise takes the first one. A
        // reminder switched to a string type, for example, becomes whatever findData matches or
        // the regular string.
        const int i = cbOptions->findData(options & foKindMask);
        cbOptions->setCurrentIndex(i >= 0 ? i : (cbOptions->count() > 0 ? 0 : -1));
        loading_ = false;
    }
    cbOptionsChange();
}

void TAddFieldForm::cbOptionsChange()
{
    const bool typeEnabled = cbDataType->isEnabled();
    const int t = DataType();
    btDictionary->setVisible(typeEnabled && Kind() == foKindDictionary);
    // Protection is for strings that don't come from a list of values. When it doesn't apply, the
    // box is unticked as well as disabled, so btOkClick can't save the bit.
    const bool canProtect = typeEnabled && t == fdtString && Kind() != foKindDictionary;
    cbProtected->setEnabled(canProtect);
    cbProtected->setChecked(canProtect && (fields_.FieldByName("options").AsInteger() & foProtected) != 0);
    const int predefined = fields_.FieldByName("options").AsInteger() & foPredefinedMask;
    if (typeEnabled) cbHotkey->setEnabled(IsHotkeyAllowed(t, Kind() | predefined, false));
    cbDefHidden->setEnabled(typeEnabled && !cbProtected->isChecked());
}

void TAddFieldForm::cbProtectedClick()
{
    // Protected and hidden by default exclude each other: ticking the first clears and locks the
    // second.
    if (cbProtected->isChecked()) cbDefHidden->setChecked(false);
    cbDefHidden->setEnabled(!cbProtected->isChecked());
}

void TAddFieldForm::btDictionaryClick()
{
    auto f = vcl::CreateForm<TDicValuesForm>(this);
    f->setWindowTitle(Q("Values for field '" + Trim(edFieldName->text().toStdString()) + "'"));
    const TField& dict = fields_.FieldByName("dict");
    f->edDicValues->setPlainText(Q(dict.IsNull() ? std::string() : dict.AsString()));
    // An accepted list goes straight into the row, ahead of this form's own OK. btOkClick clears
    // it again if the kind finally chosen isn't the dictionary.
    if (f->ShowModal() == QDialog::Accepted) {
        const std::string v = Trim(f->edDicValues->toPlainText().toStdString());
        if (v.empty())
            fields_.FieldByName("dict").Clear();
        else
            fields_.FieldByName("dict").SetAsString(v);
    }
}

void TAddFieldForm::btOkClick()
{
    btOk->setFocus();
    const std::string name = Trim(edFieldName->text().toStdString());
    edFieldName->setText(Q(name));
    const std::string def = Trim(edDefValue->text().toStdString());
    edDefValue->setText(Q(def));
    if (name.empty()) {
        edFieldName->setFocus();
        MsgBox(kNoFieldName, MB_ICONERROR);
        return;
    }
    const int t = DataType();
    // Asks only where values may not survive. Any type to string and integer to float pass
    // silently, while float to integer asks. On "No" the old type is selected again, which also
    // refills the kinds.
    if (cbDataType->isEnabled() && oldDataType_ != 0 && t != oldDataType_ && t != fdtString &&
        !(oldDataType_ == fdtInteger && t == fdtFloat)) {
        if (MsgBox(kDataTypeChangeQuestion, MB_YESNO | MB_ICONWARNING) != IDYES) {
            cbDataType->setCurrentIndex(cbDataType->findData(oldDataType_));
            cbDataType->setFocus();
            return;
        }
    }
    fields_.FieldByName("field_name").SetAsString(name);
    if (edDescription->isEnabled())
        fields_.FieldByName("field_descr").SetAsString(edDescription->text().toStdString());
    fields_.FieldByName("data_type").SetAsInteger(t);
    if (edDefValue->isEnabled()) {
        std::string stored = def;
        bool ok = true;
        if (!def.empty()) {
            if (t == fdtInteger) {
                int32_t v = 0;
                ok = TryStrToInt(def, v);
            } else if (t == fdtFloat) {
                double v = 0;
                ok = TryStrToFloat(def, v);
                if (ok) stored = DotNumber(v);
            } else if (t == fdtDate || t == fdtDateTime) {
                // Macros are expanded just to check that the result is a date. The text with the
                // macro is what gets stored, so it is worked out anew for each record.
                TDateTime v = 0;
                ok = TryStrToDateTime(ExpandDateMacros(def), v);
                // A plain date is stored as a day number. For a date type the cast drops the time,
                // so 45000.75 is stored as "45000", while a date with time keeps the fraction.
                if (ok && !HasDateMacro(def))
                    stored = DotNumber(t == fdtDate ? static_cast<double>(static_cast<int64_t>(v)) : v);
            }
        }
        if (!ok) {
            edDefValue->setFocus();
            MsgBox(kInvalidDefaultValue, MB_ICONERROR);
            return;
        }
        if (stored.empty())
            fields_.FieldByName("default_value").Clear();
        else
            fields_.FieldByName("default_value").SetAsString(stored);
        const int old = fields_.FieldByName("options").AsInteger();
        int options = 0;
        // The controls of a predefined field don't reflect its bits, so those are carried over
        // from the row and only the hot key is replaced. Other fields have their options built up
        // from zero.
        if ((old & foPredefinedMask) != 0) {
            options = old & ~foHotkeyMask;
        } else {
            options = Kind();
            if (cbProtected->isChecked()) options |= foProtected;
            if (cbRequired->isChecked()) options |= foRequired;
            if (cbDefHidden->isChecked()) options |= foHidden;
            if (Kind() != foKindDictionary) fields_.FieldByName("dict").Clear();
        }
        // A check box has no copy hot key, also when it was a field with one before.
        if (t != fdtCheckBox) options |= cbHotkey->currentIndex() << 12;
        // The hot key number sits from bit 12 upwards: Ctrl+3 adds 3 << 12 = 12288, and "Auto"
        // adds nothing. foHotkeyMask has to cover the same bits, or an old key would mix with the
        // new one.
        fields_.FieldByName("options").SetAsInteger(options);
    }
    accept();
}

} // namespace kastelo
