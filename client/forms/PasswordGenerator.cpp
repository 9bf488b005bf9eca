/*
 * Builds random passwords from character groups and an optional template, and offers them in a
 * dialog. GeneratePassword draws through RandomBelow and RandomByte, whose bytes come from a
 * replaceable source or the program's generator. In the form, FormCreate loads the settings and
 * makes a first password; later changes to the options go through Regenerate to btGenerateClick,
 * which collects the fields and calls GeneratePassword. The destructor stores the settings and
 * overwrites the shown password. The buttons and checkboxes are kept so that length is positive
 * and at least one group or custom character is asked for.
 */
#include "client/forms/PasswordGenerator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "client/forms/SPINS.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"
#ifdef KASTELO_HAVE_SSL
#include "core/ssl/SslUtils.h"
#else
#include "platform/rtl/SysRandom.h"
#endif

namespace kastelo
{
namespace
{

// A function-local static exists from its first use, whatever the order in which other globals are
// set up.
TRandomByteSource& Source()
{
    static TRandomByteSource source;
    return source;
}

void ProgramRandomBytes(uint8_t* buffer, std::size_t count)
{
#ifdef KASTELO_HAVE_SSL
    GetRandomBytes(buffer, count);
#else
    SysRandomBytes(buffer, count);
#endif
}

// UTF-8 to code points; a byte that starts no valid sequence stands for itself.
std::u32string Decode(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const int32_t cp = DecodeUtf8(s, i);
        if (cp >= 0)
            out += static_cast<char32_t>(cp);
        else
            out += static_cast<char32_t>(static_cast<unsigned char>(s[i++]));
    }
    return out;
}

std::string Fmt(const char* fmt, const std::string& arg)
{
    std::string s = fmt;
    // The format must contain "%s": without it find gives npos and replace throws
    // std::out_of_range. Just the first one is filled in.
    s.replace(s.find("%s"), 2, arg);
    return s;
}

// The first four values index the arrays standard and groupFlags in GeneratePassword, and gCustom
// must follow them, because the code there tests g < 4.
enum TGroupIndex { gUpper, gLower, gDigits, gSymbols, gCustom, gCount };

// One enabled group as a slice of the combined characters: start and size say where its characters
// lie, and uses counts the draws booked to it.
struct TGroupEntry {
    int group; // TGroupIndex
    size_t start;
    size_t size;
    int uses = 0;
};

} // namespace

void SetRandomByteSource(TRandomByteSource source)
{
    Source() = std::move(source);
}

uint8_t RandomByte()
{
    uint8_t b = 0;
    // An empty source, the state at program start, falls back to the program's own generator.
    if (Source())
        Source()(&b, 1);
    else
        ProgramRandomBytes(&b, 1);
    return b;
}

uint32_t RandomBelow(uint32_t n)
{
    // Guards the remainder below against a division by zero.
    if (n == 0) return 0;
    // As many bytes as the range needs; values at or above the last whole multiple of N are
    // drawn again.
    int bytes = 1;
    // For n = 26 one byte is enough; for n = 300 the loop widens the range to 65536 and two bytes
    // are drawn per try.
    uint64_t range = 256;
    while (range < n) {
        range <<= 8;
        ++bytes;
    }
    // For n = 26 this is 256 - 22 = 234, which is nine full runs of 26. Drawing 234 to 255 again
    // keeps the first 22 results from coming up more often than the rest.
    const uint64_t limit = range - range % n;
    for (;;) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | RandomByte();
        if (v < limit) return static_cast<uint32_t>(v % n);
    }
}

std::string GeneratePassword(int length, uint8_t flags, const std::string& customChars,
                             const std::string& excludeChars, const std::string& templ)
{
    std::string result;
    GeneratePassword(length, flags, customChars, excludeChars, templ, result);
    return result;
}

// The main generator; the overload above just returns its result by value. The output string is
// cleared before the inputs are decoded, so it must not be the same object as one of them. A
// length of zero or less gives an empty result. An unknown template character or an empty
// character set throws.
void GeneratePassword(int length, uint8_t flags, const std::string& customChars,
                      const std::string& excludeChars, const std::string& templ, std::string& result)
{
    result.clear();
    if (length <= 0) return;
    const std::u32string custom = Decode(customChars), exclude = Decode(excludeChars), tpl = Decode(templ);
    auto excluded = [&](char32_t c) { return exclude.find(c) != std::u32string::npos; };

    // Groups: the standard ones without excluded and custom characters; the custom one unique.
    std::u32string groups[gCount];
    const std::u32string standard[4] = {U"ABCDEFGHIJKLMNOPQRSTUVWXYZ", U"abcdefghijklmnopqrstuvwxyz",
                                        U"0123456789", Decode(kPwdSymbolChars)};
    // A custom character is taken out of its standard group, so the combined set holds no
    // character twice. With custom "ab1" and exclude "b", lower case keeps c to z, digits lose the
    // 1, and the custom group is "a1".
    for (int g = 0; g < 4; ++g)
        for (char32_t c : standard[g])
            if (!excluded(c) && custom.find(c) == std::u32string::npos) groups[g] += c;
    for (char32_t c : custom)
        if (!excluded(c) && groups[gCustom].find(c) == std::u32string::npos) groups[gCustom] += c;

    // The group list and the combined characters.
    std::vector<TGroupEntry> list;
    std::u32string combined;
    std::vector<int> combinedGroup; // index into list
    const uint8_t groupFlags[4] = {kPwdUpperCase, kPwdLowerCase, kPwdDigits, kPwdSymbols};
    // With upper case and digits on, the entries cover 0 to 25 and 26 to 35 of the combined set,
    // and combinedGroup[30] is 1, the list index of the digits and not their TGroupIndex.
    for (int g = 0; g < gCount; ++g) {
        // The custom group has no flag: it takes part as soon as it has a character left. A
        // standard group is listed by its flag alone, even when the exclusions have emptied it.
        const bool enabled = g < 4 ? (flags & groupFlags[g]) != 0 : !groups[gCustom].empty();
        if (!enabled) continue;
        list.push_back({g, combined.size(), groups[g].size()});
        for (char32_t c : groups[g]) {
            combined += c;
            combinedGroup.push_back(static_cast<int>(list.size()) - 1);
        }
    }
    const int G = static_cast<int>(list.size());
    // Number of list entries with a draw booked to them. Once it reaches G, free positions come
    // straight from the combined set.
    int used = 0;

    std::u32string password;
    size_t t = 0;
    bool literal = false;
    // i counts written characters and t reads the template, and the two move apart at quotes. The
    // template "PW" in quotes followed by A9, with length 6, gives P, W, a capital, a digit and
    // two free characters. A template longer than the length is cut off.
    for (int i = 1; i <= length;) {
        const std::u32string* set = nullptr;
        int listGroup = -1; // the set is one entry of the list
        bool fromTemplate = false;
        if (t < tpl.size()) {
            const char32_t tc = tpl[t];
            // A quote switches literal text on or off and writes nothing, so it does not use up
            // length. It cannot itself appear in the password through the template.
            if (tc == U'"') {
                literal = !literal;
                ++t;
                continue;
            }
            // Literal characters are copied as they stand: neither the excluded characters nor the
            // groups are consulted.
            if (literal) {
                password += tc;
                ++t;
                ++i;
                continue;
            }
            int g = -1;
            switch (tc) {
            case U'A':
                g = gUpper;
                break;
            case U'a':
                g = gLower;
                break;
            case U'9':
                g = gDigits;
                break;
            case U'$':
                g = gSymbols;
                break;
            case U'C':
                g = gCustom;
                break;
            default:
                throw Exception(Fmt(kInvalidPasswordTemplate, templ));
            }
            // The group comes from the template letter and not from the flags, so an A yields a
            // capital even with upper case switched off. Custom and excluded characters are
            // missing from it all the same.
            set = &groups[g];
            fromTemplate = true;
            ++t;
        }
        std::u32string chosen;
        // Past the end of the template the position is free. While used is below G, it may be
        // given to a single group; otherwise it draws from the combined set.
        if (!set) {
            set = &combined;
            if (used < G) {
                // Drawn without bias like the characters below; a range beyond one byte (long
                // passwords) takes as many bytes as it needs rather than one.
                const uint32_t r = RandomBelow(static_cast<uint32_t>(G * ((length + 1) / 2)));
                // True when the positions after this one are too few for the unused entries. With
                // length 12, G = 4, used = 2 and i = 11, one position follows and 1 < 2, so 11 and
                // 12 both go to unused entries. Without a template, a password of at least G
                // characters thus draws from each listed group.
                const bool forced = (length - i) < (G - used);
                int take = -1;
                if (forced) {
                    // Starts at a random entry and walks round to the first unused one, so the
                    // order in which missing groups are filled in is not fixed.
                    for (int k = 0; k < G; ++k) {
                        const int idx =
                            static_cast<int>((r % static_cast<uint32_t>(G) + static_cast<uint32_t>(k)) %
                                             static_cast<uint32_t>(G));
                        if (list[static_cast<size_t>(idx)].uses == 0) {
                            take = idx;
                            break;
                        }
                    }
                } else if (r < static_cast<uint32_t>(G)) {
                    take = static_cast<int>(r);
                }
                if (take >= 0) {
                    const auto& e = list[static_cast<size_t>(take)];
                    chosen = combined.substr(e.start, e.size);
                    set = &chosen;
                    listGroup = take;
                }
            }
        }
        // Reached with no group enabled, with a template letter whose group is empty, or when an
        // enabled group emptied by the exclusions is drawn. It must come before the draw, which
        // needs at least one character.
        if (set->empty()) throw Exception(kCannotGeneratePassword);

        const char32_t previous = password.empty() ? 0 : password.back();
        size_t index;
        do {
            // Drawn without modulo bias (RandomBelow rejects the bytes of the incomplete last
            // range) rather than as a plain remainder of one byte: no character is favoured.
            index = RandomBelow(static_cast<uint32_t>(set->size()));
        } while (i > 1 && set->size() > 2 && (*set)[index] == previous);

        int counted = -1;
        if (fromTemplate)
            counted = G > 0 ? 0 : -1;
        else if (listGroup >= 0)
            counted = listGroup;
        else
            counted = combinedGroup[index];
        if (counted >= 0 && list[static_cast<size_t>(counted)].uses++ == 0) ++used;
        password += (*set)[index];
        ++i;
    }
    // A code point takes at most four bytes in UTF-8, so 12 characters reserve 48 bytes and the
    // appends below cannot outgrow the buffer.
    result.reserve(password.size() * 4); // grows once: no partial copy left behind
    for (char32_t c : password)
        AppendUtf8(result, c);
    // Overwrites the working copy in UTF-32 before its memory is given back.
    WipeMemory(password.data(), password.size() * sizeof(char32_t));
}

// ---------------------------------------------------------------------------------------------

namespace
{

// Overwrites a text's buffer in place; copies that share it read the wipe byte.
void WipeShared(const QString& t)
{
    // constData does not detach, so the write reaches the buffer shared with the widget; data()
    // would make a fresh copy and wipe that. isMutable leaves out text backed by static data, such
    // as string literals, which may lie in read-only memory.
    if (!t.isEmpty() && t.data_ptr().isMutable())
        WipeMemory(const_cast<QChar*>(t.constData()), static_cast<size_t>(t.size()) * sizeof(QChar));
}

QString Q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
// Offered while no template list has been stored. The second one gives two capitals, a digit and
// two symbols.
const char* const kBuiltInTemplates[] = {"\"PW\"Aa$C9", "AA9$$"};

} // namespace

// Builds and wires the controls; their values are filled in by FormCreate. A null settings pointer
// means the program's own settings.
TPasswordGeneratorForm::TPasswordGeneratorForm(QWidget* owner, TCustomSettings* settings)
    : TFormEx(owner), settings_(settings ? settings : &ProgramSettings())
{
    setObjectName(QStringLiteral("PasswordGeneratorForm"));
    setWindowTitle(tr("Password generator"));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);

    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    cbLowCase = new QCheckBox(tr("Lower case letters (a-z)"), this);
    cbUpCase = new QCheckBox(tr("Upper case letters (A-Z)"), this);
    cbDigits = new QCheckBox(tr("Digits (0-9)"), this);
    cbSpecial = new QCheckBox(tr("Special symbols ($,%,!,@, ...)"), this);
    cbLowCase->setObjectName("cbLowCase");
    cbUpCase->setObjectName("cbUpCase");
    cbDigits->setObjectName("cbDigits");
    cbSpecial->setObjectName("cbSpecial");
    grid->addWidget(cbLowCase, 0, 0);
    grid->addWidget(cbUpCase, 0, 1);
    grid->addWidget(cbDigits, 1, 0);
    grid->addWidget(cbSpecial, 1, 1);
    layout->addLayout(grid);

    auto* fields = new QGridLayout();
    edCustomChars = new QLineEdit(this);
    edCustomChars->setObjectName("edCustomChars");
    edExcludeChars = new QLineEdit(this);
    edExcludeChars->setObjectName("edExcludeChars");
    cbPwdTemplate = new QComboBox(this);
    cbPwdTemplate->setObjectName("cbPwdTemplate");
    cbPwdTemplate->setEditable(true);
    // Typed templates do not enter the list by themselves; SaveSettings adds the current one.
    cbPwdTemplate->setInsertPolicy(QComboBox::NoInsert);
    edPwdLen = new TXSpinEdit(this);
    edPwdLen->setObjectName("edPwdLen");
    edPwdLen->SetMinValue(1);
    edPwdLen->SetMaxValue(999);
    edPwdLen->setMaxLength(3);
    edPwdLen->setFixedWidth(70);
    auto addRow = [&](int row, const QString& caption, QWidget* w) {
        auto* label = new QLabel(caption, this);
        label->setBuddy(w);
        fields->addWidget(label, row, 0);
        fields->addWidget(w, row, 1);
    };
    addRow(0, tr("Custom characters:"), edCustomChars);
    addRow(1, tr("Exclude characters:"), edExcludeChars);
    addRow(2, tr("Password template:"), cbPwdTemplate);
    addRow(3, tr("Password length:"), edPwdLen);
    layout->addLayout(fields);

    auto* result = new QHBoxLayout();
    edGenPassword = new QLineEdit(this);
    edGenPassword->setObjectName("edGenPassword");
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    edGenPassword->setFont(mono);
    btGenerate = new QPushButton(tr("Generate"), this);
    btGenerate->setObjectName("btGenerate");
    btGenerate->setAutoDefault(false);
    result->addWidget(edGenPassword, 1);
    result->addWidget(btGenerate);
    layout->addLayout(result);

    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;

    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btGenerate, &QPushButton::clicked, this, &TPasswordGeneratorForm::btGenerateClick);
    connect(edPwdLen, &TXCustomSpinEdit::Change, this, &TPasswordGeneratorForm::edPwdLenChange);
    // clicked reports user clicks and not setChecked, so boxes set by the code start no new
    // password.
    for (QCheckBox* box : {cbLowCase, cbUpCase, cbDigits, cbSpecial})
        connect(box, &QCheckBox::clicked, this, [this, box]() { OnCheckBoxClick(box); });
    connect(edCustomChars, &QLineEdit::textEdited, this, &TPasswordGeneratorForm::edCustomCharsChange);
    connect(edExcludeChars, &QLineEdit::textEdited, this, &TPasswordGeneratorForm::Regenerate);
    // currentTextChanged also fires for changes made by code, which is why FormCreate blocks the
    // combo's signals while filling it.
    connect(cbPwdTemplate, &QComboBox::currentTextChanged, this, &TPasswordGeneratorForm::Regenerate);
    connect(edGenPassword, &QLineEdit::textChanged, this, &TPasswordGeneratorForm::edGenPasswordChange);
}

TPasswordGeneratorForm::~TPasswordGeneratorForm()
{
    // An exception leaving a destructor would end the program, so it stops here.
    try {
        SaveSettings();
    } catch (...) {
        // Losing the generator's settings must not take the program down.
    }
    // The generated password's buffer is overwritten in place (the copy shares it).
    WipeShared(edGenPassword->text());
    // Keeps the edit from calling back into the form while it is being destroyed.
    const QSignalBlocker block(edGenPassword);
    edGenPassword->setText(QString());
}

void TPasswordGeneratorForm::FormCreate()
{
    settings_->OpenSection(kSection);
    const TSettingsSection& s = settings_->Section();
    edPwdLen->SetValue(static_cast<double>(ReadSectionInteger(s, "Length", kDefaultLength)));
    cbLowCase->setChecked(ReadSectionBool(s, "LowerCase", true));
    cbUpCase->setChecked(ReadSectionBool(s, "UpperCase", true));
    cbDigits->setChecked(ReadSectionBool(s, "Digits", true));
    cbSpecial->setChecked(ReadSectionBool(s, "Special", true));
    edCustomChars->setText(Q(ReadSectionString(s, "CustomChars", "")));
    edExcludeChars->setText(Q(ReadSectionString(s, "ExcludeChars", "")));
    // The default of -1 tells a list that was not stored, which gets the built-in templates, from
    // a stored list of zero, which stays empty.
    const int64_t count = ReadSectionInteger(s, "TemplatesCount", -1);
    {
        const QSignalBlocker block(cbPwdTemplate);
        cbPwdTemplate->clear();
        if (count < 0) {
            for (const char* t : kBuiltInTemplates)
                cbPwdTemplate->addItem(Q(t));
        } else {
            // The upper bound keeps a damaged count from filling the combo without end.
            for (int64_t i = 0; i < count && i < 10000; ++i)
                cbPwdTemplate->addItem(Q(ReadSectionString(s, "Template" + std::to_string(i), "")));
        }
        // Adding items to an empty combo selects the first one, so the index is cleared before the
        // stored text is put in.
        cbPwdTemplate->setCurrentIndex(-1);
        cbPwdTemplate->setEditText(Q(ReadSectionString(s, "Template", "")));
    }
    // Stored settings that ask for no group at all (edited by hand) would open on an error:
    // lower case comes back, as when the user clears the last group.
    const bool any =
        cbLowCase->isChecked() || cbUpCase->isChecked() || cbDigits->isChecked() || cbSpecial->isChecked();
    if (!any && edCustomChars->text().isEmpty()) cbLowCase->setChecked(true);
    // Called directly so that both buttons have the right state even when the loaded values raised
    // no change signal.
    edPwdLenChange();
    edGenPasswordChange();
    edGenPassword->setFocus();
    // Regenerate does nothing until the form is visible, so the first password is asked for
    // directly.
    if (btGenerate->isEnabled()) btGenerateClick();
}

void TPasswordGeneratorForm::SaveSettings()
{
    // Runs at most once per form. saved_ is set before the writing starts, so an attempt that
    // fails is not repeated.
    if (saved_ || !Created()) return;
    saved_ = true;
    TSettingsSection s;
    settings_->OpenSection(kSection);
    s.Assign(settings_->Section());
    s.WriteValue("Length", edPwdLen->GetAsInteger());
    s.WriteValue("LowerCase", cbLowCase->isChecked());
    s.WriteValue("UpperCase", cbUpCase->isChecked());
    s.WriteValue("Digits", cbDigits->isChecked());
    s.WriteValue("Special", cbSpecial->isChecked());
    s.WriteValue("CustomChars", edCustomChars->text().toStdString());
    s.WriteValue("ExcludeChars", edExcludeChars->text().toStdString());

    QStringList list;
    for (int i = 0; i < cbPwdTemplate->count(); ++i)
        list << cbPwdTemplate->itemText(i);
    const QString typed = cbPwdTemplate->currentText();
    QString t = typed.trimmed();
    // Text that differs from a listed template only in case is not appended here, but it still
    // goes first in the list written below.
    if (!t.isEmpty() && !list.contains(t, Qt::CaseInsensitive)) list << t;
    // An empty list keeps the template empty.
    if (t.isEmpty() && !list.isEmpty()) t = list.front();
    // The current template moves to the front and its duplicates are dropped: X, Y with Y in the
    // edit is written as Y, X. An empty edit leaves the order alone.
    QStringList written;
    if (!t.isEmpty() || !list.isEmpty()) written << t;
    for (const QString& entry : list)
        if (entry != t) written << entry;
    // Every written entry is counted, so none is lost when reading back.
    s.WriteValue("TemplatesCount", static_cast<int32_t>(written.size()));
    // Keeps the edit's text as typed, even if empty, apart from the trimmed list entry, so the
    // dialog reopens with the same text.
    s.WriteValue("Template", typed.toStdString());
    for (int i = 0; i < written.size(); ++i)
        s.WriteValue("Template" + std::to_string(i), written[i].toStdString());
    settings_->StoreSection(s, kSection);
}

// For use without a caller waiting for the password: one closing button remains. It carries the OK
// caption but is still wired to reject, so the dialog's result is a rejection.
void TPasswordGeneratorForm::SetStandalone()
{
    btOk->hide();
    btCancel->setText(btOk->text());
    btOk->setDefault(false);
    btCancel->setDefault(true);
}

void TPasswordGeneratorForm::btGenerateClick()
{
    uint8_t flags = 0;
    if (cbUpCase->isChecked()) flags |= kPwdUpperCase;
    if (cbLowCase->isChecked()) flags |= kPwdLowerCase;
    if (cbDigits->isChecked()) flags |= kPwdDigits;
    if (cbSpecial->isChecked()) flags |= kPwdSymbols;
    // The password replaced here and the intermediate copies are overwritten, not left in freed
    // memory.
    WipeShared(edGenPassword->text());
    try {
        bool ok = false;
        // Text that is not a number counts as length 0, for which GeneratePassword returns an
        // empty password.
        const int length = edPwdLen->text().trimmed().toInt(&ok);
        std::string pw = GeneratePassword(ok ? length : 0, flags, edCustomChars->text().toStdString(),
                                          edExcludeChars->text().toStdString(),
                                          cbPwdTemplate->currentText().toStdString());
        // Setting the text triggers edGenPasswordChange, which enables or disables OK.
        edGenPassword->setText(Q(pw));
        WipeString(pw);
    } catch (...) {
        // The former password was already overwritten above, so the edit is emptied rather than
        // left showing the wiped buffer.
        edGenPassword->clear();
        ShowCurrentException();
    }
}

void TPasswordGeneratorForm::Regenerate()
{
    // The visibility test keeps changes made during loading from generating passwords or showing
    // errors before the dialog is open.
    if (btGenerate->isEnabled() && isVisible()) btGenerateClick();
}

void TPasswordGeneratorForm::edPwdLenChange()
{
    bool ok = false;
    int length = edPwdLen->text().trimmed().toInt(&ok);
    if (!ok) length = 0;
    // Must come before Regenerate, which reads the button's state. With an empty or unreadable
    // length the button goes off and the shown password stays.
    btGenerate->setEnabled(length > 0);
    Regenerate();
}

void TPasswordGeneratorForm::OnCheckBoxClick(QCheckBox* box)
{
    const bool any =
        cbLowCase->isChecked() || cbUpCase->isChecked() || cbDigits->isChecked() || cbSpecial->isChecked();
    // The last group cannot be cleared while there are no custom characters: the clicked box goes
    // back on. setChecked emits no clicked, so this does not call itself.
    if (!any && edCustomChars->text().isEmpty()) box->setChecked(true);
    Regenerate();
}

void TPasswordGeneratorForm::edCustomCharsChange()
{
    const bool any =
        cbLowCase->isChecked() || cbUpCase->isChecked() || cbDigits->isChecked() || cbSpecial->isChecked();
    // Deleting the last custom character with the four boxes off would leave nothing to draw from,
    // so lower case is switched on before generating.
    if (!any && edCustomChars->text().isEmpty()) cbLowCase->setChecked(true);
    Regenerate();
}

void TPasswordGeneratorForm::edGenPasswordChange()
{
    // Covers text typed by the user as well as generated text, so a password entered by hand can
    // be accepted too.
    btOk->setEnabled(!edGenPassword->text().isEmpty());
}

} // namespace kastelo
