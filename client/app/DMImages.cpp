/*
 * Keeps the pictures of database records and runs the picker in which a user chooses one. ImagesDB
 * starts with the database, folder and built-in record images; UpdateCustomImages appends each
 * database's own icons behind them and records every row in table_, while known_ maps a custom
 * image id to its index. PrepareImageSelector copies the images offered for one database into
 * ImagesSel and numbers the table entries to match, so it has to run before Popup and before a
 * cell click can be turned back into an id. btCustomizeClick edits the set through a dialog, sends
 * the changes to the server and then brings the table into line. Indices in ImagesDB stay valid
 * until ClearCustomImages cuts the list back.
 */
#include "client/app/DMImages.h"

#include "client/app/BuiltInImages.h"
#include "client/app/DM.h"
#include "client/app/FileIcons.h"
#include "client/app/ImageSelector.h"
#include "client/app/ServerInfo.h"
#include "core/common/Guids.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/SekvarProgressClient.h"
#include "platform/vcl/ImageList.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QMenu>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace kastelo
{

namespace
{

// Images16 indices of the database and folder images, in ImagesDB order.
constexpr int kDbFolderImages[TDMImages::kFirstRecordImage] = {20, 21, 31, 29, 72, 73, 74, 76, 77, 74};
// Icon streams are small; a header that claims a huge picture is refused before decoding.
constexpr int kIconAllocationLimitMb = 16;

// The length test comes first because with a shorter name size() - 4 would wrap round and substr
// would throw.
bool EndsWithIco(const std::string& Name)
{
    return Name.size() >= 4 && SameText(std::string_view(Name).substr(Name.size() - 4), ".ico");
}

// The flag may arrive as text or as a number or boolean. Text is converted to an integer first, so
// "0" means not deleted and "1" deleted; a null field counts as not deleted.
bool RowDeleted(const TField& F)
{
    if (F.IsNull()) return false;
    const Variant v = F.AsVariant();
    return VarIsStr(v) ? VarToInt(v) != 0 : VarToBool(v);
}

} // namespace

// Returns 0 for every id that is not a built-in image, including one of the wrong length or one
// that does not decode, so callers can use the result as a condition. A built-in id decodes to a
// GUID whose first three parts are zero and whose last byte is the number: a last byte of 7 gives
// 7, one of 22 gives 0.
int BuiltInImageNumber(const std::string& ImageId)
{
    if (ImageId.size() != kGuidCodeLength) return 0;
    TGUID g;
    try {
        g = CodeToGuid(ImageId);
    } catch (const std::exception&) {
        return 0;
    }
    if (g.D1() != 0 || g.D2() != 0 || g.D3() != 0) return 0;
    // The number comes from the server: anything outside 1..21 is no built-in image.
    const int n = g.Bytes[15];
    return n >= 1 && n <= TDMImages::kBuiltInRecordImages ? n : 0;
}

TDMImages::TDMImages()
{
    setObjectName("DMImages");
    Images16 = new vcl::TImageList(this, 16, 16);
    Images16->setObjectName("Images16");
    FillImages16(*Images16);
    ImagesDB = new vcl::TImageList(this, 16, 16);
    ImagesDB->setObjectName("ImagesDB");
    // The order of filling matters: these images come first and the record images follow, because
    // built-in image n is looked up at kFirstRecordImage + n - 1 and custom icons are appended
    // after both groups.
    for (int i : kDbFolderImages)
        ImagesDB->Add(Images16->Image(i));
    for (const char* name : kRecordImageResources)
        AddIconResource(name, *ImagesDB);
    ImagesSel = new vcl::TImageList(this, 16, 16);
    ImagesSel->setObjectName("ImagesSel");
    SysImagesSmall = new vcl::TImageList(this, 16, 16);
    SysImagesSmall->setObjectName("SysImagesSmall");
    SysImagesSmall->SetShareImages(true);
    SysImagesLarge = new vcl::TImageList(this, 32, 32);
    SysImagesLarge->setObjectName("SysImagesLarge");
    SysImagesLarge->SetShareImages(true);

    // The menu has no parent, so the destructor deletes it. The palette goes with it, since the
    // widget action added below takes ownership of its default widget.
    pmImages = new QMenu();
    pmImages->setObjectName("pmImages");
    ImageSelector = new TImagePalette();
    ImageSelector->Images = ImagesSel;
    ImageSelector->SetGrid(10, 5);
    ImageSelector->OnCellClick = [this](int Row, int Column) {
        ImageSelectorCellClick(Row, Column);
        pmImages->close();
    };
    auto* holder = new QWidgetAction(pmImages);
    holder->setDefaultWidget(ImageSelector);
    pmImages->addAction(holder);
    pmImages->addSeparator();
    btCustomize = pmImages->addAction(kCustomizeText);
    btCustomize->setObjectName("btCustomize");
    // Exceptions must not leave a slot and pass through Qt's event loop, so whatever the dialog or
    // the server call throws is shown here.
    connect(btCustomize, &QAction::triggered, this, [this] {
        try {
            btCustomizeClick();
        } catch (...) {
            ShowCurrentException();
        }
    });
}

TDMImages::~TDMImages()
{
    // Done in the destructor's body, while the image lists still exist: they are children of this
    // object and are deleted only afterwards, and the palette in the menu points to ImagesSel.
    delete pmImages;
}

// The client is looked up once, when this is called, and the returned function keeps that pointer.
// A sequence of calls made through it therefore stays with one client even if the active one
// changes, and the client has to outlive the function.
TServerCall TDMImages::ActiveCall()
{
    if (ActiveCallHook) return ActiveCallHook();
    TSekvarClient* c = ActiveClientHook ? ActiveClientHook() : &ActiveClient();
    return [c](const std::string& Method, const std::vector<Variant>& Params) {
        return c->Call(Method, Params);
    };
}

// Gives a null pixmap when the value is no byte array or no picture can be read; the caller then
// puts in a substitute. With a wanted size of 16x16, a stream of 32x32, 16x16 and 48x48 yields the
// second picture and the third is never read; a stream of only 32x32 and 48x48 yields the 48x48
// one.
QPixmap TDMImages::DecodeIcon(const Variant& Data) const
{
    if (!VarIsArray(Data)) return {};
    const std::span<const uint8_t> bytes = VarArrayBytes(Data);
    QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    reader.setAllocationLimit(kIconAllocationLimitMb);
    // Of the pictures in the stream, the one of the list's size, else the largest.
    const QSize want(ImagesDB->Width(), ImagesDB->Height());
    QImage best;
    // At least one read is tried even if the reader reports no count, and at most 64 pictures are
    // looked at, which bounds the work for a stream that claims more.
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count && i < 64; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage img = reader.read();
        if (img.isNull()) continue;
        if (img.size() == want) {
            best = std::move(img);
            break;
        }
        if (best.isNull() || img.width() * img.height() > best.width() * best.height()) best = std::move(img);
    }
    if (best.isNull()) return {};
    return QPixmap::fromImage(best.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TDMImages::UpdateCustomImages(const std::string& DbId, TSekvarClient& Client)
{
    UpdateCustomImages(DbId, [&Client](const std::string& Method, const std::vector<Variant>& Params) {
        return Client.Call(Method, Params);
    });
}

// Loads a database's images once; later calls return at once until ClearCustomImages forgets the
// database. A failed call does not mark it as loaded, so the next one asks the server again.
void TDMImages::UpdateCustomImages(const std::string& DbId, const TServerCall& Call)
{
    if (IsImageDbLoaded(DbId)) return;
    TBusyCursor endWait;
    // Empties the shared dataset on every way out, including an exception from the call or from
    // reading the rows.
    struct TCloseImages {
        TClientDataSet& ds;
        ~TCloseImages() { ds.SetData(Variant::Null()); }
    } closeImages{cdsImages};
    cdsImages.SetData(Call("GetImages", {Variant(DbId), Variant(int32_t(kGetImagesForList))}));

    // Built up aside and taken over at the end, so that a failure leaves everything as it was.
    std::vector<TImageEntry> entries(kBuiltInRecordImages);
    // The first entries are reserved for the built-in images, entry n - 1 for number n. They start
    // as deleted with an empty id, so a built-in image that the server does not list is not
    // offered in the picker.
    for (int n = 1; n <= kBuiltInRecordImages; ++n) {
        TImageEntry& e = entries[static_cast<size_t>(n - 1)];
        e.DbId = DbId;
        e.Deleted = true;
        e.ImageIndex = kFirstRecordImage + n - 1;
    }
    std::vector<QPixmap> icons;
    std::vector<std::pair<std::string, int>> known;
    TField& fId = cdsImages.FieldByName("image_id");
    TField& fImage = cdsImages.FieldByName("image");
    TField& fDeleted = cdsImages.FieldByName("deleted");
    TField& fPosition = cdsImages.FieldByName("image_position");
    for (cdsImages.First(); !cdsImages.Eof(); cdsImages.Next()) {
        const std::string id = fId.AsString();
        TImageEntry* e;
        int index;
        if (fImage.IsNull()) {
            const int n = BuiltInImageNumber(id);
            if (n == 0) continue; // neither a picture nor a built-in image
            e = &entries[static_cast<size_t>(n - 1)];
            index = kFirstRecordImage + n - 1;
        } else {
            QPixmap pm = DecodeIcon(fImage.AsVariant());
            if (pm.isNull()) pm = Images16->Image(kImgBadIcon);
            // The index the icon will have once it is appended below: with 40 images in the list
            // and 2 icons waiting, this one gets 42. It holds only because nothing else is added
            // to ImagesDB in between and the icons are appended in this same order.
            index = ImagesDB->Count() + static_cast<int>(icons.size());
            icons.push_back(std::move(pm));
            // Deleted rows are registered too, so a record that still uses such an image goes on
            // showing it although the picker no longer offers it.
            known.emplace_back(id, index);
            entries.emplace_back();
            e = &entries.back();
        }
        e->ImageId = id;
        e->DbId = DbId;
        e->Deleted = RowDeleted(fDeleted);
        e->Position = fPosition.IsNull() ? 0 : fPosition.AsInteger();
        e->ImageIndex = index;
    }

    for (auto& pm : icons)
        ImagesDB->Add(pm);
    for (auto& [id, index] : known)
        known_[id] = index;
    table_.insert(table_.end(), entries.begin(), entries.end());
    loadedDbs_.insert(DbId);
}

// All four go together: known_ and table_ hold indices into the part of ImagesDB that is cut off,
// and loadedDbs_ would otherwise keep UpdateCustomImages from fetching the images again.
void TDMImages::ClearCustomImages()
{
    ImagesDB->Truncate(kBuiltInImages);
    known_.clear();
    loadedDbs_.clear();
    table_.clear();
}

// Built-in ids are computed without any table, so they work before a database has been loaded;
// other ids are found only after UpdateCustomImages or a save in the dialog has registered them.
// An empty or unknown id gives Default.
int TDMImages::GetImageIndex(const Variant& ImageId, int Default) const
{
    if (VarIsClear(ImageId) || VarIsNull(ImageId)) return Default;
    const std::string id = VarToStr(ImageId);
    if (id.empty()) return Default;
    if (const int n = BuiltInImageNumber(id)) return kFirstRecordImage + n - 1;
    const auto it = known_.find(id);
    return it != known_.end() ? it->second : Default;
}

bool TDMImages::IsImageDbLoaded(const std::string& DbId) const
{
    return loadedDbs_.count(DbId) != 0;
}

// Position 0 is the default image and also the answer for "not offered". Entries with a negative
// PaletteIndex were left out by the last PrepareImageSelector, and the search goes on past them
// because another database's entry may carry the same id. The deleted test is needed because an
// entry can be marked deleted after it was numbered.
int TDMImages::FindPaletteIndex(const Variant& ImageId) const
{
    if (VarIsClear(ImageId) || VarIsNull(ImageId)) return 0;
    const std::string id = VarToStr(ImageId);
    for (const auto& e : table_) {
        if (e.ImageId != id || e.PaletteIndex < 0) continue;
        return e.Deleted ? 0 : e.PaletteIndex;
    }
    return 0;
}

// The reverse of FindPaletteIndex. Position 0 and the unused cells at the end of the last row give
// null, which means the default image.
Variant TDMImages::PaletteImageId(int PaletteIndex) const
{
    if (PaletteIndex > 0)
        for (const auto& e : table_)
            if (e.PaletteIndex == PaletteIndex) return Variant(e.ImageId);
    return Variant::Null();
}

void TDMImages::PrepareImageSelector(TImageSelector& Button, const std::string& DbId,
                                     const Variant& SelectedId, int DefaultIndex)
{
    const bool empty = VarIsClear(SelectedId) || VarIsNull(SelectedId) || VarToStr(SelectedId).empty();
    Button.SelectedId = empty ? Variant::Null() : SelectedId;
    Button.DefaultIndex = DefaultIndex;
    preparedDb_ = DbId;

    ImagesSel->Clear();
    // The default image takes position 0, so the numbers given to the table entries below start at
    // 1.
    ImagesSel->Add(DefaultIndex >= 0 && DefaultIndex < ImagesDB->Count() ? ImagesDB->Image(DefaultIndex)
                                                                         : Images16->Image(kImgBadIcon));
    std::vector<TImageEntry*> shown;
    for (auto& e : table_) {
        // Reset for the entries of all databases, as numbers left from an earlier call would refer
        // to the old contents of ImagesSel.
        e.PaletteIndex = -1;
        if (!e.Deleted && e.DbId == DbId) shown.push_back(&e);
    }
    // Stable, so that images with equal positions keep their order in the table. The pointers stay
    // valid because table_ does not grow in this method.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const TImageEntry* a, const TImageEntry* b) { return a->Position < b->Position; });
    for (TImageEntry* e : shown) {
        const QPixmap& pm = e->ImageIndex >= 0 && e->ImageIndex < ImagesDB->Count()
                                ? ImagesDB->Image(e->ImageIndex)
                                : Images16->Image(kImgBadIcon);
        e->PaletteIndex = ImagesSel->Add(pm);
    }

    const int count = ImagesSel->Count();
    // The grid is kept slightly wider than high, with rows rounded up. For 22 images the root is
    // cut to 4, giving 6 columns and (22 + 5) / 6 = 4 rows; position 13 is then column 1 of row 2.
    const int columns = std::max(5, static_cast<int>(std::sqrt(static_cast<double>(count))) + 2);
    const int rows = (count + columns - 1) / columns;
    ImageSelector->SetGrid(columns, rows);
    const int selected = FindPaletteIndex(Button.SelectedId);
    ImageSelector->SetSelected(selected % columns, selected / columns);
    // A selected image that is deleted or belongs to another database is dropped from the button
    // here, which then shows the default.
    if (selected == 0) Button.SelectedId = Variant::Null();
    Button.ShowImage(GetImageIndex(Button.SelectedId, DefaultIndex));

    bool can;
    // The hook replaces the rights check. Without it the active client must exist and hold the
    // right for this database, otherwise the command is greyed out.
    if (CanCustomize) {
        can = CanCustomize(DbId);
    } else {
        TSekvarClient* c = ActiveClientHook ? ActiveClientHook() : &ActiveClient();
        can = c && c->HasRight(DbId, urManageImages);
    }
    btCustomize->setEnabled(can);
}

void TDMImages::Popup(TImageSelector& Button)
{
    // popup returns before the user has chosen, so the button is remembered for the click handlers
    // that run later.
    activeButton_ = &Button;
    pmImages->popup(Button.mapToGlobal(QPoint(0, Button.height())));
}

TImageSelector* TDMImages::ActiveButton() const
{
    return qobject_cast<TImageSelector*>(activeButton_.data());
}

void TDMImages::ImageSelectorCellClick(int Row, int Column)
{
    TImageSelector* button = ActiveButton();
    if (!button) return;
    // Uses the same row-by-row numbering as PrepareImageSelector: with 6 columns, row 2 and column
    // 1 give position 13.
    button->SelectedId = PaletteImageId(Row * ImageSelector->Columns() + Column);
    button->ShowImage(GetImageIndex(button->SelectedId, button->DefaultIndex));
    if (button->OnSelect) button->OnSelect(*button);
}

void TDMImages::btCustomizeClick()
{
    TImageSelector* button = ActiveButton();
    if (!button) return;
    TBusyCursor endWait;
    const std::string dbId = CurrentDbId ? CurrentDbId() : preparedDb_;
    std::unique_ptr<ICustomImagesDialog> dialog;
    // Its destructor runs on success, cancel and exception alike. It empties the dataset, destroys
    // the dialog and only then rebuilds the palette, because that clears ImagesSel, from which the
    // code below still takes the new pictures. Exceptions are shown inside it, since one leaving a
    // destructor would end the program.
    struct TAfter {
        TDMImages& self;
        TImageSelector* button;
        std::string dbId;
        std::unique_ptr<ICustomImagesDialog>& dialog;
        ~TAfter()
        {
            self.cdsImages.SetData(Variant::Null());
            dialog.reset();
            if (!button) return;
            try {
                self.PrepareImageSelector(*button, dbId, button->SelectedId, button->DefaultIndex);
                // The picker opens anew.
                button->click();
            } catch (...) {
                ShowCurrentException();
            }
        }
    } after{*this, button, dbId, dialog};

    if (!CreateCustomImagesDialog) throw Exception("The custom-images dialog is not available.");
    dialog = CreateCustomImagesDialog(*this);
    const TServerCall call = ActiveCall();
    cdsImages.SetData(call("GetImages", {Variant(dbId), Variant(int32_t(kGetImagesForDialog))}));
    TField& fId = cdsImages.FieldByName("image_id");
    TField& fDeleted = cdsImages.FieldByName("deleted");
    for (cdsImages.First(); !cdsImages.Eof(); cdsImages.Next()) {
        if (RowDeleted(fDeleted)) continue;
        const std::string id = fId.AsString();
        // Relies on the numbering from the last PrepareImageSelector; an image not offered there
        // gets position 0 and so the default picture.
        const int at = FindPaletteIndex(Variant(id));
        dialog->AddImage(at < ImagesSel->Count() ? ImagesSel->Image(at) : QPixmap(), id);
    }
    // The busy cursor is lifted while the user works in the dialog and put back for the saving.
    EndWaitCursor();
    const bool ok = dialog->Execute();
    BeginWaitCursor();
    const Variant delta = cdsImages.Delta();
    // A null delta means that nothing was changed, so neither the server nor the table is touched.
    if (!ok || VarIsNull(delta)) return;

    QApplication::processEvents();
    // The expected upload size for the progress display: two offered icon files of 1000 and 4000
    // bytes give 5000. A file whose size cannot be read adds nothing and does not stop the saving.
    int64_t total = 0;
    if (UploadTotal) {
        total = UploadTotal();
    } else if (TSekvarClient* c = ActiveClientHook ? ActiveClientHook() : &ActiveClient()) {
        for (const std::string& name : c->OfferedFileNames()) {
            if (!EndsWithIco(name)) continue;
            std::error_code ec;
            const auto size = std::filesystem::file_size(name, ec);
            if (!ec) total += static_cast<int64_t>(size);
        }
    }
    TProgressForm& progress = StartProgress(kSavingImagesText, ActiveProgressClient(), total);
    progress.FixedStepText = true;
    try {
        call("ApplyImages", {Variant(dbId), delta});
    } catch (...) {
        progress.Finish();
        throw;
    }
    progress.Finish();

    // The table follows what was saved.
    std::set<std::string> seen;
    TField& fPosition = cdsImages.FieldByName("image_position");
    for (auto& e : table_) {
        // Entries without an id are the reserved places of built-in images that the server did not
        // list, so there is no row to look for.
        if (e.DbId != dbId || e.ImageId.empty()) continue;
        // Only position and state are taken over. The entry keeps its ImageIndex, and one whose
        // row is gone is marked deleted instead of erased, so its picture remains available to
        // records that use it.
        if (cdsImages.Locate("image_id", Variant(e.ImageId))) {
            e.Position = fPosition.IsNull() ? 0 : fPosition.AsInteger();
            e.Deleted = RowDeleted(fDeleted);
            seen.insert(e.ImageId);
        } else {
            e.Deleted = true;
        }
    }
    for (cdsImages.First(); !cdsImages.Eof(); cdsImages.Next()) {
        const std::string id = fId.AsString();
        // What remains are the rows added in the dialog; one that was added and deleted again gets
        // no entry.
        if (seen.count(id) || RowDeleted(fDeleted)) continue;
        TImageEntry e;
        e.ImageId = id;
        e.DbId = dbId;
        e.Position = fPosition.IsNull() ? 0 : fPosition.AsInteger();
        // The dialog keeps the picture of position p at index p of ImagesSel.
        const int at = e.Position;
        // Position 0 is the default image, so it and positions outside the list get the substitute
        // icon.
        e.ImageIndex = ImagesDB->Add(at > 0 && at < ImagesSel->Count() ? ImagesSel->Image(at)
                                                                       : Images16->Image(kImgBadIcon));
        known_[id] = e.ImageIndex;
        table_.push_back(std::move(e));
    }
}

TDMImages& TDM::Images()
{
    if (!images_) images_ = std::make_unique<TDMImages>();
    return *images_;
}

int TDM::GetFileIconIndex(const std::string& FileName, bool Small)
{
    // The cache works on the two system icon lists, so the first request for a file icon also
    // creates the image module.
    if (!icons_)
        icons_ = std::make_unique<TFileIconCache>(*Images().SysImagesSmall, *Images().SysImagesLarge);
    return icons_->GetFileIconIndex(FileName, Small);
}

} // namespace kastelo
