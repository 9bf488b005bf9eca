/*
 * Shows a record's attachments in a grid and copies them out to disk, either into a folder or by
 * drag and drop. Names from the dataset go through SafeFileName, OtherFileName settles clashes,
 * and TargetPathInside checks that the result lies directly in the chosen folder. TFilesExtractor
 * holds the clash rules and leaves the transfer and the question to callbacks, which
 * TfrmFiles::ExtractFiles supplies. StartDragOut fetches the files itself before the drag and
 * wipes the leftovers afterwards. The frame works on its own dataset or on one lent through
 * SetFilesDataSet.
 */
#include "client/editor/FilesFrame.h"

#include <QDrag>
#include <QMimeData>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/DMServices.h"
#include "client/grid/DBDataGrid.h"
#include "client/grid/GridLayout.h"
#include "core/common/FileUtils.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"

#include "platform/db/Field.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

bool IsDeviceName(const std::string& Name)
{
    // Names the other platform's file systems refuse, also with an extension ("con.txt").
    std::string stem = Name.substr(0, Name.find('.'));
    // Blanks before the dot do not make a difference: "con .txt" is reduced to "CON" as well.
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    stem = UpperCase(stem);
    static const char* fixed[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
    for (const char* d : fixed)
        if (stem == d) return true;
    // Matches COM1 to COM9 and LPT1 to LPT9; "COM0" and "COM10" are ordinary names here.
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
        stem[3] <= '9')
        return true;
    return false;
}

} // namespace

// Reduces a name to one plain path component. The order matters, since each cut can uncover
// something for the next: "dir/c:con.txt. " becomes "c:con.txt. ", then "con.txt. ", then
// "con.txt" and finally "_con.txt". A name with nothing left becomes "file".
std::string SafeFileName(const std::string& ServerName)
{
    std::string name = ServerName;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // A drive prefix ("c:x") leaves only what follows it.
    if (const size_t colon = name.find_last_of(':'); colon != std::string::npos)
        name = name.substr(colon + 1);
    std::string out;
    out.reserve(name.size());
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are kept and not taken for
    // negative control codes.
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    // Trailing dots and blanks are dropped by other file systems; leading blanks are confusing.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    if (out.empty() || out == "." || out == "..") out = "file";
    if (IsDeviceName(out)) out = "_" + out;
    return out;
}

// Puts a number from 2 upwards before the last extension: "a.txt" gives "a (2).txt" and "a.tar.gz"
// gives "a.tar (2).gz". A name whose only dot comes first, like ".profile", is treated as having
// no extension. The loop ends when Taken returns false.
std::string OtherFileName(const std::string& Name, const std::function<bool(const std::string&)>& Taken)
{
    const size_t dot = Name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? Name : Name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : Name.substr(dot);
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!Taken(candidate)) return candidate;
    }
}

std::filesystem::path TargetPathInside(const std::filesystem::path& Folder, const std::string& Name)
{
    const std::filesystem::path base = std::filesystem::weakly_canonical(Folder);
    const std::filesystem::path target = (base / Name).lexically_normal();
    // Joining lets an absolute Name replace the base, and normalizing resolves "..", so comparing
    // the parent catches both: with base "/tmp/x", ".." ends up outside and "a/b" has the parent
    // "/tmp/x/a".
    if (target.parent_path() != base || Name.empty() || Name.find('/') != std::string::npos)
        throw Exception("The file name '" + Name + "' is not allowed.");
    return target;
}

// Returns the names written, in row order. A name clash within this run is solved by numbering
// without asking, whereas a file already on disk is a matter for AskClash.
std::vector<std::string> TFilesExtractor::ExtractFiles(TDataSet& Files, const std::vector<TBookmark>& Rows,
                                                       const std::filesystem::path& Folder)
{
    std::vector<std::string> written;
    std::set<std::string> usedNow; // names written by this extraction (compared without case)
    bool haveAll = false;
    TClashAction all = TClashAction::Skip;
    const TPlaceKept place(Files);
    for (size_t i = 0; i < Rows.size(); ++i) {
        Files.GotoBookmark(Rows[i]);
        // Rows that carry file_data themselves are passed over; the others are fetched by their
        // id.
        if (!Files.FieldByName("file_data").IsNull()) continue;
        const std::string fileId = Files.FieldByName("file_id").AsString();
        std::string name = SafeFileName(Files.FieldByName("file_name").AsString());
        auto exists = [&Folder](const std::string& n) {
            return std::filesystem::exists(TargetPathInside(Folder, n));
        };
        auto taken = [&](const std::string& n) { return exists(n) || usedNow.count(UpperCase(n)) > 0; };
        // Two attachments of the same name in one extraction never overwrite each other.
        if (usedNow.count(UpperCase(name))) name = OtherFileName(name, taken);
        if (exists(name)) {
            TClashAction a = all;
            if (!haveAll) {
                bool applyAll = false;
                // The offer to apply the answer to all makes sense only while rows follow. Without
                // a callback a clash counts as Cancel.
                a = AskClash ? AskClash(name, i + 1 < Rows.size(), applyAll) : TClashAction::Cancel;
                if (applyAll) {
                    haveAll = true;
                    all = a;
                }
            }
            // Files written so far stay on disk and are still returned.
            if (a == TClashAction::Cancel) break;
            if (a == TClashAction::Skip) continue;
            if (a == TClashAction::OtherName) name = OtherFileName(name, taken);
        }
        const std::filesystem::path target = TargetPathInside(Folder, name);
        Extract(fileId, target.filename().string(), target.parent_path().string());
        // Noted after Extract has returned, so a skipped file does not reserve its name. Upper
        // case makes "A.txt" and "a.txt" clash even where the file system tells them apart.
        usedNow.insert(UpperCase(name));
        written.push_back(name);
    }
    return written;
}

} // namespace kastelo

// ---------------------------------------------------------------------------------------------
// The frame

namespace kastelo
{

TfrmFiles::TfrmFiles(QWidget* Parent, TSettingsSection* Layout)
    : QWidget(Parent), own_(std::make_unique<TClientDataSet>()), files_(own_.get()), layout_(Layout)
{
    setObjectName("frmFiles");
    own_->Name = "cdsFiles";
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    gFiles = new TDBDataGrid(this);
    gFiles->setObjectName("gFiles");
    gFiles->SetOptions(DG(dgTitles) | DG(dgColumnResize) | DG(dgColLines) | DG(dgRowLines) | DG(dgTabs) |
                       DG(dgRowSelect) | DG(dgAlwaysShowSelection) | DG(dgCancelOnExit) | DG(dgMultiSelect) |
                       DG(dgFlatButtons) | DG(dgShowHint) | DG(dgThumbTracking) | DG(dgShowFocusRect) |
                       DG(dgNoAppendRecords));
    gFiles->SetShowEllipsis(true);
    gFiles->SetUniqueIdFieldName("file_id");
    gFiles->DragModeAutomatic = true;
    gFiles->OnStartDrag = [this](TDBDataGrid&) {
        try {
            StartDragOut();
        } catch (...) {
            ShowCurrentException();
        }
    };
    if (TDM* dm = TDM::Instance()) {
        gFiles->SetImages(dm->Images().SysImagesSmall);
        gFiles->SetCellAttributes = [this, dm](TDBDataGrid&, int, int, TDBDataGridColumn* col, TCanvas&,
                                               TGridDrawState, TCellAttribs& a) {
            // Tag 1 is set by SetupColumns on the file name column, so the icon appears there
            // alone.
            if (!col || col->Tag() != 1 || !files_->Active() || files_->IsEmpty()) return;
            a.ImageIndex =
                dm->GetFileIconIndex(SafeFileName(files_->FieldByName("file_name").AsString()), true);
        };
    }
    lay->addWidget(gFiles);
    SetupColumns();
    gFiles->SetDataSet(files_);
    // Has to follow SetupColumns, which clears the columns and would discard a loaded layout.
    if (layout_) LoadGridLayout(*gFiles, *layout_, LayoutFlags);
}

TfrmFiles::~TfrmFiles()
{
    // A destructor must not let an exception out, so a layout that cannot be saved is given up.
    try {
        if (layout_) SaveGridLayout(*gFiles, *layout_, LayoutFlags);
    } catch (...) {
    }
    // own_ is destroyed with the members, before QWidget deletes its child widgets, so the grid
    // has to let go of the dataset here.
    gFiles->SetDataSet(nullptr);
}

void TfrmFiles::SetupColumns()
{
    auto& cols = gFiles->Columns();
    cols.BeginUpdate();
    cols.Clear();
    const struct {
        const char* Field;
        const char* Title;
        int Width;
        bool ReadOnly;
    } columns[] = {
        {"file_name", "File name", 150, true},         {"file_size", "Size", 60, true},
        {"file_descr", "Description", 200, false},     {"file_time_created", "Created", 110, true},
        {"file_time_modified", "Modified", 110, true},
    };
    for (const auto& c : columns) {
        auto& col = cols.Add();
        col.SetFieldName(c.Field);
        col.Title().SetCaption(tr(c.Title));
        col.SetWidth(c.Width);
        col.SetReadOnly(c.ReadOnly);
        if (std::string_view(c.Field) == "file_name") col.SetTag(1);
    }
    cols.EndUpdate();
}

// Null switches back to the frame's own dataset. A lent dataset stays the caller's and must
// outlive its use here. If it is not open yet, LoadFiles sets up the size display later.
void TfrmFiles::SetFilesDataSet(TClientDataSet* Files)
{
    files_ = Files ? Files : own_.get();
    if (files_->Active()) ShowSizes();
    gFiles->SetDataSet(files_);
}

void TfrmFiles::ShowSizes()
{
    if (TField* size = files_->FindField("file_size"))
        size->OnGetText = [](TField& f, std::string& text, bool) {
            text = f.IsNull() ? std::string() : FormatSize(f.AsLargeInt());
        };
}

void TfrmFiles::SetDragEnabled(bool Enabled)
{
    gFiles->DragModeAutomatic = Enabled;
}

void TfrmFiles::LoadFiles(const Variant& RecordIds)
{
    if (!Client) throw Exception("Not connected.");
    TBusyCursor endWait;
    TDataSet& ds = *files_;
    ds.DisableControls();
    // The destructor turns the controls back on even when the server call throws.
    struct TEnable {
        TDataSet& ds;
        ~TEnable() { ds.EnableControls(); }
    } enable{ds};
    files_->SetData(Client->Call("GetFiles", {Variant(DbId), RecordIds}));
    ShowSizes();
    if (TDM* dm = TDM::Instance())
        for (ds.First(); !ds.Eof(); ds.Next())
            dm->GetFileIconIndex(SafeFileName(ds.FieldByName("file_name").AsString()), true);
    ds.First();
}

// With no selection the current row is selected first, so a dataset with rows does not need a
// selection made beforehand. The cursor returns to where it was.
std::vector<TBookmark> TfrmFiles::SelectedOrCurrent()
{
    std::vector<TBookmark> rows;
    if (!files_->Active() || files_->IsEmpty()) return rows;
    auto& sel = gFiles->SelectedRows();
    if (sel.Count() == 0) sel.SetCurrentRowSelected(true);
    const TBookmark back = files_->GetBookmark();
    for (int i = 0; i < sel.Count(); ++i)
        if (sel.GotoItem(i)) rows.push_back(files_->GetBookmark());
    files_->GotoBookmark(back);
    return rows;
}

bool TfrmFiles::CurrentIsStored()
{
    return files_->Active() && !files_->IsEmpty() && files_->FieldByName("file_data").IsNull();
}

std::vector<std::string> TfrmFiles::ExtractFiles(const std::string& Folder)
{
    if (!Client) throw Exception("Not connected.");
    TBusyCursor endWait;
    const std::vector<TBookmark> rows = SelectedOrCurrent();
    int64_t total = 0;
    {
        const TBookmark back = files_->GetBookmark();
        for (const auto& b : rows) {
            files_->GotoBookmark(b);
            // Counts the same rows that TFilesExtractor will fetch, so the progress total fits the
            // transfer.
            if (files_->FieldByName("file_data").IsNull())
                total += files_->FieldByName("file_size").AsLargeInt();
        }
        files_->GotoBookmark(back);
    }
    TProgressForm& progress = StartProgress(kExtractingFilesText, ActiveProgressClient(), total);
    // Closes the progress display on each way out, exceptions included.
    struct TFinish {
        TProgressForm& p;
        ~TFinish() { p.Finish(); }
    } finish{progress};
    TFilesExtractor x;
    x.Extract = [this](const std::string& FileId, const std::string& Name, const std::string& Dir) {
        Client->ExtractFile(DbId, FileId, Dir, Name);
    };
    x.AskClash = [](const std::string& Name, bool OfferAll, bool& ApplyToAll) {
        // The wait cursor is taken off while the question is open and put back for the rest of the
        // transfer.
        ResetWaitCursor();
        const std::string text = Format(kFileExistsQuestion, {Name});
        const int r = MsgBoxButtons(text, {}, {}, OfferAll ? kApplyToAllItems : "", 0, MB_ICONQUESTION,
                                    {std::string("Overwrite"), 10, std::string("Use other name"), 11,
                                     std::string("Skip"), 12, std::string("Cancel"), IDCANCEL});
        ApplyToAll = (r & kCheckedResultBit) != 0;
        BeginWaitCursor();
        // The check box state comes in the same number as the button, so its bit is removed before
        // comparing. Anything but the three listed buttons cancels.
        switch (r & ~kCheckedResultBit) {
        case 10:
            return TClashAction::Overwrite;
        case 11:
            return TClashAction::OtherName;
        case 12:
            return TClashAction::Skip;
        default:
            return TClashAction::Cancel;
        }
    };
    return x.ExtractFiles(*files_, rows, Folder);
}

// Works in fixed stages: collect names and ids, fetch the files, run the drag, then remove what is
// left. An error while fetching is kept in DragError so that the removal still happens.
void TfrmFiles::StartDragOut()
{
    if (!Client || !CurrentIsStored()) return;
    const std::string folder = DragFolder.empty() ? TempFolder() + "drag/" : DragFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::vector<TBookmark> rows = SelectedOrCurrent();
    QList<QUrl> urls;
    std::vector<std::string> paths;
    std::vector<std::string> ids;
    std::set<std::string> used;
    int64_t total = 0;
    {
        const TBookmark back = files_->GetBookmark();
        files_->DisableControls();
        for (const auto& b : rows) {
            files_->GotoBookmark(b);
            if (!files_->FieldByName("file_data").IsNull()) continue;
            std::string name = SafeFileName(files_->FieldByName("file_name").AsString());
            // Only names within this drag are compared; files already in the drag folder are not
            // considered.
            if (used.count(UpperCase(name)))
                name = OtherFileName(name,
                                     [&used](const std::string& n) { return used.count(UpperCase(n)) > 0; });
            used.insert(UpperCase(name));
            paths.push_back(TargetPathInside(folder, name).string());
            ids.push_back(files_->FieldByName("file_id").AsString());
            total += files_->FieldByName("file_size").AsLargeInt();
        }
        files_->GotoBookmark(back);
        files_->EnableControls();
    }
    if (paths.empty()) return;
    DragError.clear();
    // A drop target on this desktop takes the files when the drop happens, so the copies are
    // made before the drag starts; whatever the target leaves behind is wiped when it ends.
    {
        TBusyCursor endWait;
        TProgressForm& progress = StartProgress(kExtractingFilesText, ActiveProgressClient(), total);
        try {
            for (size_t i = 0; i < paths.size(); ++i) {
                const std::filesystem::path p(paths[i]);
                Client->ExtractFile(DbId, ids[i], p.parent_path().string(), p.filename().string());
                urls.push_back(QUrl::fromLocalFile(QString::fromStdString(paths[i])));
            }
        } catch (const std::exception& e) {
            DragError = e.what();
        }
        progress.Finish();
    }
    // After a failed fetch no drag starts, so the target does not receive an incomplete set.
    if (DragError.empty()) {
        if (RunDrag) {
            RunDrag(urls);
        } else {
            auto* drag = new QDrag(gFiles);
            auto* mime = new QMimeData();
            mime->setUrls(urls);
            drag->setMimeData(mime);
            // exec returns when the drag has ended, so the files below are not removed while it is
            // still running.
            drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
        }
    }
    // A target that moved a file has already taken it away, hence the test before wiping.
    for (const auto& p : paths)
        if (std::filesystem::exists(p, ec)) WipeAndDeleteFile(p, false);
    // Removes the folder if it is empty; otherwise the error goes into ec and the folder stays.
    std::filesystem::remove(folder, ec);
    gFiles->SelectedRows().Clear();
    if (!DragError.empty()) MsgBox(DragError, MB_ICONERROR);
}

} // namespace kastelo
