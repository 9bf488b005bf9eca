/*
 * Shows the records of one folder in a grid and runs the editing of a single record against the
 * server. LoadRecords turns the cached field definitions into dataset fields and grid columns,
 * fetches the rows and sorts them. The definition options travel in the tags of fields and
 * columns, where painting, link hits and masking read them. EditRecord wraps the installed editor,
 * writes its result back with ApplyRecords and then ApplyFiles, and holds back loads that arrive
 * meanwhile. CurrentFieldsFolderId ties the columns on screen to their definitions and stored
 * layout, so a layout has to be saved before that key or the columns change.
 */
#include "client/main/RecordsFrame.h"

#include "client/editor/AddRecord.h"
#include "client/grid/DBDataGrid.h"
#include "client/grid/GridLayout.h"
#include "client/main/FoldersFrame.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/SysUtils.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

namespace kastelo
{

namespace
{

// The shown form of a value of a column with the given definition options.
std::string Shown(const std::string& Text, int Options)
{
    // An empty protected value stays empty, so the mask also tells that something is stored.
    if ((Options & foProtected) && !Text.empty()) return TfrmRecords::ProtectedMask;
    // Line breaks become spaces so that the text fits one grid line. The CR of a CRLF pair is
    // skipped, so "a\r\nb" gives "a b" with one space, while a lone CR or LF gives a space of its
    // own.
    if ((Options & foKindMask) == foKindMultiline) {
        std::string out;
        for (size_t i = 0; i < Text.size(); ++i) {
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            out += (Text[i] == '\r' || Text[i] == '\n') ? ' ' : Text[i];
        }
        return out;
    }
    return Text;
}

} // namespace

// The hook is shared by all frames and returned by reference so that it can be assigned. While it
// is empty, EditRecordInEditor returns false without touching the dataset.
std::function<bool(TRecordEditRequest&)>& TfrmRecords::RecordEditor()
{
    static std::function<bool(TRecordEditRequest&)> editor;
    return editor;
}

TfrmRecords::TfrmRecords(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("frmRecords");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    gRecords = new TDBDataGrid(this);
    gRecords->setObjectName("gRecords");
    gRecords->SetOptions(kDefaultGridOptions | DG(dgMultiSelect) | DG(dgColMoving) | DG(dgShowTitleEllipsis) |
                         DG(dgAdaptiveGridLinesColor));
    gRecords->SetShowEllipsis(true);
    gRecords->SetUniqueIdFieldName("record_id");
    // Cells are not edited in place; changes go through EditRecord, which checks the rights and
    // sends them to the server.
    gRecords->SetReadOnly(true);
    l->addWidget(gRecords);
    cdsRecords.Name = "cdsRecords";
    cdsRecords.AddField<TField>(TFieldType::ftString, "record_id", 26);
    cdsRecords.AddField<TField>(TFieldType::ftString, "folder_id", 26);
    cdsRecords.AddField<TField>(TFieldType::ftInteger, "options");
    cdsRecords.AddField<TField>(TFieldType::ftString, "image_id", 26);
    cdsRecords.AddField<TField>(TFieldType::ftString, "perm_parent_id", 26);
    cdsRecords.AddField<TField>(TFieldType::ftInteger, "modified_by");
    cdsRecords.AddField<TField>(TFieldType::ftString, "sort_helper", 50, TFieldKind::fkInternalCalc);
    cdsRecords.AddField<TField>(TFieldType::ftSmallint, "image_index", 0, TFieldKind::fkInternalCalc);
    // Fields below this index belong to the row itself. BuildColumns removes those from this index
    // on, so a fixed field has to be added before this line.
    fixedFieldCount_ = cdsRecords.FieldCount();
    // The row's own fields are never columns: a folder whose definitions give no column (a
    // database node without fields of its own) shows no column rather than these.
    for (int i = 0; i < fixedFieldCount_; ++i)
        cdsRecords.Fields(i).SetVisible(false);
    gRecords->SetDataSet(&cdsRecords);
    // Sets how one cell is painted. It also leaves attachmentMark_ for OnDrawColumnCell, which
    // draws the mark and resets the flag.
    gRecords->SetCellAttributes = [this](TDBDataGrid&, int Col, int Row, TDBDataGridColumn* col,
                                         TCanvas& canvas, TGridDrawState State, TCellAttribs& a) {
        // Reset before the early return, so that a mark meant for another cell is not drawn in
        // this one.
        attachmentMark_ = false;
        if (!col) return;
        const int options = col->Tag();
        // The column of predefined kind 1 carries the record's image. The index was filled in by
        // SortField; a row without one gets image 2.
        if ((options & foPredefinedMask) == 1) {
            TField* img = cdsRecords.FindField("image_index");
            a.ImageIndex = img && !img->IsNull() ? img->AsInteger() : 2;
            // A record with attached files: its title moves right to make room for the mark.
            TField* opt = cdsRecords.FindField("options");
            // Bit 2 of options says that the record has files; EditRecordInEditor sets or clears
            // it after ApplyFiles. Without an image list there is no mark to make room for.
            if (opt && !opt->IsNull() && (opt->AsInteger() & 2) && gRecords->Images()) {
                a.TextLeft += gRecords->Images()->Width();
                attachmentMark_ = true;
            }
        }
        a.Text = QString::fromStdString(Shown(a.Text.toStdString(), options));
        // The cell's text is masked above, and a hint left in place could still show the value.
        if (options & foProtected) a.Hint.clear();
        if (ClickableLinks && (options & foKindMask) == foKindUrl && !(options & foProtected) &&
            !a.Text.isEmpty()) {
            // Colours are in BGR order, so this is blue. It applies while the cell has the grid's
            // own background; a cell painted otherwise, such as a selected one, keeps its font
            // colour.
            if (canvas.BrushColor == gRecords->GridColor()) canvas.FontColor = static_cast<TColor>(0xFF0000);
            // The link under the mouse is underlined.
            if (hotCell_.y() > 0 && hotCell_.x() == Col &&
                hotCell_.y() == Row - gRecords->TopRecord() + gRecords->TitleRows())
                canvas.Font.setUnderline(true);
        }
        // Alternate rows are shaded, except selected cells painted in their own colour.
        if (AlternateColors && AlternateColors() && Row % 2 == 1 &&
            !((State & vcl::gdSelected) && canvas.BrushColor != col->Color()))
            canvas.BrushColor = ShadeColor(canvas.BrushColor, -16);
    };
    gRecords->OnMouseMove = [this](TDBDataGrid& Grid, Qt::KeyboardModifiers, int X, int Y) {
        if (!ClickableLinks) return;
        std::string id, text;
        int row = -1;
        const auto cell = Grid.MouseCoord(X, Y);
        const bool link = HitLink(X, Y, id, text, row);
        // The point (-1, 0) stands for no link: its y of 0 fails the tests for y > 0 here and in
        // the painting.
        const QPoint hot = link ? QPoint(cell.X, cell.Y) : QPoint(-1, 0);
        // Over a link the hand; elsewhere the grid has set its own cursor already.
        if (link) Grid.viewport()->setCursor(Qt::PointingHandCursor);
        // Moves inside the same cell cause no repaint. On a change both the cell left and the cell
        // entered are redrawn, so the underline moves along.
        if (hot == hotCell_) return;
        if (hotCell_.y() > 0) Grid.InvalidateCell(hotCell_.x(), hotCell_.y());
        hotCell_ = hot;
        if (hotCell_.y() > 0) Grid.InvalidateCell(hotCell_.x(), hotCell_.y());
    };
    gRecords->OnDrawColumnCell = [this](TDBDataGrid& Grid, const QRect& Rect, int, int, TDBDataGridColumn*,
                                        TGridDrawState) {
        // The flag is taken and reset at once, so one cell's attributes give at most one mark.
        if (!attachmentMark_) return;
        attachmentMark_ = false;
        vcl::TImageList* images = Grid.Images();
        QPainter* p = Grid.Canvas().Painter();
        // An image list too short to hold the mark leaves the reserved space blank instead of
        // reading past its end.
        if (!images || !p || images->Count() <= AttachmentImage) return;
        const QPixmap& mark = images->Image(AttachmentImage);
        p->drawPixmap(Rect.left() + 2, Rect.top() + (Rect.height() - images->Height()) / 2, mark);
    };
    // SortField may rewrite the field name, so the grid sorts by what it leaves in Field.
    gRecords->OnSortField = [this](TDBDataGrid&, QString& Field, int) { SortField(Field); };
    gRecords->OnMouseDown = [this](TDBDataGrid&, Qt::MouseButton b, Qt::KeyboardModifiers, int X, int Y) {
        // Reset at the start of each press, so the flag tells whether the latest one hit a link.
        // It is set even when no OpenLink is assigned.
        LinkClicked = false;
        if (!ClickableLinks || b != Qt::LeftButton) return;
        std::string id, text;
        int row = -1;
        if (!HitLink(X, Y, id, text, row)) return;
        LinkClicked = true;
        LastOpenedRecordId() = id;
        if (!OpenLink) return;
        try {
            // Field macros take the clicked row's values. The opener asks before anything but a web
            // address and shows the second expansion there, with protected values masked and not
            // fetched; it never runs the text through a shell.
            TClientDataSet::TRowScope scope(cdsRecords, row);
            // CurrentFieldsFolderId holds the key that LoadRecords cached the definitions under,
            // so they are normally found here without a server call.
            TClientDataSet& fields = GetFieldsDataSet(CurrentDbId, CurrentFieldsFolderId);
            TSekvarClient* client = Client;
            const std::string target =
                ExpandFieldMacros(text, cdsRecords, fields, CurrentDbId,
                                  [client](const std::string& Method, const std::vector<Variant>& Params) {
                                      if (!client) throw Exception("No server connection.");
                                      return client->Call(Method, Params);
                                  });
            // The same text is expanded again with a fetcher that returns the mask instead of
            // calling the server, which gives the form fit to be shown.
            const std::string shown = ExpandFieldMacros(text, cdsRecords, fields, CurrentDbId,
                                                        [](const std::string&, const std::vector<Variant>&) {
                                                            return Variant(std::string(ProtectedMask));
                                                        });
            OpenLink(target, shown);
        } catch (const std::exception&) {
            ShowCurrentException();
        }
    };
    // Puts the "-" markers in place, so that the first LoadRecords sees a changed key and builds
    // the columns.
    Clear();
}

// The layout is saved while the grid still has its columns and dataset. An exception leaving a
// destructor would end the program, so a failed save is dropped.
TfrmRecords::~TfrmRecords()
{
    try {
        ClearCaches();
    } catch (...) {
    }
    // The dataset is a member and is destroyed before the QWidget base deletes its child grid, so
    // the grid has to let go of it here.
    gRecords->SetDataSet(nullptr);
}

TCustomSettings& TfrmRecords::Store() const
{
    return Settings ? *Settings : ProgramSettings();
}

// Returns the field definitions from the cache or fetches them on a miss, with C when given and
// Client otherwise. A folder without a fields folder shares the entry of its database. Callers get
// the cached dataset itself with its one cursor, and the reference holds until ClearCaches.
TClientDataSet& TfrmRecords::GetFieldsDataSet(const std::string& DbId, const std::string& FieldsFolderId,
                                              TSekvarClient* C)
{
    const std::string key = FieldsFolderId.empty() ? DbId : FieldsFolderId;
    auto it = fieldsCache_.find(key);
    if (it != fieldsCache_.end()) return *it->second;
    auto ds = std::make_unique<TClientDataSet>();
    ds->SetData((C ? C : Client)->Call("GetFields", {Variant(DbId), Variant(FieldsFolderId)}));
    // Stored after the call has succeeded, so a failed fetch leaves no empty entry and the next
    // request asks the server again.
    return *(fieldsCache_[key] = std::move(ds));
}

// Works like GetFieldsDataSet and under the same key, in a cache of its own; ClearCaches empties
// both.
TClientDataSet& TfrmRecords::GetSectionsDataSet(const std::string& DbId, const std::string& FieldsFolderId)
{
    const std::string key = FieldsFolderId.empty() ? DbId : FieldsFolderId;
    auto it = sectionsCache_.find(key);
    if (it != sectionsCache_.end()) return *it->second;
    auto ds = std::make_unique<TClientDataSet>();
    ds->SetData(Client->Call("GetSections", {Variant(DbId), Variant(FieldsFolderId)}));
    return *(sectionsCache_[key] = std::move(ds));
}

// Drops the rows, columns and sort order without saving the layout, so a caller that wants to keep
// it calls SaveLayout first. The "-" markers mean that nothing is loaded, which differs from an
// empty folder id, a value LoadRecords accepts.
void TfrmRecords::Clear()
{
    cdsRecords.SetData(Variant::Null());
    gRecords->Columns().Clear();
    gRecords->SetSortedFields({});
    hotCell_ = QPoint(-1, 0);
    CurrentFieldsFolderId = "-";
    CurrentFolderId = "-";
    justCleared_ = true;
}

void TfrmRecords::SaveLayout(const std::string& FieldsFolderId)
{
    // Without an open dataset or a real key there is no layout worth keeping, and writing one
    // could replace a good stored layout.
    if (!cdsRecords.Active() || FieldsFolderId.empty() || FieldsFolderId == "-") return;
    TCustomSettings& s = Store();
    const std::string section = "Folders\\" + FieldsFolderId;
    s.OpenSection(section);
    SaveGridLayout(*gRecords, s.Section(), static_cast<unsigned>(LayoutFlags), &DefaultColumns);
    s.SaveSection(section);
}

// The layout is saved first, while its key is still known. Resetting the key makes the next
// LoadRecords fetch the definitions again and rebuild the columns.
void TfrmRecords::ClearCaches()
{
    SaveLayout(CurrentFieldsFolderId);
    CurrentFieldsFolderId = "-";
    fieldsCache_.clear();
    sectionsCache_.clear();
}

void TfrmRecords::BuildColumns(TClientDataSet& Fields)
{
    gRecords->BeginLayout();
    // Ends the layout on every way out, including the exception that BuildGridColumns throws for
    // an unknown data type.
    struct TEnd {
        TDBDataGrid* g;
        ~TEnd() { g->EndLayout(); }
    } end{gRecords};
    // The rows go first, as their fields are about to be removed. Removal runs from the last field
    // down to the fixed ones, so no index shifts under the loop.
    cdsRecords.SetData(Variant::Null());
    while (cdsRecords.FieldCount() > fixedFieldCount_)
        cdsRecords.RemoveField(cdsRecords.Fields(cdsRecords.FieldCount() - 1));
    BuildGridColumns(*gRecords, cdsRecords, Fields, true, &DefaultColumns);
}

// Adds one grid column per field definition, in the order of Fields, and moves that dataset's
// cursor to its end. With AddFields false the dataset keeps the fields it has, and a definition
// without a field still gets a column. Defaults, when given, receives the starting set-up of those
// columns that have a field.
void TfrmRecords::BuildGridColumns(TDBDataGrid& Grid, TClientDataSet& DataSet, TClientDataSet& Fields,
                                   bool AddFields, TSetupColumns* Defaults)
{
    if (Defaults) Defaults->Clear();
    Grid.Columns().Clear();
    for (Fields.First(); !Fields.Eof(); Fields.Next()) {
        const int type = Fields.FieldByName("data_type").AsInteger();
        const int options = Fields.FieldByName("options").AsInteger();
        const std::string name = GetRecordColumnName(Fields.FieldByName("field_id").AsString(), options);
        TFieldType ft;
        int size = 0, width;
        TAlignment align = TAlignment::taLeftJustify;
        // Chooses the field type, the alignment and the width in characters, which is turned into
        // pixels further down.
        switch (type) {
        case 1:
            ft = TFieldType::ftInteger, width = 6, align = TAlignment::taRightJustify;
            break;
        case 2:
            ft = TFieldType::ftFloat, width = 6, align = TAlignment::taRightJustify;
            break;
        case 3:
            // Predefined texts are strings of at most 150 characters. The others become memos, 40
            // characters wide when multiline and 15 otherwise, and SortField has to sort these
            // through a helper field.
            if (options & foPredefinedMask)
                ft = TFieldType::ftString, size = 150, width = 25;
            else
                ft = TFieldType::ftMemo, width = (options & foKindMask) == foKindMultiline ? 40 : 15;
            break;
        case 4:
            ft = TFieldType::ftDateTime, width = 18;
            break;
        case 5:
            ft = TFieldType::ftDateTime, width = 10;
            break;
        case 6:
            ft = TFieldType::ftInteger, width = 4, align = TAlignment::taCenter;
            break;
        default:
            // One unknown type stops the whole build; in LoadRecords this ends in a cleared frame
            // and the exception going on to the caller.
            throw Exception(UnknownFieldTypeMessage);
        }
        TField* f = DataSet.FindField(name);
        if (!f && AddFields) f = &DataSet.AddField<TField>(ft, name, size);
        if (f) {
            f->SetTag(options);
            f->SetDisplayWidth(width);
            f->SetAlignment(align);
            f->SetDisplayLabel(Fields.FieldByName("field_name").AsString());
            if (ft == TFieldType::ftMemo)
                f->OnGetText = [](TField& F, std::string& Text, bool) { Text = F.AsString(); };
            else if (type == 6)
                f->OnGetText = [](TField& F, std::string& Text, bool Display) {
                    // For display, null and 0 give an empty text and any other number gives "+".
                    // The text for editing keeps the number itself.
                    Text = F.IsNull() ? std::string()
                           : Display  ? (F.AsInteger() != 0 ? "+" : "")
                                      : F.AsString();
                };
        }
        auto& c = Grid.Columns().Add();
        c.SetFieldName(QString::fromStdString(name));
        c.Title().SetCaption(QString::fromStdString(Fields.FieldByName("field_name").AsString()));
        c.SetTag(options);
        c.SetAlignment(align);
        c.SetWidth(c.PixelsOfChars(width));
        // Together with the next test, a column starts visible when it is neither hidden nor
        // protected. A predefined protected column passes this expression and is then switched off
        // below.
        c.SetVisible(!(options & (foProtected | foHidden)) || (options & foPredefinedMask) != 0
                         ? !(options & foHidden)
                         : false);
        if ((options & foProtected) && !(options & foHidden)) c.SetVisible(false);
        // The defaults keep the width in characters, while the column itself has it in pixels. The
        // column of predefined kind 1 is marked as mandatory.
        if (Defaults && f) {
            TSetupColumn& d = Defaults->Add();
            d.Caption = c.Title().Caption();
            d.FieldName = c.FieldName();
            d.Width = width;
            d.Alignment = align;
            d.TextColor = c.FontColor();
            d.Color = c.Color();
            d.Visible = c.Visible();
            d.Tag = options;
            d.Options = scoDefault | ((options & foPredefinedMask) == 1 ? scoMandatory : 0u);
        }
    }
}

// Shows the records of Folder. A null Folder saves the layout and clears the frame; a folder id of
// "-" empties the rows but leaves the columns. Otherwise the columns are rebuilt when the fields
// key changes, and then the rows are fetched and sorted.
void TfrmRecords::LoadRecords(const TFolderData* Folder, int Options, const std::string& FieldList,
                              const std::string& RecordIds)
{
    // A load now would replace the rows under the open editor, so the request is kept for
    // LoadDeferred. A newer request replaces an older one, and the folder is copied because the
    // caller's object may be gone by then.
    if (editorOpen_ > 0) {
        auto d = std::make_unique<TDeferredLoad>();
        d->Clear = Folder == nullptr;
        if (Folder) d->Folder = std::make_unique<TFolderData>(*Folder);
        d->Options = Options;
        d->FieldList = FieldList;
        d->RecordIds = RecordIds;
        deferredLoad_ = std::move(d);
        return;
    }
    TBusyCursor busy;
    if (!Folder) {
        SaveLayout(CurrentFieldsFolderId);
        Clear();
        return;
    }
    if (Folder->FolderId == "-") {
        cdsRecords.SetData(Variant::Null());
        CurrentFolderId = "-";
        return;
    }
    try {
        // Done before the sorting below, which asks ImageIndexOf for the image of each row.
        if (Folder->FolderId.empty() && LoadCustomImages) LoadCustomImages(Folder->DbId, *Client);
        // Loading the same folder again keeps the selection.
        if (Folder->FolderId != CurrentFolderId) gRecords->SelectedRows().Clear();
        // Released after the layout: what the controls' links raise on release reaches the
        // caller, never a destructor's end.
        TControlsHeld held(cdsRecords);
        gRecords->BeginLayout();
        struct TEndLayout {
            TDBDataGrid* g;
            ~TEndLayout() { g->EndLayout(); }
        } endLayout{gRecords};
        // The index is dropped before the steps below, which may remove the field it is built on.
        cdsRecords.SetIndexName({});
        const std::string key = Folder->FieldsFolderId.empty() ? Folder->DbId : Folder->FieldsFolderId;
        if (key != CurrentFieldsFolderId) {
            // The grid still shows the old folder's columns here, so they are saved under the old
            // key before being replaced.
            SaveLayout(CurrentFieldsFolderId);
            cdsRecords.SetData(Variant::Null());
            BuildColumns(GetFieldsDataSet(Folder->DbId, Folder->FieldsFolderId));
            TCustomSettings& s = Store();
            if (s.OpenSection("Folders\\" + key))
                LoadGridLayout(*gRecords, s.Section(), static_cast<unsigned>(LayoutFlags));
            // The stored order may name a column that no longer exists. The name is the part
            // before the first ";" and the first space; when no column has it, the first column is
            // used.
            const QString sorted = gRecords->SortedFields();
            if (sorted.isEmpty() ||
                FindColumnIndex(*gRecords, sorted.split(';').front().split(' ').front()) < 0)
                gRecords->SetSortedFields(gRecords->Columns().Count() > 0 ? gRecords->Columns()[0].FieldName()
                                                                          : QString());
            // Set after the columns stand, so the key does not name a set that failed to build.
            CurrentFieldsFolderId = key;
        }
        Variant ids;
        // Splits the ids at line ends and skips empty lines. The added "\n" flushes the last one,
        // so "a\r\nb" gives the two items a and b. Without ids the variant stays unset.
        if (!RecordIds.empty()) {
            std::vector<Variant> items;
            std::string line;
            for (char ch : RecordIds + "\n") {
                if (ch == '\r') continue;
                if (ch == '\n') {
                    if (!line.empty()) items.emplace_back(line);
                    line.clear();
                } else {
                    line += ch;
                }
            }
            ids = VarArrayOf(std::move(items));
        }
        std::string fieldList = FieldList;
        // Replaces the caller's list with the visible columns whose names start with "f_", such as
        // "f_1,f_2". Fields of hidden columns leave the dataset, as their values are not
        // requested.
        if (FetchVisibleFieldsOnly) {
            fieldList.clear();
            for (int i = 0; i < gRecords->Columns().Count(); ++i) {
                auto& c = gRecords->Columns()[i];
                const std::string n = c.FieldName().toStdString();
                if (!c.FieldName().startsWith("f_", Qt::CaseInsensitive)) continue;
                if (c.Visible())
                    fieldList += (fieldList.empty() ? "" : ",") + n;
                else if (TField* f = cdsRecords.FindField(n))
                    cdsRecords.RemoveField(*f);
            }
        }
        CurrentDbId = Folder->DbId;
        cdsRecords.SetData(Client->Call("GetRecords", {Variant(Folder->DbId), Variant(Folder->FolderId),
                                                       Variant(Options), ids, Variant(fieldList)}));
        // After the first load since Clear the cursor stays where the sorting left it; later loads
        // go to the first row.
        if (!justCleared_) {
            gRecords->Resort();
            cdsRecords.First();
        } else {
            gRecords->Resort();
        }
        justCleared_ = false;
        CurrentFolderId = Folder->FolderId;
    } catch (...) {
        // A failure midway could leave one folder's columns over another's rows, so the frame is
        // emptied before the caller gets the error.
        Clear();
        throw;
    }
}

// Prepares the rows for sorting. It fills image_index on all of them, whatever the sort field, and
// for a memo also sort_helper, to which Field is then redirected.
void TfrmRecords::SortField(QString& Field)
{
    if (!cdsRecords.Active()) return;
    const std::string first = Field.split(';').front().split(' ').front().toStdString();
    TField* f = cdsRecords.FindField(first);
    const bool memo = f && f->DataType() == TFieldType::ftMemo;
    const TBookmark b = cdsRecords.GetBookmark();
    const bool log = cdsRecords.LogChanges();
    // With logging off these posts do not enter the change log, so they neither count as user
    // changes nor go to the server with ApplyRecords.
    cdsRecords.SetLogChanges(false);
    // With an index active, posting a changed key could move the row and make the loop skip or
    // repeat records.
    cdsRecords.SetIndexName({});
    cdsRecords.DisableControls();
    TField& helper = cdsRecords.FieldByName("sort_helper");
    TField& image = cdsRecords.FieldByName("image_index");
    TField& imageId = cdsRecords.FieldByName("image_id");
    for (cdsRecords.First(); !cdsRecords.Eof(); cdsRecords.Next()) {
        cdsRecords.Edit();
        // The helper holds 50 characters, so memos that agree in their first 50 sort as equal.
        if (memo) helper.SetAsString(f->AsString().substr(0, 50));
        image.SetAsInteger(ImageIndexOf ? ImageIndexOf(imageId.AsVariant(), 2) : 2);
        cdsRecords.Post();
    }
    cdsRecords.SetLogChanges(log);
    // The loop ended behind the last row. The former row is found again if its bookmark still
    // holds, before the controls are enabled and show the position.
    if (!b.empty() && cdsRecords.BookmarkValid(b)) cdsRecords.GotoBookmark(b);
    cdsRecords.EnableControls();
    // The name alone is exchanged, so what follows it in the sort text, such as a direction,
    // stays.
    if (memo) Field.replace(QString::fromStdString(first), "sort_helper");
}

// Gives the text of a cell as the grid shows it, with protected values masked and line breaks
// flattened. A column whose field is not in the dataset gives an empty text.
std::string TfrmRecords::CellText(int Column, int Row)
{
    auto& c = gRecords->Columns()[Column];
    TField* f = cdsRecords.FindField(c.FieldName().toStdString());
    if (!f) return {};
    TClientDataSet::TRowScope scope(cdsRecords, Row);
    return Shown(f->DisplayText(), c.Tag());
}

bool TfrmRecords::HitLink(int X, int Y, std::string& RecordId, std::string& Text)
{
    int row = -1;
    return HitLink(X, Y, RecordId, Text, row);
}

// Tells whether a point lies on the text of a visible, unprotected link column. RecordId, Text and
// Row are filled before the last tests, so they mean something only when the result is true.
bool TfrmRecords::HitLink(int X, int Y, std::string& RecordId, std::string& Text, int& Row)
{
    const auto cell = gRecords->MouseCoord(X, Y);
    if (cell.X < 0 || cell.Y < gRecords->TitleRows()) return false;
    // Grid columns after the indicator are the data columns in order, hidden ones with no width.
    const int index = cell.X - gRecords->IndicatorOffset();
    if (index < 0 || index >= gRecords->Columns().Count()) return false;
    TDBDataGridColumn* col = &gRecords->Columns()[index];
    if (!col->Visible() || (col->Tag() & foKindMask) != foKindUrl || (col->Tag() & foProtected)) return false;
    const int row = gRecords->RecordOfGridRow(cell.Y);
    if (row < 0 || row >= cdsRecords.RecordCount()) return false;
    TField* f = cdsRecords.FindField(col->FieldName().toStdString());
    if (!f) return false;
    TClientDataSet::TRowScope scope(cdsRecords, row);
    Text = f->DisplayText();
    RecordId = cdsRecords.FieldByName("record_id").AsString();
    Row = row;
    if (Text.empty()) return false;
    // Only the text counts as the link, not the rest of the cell. With the cell's left edge at 100
    // and a text 50 pixels wide, X from 102 to 152 is a hit.
    const QRect r = gRecords->CellRect(cell.X, cell.Y);
    const int width = gRecords->fontMetrics().horizontalAdvance(QString::fromStdString(Text));
    return X >= r.left() + 2 && X <= r.left() + 2 + width;
}

void TfrmRecords::LoadDeferred()
{
    // Taken out of the member first, so a request runs at most once and the load below starts with
    // an empty slot.
    std::unique_ptr<TDeferredLoad> d = std::move(deferredLoad_);
    if (!d || editorOpen_ > 0) return;
    LoadRecords(d->Clear ? nullptr : d->Folder.get(), d->Options, d->FieldList, d->RecordIds);
}

// Runs the editor and afterwards the load that was held back meanwhile. Mode 1 edits the current
// record, mode 2 copies it, and other modes add a new one.
bool TfrmRecords::EditRecord(const std::string& DbId, const std::string& FolderId, bool Silent,
                             const std::vector<std::string>* FileNames, int Mode,
                             const std::string& PermObjectId, const std::string& FieldsFolderId)
{
    bool result = false;
    ++editorOpen_;
    try {
        result = EditRecordInEditor(DbId, FolderId, Silent, FileNames, Mode, PermObjectId, FieldsFolderId);
    } catch (...) {
        // Lowered before LoadDeferred, as a load with the count still raised would be put off
        // again. An error of that load is dropped here so that the editor's own error reaches the
        // caller.
        --editorOpen_;
        try {
            LoadDeferred();
        } catch (...) {
        }
        throw;
    }
    --editorOpen_;
    LoadDeferred();
    return result;
}

// Prepares the row and the rights, then shows the editor until its changes are stored or the user
// gives up. The result is true once changes have been applied; false covers a cancel, a missing
// row or editor, and an OK without changes.
bool TfrmRecords::EditRecordInEditor(const std::string& DbId, const std::string& FolderId, bool Silent,
                                     const std::vector<std::string>* FileNames, int Mode,
                                     const std::string& PermObjectId, const std::string& FieldsFolderId)
{
    auto& editor = RecordEditor();
    if (!editor || !Client) return false;
    // The files dataset outlives the request, whose editor refers to it.
    TClientDataSet files;
    files.Name = "cdsFiles";
    TRecordEditRequest req;
    req.Frame = this;
    req.Mode = Mode;
    req.DbId = DbId;
    req.Silent = Silent;
    if (FileNames) req.FileNames = *FileNames;
    req.Files = &files;
    TBookmark back;
    std::string sourceId;
    {
        TBusyCursor busy;
        if (gRecords->isVisible() && gRecords->isEnabled()) gRecords->setFocus();
        // Marks the row to return to when adding or copying is cancelled; for a copy it is also
        // the source row.
        back = cdsRecords.Active() ? cdsRecords.GetBookmark() : TBookmark();
        gRecords->SelectedRows().Clear();
        std::string permObject = PermObjectId;
        if (Mode == 1) {
            if (!cdsRecords.Active() || cdsRecords.IsEmpty()) return false;
            // Bit 1 of options makes the record its own object for rights; otherwise they come
            // from the one in perm_parent_id.
            permObject = (cdsRecords.FieldByName("options").AsInteger() & 1)
                             ? cdsRecords.FieldByName("record_id").AsString()
                             : cdsRecords.FieldByName("perm_parent_id").AsString();
            req.CanSave = Client->HasRight(DbId, urModifyRecords, {}, permObject);
            // Without the right to modify, the row stays out of edit state and the editor can just
            // show it.
            if (req.CanSave) cdsRecords.Edit();
        } else if (Mode == 2) {
            TClientDataSet source;
            // The clone has its own cursor, so it stays on the source row while cdsRecords appends
            // the copy.
            source.CloneCursor(cdsRecords, false);
            if (back.empty() || !source.BookmarkValid(back)) return false;
            source.GotoBookmark(back);
            const std::string title = source.FindField("record_title")
                                          ? source.FieldByName("record_title").AsString()
                                          : std::string();
            // Field by field name: the clone's field list need not be in the same order.
            std::vector<std::pair<TField*, TDbValue>> values;
            for (int i = 0; i < cdsRecords.FieldCount(); ++i) {
                TField& f = cdsRecords.Fields(i);
                // Calculated fields such as image_index are not copied; SortField fills them in.
                if (f.Calculated()) continue;
                if (TField* from = source.FindField(f.FieldName())) values.emplace_back(&f, from->Value());
            }
            // The free title is asked first: a failed call leaves no half-copied row behind.
            const Variant freeTitle =
                Client->Call("GetAvailableRecordTitle", {Variant(DbId), Variant(FolderId), Variant(title)});
            cdsRecords.Append();
            try {
                for (auto& [f, v] : values)
                    f->SetValue(v);
                if (TField* t = cdsRecords.FindField("record_title")) t->SetAsString(VarToStr(freeTitle));
            } catch (...) {
                cdsRecords.Cancel();
                throw;
            }
            // The copy keeps the source's record_id while the editor is open, so that its protected
            // values can be fetched; it becomes "-" at OK.
            sourceId = source.FieldByName("record_id").AsString();
        } else if (cdsRecords.State() != TDataSetState::dsInsert) {
            // A row already being inserted is used as it stands. Otherwise one is appended, with
            // "-" as the id until the server gives a real one.
            if (!cdsRecords.Active()) return false;
            cdsRecords.Append();
            cdsRecords.FieldByName("record_id").SetAsString("-");
        }
        // Any failure from here on leaves no row in insert or edit state behind.
        try {
            if (Mode != 1) {
                // A copy must not keep the source's rights and attachment bits or its times and
                // user. The emptied time_created is also what makes the code after OK fill in
                // provisional values.
                if (!FolderId.empty()) cdsRecords.FieldByName("folder_id").SetAsString(FolderId);
                cdsRecords.FieldByName("options").SetAsInteger(0);
                cdsRecords.FieldByName("modified_by").SetAsInteger(0);
                for (const char* n : {"time_created", "time_modified", "user_name"})
                    if (TField* f = cdsRecords.FindField(n)) f->Clear();
            }
            if (Mode != 1) req.CanSave = true;
            // Managing files needs the right to save as well, since attached files are stored as
            // part of saving the record.
            req.CanManageFiles = req.CanSave && Client->HasRight(DbId, urManageAttachments, {}, permObject);
            req.CanExtractFiles = Client->HasRight(DbId, urExtractAttachments, {}, permObject);
            req.CanViewProtected = Client->HasRight(DbId, urViewProtected, {}, permObject);
            req.Fields = &GetFieldsDataSet(DbId, FieldsFolderId);
            req.Sections = &GetSectionsDataSet(DbId, FieldsFolderId);
        } catch (...) {
            cdsRecords.Cancel();
            throw;
        }
        Client->ResetFileTransfer();
    }
    // Declared after the preparations, so from here on each way out, exceptions included, resets
    // the file transfer.
    struct TReset {
        TSekvarClient* c;
        ~TReset() { c->ResetFileTransfer(); }
    } reset{Client};
    // Set once "ApplyRecords" stored a new or copied row: a later OK after a failed "ApplyFiles"
    // must not turn the stored row back into a new one.
    bool stored = false;
    try {
        for (;;) {
            // Each pass shows the editor once. A failed server call sets ShowAgain and comes back
            // here with the user's input still in the row.
            if (!editor(req)) {
                // Removes the unfinished row or the pending changes. After adding or copying, the
                // cursor goes back to the row it came from.
                cdsRecords.CancelUpdates();
                if (Mode != 1 && !back.empty() && cdsRecords.BookmarkValid(back))
                    cdsRecords.GotoBookmark(back);
                return false;
            }
            // A row shown without the right to modify is not in edit state and has nothing to
            // post.
            if (cdsRecords.State() == TDataSetState::dsEdit ||
                cdsRecords.State() == TDataSetState::dsInsert) {
                TField* created = cdsRecords.FindField("time_created");
                if (created && created->IsNull()) {
                    // The local time is provisional; the values in the server's reply replace it
                    // below.
                    created->SetAsDateTime(Now());
                    if (TField* m = cdsRecords.FindField("time_modified")) m->SetAsDateTime(Now());
                    if (TField* u = cdsRecords.FindField("user_name")) u->SetAsString("\xC2\xA0");
                }
                if (Mode == 2 && !stored) cdsRecords.FieldByName("record_id").SetAsString("-");
                cdsRecords.Post();
            }
            const bool fileChanges = files.Active() && files.ChangeCount() > 0;
            // An OK that changed neither the record nor its files makes no server call.
            if (cdsRecords.ChangeCount() == 0 && !fileChanges) return false;
            TBusyCursor busy;
            if (cdsRecords.ChangeCount() > 0) {
                Variant reply;
                try {
                    reply =
                        Client->Call("ApplyRecords", {Variant(DbId), cdsRecords.Delta(), Variant::Null()});
                } catch (...) {
                    // The change log is not merged yet, so the next OK sends these changes again
                    // along with any corrections.
                    ShowCurrentException();
                    cdsRecords.Edit();
                    // The copy shown again fetches its protected values from the source.
                    if (Mode == 2 && !sourceId.empty())
                        cdsRecords.FieldByName("record_id").SetAsString(sourceId);
                    req.ShowAgain = true;
                    continue;
                }
                // The sent changes become the stored state, so if ApplyFiles fails later, another
                // pass does not send them a second time.
                cdsRecords.MergeChangeLog();
                const bool log = cdsRecords.LogChanges();
                // The server's values are written without logging, as they are already stored
                // there.
                cdsRecords.SetLogChanges(false);
                cdsRecords.Edit();
                const int n = reply.IsArray() ? VarArrayHighBound(reply, 1) + 1 : 0;
                // A position beyond the reply's end gives null. With five elements, item(5) would
                // be null, so options is written only when a sixth exists.
                auto item = [&reply, n](int i) {
                    return i < n ? reply.GetElementAt(static_cast<size_t>(i)) : Variant::Null();
                };
                // The reply holds, from position 0: record id, creation time, modification time,
                // permission parent, user and options. An edited record takes just the
                // modification time and the user.
                if (Mode != 1) {
                    cdsRecords.FieldByName("record_id").SetAsVariant(item(0));
                    if (TField* f = cdsRecords.FindField("time_created")) f->SetAsVariant(item(1));
                    cdsRecords.FieldByName("perm_parent_id").SetAsVariant(item(3));
                    if (n > 5) cdsRecords.FieldByName("options").SetAsVariant(item(5));
                    stored = true;
                }
                if (TField* f = cdsRecords.FindField("time_modified")) f->SetAsVariant(item(2));
                if (TField* f = cdsRecords.FindField("user_name")) f->SetAsVariant(item(4));
                for (int i = 0; i < cdsRecords.FieldCount(); ++i) {
                    TField& f = cdsRecords.Fields(i);
                    // A protected value typed in the editor is replaced by the mask once it is
                    // stored, so the plain text does not stay in the row. Empty values remain
                    // empty.
                    if ((f.Tag() & foProtected) && !f.IsNull() && !f.AsString().empty())
                        f.SetAsString(ProtectedMask);
                }
                cdsRecords.Post();
                cdsRecords.SetLogChanges(log);
            }
            if (files.Active() && files.ChangeCount() > 0) {
                int64_t total = 0;
                // A new record gets its id from ApplyRecords, which is why the files are sent
                // second and take the id here.
                const std::string recordId = cdsRecords.FieldByName("record_id").AsString();
                for (files.First(); !files.Eof(); files.Next()) {
                    // Progress counts files that carry data; an entry without data has no content
                    // to send and adds nothing to the total.
                    if (TField* d = files.FindField("file_data"); d && !d->IsNull())
                        if (TField* s = files.FindField("file_size")) total += s->AsLargeInt();
                    if (Mode != 1)
                        if (TField* r = files.FindField("record_id")) {
                            files.Edit();
                            r->SetAsString(recordId);
                            files.Post();
                        }
                }
                auto& progress = StartProgress(AttachingFilesMessage, nullptr, total);
                try {
                    Client->Call("ApplyFiles", {Variant(DbId), files.Delta()});
                    progress.Finish();
                } catch (...) {
                    // The progress display is closed before the error is shown. The record itself
                    // is already stored, and the file changes stay in their log for the next OK.
                    progress.Finish();
                    ShowCurrentException();
                    cdsRecords.Edit();
                    req.ShowAgain = true;
                    continue;
                }
                const bool log = cdsRecords.LogChanges();
                cdsRecords.SetLogChanges(false);
                cdsRecords.Edit();
                TField& o = cdsRecords.FieldByName("options");
                // Keeps the attachment bit in step with the files without touching other bits:
                // options 5 becomes 7 with files, and 7 becomes 5 when the last one is gone.
                o.SetAsInteger(files.IsEmpty() ? (o.AsInteger() & ~2) : (o.AsInteger() | 2));
                cdsRecords.Post();
                cdsRecords.SetLogChanges(log);
                files.MergeChangeLog();
                Client->ResetFileTransfer();
                files.SetData(Variant::Null());
            }
            return true;
        }
    } catch (...) {
        // Reached by errors that the inner handlers do not catch, such as one thrown by the
        // editor. No half-edited row or pending change is left for a later save to send.
        cdsRecords.CancelUpdates();
        throw;
    }
}

} // namespace kastelo
