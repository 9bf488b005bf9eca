/*
 * Runs a wizard that links the input fields of a form to the fields of a database record, either
 * to fill the form or to save its values. Execute prepares a lock window over the form, with one
 * combo box per form field, and shows the pages modally. Leaving the records page or the folder
 * page sets the ids of the target and loads its stored bindings. FillFieldCombos turns those into
 * selections, and Finish and ChosenBindings read the selections back. The combo boxes hold row
 * numbers of the dataset that Fields returns, so filling and reading must see the same rows in the
 * same order.
 */
#include "client/main/FieldBindingsForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "client/main/FoldersFrame.h"
#include "client/main/RecordsFrame.h"
#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/win/Registry.h"

namespace kastelo
{

namespace
{

std::string Str(const TClientDataSet& D, const char* Name)
{
    return fields::Str(D, Name);
}

int Int(const TClientDataSet& D, const char* Name)
{
    return fields::Int(D, Name);
}

// Positions D on its row Index (0-based); false past the end.
bool GoToRow(TClientDataSet& D, int Index)
{
    int i = 0;
    for (D.First(); !D.Eof(); D.Next(), ++i)
        if (i == Index) return true;
    return false;
}

QString Q(const std::string& S)
{
    return QString::fromStdString(S);
}

// Each CR LF pair becomes one space, so "a\r\nb" gives "a b"; a single CR or LF stays. The loop
// ends because every pass shortens the text.
std::string ReplaceLineBreaks(std::string S)
{
    for (size_t p; (p = S.find("\r\n")) != std::string::npos;)
        S.replace(p, 2, " ");
    return S;
}

} // namespace

// Answers from the stored choice or asks the user. The stored mode 1 means yes, 2 means ask, and
// everything else means no. A missing value leaves the default 2 and so asks, but a missing key
// returns false without a question.
bool AskAutoForm(const std::string& Name, const std::string& Question)
{
    constexpr const char* key = "Software\\Tolvik\\Kastelo\\Client"; // HKCU
    int mode = 2;
    {
        // The block ends the life of this read-only registry object before the question is shown
        // and the key is opened again for writing.
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (!reg.OpenKeyReadOnly(key)) return false;
        const std::string value = "AutoForm" + Name;
        if (reg.ValueExists(value)) {
            int32_t v = -1;
            // The value may be stored as text or as a number, so text is tried first and
            // ReadInteger is the fallback when ReadString throws. Text that is no number gives -1,
            // which ends as a no.
            try {
                if (!TryStrToInt(reg.ReadString(value), v)) v = -1;
            } catch (const std::exception&) {
                try {
                    v = reg.ReadInteger(value); // stored as a number
                } catch (const std::exception&) {
                    v = -1;
                }
            }
            mode = v;
        }
    }
    if (mode == 1) return true;
    if (mode != 2) return false;
    bool never = false;
    // Takes the wait cursor away for the question and remembers its depth. The same number of
    // BeginWaitCursor calls afterwards keeps the busy scopes of the callers balanced.
    const int depth = ResetWaitCursor();
    const bool yes = MsgBoxCheck(Format(Question, {kProductName}), MB_YESNO | MB_ICONQUESTION, 0,
                                 "Do not ask again", never) == IDYES;
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    // A no is remembered as well as a yes: "0" is read back as mode 0, so later calls return false
    // without asking.
    if (never) {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (reg.OpenKey(key, true)) reg.WriteString("AutoForm" + Name, yes ? "1" : "0");
    }
    return yes;
}

// Gives a pale grey copy of Source, tinted with Face. Converting to RGB32 guarantees four bytes
// per pixel, which the QRgb access to the scan lines relies on; Source itself stays unchanged.
QImage GreyImage(const QImage& Source, const QColor& Face)
{
    QImage out = Source.convertToFormat(QImage::Format_RGB32);
    const int fr = Face.red(), fg = Face.green(), fb = Face.blue();
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            int v = (11 * qBlue(p) + 59 * qGreen(p) + 30 * qRed(p)) / 100;
            // Lowers the contrast and lifts the brightness before the even blend with Face. White:
            // 255 + (128 * -80) / 250 + 32 = 255 - 40 + 32 = 247. Black: 0 + 40 + 32 = 72. With a
            // face value of 240 these end as 243 and 156.
            v = std::min(255, v + ((v - 127) * -80) / 250 + 32); // division truncating toward zero
            line[x] = qRgb((v + fr) / 2, (v + fg) / 2, (v + fb) / 2);
        }
    }
    return out;
}

// The window has no Qt parent, so the wizard owns it through a unique_ptr and hides it explicitly
// when Execute ends.
TLockForm::TLockForm() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::Tool)
{
    setObjectName("LockForm");
    setWindowTitle(" ");
    imgLock = new QLabel(this);
    imgLock->setObjectName("imgLock");
    imgLock->setScaledContents(true);
}

// While the list of a combo box is open, Enter and Escape belong to that list and must not finish
// or cancel the wizard. Otherwise they go to the handlers, if these are set.
void TLockForm::keyPressEvent(QKeyEvent* E)
{
    for (auto* c : Combos)
        if (c->view() && c->view()->isVisible()) return QWidget::keyPressEvent(E);
    if ((E->key() == Qt::Key_Return || E->key() == Qt::Key_Enter) && OnEnter) {
        OnEnter();
        return;
    }
    if (E->key() == Qt::Key_Escape && OnEscape) {
        OnEscape();
        return;
    }
    QWidget::keyPressEvent(E);
}

// The close event is refused, so the window itself stays until Execute hides it.
void TLockForm::closeEvent(QCloseEvent* E)
{
    // Closing the lock window counts as Cancel.
    E->ignore();
    if (OnEscape) OnEscape();
}

// Builds the three pages, the buttons and the lock window. Texts that depend on the mode, the list
// of matches and the combo boxes follow in Prepare, once Execute runs.
TFieldBindingsForm::TFieldBindingsForm(TSekvarClient& Client, TFormData& FormData, bool FillMode,
                                       std::vector<TFormMatch> Matches, QWidget* Parent)
    : QDialog(Parent), client_(Client), form_(FormData), fillMode_(FillMode), matches_(std::move(Matches))
{
    setObjectName("FieldBindingsForm");
    // Only the main window is blocked: the lock window and its lists stay usable.
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(this);
    pages = new QStackedWidget(this);
    layout->addWidget(pages);

    pgRecords = new QWidget(pages);
    pgRecords->setObjectName("pgRecords");
    {
        auto* l = new QVBoxLayout(pgRecords);
        txRecordsExists = new QLabel(pgRecords);
        txRecordsExists->setObjectName("txRecordsExists");
        txRecordsExists->setWordWrap(true);
        l->addWidget(txRecordsExists);
        rbUpdateMatchedRecord = new QRadioButton(tr("Update matched record:"), pgRecords);
        rbUpdateMatchedRecord->setObjectName("rbUpdateMatchedRecord");
        rbUpdateMatchedRecord->setChecked(true);
        l->addWidget(rbUpdateMatchedRecord);
        lbRecords = new QListWidget(pgRecords);
        lbRecords->setObjectName("lbRecords");
        l->addWidget(lbRecords);
        cbReviewBindings = new QCheckBox(tr("Review field bindings"), pgRecords);
        cbReviewBindings->setObjectName("cbReviewBindings");
        l->addWidget(cbReviewBindings);
        rbUpdateOtherRecord = new QRadioButton(tr("Update other existing record"), pgRecords);
        rbUpdateOtherRecord->setObjectName("rbUpdateOtherRecord");
        l->addWidget(rbUpdateOtherRecord);
        rbCreateRecord = new QRadioButton(tr("Create new record"), pgRecords);
        rbCreateRecord->setObjectName("rbCreateRecord");
        l->addWidget(rbCreateRecord);
        // Connected after the first radio button was ticked above: the handler calls
        // UpdateButtons, which needs btNext and btBack, and these are created further down.
        for (QAbstractButton* b :
             {static_cast<QAbstractButton*>(rbUpdateMatchedRecord),
              static_cast<QAbstractButton*>(rbUpdateOtherRecord),
              static_cast<QAbstractButton*>(rbCreateRecord), static_cast<QAbstractButton*>(cbReviewBindings)})
            connect(b, &QAbstractButton::toggled, this, [this] {
                lbRecords->setEnabled(rbUpdateMatchedRecord->isChecked());
                cbReviewBindings->setEnabled(rbUpdateMatchedRecord->isChecked());
                UpdateButtons();
            });
        connect(lbRecords, &QListWidget::itemDoubleClicked, this, [this] { btNext->click(); });
    }
    pages->addWidget(pgRecords);

    pgSelectFolder = new QWidget(pages);
    pgSelectFolder->setObjectName("pgSelectFolder");
    {
        auto* l = new QVBoxLayout(pgSelectFolder);
        txSelectFolder = new QLabel(pgSelectFolder);
        txSelectFolder->setObjectName("txSelectFolder");
        txSelectFolder->setWordWrap(true);
        l->addWidget(txSelectFolder);
        frmFolders = new TfrmFolders(pgSelectFolder);
        frmFolders->AccessibleOnly = true;
        frmFolders->setMinimumHeight(100);
        l->addWidget(frmFolders, 1);
        frmRecords = new TfrmRecords(pgSelectFolder);
        frmRecords->setMinimumHeight(100);
        l->addWidget(frmRecords, 1);
        cbUpdateExisting = new QCheckBox(tr("Update existing record"), pgSelectFolder);
        cbUpdateExisting->setObjectName("cbUpdateExisting");
        l->addWidget(cbUpdateExisting);
        // Showing the records list also runs the selection handler at once, so the list belongs to
        // the folder that is current now.
        connect(cbUpdateExisting, &QCheckBox::toggled, this, [this](bool On) {
            frmRecords->setVisible(On);
            if (On && frmFolders->OnSelectionTimer) frmFolders->OnSelectionTimer();
        });
        // Loads the records of the current folder. The timer is stopped first because the handler
        // is also called directly, and a pending tick would load the same folder again. A node
        // without a database, or a client that is not connected, gives an empty request instead of
        // keeping the records of the previous folder.
        frmFolders->OnSelectionTimer = [this] {
            frmFolders->FoldersSelectionTimer->stop();
            TSekvarClient& c = frmFolders->GetCurrentClient();
            frmRecords->SetClient(&c);
            const TFolderData* d = frmFolders->GetCurrentNodeData();
            TryAndShow([&] {
                if (d && !d->DbId.empty() && c.IsConnected())
                    frmRecords->LoadRecords(d);
                else
                    frmRecords->LoadRecords(nullptr);
            });
        };
    }
    pages->addWidget(pgSelectFolder);

    pgBind = new QWidget(pages);
    pgBind->setObjectName("pgBind");
    {
        auto* l = new QVBoxLayout(pgBind);
        l->setContentsMargins(8, 8, 8, 8);
        txBindingInfo = new QLabel(pgBind);
        txBindingInfo->setObjectName("txBindingInfo");
        txBindingInfo->setWordWrap(true);
        l->addWidget(txBindingInfo);
        l->addStretch(1);
        cbSaveBindings = new QCheckBox(tr("Save field bindings"), pgBind);
        cbSaveBindings->setObjectName("cbSaveBindings");
        cbSaveBindings->setChecked(true);
        l->addWidget(cbSaveBindings);
    }
    pages->addWidget(pgBind);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btBack = new QPushButton(tr("< Back"), this);
    btBack->setObjectName("btBack");
    btNext = new QPushButton(tr("Next >"), this);
    btNext->setObjectName("btNext");
    btNext->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    for (auto* b : {btBack, btNext, btCancel})
        buttons->addWidget(b);
    layout->addLayout(buttons);
    // NextClick makes server calls, so it runs inside TryAndShow. Enter on the lock window and a
    // double click on a match click this button and so take the same path.
    connect(btNext, &QPushButton::clicked, this, [this] { TryAndShow([this] { NextClick(); }); });
    connect(btBack, &QPushButton::clicked, this, [this] { BackClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

    LockForm = std::make_unique<TLockForm>();
    LockForm->OnEnter = [this] { btNext->click(); };
    LockForm->OnEscape = [this] { btCancel->click(); };
    resize(500, 350);
}

TFieldBindingsForm::~TFieldBindingsForm() = default;

// The field definitions depend on DbId and FieldsFolderId, so one of the Leave methods must have
// set both before the combo boxes are filled or read.
TClientDataSet& TFieldBindingsForm::Fields()
{
    return frmRecords->GetFieldsDataSet(DbId, FieldsFolderId, &client_);
}

// Sets up what depends on the mode and on the form. The lock window gets its geometry first,
// because PlaceNearFields and CreateFieldCombos both measure against it.
void TFieldBindingsForm::Prepare()
{
    // The lock window lies over the form's window (logical pixels); a form without a window
    // gets none.
    if (form_.Window != 0) {
        form_.ToLogical();
        const TFormRect& b = form_.Bounds;
        // Empty or reversed bounds still give a window of at least one pixel: Left 100 and Right
        // 100 make a width of 1.
        LockForm->setGeometry(b.Left, b.Top, std::max(1, b.Right - b.Left), std::max(1, b.Bottom - b.Top));
        LockForm->imgLock->setGeometry(0, 0, LockForm->width(), LockForm->height());
    }
    const QString product = QString::fromUtf8(kProductName);
    if (fillMode_) {
        rbUpdateMatchedRecord->setText(tr("Fill the form using the following record:"));
        rbUpdateOtherRecord->setText(tr("Choose other record"));
        txSelectFolder->setText(tr("Please choose a record to fill out the current form."));
        txBindingInfo->setText(tr("Please choose database fields to fill out the form."));
        setWindowTitle(tr("Filling out the form data using %1").arg(product));
        rbCreateRecord->hide();
        // Ticking the box runs its toggled handler, which shows the records list. The box is then
        // hidden, so the user can't switch the list off while choosing a record to fill from.
        cbUpdateExisting->setChecked(true);
        cbUpdateExisting->hide();
    } else {
        frmRecords->hide();
        txSelectFolder->setText(tr("Please choose a folder to store the current form data."));
        txBindingInfo->setText(tr("The current form data will be stored to the %1 database.\n\nPlease choose "
                                  "database fields to hold the form values.")
                                   .arg(product));
        setWindowTitle(tr("Saving the form data to %1").arg(product));
    }
    txRecordsExists->setText(tr("The following records, which match the current form, are found in the %1 "
                                "database.\nWhat action should be performed?")
                                 .arg(product));
    cbSaveBindings->setVisible(fillMode_);
    // One row per match in the order of matches_; LeaveRecords uses the current row as an index
    // into that vector. A match without a title is listed by its id.
    for (const auto& m : matches_)
        lbRecords->addItem(Q(m.Title.empty() ? m.RecordId : m.Title));
    if (lbRecords->count() > 0) lbRecords->setCurrentRow(0);
    // Save mode: a best match whose values all differ is rather a new record.
    if (!fillMode_ && !matches_.empty() && matches_.front().DataPerc == 0) rbCreateRecord->setChecked(true);
    if (form_.Count() > 0) PlaceNearFields();
    CreateFieldCombos();
}

// Moves the wizard to where it does not cover the form's fields: below them if it fits, else
// above, right or left, and at last to the top left corner of the work area. With a work area of 0
// to 1039, a height of 350 and fields ending at 599, it fits below at 600. With fields from 400 to
// 799 it would need 1150, so it goes above, at 50.
void TFieldBindingsForm::PlaceNearFields()
{
    QScreen* screen = QGuiApplication::screenAt(LockForm->geometry().center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect work = screen->availableGeometry();
    const int w = std::min(width(), work.width()), h = std::min(height(), work.height());
    // The fields' area on the screen, with a margin.
    QRect s;
    // Uniting with the empty rectangle gives the other one, so the first field needs no special
    // case. Right and Bottom lie just outside the field, while QRect's corners belong to the
    // rectangle, hence the -1.
    for (int i = 0; i < form_.Count(); ++i) {
        const TFormRect& b = form_.GetField(i)->Bounds;
        s |= QRect(QPoint(b.Left, b.Top), QPoint(b.Right - 1, b.Bottom - 1));
    }
    // The bounds of the fields are relative to the form's window; adding the position of the lock
    // window turns them into screen coordinates.
    s = s.adjusted(-16, -16, 16, 16).translated(LockForm->pos());
    QPoint at = LockForm->pos();
    if (work.bottom() + 1 >= s.bottom() + 1 + h)
        at.setY(s.bottom() + 1);
    else if (s.top() - h >= work.top())
        at.setY(s.top() - h);
    else if (work.right() + 1 >= s.right() + 1 + w)
        at.setX(s.right() + 1);
    else if (s.left() - w >= work.left())
        at.setX(s.left() - w);
    else
        at = work.topLeft();
    // Keeps the wizard inside the work area. As w and h were limited to its size, moving back from
    // the right or bottom edge can't cross the left or top one. With a work width of 1920 and w
    // 500, an x of 1600 becomes 1420.
    at.setX(std::max(at.x(), work.left()));
    if (at.x() + w > work.right() + 1) at.setX(work.right() + 1 - w);
    at.setY(std::max(at.y(), work.top()));
    if (at.y() + h > work.bottom() + 1) at.setY(work.bottom() + 1 - h);
    resize(w, h);
    move(at);
}

// Makes one hidden combo box per form field, in field order. They are filled later by
// FillFieldCombos, and FieldIndex leads from a combo box back to its form field.
void TFieldBindingsForm::CreateFieldCombos()
{
    const QRect client(0, 0, LockForm->width(), LockForm->height());
    for (int i = 0; i < form_.Count(); ++i) {
        const TFormRect& b = form_.GetField(i)->Bounds;
        QRect r(QPoint(b.Left, b.Top), QPoint(b.Right - 1, b.Bottom - 1));
        // A tall field, such as one with several lines, gets a normal combo box at its top edge: a
        // height of 30 is kept, 31 becomes 21.
        if (r.height() > 30) r.setHeight(21);
        // A field partly outside the window is clipped to it, and one fully outside gets an empty
        // rectangle. Its combo box still exists, so each form field keeps its entry.
        r &= client;
        auto* c = new TFieldComboBox(LockForm.get());
        c->setObjectName(QString("cbField%1").arg(i + 1));
        c->FieldIndex = i;
        c->setGeometry(r);
        QPalette p = c->palette();
        p.setColor(QPalette::Button, QToolTip::palette().color(QPalette::ToolTipBase));
        p.setColor(QPalette::Base, QToolTip::palette().color(QPalette::ToolTipBase));
        c->setPalette(p);
        c->hide();
        LockForm->Combos.push_back(c);
    }
}

// Refill rebuilds the lists and their selections, Show makes them visible. Finish refills without
// showing when the bindings page was skipped, because the selections are the one place it reads
// the bindings from.
void TFieldBindingsForm::FillFieldCombos(bool Show, bool Refill)
{
    if (Show || Refill) {
        TClientDataSet& fields = Fields();
        // Values can be shown only when a record is loaded; for a new record record_ is closed and
        // rec stays null.
        const TClientDataSet* rec = record_.Active() && !record_.IsEmpty() ? &record_ : nullptr;
        for (auto* c : LockForm->Combos) {
            const TFormFieldInfo* formField = form_.GetField(c->FieldIndex);
            // Must be read before clear. The text may be "Login: bob" in fill mode, so the part
            // before the colon is taken as the field name, here "Login".
            const QString remembered = c->currentText().section(':', 0, 0);
            c->clear();
            // The first entry means no binding. Its data -1 can't be a row number, and its index 0
            // doubles as "nothing found" in the variables below.
            c->addItem(fillMode_ ? tr(kDoNotFill) : tr(kIgnoreField), -1);
            int lastProtected = 0, stored = 0, byName = 0, row = 0;
            // The row number counts skipped rows too, because continue still runs the loop's step.
            // If row 1 of three is skipped, items 1 and 2 hold the rows 0 and 2, which is what
            // GoToRow expects.
            for (fields.First(); !fields.Eof(); fields.Next(), ++row) {
                const int options = Int(fields, "options");
                const int predefined = options & foPredefinedMask;
                if (predefined == 2 || predefined == 3 || predefined == 4) continue;
                std::string text = Str(fields, "field_name");
                if (fillMode_) {
                    std::string value;
                    // The stars replace the value of a protected field whatever its length, and
                    // the record is not read for it.
                    if (options & foProtected) {
                        value = "******";
                    } else if (rec) {
                        // The record may lack a column for this field, and then the value stays
                        // empty. Line breaks are replaced before the cut, so the entry stays on
                        // one line.
                        if (const TField* v =
                                rec->FindField(GetRecordColumnName(Str(fields, "field_id"), options)))
                            value = ReplaceLineBreaks(v->AsString()).substr(0, 50);
                    }
                    text += ": " + value;
                }
                c->addItem(Q(text), row);
                const int item = c->count() - 1;
                if (options & foProtected) lastProtected = item;
                if (!cdsFormFields.Active()) continue;
                // A stored binding counts when both the database field and the form field agree.
                // If several do, the last one wins.
                for (cdsFormFields.First(); !cdsFormFields.Eof(); cdsFormFields.Next())
                    if (SameText(Str(cdsFormFields, "field_id"), Str(fields, "field_id")) &&
                        SameText(Str(cdsFormFields, "form_field_id"), formField->Id))
                        stored = item;
                if (!remembered.isEmpty() &&
                    Q(Str(fields, "field_name")).compare(remembered, Qt::CaseInsensitive) == 0)
                    byName = item;
            }
            const bool noBindings = !cdsFormData.Active() || cdsFormData.IsEmpty();
            // Order of preference: with no stored bindings, a password field takes the last
            // protected field; with stored bindings, the stored one is used. When that finds
            // nothing, the field chosen before under the same name is taken, so going back and
            // picking another record need not lose the user's choices. Otherwise the first entry
            // remains.
            int pick = 0;
            if (noBindings && formField->IsPassword)
                pick = lastProtected;
            else if (!noBindings)
                pick = stored;
            if (pick == 0) pick = byName;
            c->setCurrentIndex(pick);
            c->view()->setMinimumWidth(std::min(500, c->view()->sizeHintForColumn(0) + 16));
        }
    }
    for (auto* c : LockForm->Combos)
        c->setVisible(Show);
}

// Covers the form's window with its picture. The picture has to be taken before the lock window is
// shown, or it would show the lock window itself; Execute gets here for the first time while the
// wizard is still hidden too.
void TFieldBindingsForm::LockBrowser()
{
    if (form_.Window == 0) return;
    if (!pictureTaken_) {
        pictureTaken_ = true;
        // A greyed picture of the form's window as it is now, taken once per wizard.
        const QRect r = LockForm->geometry();
        QScreen* screen = QGuiApplication::screenAt(r.center());
        if (!screen) screen = QGuiApplication::primaryScreen();
        const QPixmap shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
        LockForm->imgLock->setPixmap(
            QPixmap::fromImage(GreyImage(shot.toImage(), palette().color(QPalette::Button))));
    }
    LockForm->show();
    LockForm->raise();
    // The wizard has to come up after the lock window, or it would end up behind it.
    if (isVisible()) raise();
}

// The test for the last page must agree with NextClick: the button reads Finish just where a click
// leads to Finish. On the records page that takes the matched record to be chosen and the review
// box to be unticked.
void TFieldBindingsForm::UpdateButtons()
{
    QWidget* page = pages->currentWidget();
    const bool last =
        page == pgBind || (page == pgRecords && rbUpdateMatchedRecord->isChecked() &&
                           rbUpdateMatchedRecord->isEnabled() && !cbReviewBindings->isChecked());
    btNext->setText(last ? tr("Finish") : tr("Next >"));
    btBack->setEnabled(!history_.empty());
}

// Switches the page and everything that goes with it. The page being left is put in the history
// only while the wizard is visible, so the first page, set by Execute before the modal loop, has
// nothing to go back to.
void TFieldBindingsForm::ShowPage(QWidget* Page)
{
    if (pages->currentWidget() != Page && isVisible()) history_.push_back(pages->currentWidget());
    // The folder tree is loaded on the first visit to its page and kept afterwards, so the
    // selection survives going back and forth.
    if (Page == pgSelectFolder && frmFolders->tvFolders->topLevelItemCount() == 0) {
        TBusyCursor busy;
        frmFolders->RefreshTree(std::string(), nullptr);
        if (!frmFolders->CurrentNode() && frmFolders->tvFolders->topLevelItemCount() > 0)
            frmFolders->tvFolders->setCurrentItem(frmFolders->tvFolders->topLevelItem(0));
        if (auto* n = frmFolders->CurrentNode()) n->setExpanded(true);
    }
    pages->setCurrentWidget(Page);
    // Entering the bindings page rebuilds the combo boxes from the bindings loaded just before;
    // entering another page hides them.
    FillFieldCombos(Page == pgBind, Page == pgBind);
    UpdateButtons();
    LockBrowser();
    if (Page == pgBind && !LockForm->Combos.empty()) LockForm->Combos.front()->setFocus();
}

// Does not use ShowPage, which would put the page being left in the history again. The combo boxes
// are hidden but not refilled, so their texts remain for the match by name at the next refill.
void TFieldBindingsForm::BackClick()
{
    if (history_.empty()) return;
    QWidget* to = history_.back();
    history_.pop_back();
    pages->setCurrentWidget(to);
    FillFieldCombos(false, false);
    UpdateButtons();
}

// Loads the set FfDataId of the record OfRecord. When the id is empty or the record has no such
// set, both datasets are requested again with the id "-", so no rows of an earlier choice remain
// in either of them.
void TFieldBindingsForm::LoadBindings(const std::string& OfRecord, const std::string& FfDataId)
{
    cdsFormData.SetData(client_.Call("GetFormFillData", {Variant(DbId), Variant(OfRecord)}));
    if (!FfDataId.empty() && cdsFormData.Locate("ff_data_id", Variant(FfDataId))) {
        cdsFormFields.SetData(client_.Call("GetFormFillFields", {Variant(DbId), Variant(FfDataId)}));
        // Only the row of this form stays: the record may hold the bindings of other forms.
        for (cdsFormData.First(); !cdsFormData.Eof();)
            if (Str(cdsFormData, "ff_data_id") != FfDataId)
                cdsFormData.Delete();
            else
                cdsFormData.Next();
        // Delete moves to the next row by itself, so the loop steps forward only over the row it
        // keeps. Merging the change log makes the deletions part of the base data, so they do not
        // remain as pending changes.
        cdsFormData.MergeChangeLog();
    } else {
        cdsFormData.SetData(client_.Call("GetFormFillData", {Variant(DbId), Variant(std::string("-"))}));
        cdsFormFields.SetData(client_.Call("GetFormFillFields", {Variant(DbId), Variant(std::string("-"))}));
    }
}

// Takes over the chosen match as the target. The ids are set first, because LoadBindings, the
// record request and Fields all read them. False keeps the wizard on the page.
bool TFieldBindingsForm::LeaveRecords()
{
    const int row = lbRecords->currentRow();
    if (row < 0 || size_t(row) >= matches_.size()) {
        MsgBox(kNoRecordSelected, MB_ICONERROR);
        return false;
    }
    const TFormMatch& m = matches_[size_t(row)];
    TBusyCursor busy;
    DbId = m.DbId;
    FolderId = m.FolderId;
    FieldsFolderId = m.FieldsFolderId;
    RecordId = m.RecordId;
    LoadBindings(RecordId, m.FfDataId);
    record_.SetData(client_.Call("GetRecords", {Variant(DbId), Variant(FolderId), Variant(int32_t(0)),
                                                ngVarArray({Variant(RecordId)}), Variant(std::string())}));
    record_.First();
    if (!cbReviewBindings->isChecked()) {
        // Every stored binding must name a field definition that is still there.
        TClientDataSet& fields = Fields();
        for (cdsFormFields.First(); !cdsFormFields.Eof(); cdsFormFields.Next()) {
            bool found = false;
            for (fields.First(); !fields.Eof() && !found; fields.Next())
                found = SameText(Str(fields, "field_id"), Str(cdsFormFields, "field_id"));
            if (!found) {
                // Ends the busy cursor before the message, as its scope would otherwise last until
                // the method returns.
                busy.End();
                MsgBox(kInvalidBindings, MB_ICONERROR);
                // The method still returns true: NextClick reads this box after the call and
                // therefore opens the bindings page instead of finishing with a binding that leads
                // nowhere.
                cbReviewBindings->setChecked(true);
                break;
            }
        }
    }
    return true;
}

// Takes over the folder, and the record if one is needed, as the target. All refusals come before
// the ids are assigned, so a rejected choice leaves the earlier target as it was.
bool TFieldBindingsForm::LeaveSelectFolder()
{
    // Next may be pressed before the selection timer has fired. Running the handler now makes sure
    // that the records list belongs to the folder shown as current.
    if (frmFolders->FoldersSelectionTimer->isActive()) frmFolders->OnSelectionTimer();
    const TFolderData* node = frmFolders->GetCurrentNodeData();
    if (!node || node->DbId.empty()) {
        MsgBox(kNoFolderSelected, MB_ICONERROR);
        return false;
    }
    TClientDataSet& records = frmRecords->cdsRecords;
    const bool newRecord = !fillMode_ && !cbUpdateExisting->isChecked();
    // A new record needs a real folder, so a node with an empty id or "-" is refused here, though
    // an existing record may be picked under it.
    if (newRecord && (node->FolderId.empty() || node->FolderId == "-")) {
        MsgBox(kNoFolderSelected, MB_ICONERROR);
        return false;
    }
    if (!newRecord && (!records.Active() || records.IsEmpty())) {
        MsgBox(kNoRecordSelected, MB_ICONERROR);
        return false;
    }
    // The record's own rights when it has them, else its folder's.
    const std::string recordId = newRecord ? std::string() : Str(records, "record_id");
    // The lowest bit of options decides: 5 has it and gives the record's id, 4 does not and gives
    // perm_parent_id, or the folder of the node when that is empty.
    const std::string permObject =
        (Int(records, "options") & 1)
            ? recordId
            : (Str(records, "perm_parent_id").empty() ? node->FolderId : Str(records, "perm_parent_id"));
    if (fillMode_ && !client_.HasRight(node->DbId, urFormFilling, permObject)) {
        MsgBox(kNoFillRight, MB_ICONERROR);
        return false;
    }
    TBusyCursor busy;
    DbId = node->DbId;
    FolderId = node->FolderId;
    FieldsFolderId = node->FieldsFolderId;
    RecordId = recordId;
    if (newRecord) {
        // Without this, the values of a record chosen earlier would still count as loaded in
        // FillFieldCombos.
        record_.Close();
    } else {
        record_.SetData(
            client_.Call("GetRecords", {Variant(DbId), Variant(FolderId), Variant(int32_t(0)),
                                        ngVarArray({Variant(RecordId)}), Variant(std::string())}));
        record_.First();
    }
    // Bindings of this record for the form, else the best of another form of the fields folder
    // as a pattern.
    const std::string formText = Base64EncodeStr(form_.SaveToString(CodePage()));
    const Variant ff = FieldsFolderId.empty() ? Variant::Null() : Variant(FieldsFolderId);
    std::string ffData, ofRecord;
    // The first pass asks with data and ranks by path, the second without and ranks by fields. The
    // second runs only when the first brings no rows, because the break after the scan ends the
    // loop.
    for (int32_t withData : {1, 0}) {
        const Variant r = client_.Call("GetFormFillRecords", {Variant(formText), Variant(int32_t(0)),
                                                              Variant(withData), Variant(DbId), ff});
        if (!ngIsArray(r) || ngArrayItems(r).empty() || ngArrayItems(r)[0].IsNull()) continue;
        TClientDataSet t;
        t.SetData(ngArrayItems(r)[0]);
        if (t.IsEmpty()) continue;
        const char* order = withData ? "path_match_perc" : "fields_match_perc";
        // Starting at -1 lets a row with 0 percent be chosen. Only a higher value replaces the
        // best, so among 40, 70 and 70 the second row wins. A row of the target record itself ends
        // the search, whatever its percentage.
        int best = -1;
        for (t.First(); !t.Eof(); t.Next()) {
            if (!RecordId.empty() && Str(t, "record_id") == RecordId) {
                ffData = Str(t, "ff_data_id");
                ofRecord = RecordId;
                break;
            }
            if (Int(t, order) > best) {
                best = Int(t, order);
                ffData = Str(t, "ff_data_id");
                ofRecord = Str(t, "record_id");
            }
        }
        break;
    }
    // A new record without a pattern starts with no bindings. An existing record without one goes
    // on to LoadBindings with an empty id, which ends in the same two requests.
    if (ofRecord.empty() && RecordId.empty()) {
        cdsFormData.SetData(client_.Call("GetFormFillData", {Variant(DbId), Variant(std::string("-"))}));
        cdsFormFields.SetData(client_.Call("GetFormFillFields", {Variant(DbId), Variant(std::string("-"))}));
        return true;
    }
    LoadBindings(ofRecord.empty() ? RecordId : ofRecord, ffData);
    return true;
}

void TFieldBindingsForm::NextClick()
{
    QWidget* page = pages->currentWidget();
    if (page == pgRecords) {
        if (!rbUpdateMatchedRecord->isChecked() || !rbUpdateMatchedRecord->isEnabled()) {
            // Carries the choice of the first page to the folder page: "other record" shows the
            // records list there, "new record" hides it.
            if (!fillMode_) cbUpdateExisting->setChecked(rbUpdateOtherRecord->isChecked());
            ShowPage(pgSelectFolder);
            return;
        }
        if (!LeaveRecords()) return;
        if (cbReviewBindings->isChecked())
            ShowPage(pgBind);
        else
            Finish();
        return;
    }
    if (page == pgSelectFolder) {
        if (LeaveSelectFolder()) ShowPage(pgBind);
        return;
    }
    Finish();
}

// Reads the final choice from the combo boxes and, in fill mode, fills the form before accepting.
// If that throws, accept is not reached and the wizard stays open.
void TFieldBindingsForm::Finish()
{
    TBusyCursor busy;
    // The lists hold the choice; on another page than the bindings page, the stored bindings.
    if (pages->currentWidget() != pgBind) FillFieldCombos(false, true);
    if (fillMode_) {
        // One entry per form field, at the field's own index. A field without a binding keeps the
        // empty string, so the positions still match the form.
        std::vector<std::string> fieldIds(size_t(form_.Count()));
        TClientDataSet& fields = Fields();
        for (auto* c : LockForm->Combos) {
            const int row = c->currentData().toInt();
            if (row >= 0 && GoToRow(fields, row)) fieldIds[size_t(c->FieldIndex)] = Str(fields, "field_id");
        }
        FillFormFromRecord(client_, form_, DbId, RecordId, fields, fieldIds);
        // From the records page the bindings are the stored ones, so there is nothing new to save.
        // They are written only if the user saw the bindings page and left the box ticked.
        if (pages->currentWidget() == pgBind && cbSaveBindings->isChecked()) SaveBindings();
    }
    // Save mode: the caller stores the record, then the bindings (SaveBindings).
    accept();
}

void TFieldBindingsForm::SaveBindings()
{
    // Bindings loaded from another record served only as a pattern: this record gets its own.
    if (cdsFormData.Active() && !cdsFormData.IsEmpty()) {
        cdsFormData.First();
        if (Str(cdsFormData, "record_id") != RecordId) {
            cdsFormData.Close();
            cdsFormFields.Close();
        }
    }
    const auto pairs = ChosenBindings();
    StoreFormBindings(client_, DbId, RecordId, form_.Path, cdsFormData, cdsFormFields, pairs);
}

// Gives pairs of form field id and database field id, leaving out the combo boxes on the first
// entry. An empty DbId means that no target was chosen yet; then there are no field definitions to
// ask for and the result is empty.
std::vector<std::pair<std::string, std::string>> TFieldBindingsForm::ChosenBindings()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (DbId.empty()) return pairs;
    TClientDataSet& fields = Fields();
    for (auto* c : LockForm->Combos) {
        const int row = c->currentData().toInt();
        if (row >= 0 && GoToRow(fields, row))
            pairs.emplace_back(form_.GetField(c->FieldIndex)->Id, Str(fields, "field_id"));
    }
    return pairs;
}

// Returns 1 when the wizard was accepted and 2 when it was cancelled, declined or had nothing to
// do. The lock window is hidden on each return path, since nothing else takes it off the form.
int TFieldBindingsForm::Execute()
{
    Prepare();
    // One field that is not read-only is enough to go on; a form without fields stops here too. An
    // automatic start ends silently, while a start by the user gets a message.
    bool writable = false;
    for (int i = 0; i < form_.Count(); ++i)
        writable = writable || !form_.GetField(i)->IsReadOnly;
    if (!writable) {
        if (!form_.AutoAction) {
            LockBrowser();
            MsgBox(kNoInputFields, MB_ICONERROR);
        }
        LockForm->hide();
        return 2;
    }
    if (form_.AutoAction) {
        LockBrowser();
        // The first argument selects the stored choice, so the answers for filling, updating and
        // saving are remembered apart, as AutoFormFill, AutoFormUpdate and AutoFormSave.
        const bool go =
            fillMode_ ? AskAutoForm("Fill", "Do you want to fill out the form data using %s?")
            : form_.RuleMatched
                ? AskAutoForm("Update", "Do you want to update existing form data in the %s database?")
                : AskAutoForm("Save", "Do you want to save the form data to the %s database?");
        if (!go) {
            LockForm->hide();
            return 2;
        }
    }
    if (matches_.empty()) {
        // Nothing matches: the user picks the record (save mode: a folder for a new one).
        (fillMode_ ? rbUpdateOtherRecord : rbCreateRecord)->setChecked(true);
        rbUpdateMatchedRecord->setEnabled(false);
        ShowPage(pgSelectFolder);
    } else {
        ShowPage(pgRecords);
    }
    // The wizard needs a normal cursor even when the caller is in a busy scope; the depth is
    // restored once the modal loop has ended.
    const int depth = ResetWaitCursor();
    const int result = vcl::TModalSeam::Exec(*this);
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    LockForm->hide();
    return result == QDialog::Accepted ? 1 : 2;
}

} // namespace kastelo
