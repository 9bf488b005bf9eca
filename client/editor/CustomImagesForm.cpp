/*
 * Lets the user arrange a database's custom images: pictures from files or another database become
 * list items and rows of images_.cdsImages. Each item carries an image id, which ties it to its
 * row, and the picture it shows. A new icon goes through AddIcon, which has Offer write it as an
 * .ico file and keeps the client's answer in the row. Rows are added and deleted at once, but
 * positions are written only by btOkClick, which also rebuilds ImagesSel. The destructor withdraws
 * and deletes the written files, so the form must outlive their use.
 */
#include "client/editor/CustomImagesForm.h"

#include <QAction>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/app/DM.h"
#include "client/app/DMServices.h"
#include "client/app/ServerInfo.h"
#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/db/Field.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"

namespace kastelo
{

namespace
{

// The image id as text; it must equal image_id in cdsImages, or deleting and ordering miss the
// row.
constexpr int kIdRole = Qt::UserRole;
// The picture as a QPixmap next to the item's icon, so btOkClick can put the same pixels into
// ImagesSel.
constexpr int kPictureRole = Qt::UserRole + 1;
// A picture that needs more memory than this is refused by the reader: 5000 by 5000 pixels at 4
// bytes take about 95 MB and fail.
constexpr int kPngAllocationLimitMb = 64;

// An empty file gives an empty vector, which is left to the image readers to reject; only a file
// that cannot be opened raises here.
std::vector<uint8_t> ReadBytes(const std::string& FileName)
{
    std::ifstream in(FileName, std::ios::binary);
    if (!in) throw Exception(CannotLoadImageText(FileName));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pixel's 0xAARRGGBB is the layout of Format_ARGB32, so values are copied unchanged, with alpha
// not premultiplied.
QImage ToQImage(const TIconImage& I)
{
    QImage q(I.Width, I.Height, QImage::Format_ARGB32);
    for (int y = 0; y < I.Height; ++y)
        for (int x = 0; x < I.Width; ++x)
            q.setPixel(x, y, I.Pixel(x, y));
    return q;
}

// Bits is only recorded, not applied to the pixels: it later makes WriteIconFile choose between 32
// bits with alpha and 24 bits with a mask.
TIconImage FromQImage(const QImage& Source, int Bits)
{
    const QImage q = Source.convertToFormat(QImage::Format_ARGB32);
    TIconImage I;
    I.Width = q.width();
    I.Height = q.height();
    I.Bits = Bits;
    I.Pixels.resize(static_cast<size_t>(I.Width) * I.Height);
    for (int y = 0; y < I.Height; ++y)
        for (int x = 0; x < I.Width; ++x)
            I.Pixels[static_cast<size_t>(y) * I.Width + x] = q.pixel(x, y);
    return I;
}

// The result keeps its dot, so ".PNG" compares equal to ".png"; a name without an extension gives
// an empty string.
std::string LowerExtension(const std::string& FileName)
{
    return LowerCase(std::filesystem::path(FileName).extension().string());
}

} // namespace

// Client may be null: the form then opens without other databases, and Offer and CopyFromDatabase
// raise. pmAdd must exist before SetOtherDatabases runs, and lvImages before UpdateButtons.
TCustomImagesForm::TCustomImagesForm(TDMImages& Images, TSekvarClient* Client, const std::string& DbId,
                                     QWidget* Owner)
    : vcl::TForm(Owner), images_(Images), client_(Client), dbId_(DbId)
{
    setObjectName("CustomImagesForm");
    setWindowTitle(tr("Customize images"));
    auto* lay = new QHBoxLayout(this);
    lvImages = new QListWidget(this);
    lvImages->setObjectName("lvImages");
    lvImages->setViewMode(QListView::IconMode);
    lvImages->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvImages->setMovement(QListView::Snap);
    // Dragging only reorders the items; the order reaches the rows when btOkClick numbers them.
    lvImages->setDragDropMode(QAbstractItemView::InternalMove);
    lvImages->setDefaultDropAction(Qt::MoveAction);
    lvImages->setResizeMode(QListView::Adjust);
    lvImages->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const int side = images_.ImagesSel->Width();
    lvImages->setIconSize(QSize(side, images_.ImagesSel->Height()));
    lvImages->setGridSize(QSize(side + 8, images_.ImagesSel->Height() + 8));
    lvImages->setSpacing(0);
    lay->addWidget(lvImages, 1);
    auto* column = new QVBoxLayout();
    btAdd = new QPushButton(tr("Add"), this);
    btAdd->setObjectName("btAdd");
    btDelete = new QPushButton(tr("Delete"), this);
    btDelete->setObjectName("btDelete");
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    for (QPushButton* b : {btAdd, btDelete})
        column->addWidget(b);
    column->addStretch(1);
    column->addWidget(btOk);
    column->addWidget(btCancel);
    lay->addLayout(column);
    pmAdd = new QMenu(this);
    pmAdd->setObjectName("pmAdd");
    miLoadFromFile = pmAdd->addAction(tr("Load from file..."));
    miLoadFromFile->setObjectName("miLoadFromFile");
    pmAdd->addSeparator();
    connect(btAdd, &QPushButton::clicked, this,
            [this] { pmAdd->popup(btAdd->mapToGlobal(QPoint(0, btAdd->height()))); });
    // A cancelled choice gives no names, and LoadImageFiles then does nothing.
    connect(miLoadFromFile, &QAction::triggered, this, [this] {
        const std::vector<std::string> names =
            ChooseImageFiles ? ChooseImageFiles() : std::vector<std::string>();
        // Set after the choice, so the busy cursor does not cover the file dialog.
        TBusyCursor wait;
        LoadImageFiles(names);
    });
    connect(btDelete, &QPushButton::clicked, this, [this] { acDeleteExecute(); });
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(lvImages, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    ChooseImageFiles = [this] {
        QFileDialog d(this, tr("Add images"));
        d.setObjectName("OpenImagesDialog");
        d.setOption(QFileDialog::DontUseNativeDialog, true);
        d.setFileMode(QFileDialog::ExistingFiles);
        d.setNameFilters({tr("Images") + " (*.png *.ico *.bmp)", tr("All files") + " (*)"});
        std::vector<std::string> out;
        if (vcl::TModalSeam::Exec(d) == QDialog::Accepted)
            for (const QString& f : d.selectedFiles())
                out.push_back(f.toStdString());
        return out;
    };
    // The other databases of the session.
    if (client_) {
        try {
            TClientDataSet dbs;
            dbs.SetData(client_->Call("GetDatabases", {Variant(std::string())}));
            std::vector<std::pair<std::string, std::string>> others;
            // The current database is left out, as it would be copied onto itself.
            for (dbs.First(); !dbs.Eof(); dbs.Next())
                if (dbs.FieldByName("db_id").AsString() != dbId_)
                    others.emplace_back(dbs.FieldByName("db_id").AsString(),
                                        dbs.FieldByName("db_name").AsString());
            SetOtherDatabases(others);
        } catch (...) {
            // Without the list only "Load from file..." is offered.
        }
    }
    UpdateButtons();
    resize(420, 300);
}

TCustomImagesForm::~TCustomImagesForm()
{
    // The client drops the files before they are deleted from the disk, so it is not left holding
    // names of missing files.
    if (client_) client_->RemoveOutgoingFiles(written_);
    for (const auto& f : written_) {
        // The error_code form of remove does not throw on a file that is locked; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove(f, ec);
    }
}

// Can be called again: entries of an earlier call are recognised by their DbId property and
// replaced, while "Load from file..." and the separator have none and stay.
void TCustomImagesForm::SetOtherDatabases(const std::vector<std::pair<std::string, std::string>>& Databases)
{
    // actions() returns a copy of the list, so removing from the menu does not disturb the loop.
    for (QAction* a : pmAdd->actions())
        if (a->property("DbId").isValid()) {
            pmAdd->removeAction(a);
            // Deletion waits for the event loop, so an action is not destroyed while its own
            // signal is being handled.
            a->deleteLater();
        }
    for (const auto& [id, name] : Databases) {
        QAction* a = pmAdd->addAction(QString::fromStdString(Format(kCopyFromDatabase, {name})));
        a->setProperty("DbId", QString::fromStdString(id));
        const std::string db = id;
        connect(a, &QAction::triggered, this, [this, db] {
            // Exceptions must stop here, because Qt does not support them passing through its
            // signal and event handling.
            try {
                CopyFromDatabase(db);
            } catch (...) {
                ShowCurrentException();
            }
        });
    }
}

void TCustomImagesForm::UpdateButtons()
{
    btDelete->setEnabled(!lvImages->selectedItems().isEmpty());
}

void TCustomImagesForm::AddItem(const QPixmap& Picture, const std::string& ImageId)
{
    // Naming the list as parent appends the item at the end; CopyFromDatabase relies on this to
    // find the item just added.
    auto* item = new QListWidgetItem(QIcon(Picture), QString(), lvImages);
    item->setData(kIdRole, QString::fromStdString(ImageId));
    item->setData(kPictureRole, Picture);
    // Without the drop flag a dragged picture lands between items and not on top of one.
    item->setFlags(item->flags() & ~Qt::ItemIsDropEnabled);
}

// Adds no row: the id should already be in cdsImages, since btOkClick writes no position for an id
// it cannot locate.
void TCustomImagesForm::AddImage(const QPixmap& Picture, const std::string& ImageId)
{
    AddItem(Picture, ImageId);
}

bool TCustomImagesForm::Execute()
{
    return ShowModal() == QDialog::Accepted;
}

std::vector<std::string> TCustomImagesForm::ShownIds() const
{
    std::vector<std::string> ids;
    for (int i = 0; i < lvImages->count(); ++i)
        ids.push_back(lvImages->item(i)->data(kIdRole).toString().toStdString());
    return ids;
}

// Returns the client's string for the written file, which AddIcon stores in the row. A fresh GUID
// as name keeps icons from overwriting each other.
std::string TCustomImagesForm::Offer(const TIconImage& Icon)
{
    if (!client_) throw Exception("Not connected.");
    const std::string folder = IconFolder.empty() ? TempFolder() : IconFolder;
    std::filesystem::create_directories(folder);
    const std::string name = (std::filesystem::path(folder) / (GuidToCode(NewGuid()) + ".ico")).string();
    const std::vector<uint8_t> bytes = WriteIconFile(Icon);
    {
        // The inner block closes the stream, so the bytes are flushed before the client gets the
        // name.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw Exception("Cannot write file '" + name + "'.");
    }
    // Recorded before the client is asked, so the destructor deletes the file even if that call
    // raises.
    written_.push_back(name);
    return client_->AddOutgoingFile(name);
}

std::string TCustomImagesForm::AddIcon(const TIconImage& Icon, const TIconImage* Icon32, bool AddToList)
{
    TClientDataSet& ds = images_.cdsImages;
    const std::string id = GuidToCode(NewGuid());
    // Both files are offered before Append, so a failure there leaves no half-filled row in the
    // dataset.
    const std::string image = Offer(Icon);
    const std::string image32 = Icon32 ? Offer(*Icon32) : std::string();
    ds.Append();
    ds.FieldByName("image_id").SetAsString(id);
    if (TField* f = ds.FindField("image")) f->SetAsString(image);
    if (Icon32)
        if (TField* f = ds.FindField("image32")) f->SetAsString(image32);
    // Zero is a placeholder; btOkClick numbers from 1 and so replaces it for each listed image.
    ds.FieldByName("image_position").SetAsInteger(0);
    ds.FieldByName("deleted").SetAsInteger(0);
    ds.Post();
    if (AddToList) {
        const TIconImage& shown = Use32 && Icon32 ? *Icon32 : Icon;
        // Fits the picture inside the list's size without distortion: 48 by 24 becomes 16 by 8
        // when the size is 16 by 16.
        const QPixmap pm = QPixmap::fromImage(ToQImage(shown))
                               .scaled(images_.ImagesSel->Width(), images_.ImagesSel->Height(),
                                       Qt::KeepAspectRatio, Qt::SmoothTransformation);
        images_.ImagesSel->Add(pm);
        AddItem(pm, id);
    }
    return id;
}

// If decoding fails, Icon is emptied before the exception goes on; if the file cannot be opened,
// Icon keeps its old content.
int TCustomImagesForm::LoadIconFile(TIconImage& Icon, const std::string& FileName, int MaxBits)
{
    const std::vector<uint8_t> bytes = ReadBytes(FileName);
    try {
        Icon = ReadIconFile(bytes.data(), bytes.size(), MaxBits, FileName);
    } catch (...) {
        Icon = {};
        throw;
    }
    return Icon.Bits;
}

void TCustomImagesForm::AddImageFile(const std::string& FileName)
{
    const std::string ext = LowerExtension(FileName);
    if (ext == ".ico") {
        TIconImage icon;
        // A 32-bit result is read again with a limit of 24, so the row can hold both variants:
        // from a file with a 32-bit and an 8-bit image, icon gets the first and icon24 the second.
        if (LoadIconFile(icon, FileName, Use32 ? 32 : 24) == 32) {
            TIconImage icon24;
            try {
                LoadIconFile(icon24, FileName, 24);
            } catch (...) {
                // No image of 24 bits or less could be read, so the 32-bit one becomes the row's
                // only image.
                AddIcon(icon, nullptr, true);
                return;
            }
            AddIcon(icon24, &icon, true);
            return;
        }
        AddIcon(icon, nullptr, true);
    } else if (ext == ".png") {
        QImageReader reader(QString::fromStdString(FileName), "png");
        reader.setAllocationLimit(kPngAllocationLimitMb);
        QImage picture = reader.read();
        if (picture.isNull()) throw Exception(CannotLoadImageText(FileName));
        if (picture.width() > 32 || picture.height() > 32) {
            // Scales the longer side to 32 and centres the rest: 100 by 50 gives scale 0.32, w 32,
            // h 16, drawn at y 8. The lower bound of 1 matters for thin pictures: 1000 by 5 would
            // round to height 0.
            const double scale = 32.0 / std::max(picture.width(), picture.height());
            const int w = std::max(1, static_cast<int>(std::lround(picture.width() * scale)));
            const int h = std::max(1, static_cast<int>(std::lround(picture.height() * scale)));
            QImage box(32, 32, QImage::Format_ARGB32);
            // A new QImage has undefined pixels, so the borders around the drawn picture must be
            // cleared first.
            box.fill(Qt::transparent);
            QPainter p(&box);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRect((32 - w) / 2, (32 - h) / 2, w, h), picture);
            p.end();
            picture = box;
        }
        const TIconImage icon = FromQImage(picture, 32);
        // The same picture fills image and image32, so Offer runs twice and writes two files.
        AddIcon(icon, &icon, true);
    } else if (ext == ".bmp") {
        const std::vector<uint8_t> bytes = ReadBytes(FileName);
        const TIconImage bmp = ReadBitmapFile(bytes.data(), bytes.size(), FileName);
        if (bmp.Width <= 0 || bmp.Height <= 0) throw Exception(CannotLoadImageText(FileName));
        // 16 by 16 at 16 bits per pixel; the bottom-left colour becomes transparent.
        QImage small = ToQImage(bmp)
                           .scaled(16, 16, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                           .convertToFormat(QImage::Format_RGB16)
                           .convertToFormat(QImage::Format_ARGB32);
        // Rows run from the top, so y 15 is the bottom one. The key is taken after the reduction
        // to 16 bits, where close shades can merge: red 0xF8 and 0xFF share their top five bits.
        const QRgb key = small.pixel(0, 15);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (small.pixel(x, y) == key) small.setPixel(x, y, key & 0x00FFFFFF);
        // Clearing the alpha is enough: at 24 bits WriteIconFile turns alpha below 128 into the
        // transparency mask.
        AddIcon(FromQImage(small, 24), nullptr, true);
    }
}

void TCustomImagesForm::LoadImageFiles(const std::vector<std::string>& FileNames)
{
    for (const auto& name : FileNames) {
        try {
            AddImageFile(name);
        } catch (...) {
            ShowCurrentException();
        }
    }
}

// An image with a row here is at most restored; one with data is added through AddIcon; one
// without data is added only if its picture is known locally. An image that cannot be decoded
// raises and ends the copying, but those already added stay.
int TCustomImagesForm::CopyFromDatabase(const std::string& DbId)
{
    if (!client_) throw Exception("Not connected.");
    int count = 0;
    {
        TBusyCursor wait;
        TClientDataSet src;
        src.SetData(client_->Call("GetImages", {Variant(DbId), Variant(int32_t(3))}));
        TClientDataSet& ds = images_.cdsImages;
        for (src.First(); !src.Eof(); src.Next()) {
            const std::string id = src.FieldByName("image_id").AsString();
            const int local = images_.GetImageIndex(Variant(id), -1);
            // Evaluated only after local has been found to be 0 or more.
            auto localPicture = [&] { return images_.ImagesDB->Image(local); };
            if (ds.Locate("image_id", Variant(id))) {
                // Only a row marked deleted comes back; a row still in use is neither changed nor
                // counted, so repeated copying makes no duplicates.
                if (ds.FieldByName("deleted").AsInteger() != 0 && local >= 0) {
                    ds.Edit();
                    ds.FieldByName("deleted").SetAsInteger(0);
                    ds.Post();
                    images_.ImagesSel->Add(localPicture());
                    AddItem(localPicture(), id);
                    ++count;
                }
                continue;
            }
            TField* image = src.FindField("image");
            if (image && !image->IsNull()) {
                auto decode = [&](TField& f) {
                    const std::string bytes = f.AsString();
                    // The id takes the place of a file name in the error text.
                    return ReadIconFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 32, id);
                };
                const TIconImage icon = decode(*image);
                TIconImage icon32;
                bool has32 = false;
                if (TField* f32 = src.FindField("image32"); Use32 && f32 && !f32->IsNull()) {
                    icon32 = decode(*f32);
                    has32 = true;
                }
                const std::string newId = AddIcon(icon, has32 ? &icon32 : nullptr, true);
                // The copy keeps the source's id.
                if (ds.Locate("image_id", Variant(newId))) {
                    ds.Edit();
                    ds.FieldByName("image_id").SetAsString(id);
                    ds.Post();
                }
                // AddIcon gave the item the new id too; it must follow the row, or btOkClick could
                // not locate it.
                QListWidgetItem* last = lvImages->item(lvImages->count() - 1);
                last->setData(kIdRole, QString::fromStdString(id));
                ++count;
            } else if (local >= 0) {
                ds.Append();
                ds.FieldByName("image_id").SetAsString(id);
                ds.FieldByName("image_position").SetAsInteger(0);
                ds.FieldByName("deleted").SetAsInteger(0);
                ds.Post();
                images_.ImagesSel->Add(localPicture());
                AddItem(localPicture(), id);
                ++count;
            }
        }
    }
    // Shown after the block has ended, so the busy cursor is gone while the message waits.
    MsgBox(Format(kImagesCopied, {count}), MB_ICONINFORMATION);
    return count;
}

void TCustomImagesForm::acDeleteExecute()
{
    TClientDataSet& ds = images_.cdsImages;
    // selectedItems() returns a copy, so items can be deleted in the loop; deleting one also takes
    // it out of the list. ImagesSel keeps its picture until btOkClick rebuilds it.
    for (QListWidgetItem* item : lvImages->selectedItems()) {
        if (ds.Locate("image_id", Variant(item->data(kIdRole).toString().toStdString()))) ds.Delete();
        delete item;
    }
    UpdateButtons();
}

void TCustomImagesForm::btOkClick()
{
    TClientDataSet& ds = images_.cdsImages;
    // The picker's list holds the picture of position p at index p.
    const QPixmap first = images_.ImagesSel->Count() > 0 ? images_.ImagesSel->Image(0) : QPixmap();
    images_.ImagesSel->Clear();
    images_.ImagesSel->Add(first);
    for (int i = 0; i < lvImages->count(); ++i) {
        QListWidgetItem* item = lvImages->item(i);
        if (ds.Locate("image_id", Variant(item->data(kIdRole).toString().toStdString()))) {
            // Item i gets position i + 1, and its picture the same index: the third item (i = 2)
            // gets 3. Rows already in place are not posted.
            if (ds.FieldByName("image_position").AsInteger() != i + 1) {
                ds.Edit();
                ds.FieldByName("image_position").SetAsInteger(i + 1);
                ds.Post();
            }
        }
        images_.ImagesSel->Add(item->data(kPictureRole).value<QPixmap>());
    }
    accept();
}

// The client and database are looked up each time the dialog is created, so a later change of
// session is followed; a hook that is set takes precedence over the default.
void InstallCustomImagesDialog(TDMImages& Images)
{
    Images.CreateCustomImagesDialog = [](TDMImages& I) -> std::unique_ptr<ICustomImagesDialog> {
        TSekvarClient* client = I.ActiveClientHook ? I.ActiveClientHook() : &ActiveClient();
        const std::string db = I.CurrentDbId ? I.CurrentDbId() : I.PreparedDbId();
        return vcl::CreateForm<TCustomImagesForm>(I, client, db);
    };
}

} // namespace kastelo
