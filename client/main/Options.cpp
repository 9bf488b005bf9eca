/*
 * Builds the options dialog, loads settings into its controls and writes them back when the user
 * confirms. The constructor creates every page and control; FormCreate fills them from the
 * application options, registry and policies, then adds to the page tree just the pages this run
 * may show. The offline page is filled on first opening, and cdsDatabases being active marks that
 * it was. btOKClick validates first, then stores group by group, and calls accept only if no step
 * returned early. The untranslated texts kept on controls and items let RetranslateUi redo the
 * captions when the language changes.
 */
#include "client/main/Options.h"

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/Hotkeys.h"
#include "client/app/Language.h"
#include "client/app/ServerInfo.h"
#include "client/forms/SPINS.h"
#include "client/main/HotKeyForm.h"
#include "core/common/FileUtils.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/Policies.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "core/ui/WordUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/win/NativeMessagingHosts.h"
#include "platform/win/Registry.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>

namespace kastelo
{

namespace
{

constexpr const char* kProduct = "Kastelo";
// Holds the key combination without the hkDisabled bit; whether the hot key is enabled is held by
// the item's check mark alone.
constexpr int kHotkeyDataRole = Qt::UserRole + 1;
// Holds the 1-based record number of the database in cdsDatabases, so that StoreOffline can return
// to the record behind a list item.
constexpr int kRowRole = Qt::UserRole + 2;
// Prefix of the per-user settings section. StoreOffline cuts it off again by its length to get the
// bare folder name, so both uses must keep sharing this constant.
constexpr const char* kOfflinePrefix = "Offline\\";
constexpr const char* kLogonSection = "Logon";
// The untranslated text of a control (property) or of an item's column (role), kept so that a
// language change translates it again (TOptionsForm::RetranslateUi).
constexpr const char* kSourceTextProperty = "sourceText";
// Must differ from the other item roles above, because the same items carry several of them; the
// hot-key items, for instance, hold a combination in column 0 and a source text in column 1.
constexpr int kSourceTextRole = Qt::UserRole + 10;

// A check box and the option it shows, with the policy that locks it (none: never locked).
struct TOptionBox {
    QCheckBox* TOptionsForm::*Box;
    bool TAppOptions::*Value;
    // Name looked up with PolicyExists. The mere presence of the policy disables the box; the
    // value shown still comes from the option field.
    const char* Policy;
};

// FormCreate walks this table to load the boxes and btOKClick walks it to store them, so a plain
// yes/no option needs just a row here. Boxes whose state lives elsewhere, such as auto start and
// the offline settings, are handled by their own code and must stay out of it.
constexpr TOptionBox kOptionBoxes[] = {
    {&TOptionsForm::cbRememberLastFolder, &TAppOptions::RememberLastFolder, nullptr},
    {&TOptionsForm::cbConfirmMoveDragDrop, &TAppOptions::ConfirmMoveDragDrop, "ConfirmMoveDragDrop"},
    {&TOptionsForm::cbConfirmMoveClipboard, &TAppOptions::ConfirmMoveClipboard, "ConfirmMoveClipboard"},
    {&TOptionsForm::cbShowReminders, &TAppOptions::ShowReminders, "ShowReminders"},
    {&TOptionsForm::cbTrayIconVisible, &TAppOptions::TrayIconAlwaysVisible, nullptr},
    {&TOptionsForm::cbTrayHide, &TAppOptions::MinimizeToTrayIcon, nullptr},
    {&TOptionsForm::cbCloseToTray, &TAppOptions::CloseToTray, nullptr},
    {&TOptionsForm::cbSimpleAppearance, &TAppOptions::SimpleAppearance, nullptr},
    {&TOptionsForm::cbAlternateColors, &TAppOptions::AlternateColors, nullptr},
    {&TOptionsForm::cbLogoffInactive, &TAppOptions::LogoffInactive, "LogoffInactive"},
    {&TOptionsForm::cbLogoffWhenMinimize, &TAppOptions::LogoffWhenMinimize, "LogoffWhenMinimize"},
    {&TOptionsForm::cbWarnClipboardMonitors, &TAppOptions::WarnClipboardMonitors, "WarnClipboardMonitors"},
    {&TOptionsForm::cbSecureClipboard, &TAppOptions::SecureClipboard, nullptr},
    {&TOptionsForm::cbRememberLastUser, &TAppOptions::RememberLastUser, "RememberLastUser"},
    {&TOptionsForm::cbAutoLogon, &TAppOptions::AutoLogon, nullptr},
    {&TOptionsForm::cbSearchHistory, &TAppOptions::SearchHistory, "SearchHistory"},
};

// A form-filling list with the names its setting goes by. "AutoForm" plus Name is both the
// registry value and the policy that forces it, and "DefAutoForm" plus Name is the policy giving a
// default; for "Save" these are AutoFormSave and DefAutoFormSave.
struct TFormFillMode {
    QComboBox* TOptionsForm::*List;
    const char* Name;
    // Stored value used when neither the registry nor a policy gives one: 2 selects "Ask" and 0
    // selects "No".
    int BuiltIn;
};

// The stored values are 1 for yes, 0 for no and 2 for ask. They are not the list positions;
// FormFillIndexOfValue and FormFillValueOfIndex convert between the two.
constexpr TFormFillMode kFormFillModes[] = {
    {&TOptionsForm::cbAutoFormFill, "Fill", 2},
    {&TOptionsForm::cbAutoFormSave, "Save", 2},
    {&TOptionsForm::cbAutoFormUpdate, "Update", 0},
};

// A text of the dialog in the language in use; "%1" stands for the product's name.
QString Translated(const QByteArray& Source)
{
    const QString t = TOptionsForm::tr(Source.constData());
    // The marker is looked for after translation, since arg is meant for texts that hold one and
    // Qt logs a warning when none is found.
    return t.contains(QLatin1String("%1")) ? t.arg(kProduct) : t;
}

// Sets a label's or button's text and keeps its source.
template <class T> T* WithText(T* Control, const char* Source)
{
    // RetranslateUi finds controls by this property. A text set with plain setText has no source,
    // so it stays as it is when the language changes.
    Control->setProperty(kSourceTextProperty, QByteArray(Source));
    Control->setText(Translated(Source));
    return Control;
}

// The same for a column of a list or tree item.
void SetItemText(QTreeWidgetItem* Item, int Column, const char* Source)
{
    // The source is kept per column, so an item can mix a translated column with one holding data:
    // a hot-key item has its combination in column 0 and its translated action in column 1.
    Item->setData(Column, kSourceTextRole, QByteArray(Source));
    Item->setText(Column, Translated(Source));
}

// Every page gets a QVBoxLayout here, which the static_casts in the constructor and in
// LoadBrowsers rely on. Another layout type would make those casts invalid.
QWidget* NewPage(QWidget* Parent, const char* Name)
{
    auto* p = new QWidget(Parent);
    p->setObjectName(Name);
    auto* lay = new QVBoxLayout(p);
    lay->setAlignment(Qt::AlignTop);
    return p;
}

// Appends the box at the bottom of the page, so the order of the calls in the constructor is the
// order on screen.
QCheckBox* AddBox(QWidget* Page, const char* Name, const char* Caption)
{
    auto* b = WithText(new QCheckBox(Page), Caption);
    b->setObjectName(Name);
    Page->layout()->addWidget(b);
    return b;
}

// A language under its own name (Localised) or its English one.
QString LanguageName(uint32_t LocaleId, bool Localised)
{
    if (LocaleId == kNativeLocaleId) return QStringLiteral("English");
    const QLocale l(QString::fromStdString(LocaleNameOfId(LocaleId)));
    // QLocale falls back to the C locale for a name it doesn't know. The language code is shown
    // then, so that the entry still tells the user which language it is.
    if (l.language() == QLocale::C) return QString::fromStdString(LanguageIdToCode(LocaleId));
    return Localised ? l.nativeLanguageName() : QLocale::languageToString(l.language());
}

// Gives, for browser "X" and variant "Beta", the text "X (Beta)", or just "X" without a variant.
// The result is also the registry value name under which the browser's state is kept, so a change
// of format would lose the states already stored.
std::string BrowserDisplayName(const TBrowserHostFolder& B)
{
    return B.Variant.empty() ? B.Browser : B.Browser + " (" + B.Variant + ")";
}

} // namespace

// Inverse of FormFillIndexOfValue. The list shows Yes, No, Ask, while the stored numbers are 1, 0,
// 2: index 0 gives 1 and index 1 gives 0. Other indexes, including -1 for no selection, give 2.
int TOptionsForm::FormFillValueOfIndex(int Index)
{
    return Index == 0 ? 1 : Index == 1 ? 0 : 2;
}

// A value outside the known ones falls back to asking: a stored 7 gives index 2, and so does 2
// itself.
int TOptionsForm::FormFillIndexOfValue(int Value)
{
    return Value == 1 ? 0 : Value == 0 ? 1 : 2;
}

// Only builds and connects the controls. All pages are created even when policies or the portable
// mode keep them out of the tree, so later code can use each of these controls without a null
// check.
TOptionsForm::TOptionsForm(QWidget* Owner) : TCustomOptionsForm(Owner)
{
    setObjectName("OptionsForm");
    SetHelpContext(240);
    resize(640, 420);

    pgGeneral = NewPage(Pages, "pgGeneral");
    {
        auto* row = new QHBoxLayout();
        txUILang = WithText(new QLabel(pgGeneral), "Language:");
        txUILang->setObjectName("txUILang");
        cbUILang = new QComboBox(pgGeneral);
        cbUILang->setObjectName("cbUILang");
        cbUILang->setEditable(false);
        txUILang->setBuddy(cbUILang);
        row->addWidget(txUILang);
        row->addWidget(cbUILang, 1);
        static_cast<QVBoxLayout*>(pgGeneral->layout())->addLayout(row);
    }
    cbRememberLastFolder = AddBox(pgGeneral, "cbRememberLastFolder", "Remember last used folder");
    // The session start stands in for the start of Windows here.
    cbAutoStart = AddBox(pgGeneral, "cbAutoStart", "Automatically load the application on session start");
    cbConfirmMoveDragDrop =
        AddBox(pgGeneral, "cbConfirmMoveDragDrop", "Confirm move operations via drag-and-drop");
    cbConfirmMoveClipboard =
        AddBox(pgGeneral, "cbConfirmMoveClipboard", "Confirm move operations via clipboard");
    cbShowReminders = AddBox(pgGeneral, "cbShowReminders", "Show reminders at log on");

    pgAppearance = NewPage(Pages, "pgAppearance");
    cbTrayIconVisible = AddBox(pgAppearance, "cbTrayIconVisible", "Tray icon always visible");
    cbTrayHide = AddBox(pgAppearance, "cbTrayHide", "Minimize application to the system tray");
    cbCloseToTray = AddBox(pgAppearance, "cbCloseToTray", "Close application to the system tray");
    cbSimpleAppearance = AddBox(pgAppearance, "cbSimpleAppearance", "Simplify user interface appearance");
    cbAlternateColors = AddBox(pgAppearance, "cbAlternateColors", "Alternate colors of rows in grid");

    pgSecurity = NewPage(Pages, "pgSecurity");
    {
        auto* row = new QHBoxLayout();
        cbLogoffInactive = WithText(new QCheckBox(pgSecurity), "Log off when the application is inactive:");
        cbLogoffInactive->setObjectName("cbLogoffInactive");
        edLogoffInactive = new TXSpinEdit(pgSecurity);
        edLogoffInactive->setObjectName("edLogoffInactive");
        edLogoffInactive->setFixedWidth(80);
        // The limits come from TAppOptions, so the editor accepts the same range that the option
        // class declares.
        edLogoffInactive->SetMinValue(TAppOptions::kMinLogoffInactiveTime);
        edLogoffInactive->SetMaxValue(TAppOptions::kMaxLogoffInactiveTime);
        txMinutes = WithText(new QLabel(pgSecurity), "minutes");
        txMinutes->setObjectName("txMinutes");
        row->addWidget(cbLogoffInactive);
        row->addWidget(edLogoffInactive);
        row->addWidget(txMinutes);
        row->addStretch(1);
        static_cast<QVBoxLayout*>(pgSecurity->layout())->addLayout(row);
    }
    cbLogoffWhenMinimize =
        AddBox(pgSecurity, "cbLogoffWhenMinimize", "Log off when the application is minimized");
    cbWarnClipboardMonitors =
        AddBox(pgSecurity, "cbWarnClipboardMonitors", "Warn if the clipboard monitor is detected");
    cbSecureClipboard = AddBox(pgSecurity, "cbSecureClipboard", "Secure copy to the clipboard");
    cbRememberLastUser = AddBox(pgSecurity, "cbRememberLastUser", "Remember the last logged-on user name");
    cbSearchHistory = AddBox(pgSecurity, "cbSearchHistory", "Remember search history");
    cbAutoLogon = AddBox(pgSecurity, "cbAutoLogon", "Automatically log on using key file");

    pgBrowsers = NewPage(Pages, "pgBrowsers");
    txBrowserIntegration = WithText(
        new QLabel(pgBrowsers), "%1 menu items will be added to the popup menu of the selected browsers:");
    txBrowserIntegration->setObjectName("txBrowserIntegration");
    txBrowserIntegration->setWordWrap(true);
    pgBrowsers->layout()->addWidget(txBrowserIntegration);
    // With an empty source RetranslateUi passes over this box, which keeps the browser name that
    // LoadBrowsers puts there.
    cbBrowser1 = AddBox(pgBrowsers, "cbBrowser1", ""); // a browser's name, set when found
    txAdmin =
        WithText(new QLabel(pgBrowsers), "* You need to run %1 as Administrator to modify this option.");
    txAdmin->setObjectName("txAdmin");
    // Hidden, but it keeps its place in the layout: LoadBrowsers inserts the further browser boxes
    // just above it.
    txAdmin->setVisible(false);
    pgBrowsers->layout()->addWidget(txAdmin);

    pgFormFill = NewPage(Pages, "pgFormFill");
    {
        auto* grid = new QGridLayout();
        // Each row pairs a member pointer with its caption; the loop creates the list and stores
        // it through the pointer, one grid row for each entry.
        const std::pair<QComboBox * TOptionsForm::*, const char*> lists[] = {
            {&TOptionsForm::cbAutoFormFill, "Automatically fill out forms:"},
            {&TOptionsForm::cbAutoFormSave, "Automatically save new forms data:"},
            {&TOptionsForm::cbAutoFormUpdate, "Automatically update forms data in database:"}};
        int r = 0;
        for (const auto& [member, caption] : lists) {
            auto* label = WithText(new QLabel(pgFormFill), caption);
            auto* cb = new QComboBox(pgFormFill);
            cb->setEditable(false);
            // The order Yes, No, Ask is what the two FormFill conversion functions assume;
            // reordering the items would change the meaning of what is stored.
            cb->addItems({QString("&Yes").remove('&'), QString("&No").remove('&'), tr("Ask")});
            // Only the third entry carries a source text, so it is the one RetranslateUi sets
            // again in these lists.
            cb->setItemData(2, QByteArray("Ask"), kSourceTextRole);
            label->setBuddy(cb);
            grid->addWidget(label, r, 0);
            grid->addWidget(cb, r, 1);
            this->*member = cb;
            ++r;
        }
        cbAutoFormFill->setObjectName("cbAutoFormFill");
        cbAutoFormSave->setObjectName("cbAutoFormSave");
        cbAutoFormUpdate->setObjectName("cbAutoFormUpdate");
        static_cast<QVBoxLayout*>(pgFormFill->layout())->addLayout(grid);
    }

    pgHotkeys = NewPage(Pages, "pgHotkeys");
    lvHotkeys = new QTreeWidget(pgHotkeys);
    lvHotkeys->setObjectName("lvHotkeys");
    lvHotkeys->setColumnCount(2);
    SetItemText(lvHotkeys->headerItem(), 0, "Hot key");
    SetItemText(lvHotkeys->headerItem(), 1, "Action");
    lvHotkeys->setRootIsDecorated(false);
    lvHotkeys->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvHotkeys->header()->setSectionsClickable(false);
    lvHotkeys->setColumnWidth(0, 130);
    lvHotkeys->setColumnWidth(1, 300);
    // Routes the list's focus and key events through eventFilter, where Enter is given its own
    // meaning.
    lvHotkeys->installEventFilter(this);
    pgHotkeys->layout()->addWidget(lvHotkeys);
    txNoHotkeys = new QLabel(tr(kNoGlobalHotkeys), pgHotkeys);
    txNoHotkeys->setObjectName("txNoHotkeys");
    txNoHotkeys->setWordWrap(true);
    pgHotkeys->layout()->addWidget(txNoHotkeys);
    connect(lvHotkeys, &QTreeWidget::itemDoubleClicked, this, [this] { EditHotkey(); });

    pgOffline = NewPage(Pages, "pgOffline");
    cbOfflineMode = AddBox(pgOffline, "cbOfflineMode", "Enable offline access for the following databases:");
    lvOfflineDBs = new QTreeWidget(pgOffline);
    lvOfflineDBs->setObjectName("lvOfflineDBs");
    lvOfflineDBs->setColumnCount(2);
    SetItemText(lvOfflineDBs->headerItem(), 0, "Database");
    SetItemText(lvOfflineDBs->headerItem(), 1, "Last synchronization");
    lvOfflineDBs->setRootIsDecorated(false);
    lvOfflineDBs->setColumnWidth(0, 250);
    lvOfflineDBs->setColumnWidth(1, 180);
    pgOffline->layout()->addWidget(lvOfflineDBs);
    cbReadOnlyOfflineDBs = AddBox(pgOffline, "cbReadOnlyOfflineDBs", "Make databases read only when offline");
    {
        auto* row = new QHBoxLayout();
        cbAutoSyncDBs = WithText(new QCheckBox(pgOffline), "Automatically synchronize databases every:");
        cbAutoSyncDBs->setObjectName("cbAutoSyncDBs");
        edSyncInterval = new TXSpinEdit(pgOffline);
        edSyncInterval->setObjectName("edSyncInterval");
        edSyncInterval->setFixedWidth(80);
        edSyncInterval->SetMinValue(1);
        edSyncInterval->SetMaxValue(9999);
        // Also the default for a missing SyncInterval setting: LoadOfflinePage reads the editor's
        // value as the fallback, so a user without stored settings is offered 24 hours.
        edSyncInterval->SetAsInteger(24);
        txHours = WithText(new QLabel(pgOffline), "hours");
        txHours->setObjectName("txHours");
        row->addWidget(cbAutoSyncDBs);
        row->addWidget(edSyncInterval);
        row->addWidget(txHours);
        row->addStretch(1);
        static_cast<QVBoxLayout*>(pgOffline->layout())->addLayout(row);
    }

    pgConnection = NewPage(Pages, "pgConnection");
    {
        auto* grid = new QGridLayout();
        txServer = WithText(new QLabel(pgConnection), "%1 Server:");
        txServer->setObjectName("txServer");
        edServer = new QLineEdit(pgConnection);
        edServer->setObjectName("edServer");
        txPort = WithText(new QLabel(pgConnection), "Server port:");
        txPort->setObjectName("txPort");
        edPort = new TXSpinEdit(pgConnection);
        edPort->setObjectName("edPort");
        edPort->setFixedWidth(80);
        edPort->SetMinValue(1);
        edPort->SetMaxValue(65535);
        txFingerprint = WithText(new QLabel(pgConnection), "Server TLS fingerprint:");
        txFingerprint->setObjectName("txFingerprint");
        edFingerprint = new QLineEdit(pgConnection);
        edFingerprint->setObjectName("edFingerprint");
        edFingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // Upper case only: typed letters are raised as they come.
        connect(edFingerprint, &QLineEdit::textEdited, this, [this](const QString& t) {
            // Text that is already upper case is left alone, so the cursor and undo history aren't
            // disturbed. The setText below doesn't call this handler again, because textEdited is
            // sent for user edits only.
            if (t == t.toUpper()) return;
            // Read before setText, which moves the cursor to the end; putting it back lets the
            // user go on typing in the middle of the text.
            const int pos = edFingerprint->cursorPosition();
            edFingerprint->setText(t.toUpper());
            edFingerprint->setCursorPosition(pos);
        });
        txServer->setBuddy(edServer);
        txPort->setBuddy(edPort);
        txFingerprint->setBuddy(edFingerprint);
        grid->addWidget(txServer, 0, 0);
        grid->addWidget(edServer, 0, 1);
        grid->addWidget(txPort, 1, 0);
        grid->addWidget(edPort, 1, 1, Qt::AlignLeft);
        grid->addWidget(txFingerprint, 2, 0);
        grid->addWidget(edFingerprint, 2, 1);
        static_cast<QVBoxLayout*>(pgConnection->layout())->addLayout(grid);
        txOptionsLogoff = WithText(
            new QLabel(pgConnection),
            "* Changes of connection options will only take effect after log off of the current user.");
        txOptionsLogoff->setObjectName("txOptionsLogoff");
        txOptionsLogoff->setWordWrap(true);
        pgConnection->layout()->addWidget(txOptionsLogoff);
        btConnDefaults = WithText(new QPushButton(pgConnection), "Restore default values");
        btConnDefaults->setObjectName("btConnDefaults");
        // Push buttons in a dialog are auto-default in Qt; without this, Enter could trigger the
        // restore instead of OK.
        btConnDefaults->setAutoDefault(false);
        static_cast<QVBoxLayout*>(pgConnection->layout())->addWidget(btConnDefaults, 0, Qt::AlignLeft);
        connect(btConnDefaults, &QPushButton::clicked, this, &TOptionsForm::btConnDefaultsClick);
    }

    // A direct connection to accept would close the dialog whatever btOKClick finds. With it
    // removed, the dialog closes through the accept call at the end of btOKClick, and a failed
    // check leaves it open.
    disconnect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btOK, &QPushButton::clicked, this, [this] { TryAndShow([this] { btOKClick(); }); });
    // The toggled signal fires on changes made by code as well as by the user, but not when a box
    // is set to the state it already has. That is why the loading code also calls these handlers
    // directly.
    connect(cbLogoffInactive, &QCheckBox::toggled, this, &TOptionsForm::cbLogoffInactiveClick);
    connect(cbRememberLastUser, &QCheckBox::toggled, this, &TOptionsForm::cbRememberLastUserClick);
    connect(cbSearchHistory, &QCheckBox::toggled, this, &TOptionsForm::cbRememberLastUserClick);
    connect(cbOfflineMode, &QCheckBox::toggled, this, &TOptionsForm::cbOfflineModeClick);
    connect(cbAutoSyncDBs, &QCheckBox::toggled, this, &TOptionsForm::cbAutoSyncDBsClick);
    // The new item may be null when the selection is cleared, and PagesChanging gets null then,
    // which matches no page.
    connect(tvPages, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* n) { PagesChanging(n ? PageOf(n) : nullptr); });
}

// Runs after both OK and Cancel. After OK the combinations were already saved, so reloading brings
// back the same ones; after Cancel it drops what the dialog changed.
TOptionsForm::~TOptionsForm()
{
    try {
        // Unsaved hot-key edits go; hot keys left unregistered by editing are taken again.
        Hotkeys().Reload();
        if (HotkeysInUse()) RegisterHotkeys(false);
    } catch (...) {
    }
}

// Loads the current state into the controls and then builds the page tree. Expects the controls
// from the constructor. The order matters in places: policy locks are applied before the handlers
// that derive the state of dependent controls from them.
void TOptionsForm::FormCreate()
{
    TCustomOptionsForm::FormCreate();
    // Portable mode without offline mode. The integration, offline and connection pages are left
    // out of the tree then, and btOKClick uses the same condition to skip storing the integration
    // settings.
    const bool portableOnly = PortableMode && !OfflineMode;
    txOptionsLogoff->setVisible(!ServerList().empty() && ActiveClient().IsConnected());
    // Kept in a member because btOKClick must take the same decision: the browsers are not even
    // looked for when form filling is disabled.
    formFillDisabled_ = GetPolicyBool("DisableFormFill", false);
    if (!formFillDisabled_) LoadBrowsers();

    // Hot keys 1 to 4.
    const char* const actions[HotkeyCount] = {"Save form data", "Fill out form", "Generate password",
                                              "Show %1"};
    Hotkeys().Reload();
    // A desktop without global hot keys (Wayland without the portal's shortcuts): the values are
    // still kept for a desktop that has them.
    txNoHotkeys->setVisible(!vcl::TGlobalHotKeys::Current().Available());
    // Items are added in the order of the hot-key numbers, and btOKClick relies on it: row 0 is
    // stored as hot key 1, row 1 as hot key 2. Sorting the list would assign combinations to the
    // wrong actions.
    for (int n = 1; n <= HotkeyCount; ++n) {
        const uint32_t v = Hotkeys().GetHotkey(n);
        auto* item = new QTreeWidgetItem(lvHotkeys, {QString::fromStdString(HotKeyToText(v & ~hkDisabled))});
        SetItemText(item, 1, actions[n - 1]);
        item->setData(0, kHotkeyDataRole, QVariant::fromValue<uint>(v & ~hkDisabled));
        // The hkDisabled bit becomes the check mark and is left out of the text and the stored
        // data, so a disabled hot key still shows its combination and can be switched on again.
        item->setCheckState(0, (v & hkDisabled) ? Qt::Unchecked : Qt::Checked);
    }

    // Form-filling modes: the stored value, else the default policy, else the built-in one;
    // a forcing policy wins and locks the list.
    {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CURRENT_USER);
        // Stays false when the key is missing or can't be opened; the loop then treats all three
        // modes as not stored and goes on to the policies.
        bool open = false;
        try {
            open = reg.OpenKeyReadOnly(kClientKey);
        } catch (...) {
        }
        for (const TFormFillMode& m : kFormFillModes) {
            const std::string value = std::string("AutoForm") + m.Name;
            int v = 0;
            bool stored = false;
            try {
                if (open && reg.ValueExists(value)) {
                    stored = true;
                    // The number is stored as text. "1" gives 1, and text that is no number gives
                    // 2, which selects "Ask".
                    v = StrToIntDef(reg.ReadString(value), 2);
                }
            } catch (...) {
                stored = true;
                v = 2; // a value of another type counts as no number
            }
            if (!stored) v = GetPolicyInt("DefAutoForm" + std::string(m.Name), m.BuiltIn);
            // The value found so far is passed as the default, so it survives unless the forcing
            // policy exists. With nothing stored and no policy, "Update" goes from BuiltIn 0
            // through both lookups unchanged and ends at index 1, "No".
            v = GetPolicyInt(value, v);
            QComboBox* list = this->*m.List;
            list->setCurrentIndex(FormFillIndexOfValue(v));
            // btOKClick skips disabled lists, so a mode imposed by policy is not written to the
            // registry as the user's own choice.
            list->setEnabled(!PolicyExists(value));
        }
    }

    // Languages: the current one under its own name, the others under their English names.
    const std::vector<uint32_t> languages = AvailableLanguages();
    const uint32_t current = CurrentLocaleId();
    for (uint32_t id : languages) {
        cbUILang->addItem(LanguageName(id, id == current), QVariant::fromValue<uint>(id));
        if (id == current) cbUILang->setCurrentIndex(cbUILang->count() - 1);
    }
    // With nothing to choose from, the list is reduced to one disabled entry. It carries the
    // current id, so btOKClick finds no language change, and the disabled state also keeps
    // RetranslateUi from renaming it.
    if (languages.size() <= 1) {
        cbUILang->clear();
        cbUILang->addItem(QStringLiteral("English"), QVariant::fromValue<uint>(current));
        cbUILang->setEnabled(false);
    }

    // Option boxes with their policy locks.
    const TAppOptions& o = AppOptions();
    for (const TOptionBox& b : kOptionBoxes) {
        QCheckBox* box = this->*b.Box;
        box->setChecked(o.*b.Value);
        // Disables only on presence of a policy and never enables, so a lock set here lasts unless
        // one of the handlers sets the same box.
        if (b.Policy && PolicyExists(b.Policy)) box->setEnabled(false);
    }
    edLogoffInactive->SetAsInteger(o.LogoffInactiveTime);
    // Called directly because toggled doesn't fire for an unchanged box. It comes after the locks:
    // a policy on LogoffInactive disables the box, and this then disables the minutes too.
    cbLogoffInactiveClick();
    // Has to follow the loop. The loop may tick automatic logon after the handler for the
    // remembered user has run, and this call clears it again if the user name is not to be
    // remembered.
    cbRememberLastUserClick();

    // Connection.
    edServer->setText(QString::fromStdString(o.Server));
    // A port that is empty or not a number is shown as 1, the lowest value the editor takes.
    edPort->SetAsInteger(StrToIntDef(o.Port, 1));
    edFingerprint->setText(QString::fromStdString(o.Fingerprint));
    // The connection stays visible but can't be edited. btOKClick looks at the read-only state of
    // edServer to skip its checks for empty fields, which the user couldn't correct here.
    if (PolicyExists("Server")) {
        for (QLineEdit* e : {edServer, edFingerprint}) {
            e->setReadOnly(true);
            e->setBackgroundRole(QPalette::Window);
        }
        edPort->setReadOnly(true);
        btConnDefaults->setVisible(false);
    }

    // btOKClick touches the auto-start setting only when this box is enabled, so in pure portable
    // mode or under the policy it is left as it is.
    cbAutoStart->setEnabled((!PortableMode || OfflineMode) && !PolicyExists("AutoStart"));
    if (cbAutoStart->isEnabled()) cbAutoStart->setChecked(IsAutoStartEnabled());

    // The page tree.
    auto node = [this](QTreeWidgetItem* Parent, const char* Caption, QWidget* Page, int Help) {
        // Added with an empty caption first; SetItemText then sets the translated one and keeps
        // its source for a later language change.
        QTreeWidgetItem* n = AddNode(Parent, QString(), Page, Help);
        SetItemText(n, 0, Caption);
        return n;
    };
    node(nullptr, "General", pgGeneral, 101);
    node(nullptr, "Appearance", pgAppearance, 102);
    // Hiding a page only leaves out its node. Its boxes were loaded above and are written back by
    // btOKClick, so the hidden options keep their values.
    if (!GetPolicyBool("HideSecurityPage", false)) node(nullptr, "Security", pgSecurity, 103);
    if (!portableOnly) {
        if (!formFillDisabled_) {
            // The group has no page of its own; selecting it passes no offline page to
            // PagesChanging, so nothing is loaded.
            QTreeWidgetItem* group = node(nullptr, "Integration", nullptr, 0);
            node(group, "Browsers", pgBrowsers, 105);
            node(group, "Form filling", pgFormFill, 106);
            node(group, "Hot keys", pgHotkeys, 104);
            group->setExpanded(true);
        }
        if (!ServerList().empty() && MainClient().IsConnected()) {
            node(nullptr, "Offline access", pgOffline, 382);
            // Brings the dependent controls in line with the box before the page's data is loaded,
            // since the stored settings are read only when the page is opened.
            cbOfflineModeClick();
        }
        if (!GetPolicyBool("HideConnectionPage", false)) node(nullptr, "Connection", pgConnection, 250);
    }
}

void TOptionsForm::changeEvent(QEvent* Event)
{
    if (Event->type() == QEvent::LanguageChange) RetranslateUi();
    TCustomOptionsForm::changeEvent(Event);
}

// Goes over the controls, items and list entries and translates each text again from its stored
// source, never from the text shown, so it can be repeated for any number of language changes.
void TOptionsForm::RetranslateUi()
{
    // The title and the two buttons have no stored source here and are translated in the context
    // of the base class, where tr looks them up under that class's name.
    setWindowTitle(TCustomOptionsForm::tr("Options"));
    btOK->setText(TCustomOptionsForm::tr("OK"));
    btCancel->setText(TCustomOptionsForm::tr("Cancel"));
    for (QWidget* w : findChildren<QWidget*>()) {
        const QByteArray source = w->property(kSourceTextProperty).toByteArray();
        if (source.isEmpty()) continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            label->setText(Translated(source));
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            button->setText(Translated(source));
    }
    for (QTreeWidget* tree : findChildren<QTreeWidget*>()) {
        auto retranslate = [](QTreeWidgetItem* item) {
            for (int c = 0; c < item->columnCount(); ++c) {
                const QByteArray source = item->data(c, kSourceTextRole).toByteArray();
                if (!source.isEmpty()) item->setText(c, Translated(source));
            }
        };
        // The header item is not reached by the iterator below, so it is handled on its own.
        retranslate(tree->headerItem());
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            retranslate(*it);
    }
    for (QComboBox* list : findChildren<QComboBox*>())
        for (int i = 0; i < list->count(); ++i) {
            const QByteArray source = list->itemData(i, kSourceTextRole).toByteArray();
            if (!source.isEmpty()) list->setItemText(i, Translated(source));
        }
    // The language in use under its own name, the others under their English names.
    for (int i = 0; cbUILang->isEnabled() && i < cbUILang->count(); ++i) {
        const uint32_t id = cbUILang->itemData(i).toUInt();
        cbUILang->setItemText(i, LanguageName(id, id == CurrentLocaleId()));
    }
    // Comes last, so that the selected node already has its new caption when the page change is
    // handled again.
    if (QTreeWidgetItem* current = tvPages->currentItem()) tvPagesChange(current, nullptr);
}

// Shows one check box for each browser whose profile folder exists and fills in its stored state.
// Browsers and the "Tag" properties are built side by side here: a box with tag n belongs to
// Browsers[n - 1], which is how btOKClick finds the name to write.
void TOptionsForm::LoadBrowsers()
{
    Browsers.clear();
    std::vector<TBrowserHostFolder> found;
    // Passing an error code keeps is_directory from throwing; a folder that can't be examined
    // counts as a browser that isn't there.
    std::error_code ec;
    for (const TBrowserHostFolder& b : NativeMessagingHostFolders())
        if (std::filesystem::is_directory(b.ProfileRoot, ec)) found.push_back(b);
    if (found.empty()) {
        cbBrowser1->setVisible(false);
        // Replaces the source as well as the text, so that a language change translates this
        // message and not the original introduction. Browsers stays empty, and btOKClick then
        // writes no browser states.
        WithText(txBrowserIntegration, NoBrowsersText);
        return;
    }
    // The chosen state of each browser (0 ticked, 1 unticked, 2 partly); the set-up itself is
    // done by the integration when it runs.
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    bool open = false;
    try {
        open = reg.OpenKeyReadOnly(kBrowsersKey);
    } catch (...) {
    }
    auto* lay = static_cast<QVBoxLayout*>(pgBrowsers->layout());
    for (size_t i = 0; i < found.size(); ++i) {
        // The first browser uses the box made by the constructor; further ones get boxes of their
        // own, named cbBrowser2, cbBrowser3 and so on.
        QCheckBox* box = cbBrowser1;
        if (i > 0) {
            box = new QCheckBox(pgBrowsers);
            box->setObjectName(QString("cbBrowser%1").arg(i + 1));
            lay->insertWidget(lay->indexOf(txAdmin), box);
        }
        const std::string name = BrowserDisplayName(found[i]);
        // Unticked is the state for a browser with no stored value or one that can't be read as a
        // number.
        int state = 1;
        try {
            if (open && reg.ValueExists(name)) state = reg.ReadInteger(name);
        } catch (...) {
        }
        box->setText(QString::fromStdString(name));
        // The third state is offered only if it was stored; otherwise a click just switches
        // between ticked and unticked.
        box->setTristate(state == 2);
        box->setCheckState(state == 0 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
        box->setProperty("Tag", int(i + 1));
        Browsers.push_back(name);
    }
}

bool TOptionsForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == lvHotkeys) {
        // Enter in the hot-key list edits the hot key instead of closing the dialog.
        if (Event->type() == QEvent::FocusIn) btOK->setDefault(false);
        if (Event->type() == QEvent::FocusOut) btOK->setDefault(true);
        if (Event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                EditHotkey();
                // Reports the key as handled, so it doesn't travel on to the dialog, where Enter
                // would press the default button.
                return true;
            }
        }
    }
    return TCustomOptionsForm::eventFilter(Watched, Event);
}

// Changes only the list item; the combination is stored by btOKClick. The hot keys stay
// unregistered afterwards, whether or not the capture was accepted, until btOKClick or the
// destructor registers them again.
void TOptionsForm::EditHotkey()
{
    QTreeWidgetItem* item = lvHotkeys->currentItem();
    if (!item) return;
    auto f = vcl::CreateForm<THotKeyForm>(this);
    // The current combination must reach the capture dialog, not start its action.
    UnregisterHotkeys();
    f->txSetHotKey->setText(tr(THotKeyForm::SetHotKeyText).arg("'" + item->text(1) + "'"));
    // Taken without the disabled bit, and the result goes back the same way, so editing a
    // combination doesn't change the item's check mark.
    f->HotKey = item->data(0, kHotkeyDataRole).toUInt();
    if (f->ShowModal() == QDialog::Accepted) {
        item->setData(0, kHotkeyDataRole, QVariant::fromValue<uint>(f->HotKey));
        item->setText(0, f->edHotKey->text());
    }
}

// Names the settings section of the current user's offline data. The name from the server list
// comes first, and the session's logon name is used if that is missing or empty. LoadOfflinePage
// and StoreOffline both go through here, which keeps reading, writing and deleting on the same
// section.
std::string TOptionsForm::OfflineSection() const
{
    std::string user;
    if (TServerInfo* e = FindServerInfo(MainClient())) user = e->UserName;
    if (user.empty()) user = MainClient().SessionLogonName();
    std::string name = MakeValidFileName(user);
    // A name of dots alone would name the offline root's parent.
    if (name.find_first_not_of('.') == std::string::npos) name = std::string(name.size(), '_');
    return kOfflinePrefix + name;
}

// Loads the offline page when it is first opened. Once cdsDatabases is active, later visits return
// at once, which preserves ticks the user has changed but not yet saved.
void TOptionsForm::PagesChanging(QWidget* Page)
{
    if (Page != pgOffline || cdsDatabases.Active()) return;
    // User input is held back while the page paints, so no click can act on controls that have not
    // been filled yet.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); // the page paints first
    TryAndShow([this] { LoadOfflinePage(); });
}

void TOptionsForm::LoadOfflinePage()
{
    TBusyCursor busy;
    TCustomSettings& store = AppSettings();
    store.OpenSection(OfflineSection());
    const TSettingsSection& s = store.Section();
    // Remembers the stored state, not the one on screen. StoreOffline compares against it to tell
    // a user switching offline access off from one who never had it on.
    offlineWasEnabled_ = VarToBool(s.ReadValueDef("Enabled", Variant(false)));
    cbOfflineMode->setChecked(offlineWasEnabled_);
    cbReadOnlyOfflineDBs->setChecked(VarToBool(s.ReadValueDef("ReadOnly", Variant(false))));
    const int64_t interval =
        VarToInt64(s.ReadValueDef("SyncInterval", Variant(int32_t(edSyncInterval->GetAsInteger()))));
    // 0 stands for no automatic synchronisation: the box stays unticked and the editor keeps
    // offering 24. A missing setting yields the editor's own 24, so the box is ticked then.
    if (interval > 0) {
        cbAutoSyncDBs->setChecked(true);
        edSyncInterval->SetAsInteger(int(interval));
    }
    const std::string databases = VarToStr(s.ReadValueDef("Databases", Variant(std::string())));
    const double lastSync = VarToDateTime(s.ReadValueDef("LastSync", Variant::FromDate(0)));
    cdsDatabases.SetData(MainClient().Call("GetDatabases", {Variant(std::string())}));
    lvOfflineDBs->setUpdatesEnabled(false);
    int row = 0;
    for (cdsDatabases.First(); !cdsDatabases.Eof(); cdsDatabases.Next()) {
        // Counts each record, including those skipped below, because it must match the record
        // number in the data set. If the second of three databases is skipped, the two items carry
        // 1 and 3.
        ++row;
        const std::string id = cdsDatabases.FieldByName("db_id").AsString();
        if (!MainClient().HasRight(id, urPortableMode)) continue;
        auto* item = new QTreeWidgetItem(
            lvOfflineDBs, {QString::fromStdString(cdsDatabases.FieldByName("db_name").AsString())});
        item->setData(0, kRowRole, row);
        // The stored ids are separated by semicolons and compared as whole words, so id "1" is not
        // found in "12;31".
        const bool ticked = ContainsWord(id, databases, MakeCharSet(";"));
        item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
        // The synchronisation time is kept once for all the user's databases, so each ticked one
        // shows the same time. 0 means none is recorded, and the column stays empty.
        if (ticked && lastSync != 0) item->setText(1, QString::fromStdString(DateTimeToStr(lastSync)));
    }
    lvOfflineDBs->setUpdatesEnabled(true);
    if (lvOfflineDBs->topLevelItemCount() == 0) {
        cbOfflineMode->setChecked(false);
        // The disabled state matters beyond the display: StoreOffline takes it as a sign that the
        // user didn't untick the box, and so deletes no offline copies.
        cbOfflineMode->setEnabled(false);
        // The label is a child of the list and covers its whole area, hiding the empty list behind
        // the message.
        panNoPortableRights = WithText(new QLabel(lvOfflineDBs), NoPortableRightsText);
        panNoPortableRights->setObjectName("panNoPortableRights");
        panNoPortableRights->setAlignment(Qt::AlignCenter);
        panNoPortableRights->setAutoFillBackground(true);
        panNoPortableRights->setBackgroundRole(QPalette::Window);
        panNoPortableRights->setGeometry(lvOfflineDBs->rect());
        panNoPortableRights->show();
    }
    // Called directly since the box may not have changed while loading, in which case toggled
    // didn't fire.
    cbOfflineModeClick();
}

// Also checks that the box is enabled, so a policy lock on the box extends to the minutes.
void TOptionsForm::cbLogoffInactiveClick()
{
    const bool on = cbLogoffInactive->isChecked() && cbLogoffInactive->isEnabled();
    edLogoffInactive->setEnabled(on);
    txMinutes->setEnabled(on);
}

// Automatic logon depends on the remembered user name. It is unticked as well as disabled, because
// btOKClick stores the check state without regard to whether the box is enabled.
void TOptionsForm::cbRememberLastUserClick()
{
    cbAutoLogon->setEnabled(cbRememberLastUser->isChecked());
    if (!cbRememberLastUser->isChecked()) cbAutoLogon->setChecked(false);
}

// Passes the state on to the dependent controls. The synchronisation handler comes last, as it
// looks at the enabled state just given to cbAutoSyncDBs.
void TOptionsForm::cbOfflineModeClick()
{
    const bool on = cbOfflineMode->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lvOfflineDBs, cbReadOnlyOfflineDBs, cbAutoSyncDBs})
        w->setEnabled(on);
    cbAutoSyncDBsClick();
}

void TOptionsForm::cbAutoSyncDBsClick()
{
    const bool on = cbAutoSyncDBs->isEnabled() && cbAutoSyncDBs->isChecked();
    edSyncInterval->setEnabled(on);
    txHours->setEnabled(on);
}

// Shows the page first, because a control on a page that isn't visible can't take the focus. The
// message comes last, so the user is back at the right control after closing it.
void TOptionsForm::Fail(QWidget* Page, QWidget* Control, const std::string& Message)
{
    SelectPage(Page);
    if (Control) Control->setFocus();
    MsgBox(Message, MB_ICONERROR);
}

// Stores the offline settings, or removes the user's offline copies when access was switched off.
// Call it only once the offline page has been loaded, since it relies on cdsDatabases and
// offlineWasEnabled_. False means the user refused the deletion, and the caller then keeps the
// dialog open.
bool TOptionsForm::StoreOffline()
{
    TCustomSettings& store = AppSettings();
    const std::string section = OfflineSection();
    if (cbOfflineMode->isChecked()) {
        std::string databases;
        for (int i = 0; i < lvOfflineDBs->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = lvOfflineDBs->topLevelItem(i);
            if (item->checkState(0) != Qt::Checked) continue;
            // Moves the data set to the item's record by the number stored in LoadOfflinePage, so
            // the id is read from the data and not from the shown name.
            cdsDatabases.SetRecNo(item->data(0, kRowRole).toInt());
            if (!databases.empty()) databases += ";";
            databases += cdsDatabases.FieldByName("db_id").AsString();
        }
        store.OpenSection(section);
        TSettingsSection& s = store.Section();
        // The old values have to be compared before they are overwritten below. Newly enabled
        // access, another read-only setting or another list of databases sets LastSync to 0: going
        // from "1;3" to "1" does so, while changing just the interval keeps the time.
        if (VarToBool(s.ReadValueDef("Enabled", Variant(false))) != true ||
            VarToBool(s.ReadValueDef("ReadOnly", Variant(false))) != cbReadOnlyOfflineDBs->isChecked() ||
            VarToStr(s.ReadValueDef("Databases", Variant(std::string()))) != databases)
            s.WriteValue("LastSync", Variant::FromDate(0));
        s.WriteValue("Databases", Variant(databases));
        s.WriteValue("Enabled", Variant(true));
        s.WriteValue("ReadOnly", Variant(cbReadOnlyOfflineDBs->isChecked()));
        s.WriteValue("SyncInterval",
                     Variant(int32_t(cbAutoSyncDBs->isChecked() ? edSyncInterval->GetAsInteger() : 0)));
        store.SaveCurrentSection();
        return true;
    }
    // Offline copies can hold changes made offline that are uploaded only at the next
    // synchronisation: they are deleted only when the user switched a working offline access
    // off, and only after saying yes.
    if (!offlineWasEnabled_ || !cbOfflineMode->isEnabled()) return true;
    const bool readOnly = cbReadOnlyOfflineDBs->isChecked();
    // The question differs because writable copies can hold changes of their own. Any answer but
    // yes returns before anything is deleted.
    if (MsgBox(readOnly ? DeleteOfflineQuestion : DeleteWritableOfflineQuestion, MB_YESNO | MB_ICONWARNING) !=
        IDYES)
        return false;
    store.DeleteSection(store.FullPath(section));
    // The user's own folder under the offline root (the root holds the other users' copies).
    const std::string folder =
        OfflineDataFolder() != OfflineDataRoot()
            ? OfflineDataFolder()
            : OfflineDataRoot() + "/" + section.substr(std::string(kOfflinePrefix).size());
    DeleteFolderTree(folder, false);
    std::error_code ec;
    // remove takes away a directory only if it is empty, so the root stays while it holds anything
    // else. The error code turns that failure into a result that is ignored here.
    std::filesystem::remove(OfflineDataRoot(), ec); // only when empty
    return true;
}

// Checks the input first, so that a missing field stops before anything is stored, and then saves
// group by group. A return in the middle leaves the dialog open with the earlier groups already
// stored, so a new step that can fail belongs as far up as its data allows.
void TOptionsForm::btOKClick()
{
    // Taking the focus from the control being edited makes it finish its input before the values
    // are read.
    btOK->setFocus();
    // A pending edit ends (as leaving it does, which an inactive window never sees).
    for (TXSpinEdit* e : {edLogoffInactive, edSyncInterval, edPort})
        e->SetValue(e->Clamp(e->Value()));
    const bool portableOnly = PortableMode && !OfflineMode;
    // Skipped where the user couldn't fill in the fields: in portable mode, with the page hidden
    // by policy, or with the server set by policy.
    if (!PortableMode && !GetPolicyBool("HideConnectionPage", false) && !edServer->isReadOnly()) {
        edServer->setText(edServer->text().trimmed());
        if (edServer->text().isEmpty()) return Fail(pgConnection, edServer, NoServerMessage);
        edFingerprint->setText(edFingerprint->text().trimmed());
        if (edFingerprint->text().isEmpty()) return Fail(pgConnection, edFingerprint, NoFingerprintMessage);
    }
    // An inactive data set means the offline page was never loaded, so its controls don't reflect
    // the stored settings and must not be judged.
    if (cdsDatabases.Active() && cbOfflineMode->isChecked()) {
        bool any = false;
        for (int i = 0; i < lvOfflineDBs->topLevelItemCount(); ++i)
            any = any || lvOfflineDBs->topLevelItem(i)->checkState(0) == Qt::Checked;
        if (!any) return Fail(pgOffline, lvOfflineDBs, NoDatabasesMessage);
    }
    TBusyCursor busy;

    const uint32_t language = cbUILang->currentData().toUInt();
    // Worked out before SwitchLanguage, after which the comparison with the current language would
    // no longer show a change.
    LanguageChanged = language != CurrentLocaleId();
    if (cbUILang->isEnabled() && LanguageChanged) {
        SwitchLanguage(language);
        LoadMsgBoxCaptions();
        TCustomSettings& store = AppSettings();
        store.OpenSection(kOptionsSection);
        store.Section().WriteValue("Language", Variant(LanguageIdToCode(language)));
        store.SaveCurrentSection();
        // The server is told only while a session is connected; the local setting has been saved
        // by then either way.
        if (!ServerList().empty() && ActiveClient().IsConnected())
            ActiveClient().Call("SetLanguage", {Variant(int32_t(language))});
    }

    if (!portableOnly && !formFillDisabled_) {
        // Without this mark on the page, the combinations are neither registered nor saved.
        if (pgHotkeys->property("Tag").toInt() == 1) {
            for (int i = 0; i < lvHotkeys->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = lvHotkeys->topLevelItem(i);
                uint32_t v = item->data(0, kHotkeyDataRole).toUInt();
                if (item->checkState(0) != Qt::Checked) v |= hkDisabled;
                // Row i is hot key i + 1. An unticked item gets the hkDisabled bit here, so its
                // combination is stored along with the fact that it is off.
                Hotkeys().SetHotkey(i + 1, v);
            }
            try {
                RegisterHotkeys(true);
            } catch (...) {
                // Ends the busy cursor before the message appears. Saving comes after
                // registration, so a combination that was refused isn't stored, and the user can
                // correct it in the list.
                busy.End();
                ShowCurrentException();
                SelectPage(pgHotkeys);
                lvHotkeys->setFocus();
                return;
            }
            // Without a window acting on them the hot keys are only tried here, so that a
            // combination another program holds is reported.
            if (!HotkeysInUse()) UnregisterHotkeys();
            // Reached only if registration went through, so the stored combinations are ones that
            // could be taken.
            Hotkeys().SaveModified();
        }
        if (!Browsers.empty()) {
            TRegistry reg;
            reg.SetRootKey(HKEY_CURRENT_USER);
            if (reg.OpenKey(kBrowsersKey, true))
                for (QCheckBox* box : pgBrowsers->findChildren<QCheckBox*>()) {
                    const int tag = box->property("Tag").toInt();
                    // A box without the property yields tag 0 and is skipped, and a tag beyond the
                    // list can't lead outside Browsers.
                    if (tag < 1 || size_t(tag) > Browsers.size()) continue;
                    // The numbers are those LoadBrowsers reads: 0 ticked, 1 unticked, 2 partly
                    // ticked. They run opposite to the usual 1 for on.
                    const int state = box->checkState() == Qt::Checked     ? 0
                                      : box->checkState() == Qt::Unchecked ? 1
                                                                           : 2;
                    reg.WriteInteger(Browsers[size_t(tag - 1)], state);
                }
        }
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (reg.OpenKey(kClientKey, true))
            for (const TFormFillMode& m : kFormFillModes) {
                QComboBox* list = this->*m.List;
                if (list->isEnabled())
                    reg.WriteString(std::string("AutoForm") + m.Name,
                                    std::to_string(FormFillValueOfIndex(list->currentIndex())));
            }
    }

    if (cbAutoStart->isEnabled()) SetAutoStart(cbAutoStart->isChecked());

    // Comes before the application options are changed, so refusing the deletion leaves those as
    // they were. If the page was never opened, the stored offline settings stay untouched.
    if (cdsDatabases.Active() && !StoreOffline()) return;

    TAppOptions& o = AppOptions();
    for (const TOptionBox& b : kOptionBoxes)
        o.*b.Value = (this->*b.Box)->isChecked();
    o.LogoffInactiveTime = edLogoffInactive->GetAsInteger();
    o.Server = edServer->text().toStdString();
    o.Port = std::to_string(edPort->GetAsInteger());
    // Raised again here because text set by code, from the options or the defaults, doesn't pass
    // through the handler that raises typed letters.
    o.Fingerprint = edFingerprint->text().toUpper().toStdString();

    // Switching the option off also removes what was remembered earlier, including the key file
    // choice used for logging on.
    if (!cbRememberLastUser->isChecked()) {
        TCustomSettings& store = AppSettings();
        store.OpenSection(kLogonSection);
        for (const char* v : {"LastUser", "UseKeyFile", "KeyFile"})
            store.Section().DeleteValue(v);
        store.SaveCurrentSection();
    }
    // The browser-side components are not told of the change here (there is no integration
    // object yet to notify them); they read the stored modes when they start.
    accept();
}

// Only fills the edit fields; nothing is stored until the user confirms with OK. The machine-wide
// registry values are tried first, and a fingerprint file in the program folder serves if they
// give no fingerprint.
void TOptionsForm::btConnDefaultsClick()
{
    // Declared outside the try block, so values read before a failure are still used.
    std::string server, port, fingerprint;
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        if (reg.OpenKeyReadOnly(kMachineKey)) {
            if (reg.ValueExists("Server")) server = reg.ReadString("Server");
            if (reg.ValueExists("Port")) port = reg.ReadString("Port");
            if (reg.ValueExists("ServerFingerprint")) fingerprint = reg.ReadString("ServerFingerprint");
        }
    } catch (...) {
    }
    if (fingerprint.empty()) {
        const std::string file = GetProgramFolder() + "cert/fingerprint.txt";
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) {
            const std::string text = Trim(ReadFileToString(file));
            if (!text.empty()) {
                fingerprint = text;
                // A fingerprint from the file goes with a server on this machine, so the name is
                // replaced even if the registry gave one. A port from the registry is kept.
                server = "localhost";
            }
        }
    }
    // Each field is changed only if a default was found, so with no source at all the user's
    // entries stay. A port that is no number, such as "abc", leaves the current port in place.
    if (!server.empty()) edServer->setText(QString::fromStdString(server));
    if (!port.empty()) edPort->SetAsInteger(StrToIntDef(port, edPort->GetAsInteger()));
    if (!fingerprint.empty()) edFingerprint->setText(QString::fromStdString(fingerprint));
}

} // namespace kastelo
