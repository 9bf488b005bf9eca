/*
 * Walks the user through choosing a mounted device, a folder and databases, then installs a
 * portable copy there and remembers the choices. The constructor only builds the four pages;
 * FormCreate fills them from the settings and the server's database list. Page changes drive the
 * rest: CanLeavePage checks the choices, BeforeShowPage prepares the target page, and
 * AfterShowPage runs the whole installation on the GUI thread once the install page is up. During
 * that run progress reports return through InstallProgress, which also handles window events and
 * turns a pressed Cancel into an exception. Controls hold the choices, and the folder and database
 * getters read them on demand.
 */
#include "admin/PortableWizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "core/rpc/ngErrors.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/FileCopy.h"
#include "platform/rtl/SysUtils.h"

namespace fs = std::filesystem;

namespace kastelo
{

namespace
{
// Each list item stores its index into ids_ under this role, so an id is found through the item
// itself and not through its row number.
constexpr int kIdRole = Qt::UserRole + 1;

// Tells whether Id is a whole entry of a list separated by semicolons; a mere part of an entry
// does not match. For "a;bc" and "bc", the first pass compares "a", then start is 2, no further
// separator is found, end becomes 4 and "bc" matches.
bool ContainsId(const std::string& List, const std::string& Id)
{
    size_t start = 0;
    while (start <= List.size()) {
        // A failed find gives npos, which min cuts to the list's length so that the last entry is
        // compared too. The next start then lies past the end and stops the loop.
        const size_t end = std::min(List.find(';', start), List.size());
        if (List.substr(start, end - start) == Id) return true;
        start = end + 1;
    }
    return false;
}

QLabel* WrappedLabel(const QString& Text, QWidget* Parent)
{
    auto* l = new QLabel(Text, Parent);
    l->setWordWrap(true);
    return l;
}
} // namespace

// The pages are added in the order the user meets them. No server call is made here, so the device
// and database lists stay empty until FormCreate.
TPortableWizardForm::TPortableWizardForm(QWidget* Owner, TSekvarClient& Session, TCustomSettings& Settings,
                                         TPortableEnvironment Environment, std::string CurrentDb)
    : TWizardForm(Owner), session_(Session), settings_(Settings), env_(std::move(Environment)),
      currentDb_(std::move(CurrentDb))
{
    setObjectName("PortableWizardForm");
    setWindowTitle(tr("Portable Wizard"));
    const QString product = "Kastelo";

    pgWelcome = new QWidget(this);
    pgWelcome->setObjectName("pgWelcome");
    auto* wl = new QVBoxLayout(pgWelcome);
    txIntro = WrappedLabel(
        tr("This wizard will install a portable version of %1 and chosen databases to a removable device "
           "such a "
           "USB flash drive.\n\nYou will be able to run %1 directly from the device and use your databases "
           "stored "
           "on this device.\n\nYou can plug the device to any computer and use your data instantly.")
            .arg(product),
        pgWelcome);
    txIntro->setObjectName("txIntro");
    wl->addWidget(txIntro);
    wl->addStretch(1);
    AddPage(pgWelcome, tr("Welcome to Portable Wizard"));

    pgDestination = new QWidget(this);
    pgDestination->setObjectName("pgDestination");
    auto* dl = new QVBoxLayout(pgDestination);
    dl->addWidget(
        WrappedLabel(tr("Choose a device to install portable version of %1:").arg(product), pgDestination));
    cbDevice = new QComboBox(pgDestination);
    cbDevice->setObjectName("cbDevice");
    dl->addWidget(cbDevice);
    cbShowAll = new QCheckBox(tr("Show all devices"), pgDestination);
    cbShowAll->setObjectName("cbShowAll");
    dl->addWidget(cbShowAll);
    dl->addWidget(new QLabel(tr("Install to this folder:"), pgDestination));
    auto* row = new QHBoxLayout;
    edDestFolder = new QLineEdit(pgDestination);
    edDestFolder->setObjectName("edDestFolder");
    btBrowse = new QPushButton(tr("..."), pgDestination);
    btBrowse->setObjectName("btBrowse");
    row->addWidget(edDestFolder, 1);
    row->addWidget(btBrowse);
    dl->addLayout(row);
    dl->addStretch(1);
    AddPage(pgDestination, tr("Choose a destination device"));

    pgDatabases = new QWidget(this);
    pgDatabases->setObjectName("pgDatabases");
    auto* bl = new QVBoxLayout(pgDatabases);
    bl->addWidget(new QLabel(tr("Select databases to install to the device:"), pgDatabases));
    lstDatabases = new QListWidget(pgDatabases);
    lstDatabases->setObjectName("lstDatabases");
    bl->addWidget(lstDatabases, 1);
    cbSyncDB = new QCheckBox(tr("Synchronize with existing databases on the device"), pgDatabases);
    cbSyncDB->setObjectName("cbSyncDB");
    cbReadOnlyDB = new QCheckBox(tr("Make databases read only on the device"), pgDatabases);
    cbReadOnlyDB->setObjectName("cbReadOnlyDB");
    bl->addWidget(cbSyncDB);
    bl->addWidget(cbReadOnlyDB);
    AddPage(pgDatabases, tr("Choose databases"));

    pgInstall = new QWidget(this);
    pgInstall->setObjectName("pgInstall");
    auto* il = new QVBoxLayout(pgInstall);
    txInstall = WrappedLabel(
        tr("Please wait while a portable version of %1 is being installed...").arg(product), pgInstall);
    txInstall->setObjectName("txInstall");
    txStep = new QLabel(pgInstall);
    txStep->setObjectName("txStep");
    txPercent = new QLabel(pgInstall);
    txPercent->setObjectName("txPercent");
    ProgressBar = new QProgressBar(pgInstall);
    ProgressBar->setObjectName("ProgressBar");
    // The bar counts tenths of a percent, so InstallProgress passes the percentage times ten.
    ProgressBar->setRange(0, 1000);
    lnkDstFolder = new QPushButton(tr("Open the program's folder on the device"), pgInstall);
    lnkDstFolder->setObjectName("lnkDstFolder");
    lnkDstFolder->setFlat(true);
    // This button and the error button stay hidden until RunInstall has succeeded, since neither
    // has anything to show before that.
    lnkDstFolder->hide();
    lnkViewErrors = new QPushButton(tr("View errors"), pgInstall);
    lnkViewErrors->setObjectName("lnkViewErrors");
    lnkViewErrors->setFlat(true);
    lnkViewErrors->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{txInstall, txStep, txPercent, ProgressBar, lnkDstFolder,
                                                      lnkViewErrors})
        il->addWidget(w);
    il->addStretch(1);
    AddPage(pgInstall, tr("Installing a portable version..."));

    connect(cbShowAll, &QCheckBox::toggled, this, [this] { cbShowAllClick(); });
    // The destination folder is relative to a device, so it can be edited only while one is
    // selected.
    connect(cbDevice, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { edDestFolder->setEnabled(cbDevice->currentIndex() >= 0); });
    connect(btBrowse, &QPushButton::clicked, this, [this] { edDestFolderButtonClick(); });
    // The folder opens in the desktop's file manager.
    connect(lnkDstFolder, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(GetInstallFolder())));
    });
    // errorText_ is read at the click, so the message shows what the finished installation left
    // there.
    connect(lnkViewErrors, &QPushButton::clicked, this, [this] { MsgBox(errorText_, MB_ICONWARNING); });
}

TPortableWizardForm::~TPortableWizardForm() = default;

// Loads the permitted databases and the remembered choices. It also decides whether those choices
// are complete enough for the quick start, which is what remembered_ records.
void TPortableWizardForm::FormCreate()
{
    TBusyCursor busy;
    settings_.OpenSection(SectionName);
    const TSettingsSection& s = settings_.Section();
    const std::string remembered = VarToStr(s.ReadValueDef("Databases", Variant(std::string())));
    TClientDataSet cds;
    cds.SetData(session_.Call("GetDatabases", {Variant(std::string())}));
    std::vector<std::pair<std::string, std::string>> rows; // name, id
    for (cds.First(); !cds.Eof(); cds.Next()) {
        const std::string id = cds.FieldByName("db_id").AsString();
        // Databases without the portable right are left out altogether, so a remembered id whose
        // right was withdrawn is neither shown nor counted in checked.
        if (session_.HasRight(id, urPortableMode))
            rows.emplace_back(cds.FieldByName("db_name").AsString(), id);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return CompareText(a.first, b.first) < 0; });
    int checked = 0;
    for (const auto& [name, id] : rows) {
        // ids_ grows in step with the items, so the index just added is size() - 1.
        ids_.push_back(id);
        auto* item = new QListWidgetItem(QString::fromStdString(name), lstDatabases);
        item->setData(kIdRole, int(ids_.size() - 1));
        const bool on = ContainsId(remembered, id);
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        checked += on ? 1 : 0;
    }
    // Besides telling the user, this guarantees at least one row for the item(0) fallback below.
    if (ids_.empty()) throw Exception(NoPermissionsText);
    // With nothing remembered that still applies, the current database is ticked, or the first by
    // name if the current one is not listed. The counter stays 0 on purpose of the test below: a
    // fallback tick does not count as a remembered choice.
    if (checked == 0) {
        QListWidgetItem* pick = lstDatabases->item(0);
        for (int i = 0; i < lstDatabases->count(); ++i)
            if (ids_[size_t(lstDatabases->item(i)->data(kIdRole).toInt())] == currentDb_)
                pick = lstDatabases->item(i);
        pick->setCheckState(Qt::Checked);
    }
    cbReadOnlyDB->setChecked(VarToBool(s.ReadValueDef("ReadOnlyDB", Variant(false))));
    cbSyncDB->setChecked(VarToBool(s.ReadValueDef("SyncDB", Variant(true))));
    const std::string device = VarToStr(s.ReadValueDef("Device", Variant(std::string())));
    {
        // Without the blocker the toggled signal would rebuild the device list through
        // cbShowAllClick before the remembered device is passed on. ListDevices runs once below
        // with the right value.
        const QSignalBlocker block(cbShowAll);
        cbShowAll->setChecked(VarToBool(s.ReadValueDef("ShowAll", Variant(false))));
    }
    ListDevices(device);
    // True only if a remembered database is still permitted and the remembered device is in the
    // list and selected now. An unplugged device leaves the combo box without a selection, so the
    // comparison fails.
    remembered_ =
        checked > 0 && !device.empty() && cbDevice->currentData().toString().toStdString() == device;
    edDestFolder->setText(QString::fromStdString(
        VarToStr(s.ReadValueDef("DestFolder", Variant(std::string(DefaultDestFolder))))));
    TWizardForm::FormCreate();
}

void TPortableWizardForm::showEvent(QShowEvent* Event)
{
    TWizardForm::showEvent(Event);
    // Quick is cleared first so that showing the window again does not start a second
    // installation. The zero timer postpones the page change until control is back in the event
    // loop, because the change itself runs the installation.
    if (Quick && remembered_) {
        Quick = false;
        QTimer::singleShot(0, this, [this] { SetActivePage(pgInstall); });
    }
}

// Departure: Linux has no drive letters. A device is the folder a removable medium is mounted at
// (below /media or /run/media) and "Device" keeps that folder; "Show all devices" adds the user's
// home folder and the root folder, so that any folder can be chosen.
void TPortableWizardForm::ListDevices(const std::string& Keep)
{
    // Clearing and filling would emit index changes for passing states. They are blocked, and the
    // folder edit's enabled state is set once at the end instead.
    const QSignalBlocker block(cbDevice);
    cbDevice->clear();
    for (const std::string& m : RemovableMountPoints())
        cbDevice->addItem(QString::fromStdString(MountPointLabel(m)), QString::fromStdString(m));
    if (cbShowAll->isChecked()) {
        cbDevice->addItem(QDir::homePath(), QDir::homePath());
        cbDevice->addItem("/", "/");
    }
    const int keep = cbDevice->findData(QString::fromStdString(Keep));
    // A device to keep that is no longer listed gives -1, not the first entry, so the program is
    // never directed to another device unasked. The first entry is taken only when there was
    // nothing to keep; an empty list also gives -1.
    cbDevice->setCurrentIndex(keep >= 0 ? keep : (cbDevice->count() > 0 && Keep.empty() ? 0 : -1));
    edDestFolder->setEnabled(cbDevice->currentIndex() >= 0);
}

// Passes on the current device so that the selection survives the rebuild if it is still listed.
// Unticking the box while the home folder is selected leaves no selection, unless that folder is
// itself a mount point.
void TPortableWizardForm::cbShowAllClick()
{
    ListDevices(cbDevice->currentData().toString().toStdString());
}

void TPortableWizardForm::edDestFolderButtonClick()
{
    const QString root = cbDevice->currentData().toString();
    if (root.isEmpty()) return;
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Select a destination folder:"),
                                                             QDir(root).filePath(edDestFolder->text()));
    if (chosen.isEmpty()) return;
    // Kept relative to the device's folder.
    QString rel = QDir(root).relativeFilePath(chosen);
    if (rel.startsWith("..")) return;
    while (rel.startsWith('/'))
        rel.remove(0, 1);
    edDestFolder->setText(rel);
}

// Joins the ticked ids with semicolons, the form that ContainsId reads back from the settings and
// that the installer receives. No tick gives an empty string, which CanLeavePage relies on.
std::string TPortableWizardForm::GetSelectedDatabases() const
{
    std::string out;
    for (int i = 0; i < lstDatabases->count(); ++i) {
        const QListWidgetItem* item = lstDatabases->item(i);
        if (item->checkState() != Qt::Checked) continue;
        if (!out.empty()) out += ";";
        out += ids_[size_t(item->data(kIdRole).toInt())];
    }
    return out;
}

// Leading slashes are removed from the typed folder and exactly one is ensured after the device,
// so /media/usb with "/Kastelo" gives /media/usb/Kastelo, and the root folder "/" is not doubled.
// With no device selected the result is just the relative folder.
std::string TPortableWizardForm::GetInstallFolder() const
{
    std::string root = cbDevice->currentData().toString().toStdString();
    std::string rel = Trim(edDestFolder->text().toStdString());
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    if (!root.empty() && root.back() != '/') root += '/';
    return root + rel;
}

std::string TPortableWizardForm::GetDataFolder() const
{
    std::string folder = GetInstallFolder();
    // The slash may already be there: an empty destination folder makes the install folder end
    // with the device's own slash.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + TPortableInstaller::DataFolderName + "/";
}

bool TPortableWizardForm::CanLeavePage(QWidget* Page, int Direction)
{
    // Going back is always allowed; the choices are checked only on the way forward.
    if (Direction <= 0) return true;
    if (Page == pgDestination && cbDevice->currentIndex() < 0) {
        MsgBox(NoDeviceText, MB_ICONERROR);
        cbDevice->setFocus();
        return false;
    }
    if (Page == pgDatabases && GetSelectedDatabases().empty()) {
        MsgBox(NoDatabasesText, MB_ICONERROR);
        lstDatabases->setFocus();
        return false;
    }
    return true;
}

bool TPortableWizardForm::BeforeShowPage(QWidget* Page, int Direction)
{
    // The installation handles window events while it runs, so both buttons must be off before it
    // starts, or a click could change the page in the middle of it.
    if (Page == pgInstall) {
        btBack->setEnabled(false);
        btNext->setEnabled(false);
    }
    // Done on each showing, because the user may have gone back and picked another destination.
    if (Page == pgDatabases) UpdateSyncOption();
    return TWizardForm::BeforeShowPage(Page, Direction);
}

// Returns only when the installation has ended, well or badly. Next is enabled again on both ways
// out.
void TPortableWizardForm::AfterShowPage(QWidget* Page, int Direction)
{
    TWizardForm::AfterShowPage(Page, Direction);
    if (Page != pgInstall || Direction < 0) return;
    btBack->hide();
    try {
        RunInstall();
    } catch (const std::exception& e) {
        // The wizard closes with Cancel; its caller shows what went wrong.
        Failure = e.what();
        btNext->setEnabled(true);
        // Closing is postponed to the event loop so that the dialog does not end while its page
        // change is still on the call stack.
        QTimer::singleShot(0, this, [this] { done(QDialog::Rejected); });
        return;
    }
    btNext->setEnabled(true);
}

void TPortableWizardForm::UpdateSyncOption()
{
    // Only the enabled state changes and the tick stays, so a destination without a writable
    // installation does not lose the user's preference. Readers must therefore test both, as
    // RunInstall does.
    cbSyncDB->setEnabled(IsWritablePortableInstall(GetDataFolder()));
}

// Receives each progress report of the session. Kind 0 advances the position by Value, 1 sets it
// and 2 sets the total; other kinds change just the step text.
void TPortableWizardForm::InstallProgress(const std::string& Text, int Kind, int64_t Value)
{
    // The Cancel button merely sets the flag; the installation is broken off here, at the next
    // report, by an exception that AfterShowPage ends up handling.
    if (canceled_) throw Exception(TPortableInstaller::CanceledText);
    // Names of temporary files are not shown, so the previous step's text stays in place.
    if (fs::path(Text).extension() != ".tmp") txStep->setText(QString::fromStdString(Text));
    if (Kind == 0)
        position_ += Value;
    else if (Kind == 1)
        position_ = Value;
    else if (Kind == 2)
        total_ = Value;
    // Until a total is known there is nothing to divide by, and the bar stands still. A position
    // of 500 out of 2000 gives 25.0%, shown as 250 on the bar; the clamp covers a position beyond
    // the total.
    if (total_ != 0) {
        const double percent = std::clamp(double(position_) * 100.0 / double(total_), 0.0, 100.0);
        ProgressBar->setValue(int(percent * 10));
        txPercent->setText(QString::asprintf("%.1f%%", percent));
        // Repaints the window and lets a click on Cancel reach its handler during the run.
        QCoreApplication::processEvents();
    }
}

void TPortableWizardForm::RunInstall()
{
    // Needed again here because the quick start goes straight to this page, and the Synchronize
    // setting below depends on the box's enabled state.
    UpdateSyncOption();
    TPortableInstaller installer(session_, env_);
    auto progress = session_.OnProgress.Subscribe(
        [this](const std::string& t, uint8_t k, int64_t v) { InstallProgress(t, k, v); });
    installer.CopyProgram = true;
    installer.Databases = GetSelectedDatabases();
    installer.DestFolder = GetDataFolder();
    installer.Synchronize = cbSyncDB->isEnabled() && cbSyncDB->isChecked();
    installer.ReadOnly = cbReadOnlyDB->isChecked();
    installer.AskSkipSync = [](const std::string& Question) {
        return MsgBox(Question, MB_YESNO | MB_ICONWARNING) == IDYES;
    };
    canceled_ = false;
    installing_ = true;
    // Cancel stops the installation at its next step instead of closing the wizard.
    disconnect(btCancel, nullptr, this, nullptr);
    auto cancel = connect(btCancel, &QPushButton::clicked, this, [this] {
        canceled_ = true;
        btCancel->setEnabled(false);
    });
    // Works from its destructor, so Cancel gets its closing action back also when Execute throws.
    // The button is left disabled, as there is nothing more to cancel.
    struct TRestore {
        TPortableWizardForm& F;
        QMetaObject::Connection C;
        ~TRestore()
        {
            QObject::disconnect(C);
            QObject::connect(F.btCancel, &QPushButton::clicked, &F, &QDialog::reject);
            F.btCancel->setEnabled(false);
            F.installing_ = false;
        }
    } restore{*this, cancel};
    // The session's calls keep the window painted while they wait (its usual mode here).
    installer.Execute(false);
    // Copied because the installer is a local object, while the error button may be pressed long
    // after this method has returned.
    errorText_ = installer.ErrorText;
    settings_.OpenSection(SectionName);
    TSettingsSection& s = settings_.Section();
    // Reached only if Execute did not throw, so a failed or canceled run leaves the remembered
    // choices as they were.
    s.WriteValue("Device", Variant(cbDevice->currentData().toString().toStdString()));
    s.WriteValue("ShowAll", Variant(cbShowAll->isChecked()));
    s.WriteValue("DestFolder", Variant(Trim(edDestFolder->text().toStdString())));
    s.WriteValue("Databases", Variant(GetSelectedDatabases()));
    s.WriteValue("ReadOnlyDB", Variant(cbReadOnlyDB->isChecked()));
    // A disabled box did not take part in this run, so its state does not replace the stored
    // preference.
    if (cbSyncDB->isEnabled()) s.WriteValue("SyncDB", Variant(cbSyncDB->isChecked()));
    settings_.SaveCurrentSection();

    txPageName->setText(tr("Install complete"));
    txStep->hide();
    txPercent->hide();
    ProgressBar->hide();
    lnkDstFolder->show();
    std::string text =
        FormatMessage("A portable version of %s has been successfully installed to %s.\r\rTo access your "
                      "data, run '%s' file on "
                      "the device and log on using '%s' user name and your current password.",
                      {"Kastelo", cbDevice->currentText().toStdString(),
                       "/" + Trim(edDestFolder->text().toStdString()) + "/" + TPortableInstaller::ProgramName,
                       installer.User});
    const std::string results = installer.GetResultText();
    if (!results.empty()) text += "\r\r\r" + results;
    // The texts use carriage returns as line breaks, which are turned into newlines for the label.
    txInstall->setText(QString::fromStdString(text).replace('\r', '\n'));
    lnkViewErrors->setVisible(!errorText_.empty());
    if (!installer.MessageText.empty()) MsgBox(installer.MessageText, MB_ICONWARNING);
}

} // namespace kastelo
