/*
 * Edits the settings of one LDAP server and tries them out by having the server search the
 * directory with them. LoadFromSection remembers the host and text it started from, and OkClick
 * writes the fields into a copy of that text to find out whether a new connection test is due.
 * ServerText validates the fields and turns them into text; both TestConnection and FillBaseList
 * send that text with their queries, so settings can be tried before they are stored. The host
 * travels apart from this text, and for that reason edHost must be filled before LoadFromSection
 * runs.
 */
#include "admin/LdapServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/common/StrCipher.h"
#include "core/common/Versions.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

constexpr int DefaultPort = 389;
constexpr int SslPort = 636;

std::string TextOf(const QLineEdit* E)
{
    return Trim(E->text().toStdString());
}

// The base DN list, filled from the directory the first time it drops down.
class TBaseCombo : public QComboBox
{
public:
    using QComboBox::QComboBox;
    std::function<void()> BeforePopup;
    void showPopup() override
    {
        // The hook runs before the popup opens, so the items it adds already show in that popup.
        if (BeforePopup) BeforePopup();
        QComboBox::showPopup();
    }
};

} // namespace

std::string EntryValue(const std::string& Entry, const std::string& Name)
{
    size_t start = 0;
    // An entry that is empty or ends in a line break gets one more pass over an empty line; start
    // then becomes size + 1 and the loop ends.
    while (start <= Entry.size()) {
        size_t end = Entry.find('\n', start);
        if (end == std::string::npos) end = Entry.size();
        std::string line = Entry.substr(start, end - start);
        // Lines may end in CR LF; the CR would otherwise stay at the end of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        // Only the first "=" splits the line, so "dn=cn=Ann,dc=x" yields "cn=Ann,dc=x" for "dn".
        // The first matching line wins.
        if (eq != std::string::npos && SameText(line.substr(0, eq), Name)) return line.substr(eq + 1);
        start = end + 1;
    }
    return {};
}

TAddLdapServerForm::TAddLdapServerForm(TSekvarClient& Client, QWidget* Owner)
    : vcl::TForm(Owner), client_(Client)
{
    setObjectName("AddLdapServerForm");
    setWindowTitle(tr(NewCaption));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edHost = new QLineEdit(this);
    edHost->setObjectName("edHost");
    form->addRow(tr("Host:"), edHost);
    auto* portRow = new QHBoxLayout;
    edPort = new QSpinBox(this);
    edPort->setObjectName("edPort");
    edPort->setRange(1, 65535);
    // A new server starts at the LDAP port rather than at the field's minimum (1), which no
    // directory uses and which would keep the forest detection of the first test from running.
    edPort->setValue(DefaultPort);
    cbSSL = new QCheckBox(tr("SSL"), this);
    cbSSL->setObjectName("cbSSL");
    cbTLS = new QCheckBox(tr("TLS"), this);
    cbTLS->setObjectName("cbTLS");
    portRow->addWidget(edPort);
    portRow->addWidget(cbSSL);
    portRow->addWidget(cbTLS);
    form->addRow(tr("Port:"), portRow);
    cbAuth = new QComboBox(this);
    cbAuth->setObjectName("cbAuth");
    cbAuth->addItem(tr("Simple"), 0);
    cbAuth->addItem(tr("GSS"), 1);
    // The stored value is the item's data and not its position: this third entry is saved as 3.
    // Reordering the list therefore does no harm, but changing these numbers would alter what
    // stored settings mean.
    cbAuth->addItem(tr("GSS SASL"), 3);
    form->addRow(tr("Authentication:"), cbAuth);
    auto* base = new TBaseCombo(this);
    base->BeforePopup = [this] { TryAndShow([this] { FillBaseList(); }); };
    cbBase = base;
    cbBase->setObjectName("cbBase");
    cbBase->setEditable(true);
    form->addRow(tr("Base DN:"), cbBase);
    layout->addLayout(form);
    auto* account = new QGroupBox(tr("Search LDAP directory as:"), this);
    auto* accountForm = new QFormLayout(account);
    edUserName = new QLineEdit(account);
    edUserName->setObjectName("edUserName");
    lbUserName = new QLabel(tr("User name:"), account);
    accountForm->addRow(lbUserName, edUserName);
    edPassword = new QLineEdit(account);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    lbPassword = new QLabel(tr("Password:"), account);
    accountForm->addRow(lbPassword, edPassword);
    cbAnon = new QCheckBox(tr("Anonymous connection"), account);
    cbAnon->setObjectName("cbAnon");
    accountForm->addRow(cbAnon);
    layout->addWidget(account);
    auto* advanced = new QGroupBox(tr("Advanced options"), this);
    auto* advancedLayout = new QVBoxLayout(advanced);
    cbNestedGroups = new QCheckBox(tr("Nested groups"), advanced);
    cbNestedGroups->setObjectName("cbNestedGroups");
    cbNestedGroups->setChecked(true);
    // A ServerVersion of 0 counts as new enough. SaveToSection writes NestedGroups under the same
    // condition, so the two must stay alike.
    cbNestedGroups->setEnabled(client_.ServerVersion == 0 || client_.ServerVersion >= MakeVersion(2, 5, 241));
    advancedLayout->addWidget(cbNestedGroups);
    layout->addWidget(advanced);
    btTest = new QPushButton(tr("Test connection"), this);
    btTest->setObjectName("btTest");
    layout->addWidget(btTest, 0, Qt::AlignLeft);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;

    connect(cbSSL, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            // Only the standard port follows the check box: 389 becomes 636, while a port such as
            // 10636 stays as typed.
            if (edPort->value() == DefaultPort) edPort->setValue(SslPort);
            cbTLS->setChecked(false);
        } else if (edPort->value() == SslPort) {
            edPort->setValue(DefaultPort);
        }
    });
    connect(cbTLS, &QCheckBox::toggled, this, [this](bool on) {
        // Unchecking SSL fires its own handler, which also takes port 636 back to 389. The
        // handlers can't call each other endlessly, because each one only ever unchecks the other
        // box.
        if (on) cbSSL->setChecked(false);
    });
    // The toggled signal also fires for setChecked, so loading a stored anonymous server disables
    // the account fields too.
    connect(cbAnon, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* w : {static_cast<QWidget*>(lbUserName), static_cast<QWidget*>(edUserName),
                           static_cast<QWidget*>(lbPassword), static_cast<QWidget*>(edPassword)})
            w->setEnabled(!on);
    });
    connect(btTest, &QPushButton::clicked, this, [this] {
        TryAndShow([this] {
            if (!TestConnection()) return;
            // Read by SaveToSection, which drops ServerType once a test has succeeded.
            tested_ = true;
            MsgBox(TestedMessage, MB_OK | MB_ICONINFORMATION);
        });
    });
    connect(btOk, &QPushButton::clicked, this, [this] { TryAndShow([this] { OkClick(); }); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TAddLdapServerForm::~TAddLdapServerForm() = default;

void TAddLdapServerForm::LoadFromSection(TSettingsSection& Section)
{
    loadedText_ = Section.Text();
    loadedHost_ = TextOf(edHost);
    // A server counts as new when the caller has left edHost empty; this also decides whether the
    // first test looks for a forest.
    isNew_ = loadedHost_.empty();
    if (!isNew_) setWindowTitle(tr(EditCaption));
    // The defaults passed here and below are the controls' present values, so a setting missing
    // from the section keeps what the constructor chose.
    edPort->setValue(VarToInt(Section.ReadValueDef("Port", Variant(int32_t(edPort->value())))));
    cbSSL->setChecked(VarToBool(Section.ReadValueDef("SSL", Variant(cbSSL->isChecked()))));
    cbTLS->setChecked(VarToBool(Section.ReadValueDef("TLS", Variant(cbTLS->isChecked()))));
    const int auth = VarToInt(Section.ReadValueDef("Auth", Variant(int32_t(cbAuth->currentData().toInt()))));
    // An authentication value that isn't in the list leaves the selection as it is.
    if (const int i = cbAuth->findData(auth); i >= 0) cbAuth->setCurrentIndex(i);
    // This sets the text without adding an item, so FillBaseList still finds an empty list and
    // asks the directory.
    cbBase->setEditText(
        QString::fromStdString(VarToStr(Section.ReadValueDef("Base", Variant(std::string())))));
    cbAnon->setChecked(VarToBool(Section.ReadValueDef("Anon", Variant(cbAnon->isChecked()))));
    cbNestedGroups->setChecked(
        VarToBool(Section.ReadValueDef("NestedGroups", Variant(cbNestedGroups->isChecked()))));
    if (!cbAnon->isChecked()) {
        edUserName->setText(
            QString::fromStdString(VarToStr(Section.ReadValueDef("User", Variant(std::string())))));
        // The mask stands in the field for a password that hasn't been retyped. Validate and
        // SaveToSection recognise it by comparing the text, so all three must use the same
        // constant.
        edPassword->setText(PasswordMask);
    }
}

void TAddLdapServerForm::SaveToSection(TSettingsSection& Section)
{
    if (tested_) Section.DeleteValue("ServerType");
    Section.WriteValue("Port", Variant(int32_t(edPort->value())));
    Section.WriteValue("SSL", Variant(cbSSL->isChecked()));
    Section.WriteValue("TLS", Variant(cbTLS->isChecked()));
    Section.WriteValue("Auth", Variant(int32_t(cbAuth->currentData().toInt())));
    Section.WriteValue("Base", Variant(Trim(cbBase->currentText().toStdString())));
    Section.WriteValue("Anon", Variant(cbAnon->isChecked()));
    if (cbAnon->isChecked()) {
        // Switching to an anonymous connection removes an account that was stored earlier, so it
        // doesn't linger in the text.
        Section.DeleteValue("User");
        Section.DeleteValue("Password");
    } else {
        Section.WriteValue("User", Variant(TextOf(edUserName)));
        // The mask must not be encrypted and written as though it were the password, so the value
        // is left out instead.
        if (edPassword->text() == PasswordMask)
            Section.DeleteValue("Password");
        else
            Section.WriteValue("Password", Variant(EncryptStr(edPassword->text().toStdString(),
                                                              TPassphraseKind::Credentials)));
    }
    if (client_.ServerVersion == 0 || client_.ServerVersion >= MakeVersion(2, 5, 241))
        Section.WriteValue("NestedGroups", Variant(cbNestedGroups->isChecked()));
}

bool TAddLdapServerForm::Fail(QWidget* Field, const char* Message)
{
    MsgBox(Message, MB_OK | MB_ICONERROR);
    Field->setFocus();
    // The fixed result lets Validate show the message, set the focus and give up in one return
    // statement.
    return false;
}

// With Full false, as for tests and the base DN list, the base and the user name may be empty; OK
// passes true and requires both, the user name only when the connection isn't anonymous. The
// fields are also trimmed in place, so the user sees the text that will be used.
bool TAddLdapServerForm::Validate(bool Full)
{
    edHost->setText(QString::fromStdString(TextOf(edHost)));
    if (TextOf(edHost).empty()) return Fail(edHost, NoHostMessage);
    cbBase->setEditText(QString::fromStdString(Trim(cbBase->currentText().toStdString())));
    if (Full && cbBase->currentText().isEmpty()) return Fail(cbBase, NoBaseMessage);
    edUserName->setText(QString::fromStdString(TextOf(edUserName)));
    if (cbAnon->isChecked()) return true;
    // A stored password never goes with the settings to another host.
    if (!SameText(TextOf(edHost), loadedHost_) && edPassword->text() == PasswordMask) edPassword->clear();
    if (Full && edUserName->text().isEmpty()) return Fail(edUserName, NoUserMessage);
    if (!edUserName->text().isEmpty() && edPassword->text().isEmpty())
        return Fail(edPassword, NoPasswordMessage);
    return true;
}

std::string TAddLdapServerForm::ServerText()
{
    // Validate has already shown its message by now, so callers just stop on an empty result.
    if (!Validate(false)) return {};
    // A fresh section holds only what the dialog writes; other values from the loaded text don't
    // go along.
    TSettingsSection s;
    SaveToSection(s);
    return s.Text();
}

bool TAddLdapServerForm::Search(const std::string& Text, const std::string& Base, const char* Attribute,
                                size_t& Count, std::string& Value)
{
    const Variant reply = client_.Call(
        "LdapSearch", {Variant(TextOf(edHost)), Variant(Text), Variant(std::string("(objectClass=*)")),
                       Variant(Base), Variant(int32_t(0)), ngVarArray({Variant(std::string(Attribute))})});
    const auto entries = reply.IsArray() ? ngArrayItems(reply) : std::vector<Variant>{};
    // Zero entries is still a successful search. Value is filled only when exactly one entry came
    // back, so callers must look at Count as well.
    Count = entries.size();
    Value = entries.size() == 1 ? EntryValue(ngVarToStr(entries[0]), Attribute) : std::string();
    return true;
}

bool TAddLdapServerForm::TestConnection()
{
    TBusyCursor busy;
    std::string text = ServerText();
    if (text.empty()) return false;
    const std::string base = Trim(cbBase->currentText().toStdString());
    size_t count = 0;
    std::string value;
    // Only getting through the call matters here; count and value are not looked at, and a failing
    // search leaves by exception.
    Search(text, base, "cn", count, value);
    // The detection is limited to a new server on port 389, so a port chosen by the user is not
    // replaced.
    if (isNew_ && edPort->value() == DefaultPort) {
        Search(text, {}, "forestFunctionality", count, value);
        if (count == 1 && !value.empty()) {
            // An Active Directory forest: its global catalog, when it answers.
            TSettingsSection s;
            s.SetTextStr(text);
            s.WriteValue("Port", Variant(int32_t(GlobalCatalogPort)));
            try {
                Search(s.Text(), base, "cn", count, value);
                // The port changes only after a search through 3268 has come back; an exception
                // skips this line, and the test still succeeds on 389.
                edPort->setValue(GlobalCatalogPort);
            } catch (const std::exception&) {
                // The plain port stays.
            }
        }
        // The detection runs once. If the user puts 389 back after it was changed to 3268, the
        // next test leaves it alone. IsNew also returns false from here on.
        isNew_ = false;
    }
    return true;
}

void TAddLdapServerForm::OkClick()
{
    if (!Validate(true)) return;
    TSettingsSection copy;
    copy.SetTextStr(loadedText_);
    // Reset after loading the text, so that Modified afterwards tells only of what SaveToSection
    // wrote.
    copy.Modified = false;
    SaveToSection(copy);
    // The host is compared separately because SaveToSection doesn't write it.
    const bool changed = !SameText(TextOf(edHost), loadedHost_) || copy.Modified;
    if (changed) {
        // A test that fails keeps the dialog open, since accept is never reached.
        if (!TestConnection()) return;
        tested_ = true;
    }
    accept();
}

void TAddLdapServerForm::FillBaseList()
{
    // One successful fill is enough for the dialog's lifetime. A reply without entries leaves the
    // count at 0, so the next popup asks again.
    if (cbBase->count() > 0) return;
    const std::string text = ServerText();
    if (text.empty()) return;
    TBusyCursor busy;
    // The filter in parentheses, as every other search sends it (a bare "objectClass=*" is no
    // filter by RFC 4515).
    const Variant reply = client_.Call("LdapSearch", {Variant(TextOf(edHost)), Variant(text),
                                                      Variant(std::string("(objectClass=*)")),
                                                      Variant(std::string()), Variant(int32_t(0)),
                                                      ngVarArray({Variant(std::string("namingContexts"))})});
    // Adding the first item to an empty combo box makes it current and overwrites the edit text,
    // so the user's text is kept and put back afterwards.
    const QString current = cbBase->currentText();
    for (const auto& e : reply.IsArray() ? ngArrayItems(reply) : std::vector<Variant>{})
        cbBase->addItem(QString::fromStdString(EntryValue(ngVarToStr(e), "namingContexts")));
    cbBase->setEditText(current);
}

} // namespace kastelo
