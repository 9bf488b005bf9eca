// The main window's record commands and data transfer.
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/DataTransfer.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/Policies.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TempFiles.h"
#include "platform/vcl/UiClock.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <set>

namespace kastelo
{

namespace
{

namespace fs = std::filesystem;

// Answers of the conflict questions.
constexpr int kOverwrite = 10, kOtherName = 11, kSkip = 12;

// Splits at CR, LF or CRLF, taking CRLF as one break. Empty lines in the middle are kept, but a
// final break adds none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char ch = Text[i];
        if (ch == '\r' || ch == '\n') {
            out.push_back(line);
            line.clear();
            if (ch == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        } else {
            line += ch;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// A name conflict in a copy's result text: a line "@" id "=" name.
struct TNameConflict {
    std::string Id, Name;
};

// The first "=" ends the id, so a name may contain more of them: "@12=a=b" gives id "12" and name
// "a=b". As the line starts with "@", eq is at least 1 and eq - 1 cannot wrap. Conflict is left
// untouched when the result is false.
bool ParseConflictLine(const std::string& Line, TNameConflict& Conflict)
{
    const size_t eq = Line.find('=');
    if (Line.empty() || Line[0] != '@' || eq == std::string::npos) return false;
    Conflict.Id = Line.substr(1, eq - 1);
    Conflict.Name = Line.substr(eq + 1);
    return true;
}

// Whether a result text reports name conflicts.
bool HasConflicts(const std::string& Text)
{
    TNameConflict c;
    for (const auto& line : Lines(Text))
        if (ParseConflictLine(line, c)) return true;
    return false;
}

// Reads one element of a server result, where element 0 is the message text and element 1 the new
// id or ids. A result that is no array, or is too short, gives an empty Variant instead of an
// error, so callers need no check of their own.
Variant Item(const Variant& A, size_t I)
{
    if (!A.IsArray() || static_cast<int32_t>(I) > VarArrayHighBound(A, 1)) return Variant();
    return A.GetElementAt(I);
}

// Uses the array's own bounds, so the lower one need not be 0; anything but an array gives an
// empty list.
std::vector<std::string> Items(const Variant& A)
{
    std::vector<std::string> out;
    if (!A.IsArray()) return out;
    for (int32_t i = VarArrayLowBound(A, 1); i <= VarArrayHighBound(A, 1); ++i)
        out.push_back(VarToStr(A.GetElement({i})));
    return out;
}

// An array is empty when its upper bound lies below its lower one. PasteData needs this test after
// it has taken records out of a batch.
bool EmptyArray(const Variant& A)
{
    return !A.IsArray() || VarArrayHighBound(A, 1) < VarArrayLowBound(A, 1);
}

// The break goes before a line once there is text, so the result has no trailing break.
std::string JoinLines(const std::vector<std::string>& L)
{
    std::string s;
    for (const auto& l : L) {
        if (!s.empty()) s += "\r\n";
        s += l;
    }
    return s;
}

// This name is written as "Srv" by PrepareTransfer and compared by PasteData, which is how a
// transfer between two servers is recognised. The empty list is tested first so that ActiveClient
// is not asked without a server.
std::string ActiveServerName()
{
    if (ServerList().empty()) return {};
    TServerInfo* s = FindServerInfo(ActiveClient());
    return s ? s->GetDisplayName() : std::string();
}

// A successful paste takes our data off the clipboard, so that a cut is not pasted twice;
// whatever else the clipboard holds stays.
void ClearTransferClipboard()
{
    QClipboard* c = QGuiApplication::clipboard();
    const QMimeData* m = c->mimeData();
    if (m && m->hasFormat(TransferFormat)) c->clear();
}

// A record's title for a question or a list; a view without a title column (a database without
// field definitions of its own) has none, and the record is then named by its id.
std::string RecordTitleOf(const TDataSet& ds)
{
    if (const TField* f = ds.FindField("record_title")) return f->AsString();
    return ds.FieldByName("record_id").AsString();
}

} // namespace

// Holds a callback that is empty until assigned, so it has to be tested before the call, as
// acSetupColumns does. Being a static local, it is shared by the windows of the program.
std::function<void(TDBDataGrid&, int)>& TMainForm::ColumnsSetup()
{
    static std::function<void(TDBDataGrid&, int)> f;
    return f;
}

// The same kind of shared callback as ColumnsSetup; acExtractFilesExecute does nothing when it is
// unset.
std::function<void(TMainForm&, const std::string&, const std::vector<std::string>&)>&
TMainForm::ExtractFilesDialog()
{
    static std::function<void(TMainForm&, const std::string&, const std::vector<std::string>&)> f;
    return f;
}

// Created at the first use and kept by the window, so a drag, its later wipe and a drop work on
// the same state.
TDataTransfer& TMainForm::Transfer()
{
    if (!transfer_) transfer_ = std::make_unique<TDataTransfer>();
    return *transfer_;
}

// The focus may sit on a child of the grid, so descendants count too. PrepareTransfer uses the
// answer to choose between records and folder.
bool TMainForm::RecordsFocused() const
{
    const QWidget* f = QApplication::focusWidget();
    return f && (f == frmRecords->gRecords || frmRecords->gRecords->isAncestorOf(f));
}

void TMainForm::CreateRecordCommands()
{
    // The body is moved into the action's handler, which keeps it alive as long as the handler. It
    // runs inside TryAndShow and after SettleFolderSelection, so it works on the folder settled
    // there.
    auto run = [this](vcl::TAction* a, std::function<void()> body) {
        a->OnExecute = [this, body = std::move(body)](vcl::TAction&) {
            TryAndShow([&] {
                SettleFolderSelection();
                body();
            });
        };
    };
    // The first argument of EditRecord is the mode: 0 makes a new record, 1 edits the current one
    // and 2 clones it.
    run(acNewRecord, [this] { EditRecord(0, nullptr, false); });
    run(acEditRecord, [this] { EditRecord(1, nullptr, false); });
    run(acCloneRecord, [this] { EditRecord(2, nullptr, false); });
    run(acSelectAll, [this] { acSelectAllExecute(); });
    run(acSetupColumns, [this] {
        if (ColumnsSetup()) ColumnsSetup()(*frmRecords->gRecords, 15);
    });
    run(acExtractFiles, [this] { acExtractFilesExecute(); });
    run(acCopy, [this] { CopyToClipboard(DROPEFFECT_COPY); });
    run(acCut, [this] { CopyToClipboard(DROPEFFECT_MOVE); });
    run(acPaste, [this] { acPasteExecute(); });

    // Runs the drag and blocks until it ends. QDrag takes ownership of the data, which is why
    // StartDragOut releases its pointer. Qt's action is turned into the effect constants used by
    // the rest of the transfer code.
    RunDrag = [this](QMimeData* Data) {
        auto* drag = new QDrag(this);
        drag->setMimeData(Data);
        const Qt::DropAction a = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
        return a == Qt::MoveAction   ? DROPEFFECT_MOVE
               : a == Qt::CopyAction ? DROPEFFECT_COPY
                                     : DROPEFFECT_NONE;
    };
    // The grid starts its own drag past the threshold from a press on a data row; a press that
    // opened a link starts nothing.
    TDBDataGrid* grid = frmRecords->gRecords;
    // A double click below the title row edits the record (one that opened a link does not).
    grid->OnDblClick = [this](TDBDataGrid& Grid, int, int Row) {
        if (Row >= Grid.FixedRows() && !frmRecords->LinkClicked) acEditRecord->Execute();
    };
    grid->DragModeAutomatic = true;
    grid->OnStartDrag = [this](TDBDataGrid&) {
        if (frmRecords->LinkClicked || !frmRecords->cdsRecords.Active() || frmRecords->cdsRecords.IsEmpty())
            return;
        // The handler is called from the grid's mouse handling, so an exception is shown here
        // instead of travelling on through Qt.
        try {
            StartDragOut();
        } catch (...) {
            ShowCurrentException();
        }
    };
    // One filter serves both viewports and TransferEvent tells them apart by the watched object.
    // The viewports are hooked, not the views, because in Qt's scroll areas they receive the mouse
    // and drag events.
    transferHook_ =
        std::make_unique<TEventHook>([this](QObject* w, QEvent* e) { return TransferEvent(w, e); });
    for (QWidget* w : {grid->viewport(), frmFolders->tvFolders->viewport()}) {
        w->setAcceptDrops(true);
        w->installEventFilter(transferHook_.get());
    }
    frmFolders->tvFolders->setAcceptDrops(true);
}

// Handles mouse and drag events of the grid's and the tree's viewports. True consumes the event;
// false lets the widget handle it as usual. Drags of folders are started here from press and move,
// while drags of records start in the grid's OnStartDrag; incoming drags of both kinds go through
// TargetDragOver and TargetDrop.
bool TMainForm::TransferEvent(QObject* Watched, QEvent* Event)
{
    QWidget* target = qobject_cast<QWidget*>(Watched);
    if (!target) return false;
    const bool onTree = target == frmFolders->tvFolders->viewport();
    auto& t = Transfer();
    try {
        switch (Event->type()) {
        case QEvent::MouseButtonPress: {
            auto* m = static_cast<QMouseEvent*>(Event);
            // A press only notes where a drag might begin. The event is passed on, so the tree
            // still selects the node.
            if (m->button() == Qt::LeftButton && onTree) {
                t.DragStart = target;
                t.DragStartPos = m->position().toPoint();
            }
            return false;
        }
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(Event);
            if (!onTree || t.DragStart != target) return false;
            // The button was released where no release event arrived here, so the noted press is
            // out of date.
            if (!(m->buttons() & Qt::LeftButton)) {
                t.DragStart = nullptr;
                return false;
            }
            // The distance is the sum of both axes: with a drag distance of 10, a move of 6 right
            // and 3 down makes 9 and starts nothing yet.
            if ((m->position().toPoint() - t.DragStartPos).manhattanLength() <
                QApplication::startDragDistance())
                return false;
            // Forgotten before the drag begins, so later moves cannot start a second one from the
            // same press.
            t.DragStart = nullptr;
            auto* d = frmFolders->GetCurrentNodeData();
            // A database node has no folder id, and "-" is no real folder; neither can be dragged.
            if (!d || d->FolderId.empty() || d->FolderId == "-") return false;
            StartDragOut();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(Event);
            t.DragStart = nullptr;
            // A plain left release in the grid drops the multiple selection, while Shift and Ctrl
            // keep it for extending.
            if (!onTree && m->button() == Qt::LeftButton &&
                !(m->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) &&
                frmRecords->cdsRecords.Active())
                frmRecords->gRecords->SelectedRows().Clear();
            return false;
        }
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(Event);
            // Entering is accepted without a test; whether the place under the pointer takes the
            // data is decided at each DragMove.
            e->acceptProposedAction();
            return true;
        }
        case QEvent::DragMove: {
            auto* e = static_cast<QDragMoveEvent*>(Event);
            // Only this window's own drags may move; others copy.
            int wanted =
                e->proposedAction() == Qt::MoveAction && t.Dragging ? DROPEFFECT_MOVE : DROPEFFECT_COPY;
            const int effect = TargetDragOver(target, e->position().toPoint(), wanted);
            if (effect == DROPEFFECT_NONE) {
                e->ignore();
            } else {
                // The action must be set before accept: acceptProposedAction would put back the
                // proposed one, even where a move was reduced to a copy.
                e->setDropAction(effect == DROPEFFECT_MOVE ? Qt::MoveAction : Qt::CopyAction);
                e->accept();
            }
            return true;
        }
        case QEvent::DragLeave:
            TargetLeave();
            return true;
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(Event);
            // The same rule as during DragMove, so the drop does what the pointer announced.
            const int wanted =
                e->proposedAction() == Qt::MoveAction && t.Dragging ? DROPEFFECT_MOVE : DROPEFFECT_COPY;
            const QPoint p = e->position().toPoint();
            const int effect = TargetDrop(target, *e->mimeData(), &p, wanted);
            if (effect == DROPEFFECT_NONE) {
                e->setDropAction(Qt::IgnoreAction);
                e->ignore();
            } else {
                e->setDropAction(effect == DROPEFFECT_MOVE ? Qt::MoveAction : Qt::CopyAction);
                e->accept();
            }
            return true;
        }
        default:
            return false;
        }
    } catch (...) {
        // Qt does not support exceptions leaving an event handler, so they are shown here and the
        // event counts as handled.
        ShowCurrentException();
        return true;
    }
}

// Opens the editor for the current folder and hands back its result. InitialFiles may be null,
// which means no files to attach; DropDataEdit passes a list.
bool TMainForm::EditRecord(int Mode, const std::vector<std::string>* InitialFiles, bool Silent)
{
    auto* d = frmFolders->GetCurrentNodeData();
    auto& ds = frmRecords->cdsRecords;
    if (!d || d->DbId.empty() || !ds.Active()) return false;
    // Edit and clone need a current row; a new record can be made in an empty folder.
    if (Mode != 0 && ds.IsEmpty()) return false;
    // Copies: the node may be freed while the editor is open (a database deleted meanwhile).
    const std::string db = d->DbId, folder = d->FolderId, perm = d->PermParentId, fields = d->FieldsFolderId;
    const bool result = frmRecords->EditRecord(db, folder, Silent, InitialFiles, Mode, perm, fields);
    UpdateCaption();
    return result;
}

void TMainForm::acDeleteRecordsExecute()
{
    DeleteRecords();
}

// Goes through the action, so it gets the same wrapper as the edit command.
void TMainForm::acPropertiesRecordsExecute()
{
    acEditRecord->Execute();
}

// Deletes the selected rows in the local dataset and sends the change log to the server in
// batches. A failure takes back what was not yet sent and passes the exception on.
void TMainForm::DeleteRecords()
{
    auto& ds = frmRecords->cdsRecords;
    auto& sel = frmRecords->gRecords->SelectedRows();
    if (!ds.Active() || ds.IsEmpty() || !frmRecords->Client) return;
    // Without a selection the current row is taken, so the rest of the method deals with one case
    // only.
    if (sel.Count() == 0) sel.SetCurrentRowSelected(true);
    // Moves to the first selected item, because the question for a single record reads its title
    // from the current row.
    if (!sel.GotoItem(0)) return;
    const int count = sel.Count();
    const std::string question =
        count > 1 ? Format("Are you sure you want to delete %d selected records?", {count})
                  : Format("Are you sure you want to delete record '%s'?", {RecordTitleOf(ds)});
    // The second button, No, is the default, so a hasty Enter deletes nothing.
    if (MsgBox(question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
    TBusyCursor wait;
    const std::string db = frmRecords->CurrentDbId;
    TSekvarClient& client = *frmRecords->Client;
    ds.DisableControls();
    auto& progress = StartProgress("Deleting records...", nullptr, count);
    // Runs on the normal end and on an exception alike, so the grid is connected again and the
    // progress window closed in both cases.
    struct TEnd {
        TClientDataSet& ds;
        TProgressForm& progress;
        ~TEnd()
        {
            ds.EnableControls();
            progress.Finish();
        }
    } end{ds, progress};
    // The log is merged after the call has returned. If the server call throws, the deletions are
    // still in the log and CancelUpdates can bring the rows back.
    auto apply = [&] {
        if (ds.ChangeCount() == 0) return;
        client.Call("ApplyRecords", {Variant(db), ds.Delta(), Variant::Null()});
        ds.MergeChangeLog();
    };
    std::string keep;
    try {
        int done = 0;
        // The walk covers every row: the selection's first item is the smallest id, not the first
        // selected row in the grid's order.
        ds.First();
        while (!ds.Eof() && !ds.IsEmpty()) {
            if (!sel.GetCurrentRowSelected()) {
                ds.Next();
                continue;
            }
            // After a deletion the loop goes round without Next, as the cursor already stands on
            // another row; an extra step could pass over a selected one.
            ds.Delete();
            progress.SetPosition(++done);
            // Remembers a row near the last deletion, to return to at the end; it is empty when no
            // rows are left.
            keep = ds.IsEmpty() ? std::string() : ds.FieldByName("record_id").AsString();
            // With a batch size of 100 and 250 deletions, this sends at 100 and 200, and the call
            // after the loop sends the last 50.
            if (done % DeleteBatchSize == 0) apply();
        }
        apply();
        sel.Clear();
        if (!keep.empty()) ds.Locate("record_id", Variant(keep));
    } catch (...) {
        // Only deletions since the last merged batch come back; earlier batches are done on the
        // server. The selection is then validated against the rows that remain.
        ds.CancelUpdates();
        sel.Validate();
        if (sel.Count() > 0) sel.GotoItem(0);
        throw;
    }
}

void TMainForm::acSelectAllExecute()
{
    auto& ds = frmRecords->cdsRecords;
    if (!ds.Active()) return;
    TBusyCursor wait;
    // The focus is moved to the grid so that a following copy or cut takes the records and not the
    // folder.
    frmRecords->gRecords->setFocus();
    frmRecords->gRecords->SelectedRows().SelectAll();
}

// Collects ids in the grid's row order, not in the order of the selection. Only rows with the
// value 2 set in options count, so options 3 is taken and options 1 is not.
void TMainForm::acExtractFilesExecute()
{
    auto& ds = frmRecords->cdsRecords;
    if (!ds.Active() || ds.IsEmpty()) return;
    TBusyCursor wait;
    auto& sel = frmRecords->gRecords->SelectedRows();
    if (sel.Count() == 0) sel.SetCurrentRowSelected(true);
    std::vector<std::string> ids;
    ds.DisableControls();
    // The walk moves the cursor, so the user's row is bookmarked first and restored before the
    // controls are connected again.
    const TBookmark back = ds.GetBookmark();
    for (ds.First(); !ds.Eof(); ds.Next())
        if (sel.GetCurrentRowSelected() && (ds.FieldByName("options").AsInteger() & 2))
            ids.push_back(ds.FieldByName("record_id").AsString());
    ds.GotoBookmark(back);
    ds.EnableControls();
    if (ids.empty() || !ExtractFilesDialog()) return;
    ExtractFilesDialog()(*this, frmRecords->CurrentDbId, ids);
}

// Builds the data for both clipboard and drag from whichever of grid and tree has the focus. The
// own format is text with one Name=Value per line: Srv, DB, Folder, FolderName, Object ("r" or
// "f") and, for records, Record1, Record2 and so on. The result is null when there is nothing to
// transfer. PasteData reads the same names, so both must change together.
std::unique_ptr<TTransferMimeData> TMainForm::PrepareTransfer(bool WithFiles)
{
    TBusyCursor wait;
    auto& t = Transfer();
    // The file list of the previous transfer goes first, or its files would be offered again with
    // this one.
    t.ClearFiles();
    auto* d = frmFolders->GetCurrentNodeData();
    const bool grid = RecordsFocused();
    if (!d || (!grid && !FoldersFocused())) return nullptr;
    std::string text;
    auto add = [&text](const std::string& Name, const std::string& Value) {
        text += Name + "=" + Value + "\r\n";
    };
    add("Srv", ActiveServerName());
    add("DB", d->DbId);
    add("Folder", d->FolderId);
    // A node without a database gets no FolderName line.
    if (!d->DbId.empty()) add("FolderName", d->Name);
    auto data = std::make_unique<TTransferMimeData>();
    std::string plain;
    if (grid) {
        auto& ds = frmRecords->cdsRecords;
        auto& sel = frmRecords->gRecords->SelectedRows();
        if (!ds.Active() || ds.IsEmpty()) return nullptr;
        add("Object", "r");
        if (sel.Count() == 0) sel.SetCurrentRowSelected(true);
        TSekvarClient& client = ActiveClient();
        std::vector<std::string> titles;
        std::vector<Variant> withFiles;
        // Disconnected controls do not follow the walk over the rows; the bookmark brings the
        // cursor back on success as well as on an error.
        ds.DisableControls();
        const TBookmark back = ds.GetBookmark();
        try {
            int n = 0;
            for (ds.First(); !ds.Eof(); ds.Next()) {
                if (!sel.GetCurrentRowSelected()) continue;
                const std::string id = ds.FieldByName("record_id").AsString();
                // The counter is raised before use, so the names start at Record1.
                add(Format("Record%d", {++n}), id);
                titles.push_back(RecordTitleOf(ds));
                const int options = ds.FieldByName("options").AsInteger();
                // The value 1 in options makes the record its own holder of permissions; otherwise
                // the right is looked up at the parent named in perm_parent_id.
                const std::string holder = (options & 1) ? id : ds.FieldByName("perm_parent_id").AsString();
                // A record whose files may not be extracted is still transferred by its id; only
                // its files are left out.
                if (WithFiles && (options & 2) &&
                    client.HasRight(d->DbId, urExtractAttachments, d->FolderId, holder))
                    withFiles.push_back(Variant(id));
            }
        } catch (...) {
            ds.GotoBookmark(back);
            ds.EnableControls();
            throw;
        }
        ds.GotoBookmark(back);
        ds.EnableControls();
        // Titles are offered as plain text only when no files go along, so a target program gets
        // either files or text.
        if (withFiles.empty()) {
            plain = JoinLines(titles);
        } else {
            // Each drag gets a folder of its own below the program's temporary folder; the names
            // in it are safe base names made unique.
            t.WipeFiles();
            // These entries belong to the previous drag, whose files were wiped just before; from
            // here on the set describes the new folder.
            t.Written.clear();
            t.Folder = CreateTempFolder("drag", TempFolder());
            t.DbId = d->DbId;
            TClientDataSet files;
            // Only the list of files is fetched now. Their contents are extracted by SourceDrop,
            // when the target asks for them.
            files.SetData(client.Call("GetFiles", {Variant(d->DbId), VarArrayOf(withFiles)}));
            for (files.First(); !files.Eof(); files.Next()) {
                // The sum becomes the end value of the progress window in SourceDrop.
                t.TotalSize += files.FieldByName("file_size").AsLargeInt();
                t.AddFile(files.FieldByName("file_id").AsString(), files.FieldByName("file_name").AsString());
            }
        }
        frmRecords->gRecords->viewport()->update();
    } else {
        add("Object", "f");
        plain = d->Name;
        frmFolders->tvFolders->viewport()->update();
    }
    data->setData(TransferFormat, QByteArray::fromStdString(text));
    if (!plain.empty()) data->setText(QString::fromStdString(plain));
    // The paths are announced before the files exist; OnRetrieveFiles has to produce them.
    data->Files = t.Files;
    return data;
}

void TMainForm::CopyToClipboard(int Effect)
{
    // The clipboard gets the records or the folder; attached files are offered by drags only.
    auto data = PrepareTransfer(false);
    if (!data) return;
    // The effect is stored beside the data, as a cut and a copy of the same records differ in
    // nothing else.
    data->setData(DropEffectFormat, QByteArray::number(Effect));
    // The clipboard takes ownership, hence release.
    QGuiApplication::clipboard()->setMimeData(data.release());
}

// Null for target and point marks a paste from the clipboard: TargetDrop then uses the focused
// widget, and the destination becomes the current node.
void TMainForm::acPasteExecute()
{
    const QMimeData* m = QGuiApplication::clipboard()->mimeData();
    if (!m) return;
    TargetDrop(nullptr, *m, nullptr, PreferredEffect(*m));
}

// Runs one outgoing drag from start to end: prepare the data, let the files be extracted on
// demand, then clear the marks, arrange the wipe and report an extraction error.
void TMainForm::StartDragOut()
{
    auto& t = Transfer();
    t.DragStart = nullptr;
    auto data = PrepareTransfer(true);
    if (!data) return;
    // Move is the preferred effect, matching the default action given to the drag in RunDrag.
    data->setData(DropEffectFormat, QByteArray::number(DROPEFFECT_MOVE));
    t.ExtractionError.clear();
    // The extraction waits until the files are asked for, so a drag that is abandoned, or dropped
    // inside this window, need not fetch them.
    data->OnRetrieveFiles = [this] { return SourceDrop(); };
    // While this is set, TransferEvent lets a drop move; drags from elsewhere are turned into
    // copies. TEnd resets it even when the drag throws.
    t.Dragging = true;
    struct TEnd {
        TDataTransfer& t;
        ~TEnd() { t.Dragging = false; }
    } end{t};
    RunDrag(data.release());
    // The drag may have ended outside the window, so the marked node is cleared here as well.
    TargetLeave();
    // Desktop targets here read the files after the drag has ended: they are wiped a little later
    // (and at the latest when the window goes), never at once.
    if (!t.Written.empty()) {
        if (DragWipeDelayMs <= 0)
            t.WipeFiles();
        else
            QTimer::singleShot(DragWipeDelayMs, this, [this] { Transfer().WipeFiles(); });
    }
    // SourceDrop only stores its error, because it runs in the middle of the drag; the message
    // waits until the drag is over and the window is in front again.
    if (!t.ExtractionError.empty()) {
        raise();
        activateWindow();
        MsgBox(t.ExtractionError, MB_ICONERROR);
    }
}

// Extracts the announced files into the drag's folder. It returns false on failure and leaves the
// reason in ExtractionError. With no files there is nothing to do, which counts as success.
bool TMainForm::SourceDrop()
{
    auto& t = Transfer();
    if (t.Files.empty()) return true;
    TBusyCursor wait;
    std::error_code ec;
    fs::create_directories(t.Folder, ec);
    auto& progress = StartProgress("Extracting files...", nullptr, t.TotalSize);
    bool ok = true;
    try {
        for (size_t i = 0; i < t.Files.size(); ++i) {
            // Each path must lie inside the drag's folder before anything is written for it; the
            // first one that does not ends the whole extraction.
            if (!t.InFolder(t.Files[i])) throw Exception("Unsafe file name.");
            // Listed before the call: a file the extraction left half-written is wiped as well.
            t.Written.insert(t.Files[i]);
            // Files and FileIds are parallel lists, so the same index must be used for both.
            ActiveClient().ExtractFile(t.DbId, t.FileIds[i], t.Folder,
                                       fs::path(t.Files[i]).filename().string());
        }
    } catch (...) {
        // The exception stops here, since the caller is the drag's data request; the text is kept
        // for StartDragOut.
        t.ExtractionError = ExceptionMessage(std::current_exception());
        ok = false;
    }
    progress.Finish();
    // Lets the closed progress window be painted away without taking mouse or keyboard input in
    // the middle of a drag.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return ok;
}

// Returns the effect a drop at this place would have, DROPEFFECT_NONE if it is refused. It also
// expands tree nodes the pointer rests on and marks the node a drop would go to.
int TMainForm::TargetDragOver(QWidget* Target, const QPoint& Point, int Effect)
{
    auto& t = Transfer();
    if (Target == frmFolders->tvFolders->viewport()) {
        auto* n = static_cast<TFolderNode*>(frmFolders->tvFolders->itemAt(Point));
        const int64_t now = vcl::TUiClock::Current().NowMs();
        if (n && n == t.DropTarget) {
            // The tick is set on reaching a node and stays while the pointer remains there. With
            // HoverExpandMs at 800, a node reached at 1000 expands at the first move after 1800.
            // HasChildren is tested too, since childCount can still be 0 for a node that has
            // children.
            if (now - t.DropTargetTick > HoverExpandMs && !n->isExpanded() &&
                (n->childCount() > 0 || n->HasChildren))
                n->setExpanded(true);
        } else {
            t.DropTargetTick = now;
        }
        t.DropTarget = n;
        // The checks go from cheap to costly, and the node is tested before its data is read.
        const int effect = [&] {
            if (!n) return DROPEFFECT_NONE;
            // Nodes of another server have another client object, so comparing the addresses is
            // enough; with one server the question does not arise.
            if (ServerList().size() > 1 && &frmFolders->GetNodeClient(n) != &ActiveClient())
                return DROPEFFECT_NONE;
            if (n->D.DbId.empty()) return DROPEFFECT_NONE;
            if (!ActiveClient().HasRight(n->D.DbId, urInsertFolders, n->D.FolderId, n->D.PermParentId))
                return DROPEFFECT_NONE;
            return Effect;
        }();
        // The node a drop would go to is marked while the drag is over it.
        frmFolders->SetDropTargetNode(effect != DROPEFFECT_NONE ? n : nullptr);
        return effect;
    }
    if (Target == frmRecords->gRecords->viewport()) {
        auto* d = frmFolders->GetCurrentNodeData();
        if (!frmRecords->cdsRecords.Active() || !d) return DROPEFFECT_NONE;
        if (!ActiveClient().HasRight(d->DbId, urInsertRecords, d->FolderId, d->PermParentId))
            return DROPEFFECT_NONE;
        return Effect;
    }
    return DROPEFFECT_NONE;
}

// Clears the marks of the drag and passes the data to PasteData. The last argument tells a drop
// from a clipboard paste, which have separate confirmation options.
int TMainForm::TargetDrop(QWidget* Target, const QMimeData& Data, const QPoint* Point, int Effect)
{
    if (Target == frmFolders->tvFolders->viewport()) {
        // DropTarget is a bare pointer into the tree, and PasteData may reload nodes, so it is
        // reset before and not after.
        Transfer().DropTarget = nullptr;
        frmFolders->SetDropTargetNode(nullptr);
        return PasteData(Data, frmFolders->tvFolders, Point, Effect, false);
    }
    if (Target == frmRecords->gRecords->viewport())
        return PasteData(Data, frmRecords->gRecords, Point, Effect, false);
    return PasteData(Data, QApplication::focusWidget(), nullptr, Effect, true);
}

// Forgets both the node under the pointer and a noted press; the data and files of the transfer
// stay as they are.
void TMainForm::TargetLeave()
{
    auto& t = Transfer();
    t.DropTarget = nullptr;
    t.DragStart = nullptr;
    frmFolders->SetDropTargetNode(nullptr);
}

// Asks before a move if the option for this way of moving is on; a copy passes without a question.
// False means the user declined.
bool TMainForm::ConfirmMove(const std::string& Text, int Effect, bool FromClipboard)
{
    if (Effect != DROPEFFECT_MOVE) return true;
    TAppOptions& o = AppOptions();
    // A reference, so that clearing it below changes the option itself.
    bool& option = FromClipboard ? o.ConfirmMoveClipboard : o.ConfirmMoveDragDrop;
    if (!option) return true;
    // The wait cursor is taken off for the question and put back after a Yes as many times as it
    // was set: a depth of 2 is restored by two calls.
    const int depth = ResetWaitCursor();
    const char* name = FromClipboard ? "ConfirmMoveClipboard" : "ConfirmMoveDragDrop";
    // The check box is offered only if the options command is visible, where the choice can be
    // undone, and no policy sets the value.
    const bool offer = acOptions->Visible() && !PolicyExists(name);
    bool checked = false;
    const int flags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;
    const int answer = offer ? MsgBoxCheck(Text, flags, 0, "Do not ask again", checked) : MsgBox(Text, flags);
    if (answer != IDYES) return false;
    // The tick counts only together with Yes; after a No the question will be asked again.
    if (checked) {
        option = false;
        o.Save();
    }
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    return true;
}

// Carries out a drop or a paste. Text in the program's own format copies or moves a folder ("f")
// or records ("r") on the server; other text or files start a new record. It returns the effect
// carried out, or DROPEFFECT_NONE when the data is refused, the user cancels or a new record is
// being made.
int TMainForm::PasteData(const QMimeData& Data, QWidget* Target, const QPoint* Point, int Effect,
                         bool FromClipboard)
{
    // Any other value, such as no effect at all, is treated as a copy, which leaves the source in
    // place.
    if (Effect != DROPEFFECT_COPY && Effect != DROPEFFECT_MOVE) Effect = DROPEFFECT_COPY;
    const bool move = Effect == DROPEFFECT_MOVE;
    TFolderNode* current = frmFolders->CurrentNode();
    TFolderNode* dest = current;
    // A point below the last node hits no item, and the current node remains the destination.
    if (Point && Target == frmFolders->tvFolders)
        if (auto* n = static_cast<TFolderNode*>(frmFolders->tvFolders->itemAt(*Point))) dest = n;
    if (!dest || ServerList().empty()) return DROPEFFECT_NONE;
    // Compared now, while both pointers are valid; after a refresh only this flag is used.
    const bool destIsCurrent = dest == current;
    // The node may go with a refresh: its data is kept apart.
    const TFolderData to = dest->D;
    TSekvarClient& client = ActiveClient();

    TStringList list;
    list.SetText(TransferText(Data));
    if (list.Count() > 0) {
        // The copy calls go to one server and name both databases there, so data from another
        // server is refused.
        if (list.Values("Srv") != ActiveServerName()) return DROPEFFECT_NONE;
        const std::string object = list.Values("Object");
        const std::string srcDb = list.Values("DB"), srcFolder = list.Values("Folder");
        if (object == "f") {
            if (to.DbId.empty() || !client.HasRight(to.DbId, urInsertFolders, to.FolderId, to.PermParentId))
                return DROPEFFECT_NONE;
            // A database node is no folder to copy.
            if (srcFolder.empty()) return DROPEFFECT_NONE;
            if (!ConfirmMove(
                    Format("Are you sure you want to move folder '%s' to the destination folder '%s'?",
                           {list.Values("FolderName"), to.Name}),
                    Effect, FromClipboard))
                return DROPEFFECT_NONE;
            TBusyCursor wait;
            // Overwrite tells what to do with an existing folder of that name; Report asks for a
            // conflict to be reported. The first call reports, and the call after the question
            // carries the user's answer.
            auto call = [&](bool Overwrite, bool Report) {
                return client.Call("CopyFolder", {Variant(srcDb), Variant(to.DbId), Variant(srcFolder),
                                                  Variant(to.FolderId), Variant(move), Variant(Overwrite),
                                                  Variant(Report)});
            };
            Variant r = call(true, true);
            std::string text = VarToStr(Item(r, 0));
            TNameConflict conflict;
            // One folder is copied, so its conflict can only be in the first line; any other text
            // is a message to show at the end.
            if (!Lines(text).empty() && ParseConflictLine(Lines(text)[0], conflict)) {
                const int answer =
                    CustomMsgBox(Format("Folder '%s' already exists in destination folder '%s'.\r\rWhat "
                                        "action should be performed?",
                                        {conflict.Name, to.Name}),
                                 {}, {}, 0, 0,
                                 {std::string("Overwrite"), kOverwrite, std::string("Use other name"),
                                  kOtherName, std::string("Cancel"), IDCANCEL},
                                 TMsgIcon::Question, {});
                // Cancel, or closing the box, leaves the clipboard as it was, so the paste can be
                // tried again.
                if (answer != kOverwrite && answer != kOtherName) return DROPEFFECT_NONE;
                r = call(answer == kOverwrite, false);
                text = VarToStr(Item(r, 0));
            }
            ClearTransferClipboard();
            {
                // The reloads and the change of focus happen without repainting. The inner block
                // ends before the message box, so the tree is drawn again by then.
                frmFolders->tvFolders->setUpdatesEnabled(false);
                struct TRestore {
                    QWidget* w;
                    ~TRestore() { w->setUpdatesEnabled(true); }
                } restore{frmFolders->tvFolders};
                // The moved folder left its parent: that level is reloaded (reloading the folder
                // itself would put it back where it was).
                if (move) {
                    auto* source = frmFolders->FindFolderNode(srcFolder, srcDb);
                    auto* above = source ? static_cast<TFolderNode*>(source->parent()) : nullptr;
                    // A folder directly below a database has a parent without a folder id; then
                    // the database level is reloaded, as it also is when the source node is not
                    // found.
                    const bool inFolder = above && !above->D.FolderId.empty();
                    RefreshData(Variant(srcDb), inFolder ? Variant(above->D.FolderId) : Variant(), nullptr,
                                rfTree);
                }
                RefreshData(Variant(to.DbId), to.FolderId.empty() ? Variant() : Variant(to.FolderId), nullptr,
                            rfTree);
                // Element 1 of the result is the id of the folder at its destination; it is used
                // to open the destination and focus the folder.
                const std::string fresh = VarToStr(Item(r, 1));
                if (!fresh.empty()) {
                    // The nodes are looked up again, because the reload may have replaced the ones
                    // held before.
                    TFolderNode* parent = destIsCurrent ? frmFolders->CurrentNode()
                                          : to.FolderId.empty()
                                              ? frmFolders->FindDatabaseNode(to.DbId)
                                              : frmFolders->FindFolderNode(to.FolderId, to.DbId);
                    if (parent) parent->setExpanded(true);
                    if (auto* n = frmFolders->FindFolderNode(fresh, to.DbId)) {
                        frmFolders->FocusNode(n);
                        // Runs the selection handler at once instead of waiting for its timer, so
                        // the records of the new folder are shown now.
                        frmFoldersFoldersSelectionTimerTimer();
                    }
                }
            }
            // Focusing the node may have started the timer; stopped here, it does not repeat the
            // selection behind the message box.
            frmFolders->FoldersSelectionTimer->stop();
            if (!text.empty()) MsgBox(text, MB_ICONWARNING);
            return Effect;
        }
        if (object == "r") {
            // Moving records into their own folder would change nothing and is refused; copying
            // them there is allowed and makes duplicates.
            const bool sameFolder = srcDb == to.DbId && srcFolder == to.FolderId;
            if (to.DbId.empty() || !client.HasRight(to.DbId, urInsertRecords, to.FolderId, to.PermParentId) ||
                (sameFolder && move))
                return DROPEFFECT_NONE;
            std::vector<std::string> ids;
            for (int i = 0; i < list.Count(); ++i)
                if (list.Names(i).rfind("Record", 0) == 0) ids.push_back(list.ValueFromIndex(i));
            if (ids.empty()) return DROPEFFECT_NONE;
            const std::string what = ids.size() == 1 ? std::string("the record")
                                                     : Format("%d records", {static_cast<int>(ids.size())});
            if (!ConfirmMove(Format("Are you sure you want to move %s from folder '%s' to folder '%s'?",
                                    {what, list.Values("FolderName"), to.Name}),
                             Effect, FromClipboard))
                return DROPEFFECT_NONE;
            TBusyCursor wait;
            auto& progress = StartProgress(move ? "Moving records..." : "Copying records...", nullptr,
                                           static_cast<int64_t>(ids.size()));
            std::vector<std::string> messages, freshIds;
            bool all = false, done = false;
            int allAnswer = 0;
            // Shows what the batches done so far changed, also when the paste ends early.
            auto refresh = [&] {
                if (move) ClearTransferClipboard();
                RefreshViews(rfRecords);
            };
            try {
                // Records go in batches so that progress can be shown: with a batch size of 50,
                // 120 ids are sent as 0 to 49, 50 to 99 and 100 to 119.
                for (size_t start = 0; start < ids.size(); start += CopyBatchSize) {
                    progress.SetPosition(static_cast<int64_t>(start));
                    const size_t end = std::min(ids.size(), start + CopyBatchSize);
                    std::vector<Variant> part;
                    for (size_t i = start; i < end; ++i)
                        part.push_back(Variant(ids[i]));
                    Variant batch = VarArrayOf(part);
                    // The last argument asks for conflicts to be reported. For a copy within one
                    // folder it is false, since there each record would meet its own name.
                    Variant r = client.Call("CopyRecords",
                                            {Variant(srcDb), Variant(to.DbId), batch, Variant::Null(),
                                             Variant(to.FolderId), Variant(move), Variant(!sameFolder)});
                    std::string text = VarToStr(Item(r, 0));
                    if (HasConflicts(text)) {
                        const auto lines = Lines(text);
                        std::vector<Variant> overwrite;
                        // Sorts the conflicting records by answer. For a batch of 1, 2 and 3 with
                        // conflicts on 1 and 2, Overwrite for 1 and Skip for 2 leave 3 in batch
                        // and 1 in overwrite. Use other name keeps a record in batch.
                        for (size_t k = 0; k < lines.size(); ++k) {
                            TNameConflict conflict;
                            if (!ParseConflictLine(lines[k], conflict)) continue;
                            const std::string& id = conflict.Id;
                            int answer = allAnswer;
                            if (!all) {
                                // The check box makes sense only if more questions may follow,
                                // from this text or from a later batch; otherwise its empty
                                // caption is passed.
                                const bool more = k + 1 < lines.size() || end < ids.size();
                                answer = CustomMsgBox(
                                    Format("Record '%s' already exists in destination folder '%s'.\r\rWhat "
                                           "action "
                                           "should be performed?",
                                           {conflict.Name, to.Name}),
                                    {}, {}, 0, 0,
                                    {std::string("Overwrite"), kOverwrite, std::string("Use other name"),
                                     kOtherName, std::string("Skip"), kSkip, std::string("Cancel"), IDCANCEL},
                                    TMsgIcon::Question, more ? "Apply selected action to all items" : "");
                                // The ticked box arrives as an extra bit in the answer. It must be
                                // removed before the answer is compared, and the plain answer then
                                // holds for the later batches too.
                                if (answer & kCheckedResultBit) {
                                    answer &= ~kCheckedResultBit;
                                    all = true;
                                    allAnswer = answer;
                                }
                            }
                            if (answer == kOverwrite) {
                                overwrite.push_back(Variant(id));
                                RemoveArrayItem(batch, Variant(id));
                            } else if (answer == kSkip) {
                                RemoveArrayItem(batch, Variant(id));
                            } else if (answer != kOtherName) {
                                // Cancel ends the paste; what earlier batches did is shown.
                                progress.Finish();
                                if (done) refresh();
                                return DROPEFFECT_NONE;
                            }
                        }
                        const Variant over = overwrite.empty() ? Variant::Null() : VarArrayOf(overwrite);
                        if (EmptyArray(batch)) batch = Variant::Null();
                        // If each record was skipped there is nothing to send; done stays false
                        // for this batch, as it changed nothing.
                        if (batch.IsNull() && over.IsNull()) continue;
                        // Conflicts are settled now, so reporting is off. Records without a
                        // conflict are still in batch and are carried out by this call.
                        r = client.Call("CopyRecords", {Variant(srcDb), Variant(to.DbId), batch, over,
                                                        Variant(to.FolderId), Variant(move), Variant(false)});
                        text = VarToStr(Item(r, 0));
                    }
                    // Set once a batch has gone through, so that a cancel or an error in a later
                    // one still refreshes the view.
                    done = true;
                    // The same message from several batches is shown once, in the order of first
                    // appearance.
                    for (const auto& l : Lines(text))
                        if (!l.empty() && std::find(messages.begin(), messages.end(), l) == messages.end())
                            messages.push_back(l);
                    for (const auto& id : Items(Item(r, 1)))
                        freshIds.push_back(id);
                }
            } catch (...) {
                progress.Finish();
                if (done) {
                    // A failing refresh is swallowed, so that the rethrow below passes on the
                    // original error and not a later one.
                    try {
                        refresh();
                    } catch (...) {
                    }
                }
                throw;
            }
            progress.Finish();
            ClearTransferClipboard();
            // A copy into another folder changes nothing in the records now shown, so the view is
            // left alone.
            if (sameFolder || move || destIsCurrent) RefreshViews(rfRecords);
            // Selects the new records in the refreshed view, provided the user is looking at the
            // destination.
            if (destIsCurrent && !freshIds.empty()) {
                auto& ds = frmRecords->cdsRecords;
                auto& sel = frmRecords->gRecords->SelectedRows();
                if (ds.Active()) {
                    const std::set<std::string> wanted(freshIds.begin(), freshIds.end());
                    sel.Clear();
                    std::string first;
                    ds.DisableControls();
                    for (ds.First(); !ds.Eof(); ds.Next()) {
                        const std::string id = ds.FieldByName("record_id").AsString();
                        if (!wanted.count(id)) continue;
                        sel.SetCurrentRowSelected(true);
                        // The cursor goes to the new record that comes first in the grid's order,
                        // which need not be the first one copied.
                        if (first.empty()) first = id;
                    }
                    ds.EnableControls();
                    if (!first.empty()) ds.Locate("record_id", Variant(first));
                    frmRecords->gRecords->setFocus();
                }
            }
            if (!messages.empty()) MsgBox(JoinLines(messages), MB_ICONWARNING);
            return Effect;
        }
        return Effect;
    }

    // Text or files from another program make a new record.
    std::vector<std::string> files;
    // Web addresses are passed over; a dropped link can still count through its text.
    for (const QUrl& u : Data.urls())
        if (u.isLocalFile()) files.push_back(u.toLocalFile().toStdString());
    const std::string dropped = Data.hasText() ? Data.text().toStdString() : std::string();
    if (to.DbId.empty() || !client.HasRight(to.DbId, urInsertRecords, to.FolderId, to.PermParentId))
        return DROPEFFECT_NONE;
    if (files.empty() && Trim(dropped).empty()) return DROPEFFECT_NONE;
    // The new record is added to the dataset on display, so the destination has to become the
    // current folder first, with its records loaded.
    if (!destIsCurrent) {
        TFolderNode* n = to.FolderId.empty() ? frmFolders->FindDatabaseNode(to.DbId)
                                             : frmFolders->FindFolderNode(to.FolderId, to.DbId);
        if (!n) return DROPEFFECT_NONE;
        frmFolders->FocusNode(n);
        frmFoldersFoldersSelectionTimerTimer();
    }
    auto& ds = frmRecords->cdsRecords;
    if (!ds.Active()) return DROPEFFECT_NONE;
    auto& t = Transfer();
    std::string title = dropped;
    // Emptied first, or a drop of plain text would attach the files of an earlier drop.
    t.DropFiles.clear();
    if (!files.empty()) {
        // With files, the server supplies a title based on the name of the first one; the dropped
        // text is then not used.
        title = VarToStr(
            client.Call("GetAvailableRecordTitle", {Variant(GetCurrentDbId()), Variant(GetCurrentFolderId()),
                                                    Variant(fs::path(files.front()).filename().string())}));
        // Without the right to manage attachments the record is still made, with the title but
        // without the files.
        if (client.HasRight(to.DbId, urManageAttachments, to.FolderId, to.PermParentId)) t.DropFiles = files;
    }
    ds.Append();
    // A placeholder, since the record has no id from the server yet.
    ds.FieldByName("record_id").SetAsString("-");
    ds.FieldByName("record_title").SetAsString(title);
    // The editor is opened from the event loop after this drop has returned; opened here, it would
    // hold up the program the data came from until the user closed it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            try {
                DropDataEdit();
            } catch (...) {
                ShowCurrentException();
            }
        },
        Qt::QueuedConnection);
    // The source is told that nothing was taken, so it has no reason to remove its own data, even
    // if it offered a move.
    return DROPEFFECT_NONE;
}

// Second half of a drop from another program: edits the row PasteData appended, in the mode for
// new records.
void TMainForm::DropDataEdit()
{
    // A copy, because another drop may refill DropFiles while the editor is open.
    const std::vector<std::string> files = Transfer().DropFiles;
    EditRecord(0, &files, false);
}

} // namespace kastelo
