// Copy field (Ctrl+1 to Ctrl+9, the Edit menu, the record pop-up and the split button) and the
// guarded clipboard.
#include "client/main/MainClipboard.h"

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/editor/FieldsSetup.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"

#include <QMenu>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <stdexcept>

namespace kastelo
{

// ---- the guarded clipboard ----------------------------------------------------------------

TGuardedClipboard::TGuardedClipboard(QObject* Parent, std::unique_ptr<vcl::TClipboard> Clipboard)
    : QObject(Parent), clipboard_(Clipboard ? std::move(Clipboard) : std::make_unique<vcl::TClipboard>()),
      rearm_(vcl::TUiClock::Current().CreateTimer())
{
    // The timer is only prepared here. RenderFormat starts it after a paste, and it then repeats
    // until RearmClipboard stops it.
    rearm_->SetInterval(RearmDelayMs);
    rearm_->OnTimer = [this] { RearmClipboard(); };
}

TGuardedClipboard::~TGuardedClipboard()
{
    // Stopped first, because its handler works on this object and could offer a value again.
    rearm_->Stop();
    ForgetValues();
    // An offer left with Qt (no longer the clipboard's content) never asks this object again.
    if (offer_) offer_->Spend();
    clipboard_->Withdraw();
}

// Wipes both values but leaves the timer and the clipboard alone; callers take care of those where
// needed.
void TGuardedClipboard::ForgetValues()
{
    PendingValue.WipeBuffer();
    CompanionValue.WipeBuffer();
}

void TGuardedClipboard::Forget()
{
    // What is taken back: the offer, and a protected value put there as text with the guard
    // off (marked secret); ordinary text stays.
    rearm_->Stop();
    ForgetValues();
    if (offer_) offer_->Spend();
    clipboard_->Withdraw();
}

bool TGuardedClipboard::OfferPending()
{
    // The offer carries no text, only a callback: RenderFormat supplies the value when a program
    // asks for it.
    auto* offer = new vcl::TClipboardOffer([this](SecureString& Text) { return RenderFormat(Text); });
    if (!clipboard_->Offer(offer)) return false;
    offer_ = offer;
    // Each offer starts its own clock, so a companion offered after the first paste gets the full
    // expiry time and its own monitor window.
    ArmTime = vcl::TUiClock::Current().NowMs();
    return true;
}

// Takes a value for one paste and, optionally, a companion for the paste after it. The old offer
// is spent before the values change, so it cannot hand out the new one. If the clipboard refuses
// the offer, both values are wiped and an exception is thrown.
void TGuardedClipboard::Arm(SecureString Value, SecureString Companion)
{
    rearm_->Stop();
    if (offer_) offer_->Spend();
    MonitorWarned = false;
    PendingValue = std::move(Value);
    CompanionValue = std::move(Companion);
    if (!OfferPending()) {
        ForgetValues();
        throw std::runtime_error(CannotOfferMessage);
    }
}

bool TGuardedClipboard::RenderFormat(SecureString& Text)
{
    // Runs while the pasting program waits: no server calls and no dialogs here.
    if (Enabled && !Enabled()) return false;
    const int64_t elapsed = vcl::TUiClock::Current().NowMs() - ArmTime;
    Text.WipeBuffer();
    if (!PendingValue.empty() && elapsed <= ExpiryMs) {
        // A request this soon after the offer is taken for a program watching the clipboard, not
        // for a user's paste. It gets nothing and the value stays pending for the real paste.
        if (elapsed <= MonitorWindowMs) {
            if (!MonitorWarned) {
                // Limits the warning to one per copy, however often the monitor asks.
                MonitorWarned = true;
                // Queued, so the warning opens only after this request has returned and the asking
                // program no longer waits.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (OnMonitor) OnMonitor();
                    },
                    Qt::QueuedConnection);
            }
            return false;
        }
        // Hands out the value and moves the companion up. Armed with "anna" and "secret", the
        // first paste gets "anna" and leaves "secret" pending; the second gets "secret" and leaves
        // nothing.
        Text = std::move(PendingValue);
        PendingValue.WipeBuffer();
        if (!CompanionValue.empty()) {
            PendingValue = std::move(CompanionValue);
            CompanionValue.WipeBuffer();
        }
    } else {
        // An expired value is dropped here as well, so that the re-arming after this paste
        // leaves the clipboard empty even when the timer has not seen the expiry yet.
        ForgetValues();
    }
    // The next value is offered once this paste is over; until then every further request
    // gets nothing (the offer renders once).
    rearmStart_ = vcl::TUiClock::Current().NowMs();
    rearm_->Start();
    return true;
}

// Runs on the timer after a paste and ends in one of three ways: nothing is left and the clipboard
// is withdrawn, the next value is offered, or the offer fails and the timer tries again until the
// limit is reached.
void TGuardedClipboard::RearmClipboard()
{
    if (offer_) offer_->Spend();
    if (PendingValue.empty()) {
        rearm_->Stop();
        ForgetValues();
        clipboard_->Withdraw();
        return;
    }
    if (OfferPending()) {
        rearm_->Stop();
        return;
    }
    if (vcl::TUiClock::Current().NowMs() - rearmStart_ >= RearmLimitMs) {
        // The clipboard stayed out of reach: the value is dropped rather than left pending.
        rearm_->Stop();
        ForgetValues();
    }
}

// Drops a value nobody pasted in time. The age counts from the latest offer, not from the copy
// command.
void TGuardedClipboard::Tick()
{
    if (Pending() && vcl::TUiClock::Current().NowMs() - ArmTime >= ExpiryMs) Forget();
}

// Puts the text itself on the clipboard, without an offer, expiry or paste limit. The Secret mark
// is what lets Forget take it back later.
void TGuardedClipboard::SetText(const SecureString& Text, bool Secret)
{
    clipboard_->SetText(QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())), Secret);
}

void TGuardedClipboard::Clear()
{
    // Forget alone would leave ordinary text in place, so the clipboard is emptied as well.
    Forget();
    vcl::TClipboard::Clear();
}

// ---- the commands ---------------------------------------------------------------------------

namespace
{

constexpr const char* kCopyFieldCaption = "Copy '%1' to clipboard";
constexpr const char* kMonitorWarning =
    "Some application monitors the clipboard.\rThis is a security risk for "
    "you.";
constexpr const char* kClipboardCleared = "The clipboard has been cleared.";
constexpr const char* kCopiedOnce = "'%1' is on the clipboard for one paste.";
constexpr const char* kCopied = "'%1' copied to the clipboard.";
constexpr int kStatusMessageMs = 5000;

} // namespace

void TMainForm::CreateClipboardCommands()
{
    GuardedClipboard = new TGuardedClipboard(this);
    // The option is read at each request, so switching the guard off also affects a value already
    // on offer.
    GuardedClipboard->Enabled = [] { return AppOptions().SecureClipboard; };
    GuardedClipboard->OnMonitor = [this] { TryAndShow([this] { WarnClipboardMonitor(); }); };
    for (auto* a : acCopyField) {
        // A tag holds the position of a column in the records; -1 means that the command has no
        // field.
        a->Tag = -1;
        a->OnExecute = [this](vcl::TAction& Sender) {
            TryAndShow([this, &Sender] { CopyFieldExecute(Sender); });
        };
    }
    acClearClipboard->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] { acClearClipboardExecute(); });
    };

    btCopyField = new QToolButton(tbMain);
    btCopyField->setObjectName("btCopyField");
    btCopyField->setPopupMode(QToolButton::MenuButtonPopup);
    btCopyField->setMenu(miCopyField);
    btCopyField->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tbMain->insertWidget(acClearClipboard->Action(), btCopyField);
    connect(btCopyField, &QToolButton::clicked, this, [this] { btCopyFieldClick(); });
    // Sets the first state of the commands. It uses btCopyField, so the button has to exist by
    // now.
    UpdateCopyFieldActions();
}

// Assigns the fields of the current folder to the numbered copy commands. Fields with a hotkey of
// their own are placed first, then protected ones, then the rest, so the automatic ones only fill
// the gaps.
void TMainForm::UpdateCopyFieldActions()
{
    for (auto* a : acCopyField)
        a->Tag = -1;
    TClientDataSet& records = frmRecords->cdsRecords;
    const TFolderData* node = frmFolders->GetCurrentNodeData();
    if (records.Active() && node && !node->DbId.empty()) {
        try {
            TClientDataSet& fields = frmRecords->GetFieldsDataSet(node->DbId, node->FieldsFolderId);
            // The scan moves the cursor of a data set owned by the records frame, so the position
            // is noted here and put back afterwards.
            const int here = fields.RecNo();
            for (int pass = 0; pass < 3; ++pass) {
                for (fields.First(); !fields.Eof(); fields.Next()) {
                    const int options = fields.FieldByName("options").AsInteger();
                    const int dataType = fields.FieldByName("data_type").AsInteger();
                    // The shift turns the masked bits into a number: 0x3000 gives 3, which asks
                    // for slot index 2. Zero means no hotkey was chosen.
                    const int hotkey = (options & foHotkeyMask) >> 12;
                    const int kind = hotkey != 0 ? 0 : (options & foProtected) ? 1 : 2;
                    if (kind != pass) continue;
                    // A hotkey set in the definition is accepted as it is; only automatic
                    // candidates have to pass this test.
                    if (pass > 0 && !IsHotkeyAllowed(dataType, options, true)) continue;
                    // A definition without a column in the records gets no command.
                    const TField* column = records.FindField(
                        GetRecordColumnName(fields.FieldByName("field_id").AsString(), options));
                    if (!column) continue;
                    int slot = -1;
                    // The wanted slot is used if it is free. When two fields ask for hotkey 3, the
                    // first gets index 2 and the second falls through to the lowest free slot, as
                    // does a number above CopyFieldCount.
                    if (hotkey >= 1 && hotkey <= CopyFieldCount && acCopyField[hotkey - 1]->Tag < 0)
                        slot = hotkey - 1;
                    for (int i = 0; slot < 0 && i < CopyFieldCount; ++i)
                        if (acCopyField[i]->Tag < 0) slot = i;
                    if (slot < 0) break;
                    vcl::TAction& a = *acCopyField[slot];
                    a.SetCaption(
                        tr(kCopyFieldCaption)
                            .arg(QString::fromStdString(fields.FieldByName("field_name").AsString())));
                    a.SetHint(a.Caption());
                    a.SetVisible(true);
                    // CopyField passes this position to records.Fields, so the commands must be
                    // updated again when the columns change.
                    a.Tag = column->Index();
                    a.SetImageIndex(acCopyField[0]->ImageIndex());
                }
            }
            if (here > 0) fields.SetRecNo(here);
        } catch (...) {
            // Without field definitions there is nothing to copy; the load showed the error.
            for (auto* a : acCopyField)
                a->Tag = -1;
        }
    }
    for (auto* a : acCopyField)
        if (a->Tag < 0) {
            a->SetVisible(false);
            a->SetCaption(QString());
        }
    const bool any = acCopyField[0]->Visible();
    miCopyField->menuAction()->setEnabled(any);
    btCopyField->setEnabled(any);
    // The split button shows the first command's caption because a click on it runs that same
    // command.
    btCopyField->setText(acCopyField[0]->Caption());
    btCopyField->setToolTip(acCopyField[0]->Caption());
}

void TMainForm::CopyFieldExecute(vcl::TAction& Sender)
{
    CopyField(Sender.Tag);
}

void TMainForm::btCopyFieldClick()
{
    acCopyField[0]->Execute();
}

SecureString TMainForm::GetCopyValue(const TField& Field, int Options)
{
    // Ordinary fields are copied as displayed. The content of a protected one is fetched from the
    // server for the current record.
    if (!(Options & foProtected)) return SecureString(Field.DisplayText());
    const TFolderData* node = frmFolders->GetCurrentNodeData();
    TSekvarClient& client = frmRecords->Client ? *frmRecords->Client : ActiveClient();
    // The field id is the column name without its first two characters; min keeps substr within
    // range for shorter names.
    const std::string id = Field.FieldName().substr(std::min<size_t>(2, Field.FieldName().size()));
    Variant value =
        client.Call("GetProtectedField",
                    {Variant(node ? node->DbId : std::string()),
                     Variant(frmRecords->cdsRecords.FieldByName("record_id").AsString()), Variant(id)});
    if (value.IsNull() || value.IsEmpty()) return {};
    std::string text = VarToStr(value);
    SecureString result(text);
    // The plain string is wiped once SecureString has its content, so the value does not linger in
    // released memory.
    WipeString(text);
    return result;
}

// Copies one field of the current record. With the guard off the text goes straight to the
// clipboard; with it on, the value is armed together with a companion, so that a name and its
// password can be pasted one after the other.
void TMainForm::CopyField(int FieldIndex)
{
    TGuardedClipboard& clip = *GuardedClipboard;
    clip.MonitorWarned = false;
    // The previous copy is taken back before the checks, so it is gone even if this command finds
    // nothing to copy.
    clip.Forget();
    TClientDataSet& records = frmRecords->cdsRecords;
    if (FieldIndex < 0 || FieldIndex >= records.FieldCount() || !records.Active() || records.IsEmpty())
        return;
    const TField& field = records.Fields(FieldIndex);
    auto& columns = frmRecords->gRecords->Columns();
    const TDBDataGridColumn* column = columns.FindColumn(QString::fromStdString(field.FieldName()));
    // The grid column is needed for its title and for its tag, which carries the field options
    // tested below.
    if (!column) return;
    TBusyCursor end;
    try {
        SecureString value = GetCopyValue(field, column->Tag());
        const QString name = column->Title().Caption();
        if (!AppOptions().SecureClipboard) {
            clip.SetText(value, (column->Tag() & foProtected) != 0);
            StatusBar->showMessage(tr(kCopied).arg(name), kStatusMessageMs);
            return;
        }
        SecureString companion;
        for (int n = 0; n < CopyFieldCount; ++n) {
            const vcl::TAction& a = *acCopyField[n];
            if (!a.Visible() || a.Tag < 0 || a.Tag >= records.FieldCount()) break;
            const TField& other = records.Fields(a.Tag);
            const TDBDataGridColumn* c = columns.FindColumn(QString::fromStdString(other.FieldName()));
            if (!c) break;
            // XOR keeps only a field whose protection differs: a protected field looks for an open
            // one and the reverse. The copied field never matches itself, and empty candidates are
            // passed over.
            if (((c->Tag() ^ column->Tag()) & foProtected) != 0 && !other.DisplayText().empty()) {
                // A companion the server refuses (no right to view protected values) is left
                // out; the value the user asked for is still copied.
                try {
                    companion = GetCopyValue(other, c->Tag());
                } catch (const std::exception&) {
                    companion.WipeBuffer();
                }
                // The search ends at the first candidate, even a refused one, so the server is
                // asked for one companion at most.
                break;
            }
        }
        // Both values have to be fetched by now, because RenderFormat must not call the server
        // during a paste.
        clip.Arm(std::move(value), std::move(companion));
        StatusBar->showMessage(tr(kCopiedOnce).arg(name), kStatusMessageMs);
    } catch (...) {
        // A copy that fails halfway leaves no value behind; the error then reaches TryAndShow in
        // the command's handler.
        clip.Forget();
        throw;
    }
}

void TMainForm::WarnClipboardMonitor()
{
    // The option silences only the message. RenderFormat holds the value back from an early
    // request either way.
    if (AppOptions().WarnClipboardMonitors) MsgBox(kMonitorWarning, MB_ICONWARNING);
}

void TMainForm::acClearClipboardExecute()
{
    GuardedClipboard->Clear();
    // A note in the status bar instead of a message box: clearing is routine and needs no
    // answer from the user.
    StatusBar->showMessage(tr(kClipboardCleared), kStatusMessageMs);
}

void TMainForm::ClipboardTick()
{
    // Has to be called regularly: the guard's own timer serves only re-offering, so an unpasted
    // value expires through this call.
    GuardedClipboard->Tick();
}

void TMainForm::ClipboardLogOff()
{
    GuardedClipboard->Forget();
    // Frees the slots and assigns them anew; with the records closed, the copy commands end up
    // hidden.
    UpdateCopyFieldActions();
}

} // namespace kastelo
