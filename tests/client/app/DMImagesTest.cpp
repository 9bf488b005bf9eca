// Record images: built-in and custom images of a database, the picker and its customisation.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QTest>

#include <cmath>

#include "client/app/BuiltInImages.h"
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/DMServices.h"
#include "client/app/FileIcons.h"
#include "client/app/ImageSelector.h"
#include "client/app/WatchedFiles.h"
#include "core/common/Guids.h"
#include "core/rpc/ngClient.h"
#include "core/transport/ngTCPTransport.h"
#include "core/ui/MsgForm.h"
#include "platform/db/DataPacket.h"
#include "platform/vcl/ImageList.h"
#include "tests/peer/PeerServer.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

std::string BuiltInId(uint8_t Number)
{
    // Indices 8 to 14 get 0x88 to 0xEE and index 15, the last byte, carries the number. That byte
    // is the one GetImageIndex has to decode.
    TGUID g;
    for (int i = 8; i < 15; ++i)
        g.Bytes[i] = static_cast<uint8_t>(0x11 * i); // bytes 9 to 15 are not examined
    g.Bytes[15] = Number;
    return GuidToCode(g);
}

std::string CustomId()
{
    // Each call makes a new GUID, so the ids within a test differ and an id that was not put into
    // a packet is unknown to the images.
    return GuidToCode(NewGuid());
}

Variant IcoStream(QColor Color, int Size = 16)
{
    // A square of one colour, so that a test can recognise the picture later by a single pixel,
    // even after it was scaled.
    QImage img(Size, Size, QImage::Format_ARGB32);
    img.fill(Color);
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    // Saving needs Qt's ICO image plugin and returns false without it. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(img.save(&b, "ICO"));
    return VarByteArrayOf(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// One row of the images table. A deleted row still brings its picture but is not offered in the
// picker, and the position sets the order there.
struct TRow {
    std::string id;
    Variant image; // Null: a built-in image
    int deleted = 0;
    int position = 0;
};

// The packet "GetImages" answers with.
Variant ImagesPacket(const std::vector<TRow>& Rows)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("image_id", TFieldType::ftString, 26);
    ds.FieldDefs().Add("image", TFieldType::ftBlob);
    ds.FieldDefs().Add("deleted", TFieldType::ftInteger);
    ds.FieldDefs().Add("image_position", TFieldType::ftInteger);
    ds.CreateDataSet();
    for (const auto& r : Rows) {
        ds.Append();
        ds.FieldByName("image_id").SetAsString(r.id);
        ds.FieldByName("image").SetAsVariant(r.image);
        ds.FieldByName("deleted").SetAsInteger(r.deleted);
        ds.FieldByName("image_position").SetAsInteger(r.position);
        ds.Post();
    }
    // Without the merge the appended rows would stay in the change log as new ones. The
    // customising test counts the changes in a delta, and rows loaded from this packet have to be
    // unchanged at first.
    ds.MergeChangeLog();
    return ds.Data();
}

QRgb CenterPixel(const QPixmap& P)
{
    // The middle, (8, 8) in a 16 pixel image, stays clear of edges that scaling may have blended.
    const QImage i = P.toImage();
    return i.pixel(i.width() / 2, i.height() / 2);
}

class DMImagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hooks capture the fixture and read its flags at the time of the call, so a test can
        // change mayCustomize or fail between two steps.
        images.CanCustomize = [this](const std::string&) { return mayCustomize; };
        images.ActiveCallHook = [this] { return Server(); };
        images.ActiveClientHook = [] { return nullptr; };
    }
    // A message box answer that was prepared but not used is thus noticed after each test.
    void TearDown() override { test::ExpectAllDialogsAnswered(); }

    // A fake server: records the calls and answers "GetImages" with Packet.
    TServerCall Server()
    {
        return [this](const std::string& Method, const std::vector<Variant>& Params) {
            // The call is recorded before a failure is thrown, so refused calls show up in the
            // lists too.
            calls.push_back(Method);
            params.push_back(Params);
            if (fail) throw Exception("The server refused.");
            if (Method == "GetImages") return packet;
            // Other methods, such as "ApplyImages", succeed with an empty result.
            return Variant();
        };
    }

    TDMImages images;
    Variant packet;
    bool fail = false;
    bool mayCustomize = true;
    // calls and params grow together: params[i] holds the arguments of calls[i]. The closures from
    // Server() share them, so the order holds across several of them.
    std::vector<std::string> calls;
    std::vector<std::vector<Variant>> params;
};

TEST_F(DMImagesTest, TheBuiltInListHoldsTheDatabaseFolderAndRecordImages)
{
    EXPECT_EQ(images.Images16->Count(), kImages16Count);
    // The 31 images are ten taken from the program's list, at 0 to 9, and the 21 record images, at
    // 10 to 30. The checks below take the first and the last of each group.
    ASSERT_EQ(images.ImagesDB->Count(), 31);
    EXPECT_EQ(images.ImagesDB->Image(0).toImage(), images.Images16->Image(20).toImage());
    EXPECT_EQ(images.ImagesDB->Image(9).toImage(), images.Images16->Image(74).toImage());
    EXPECT_EQ(images.ImagesDB->Image(10).toImage(), IconResource("note16", 16).toImage());
    EXPECT_EQ(images.ImagesDB->Image(30).toImage(), IconResource("bin16", 16).toImage());
    // Each record image is its own picture.
    for (int i = 10; i < 31; ++i)
        for (int j = i + 1; j < 31; ++j)
            EXPECT_NE(images.ImagesDB->Image(i).toImage(), images.ImagesDB->Image(j).toImage())
                << i << " " << j;
}

TEST_F(DMImagesTest, BuiltInIdsAreDecodedFromTheirLastByteWithinRange)
{
    // The index is 9 plus the last byte, so 1 gives 10 and 21 gives 30. The second argument is the
    // default, returned for whatever names no image.
    EXPECT_EQ(images.GetImageIndex(Variant(BuiltInId(1)), 5), 10);
    EXPECT_EQ(images.GetImageIndex(Variant(BuiltInId(21)), 5), 30);
    // Numbers the server may send that name no image fall back to the default.
    EXPECT_EQ(images.GetImageIndex(Variant(BuiltInId(0)), 5), 5);
    // Decoded without a range check, 22 would give 31, the place of the first custom image.
    EXPECT_EQ(images.GetImageIndex(Variant(BuiltInId(22)), 5), 5);
    EXPECT_EQ(images.GetImageIndex(Variant(BuiltInId(255)), 5), 5);
    // Null, an empty text, a text that is no code and an id not loaded have to give the default
    // without an exception.
    EXPECT_EQ(images.GetImageIndex(Variant::Null(), 5), 5);
    EXPECT_EQ(images.GetImageIndex(Variant(""), 5), 5);
    EXPECT_EQ(images.GetImageIndex(Variant("not a code"), 5), 5);
    EXPECT_EQ(images.GetImageIndex(Variant(CustomId()), 5), 5);
}

TEST_F(DMImagesTest, CustomImagesOfADatabaseAreLoadedOnce)
{
    const std::string red = CustomId(), broken = CustomId(), big = CustomId();
    // The rows are out of position order on purpose: image indices follow the order of the packet,
    // while the position only counts for the picker.
    packet = ImagesPacket({
        {BuiltInId(3), Variant::Null(), 0, 2},
        {red, IcoStream(Qt::red), 0, 1},
        {broken, VarByteArrayOf(std::string_view("not an icon")), 0, 3},
        {big, IcoStream(Qt::blue, 48), 1, 4},
        {BuiltInId(200), Variant::Null(), 0, 5}, // no such image: skipped
    });
    images.UpdateCustomImages("DB1", Server());
    ASSERT_EQ(calls, std::vector<std::string>{"GetImages"});
    ASSERT_EQ(params[0].size(), 2u);
    EXPECT_EQ(VarToStr(params[0][0]), "DB1");
    EXPECT_EQ(VarToInt(params[0][1]), 2);

    EXPECT_TRUE(images.IsImageDbLoaded("DB1"));
    EXPECT_FALSE(images.IsImageDbLoaded("DB2"));
    // 31 built-in images and one for each of red, broken and big. The unusable icon still takes a
    // place, and built-in rows add none.
    ASSERT_EQ(images.ImagesDB->Count(), 34);
    EXPECT_EQ(images.GetImageIndex(Variant(red), 0), 31);
    EXPECT_EQ(CenterPixel(images.ImagesDB->Image(31)), QColor(Qt::red).rgb());
    // An icon that cannot be used shows as image 75 of the program's list.
    EXPECT_EQ(images.GetImageIndex(Variant(broken), 0), 32);
    EXPECT_EQ(images.ImagesDB->Image(32).toImage(), images.Images16->Image(kImgBadIcon).toImage());
    // Another size is drawn at the list's size.
    EXPECT_EQ(images.ImagesDB->Image(33).size(), QSize(16, 16));
    // big is marked deleted but its picture is loaded all the same, so records that still use it
    // can show it.
    EXPECT_EQ(CenterPixel(images.ImagesDB->Image(33)), QColor(Qt::blue).rgb());

    // 21 reserved entries (the built-in images) and one per custom image.
    const auto& t = images.Table();
    // The entry of a built-in image is its number less one, so number 3 is t[2], with image index
    // 12. The three custom images follow at 21 to 23.
    ASSERT_EQ(t.size(), 24u);
    EXPECT_EQ(t[2].ImageId, BuiltInId(3));
    EXPECT_FALSE(t[2].Deleted);
    EXPECT_EQ(t[2].Position, 2);
    EXPECT_EQ(t[2].ImageIndex, 12);
    // t[0] is a built-in image the packet does not name; its entry counts as deleted and so is not
    // offered. t[23] is big, deleted by its own row.
    EXPECT_TRUE(t[0].Deleted);
    EXPECT_TRUE(t[23].Deleted);
    // cdsImages only holds the packet while it is read; the table keeps the result.
    EXPECT_FALSE(images.cdsImages.Active());

    // A second request for a loaded database must not go to the server, so the number of calls
    // stays 1.
    images.UpdateCustomImages("DB1", Server());
    EXPECT_EQ(calls.size(), 1u);

    // Clearing also forgets which databases were loaded, so a later request fetches them again.
    // The built-in images stay.
    images.ClearCustomImages();
    EXPECT_EQ(images.ImagesDB->Count(), 31);
    EXPECT_FALSE(images.IsImageDbLoaded("DB1"));
    EXPECT_EQ(images.GetImageIndex(Variant(red), 7), 7);
    EXPECT_TRUE(images.Table().empty());
}

TEST_F(DMImagesTest, AFailedLoadChangesNothing)
{
    // The call fails before a packet arrives, so the database must not count as loaded; otherwise
    // its images would not be requested again.
    fail = true;
    EXPECT_THROW(images.UpdateCustomImages("DB1", Server()), Exception);
    EXPECT_FALSE(images.IsImageDbLoaded("DB1"));
    EXPECT_EQ(images.ImagesDB->Count(), 31);

    // A packet without the expected columns.
    fail = false;
    // This packet can be opened but has only the id column, so the failure comes while the rows
    // are read, after the call has succeeded.
    TClientDataSet ds;
    ds.FieldDefs().Add("image_id", TFieldType::ftString, 26);
    ds.CreateDataSet();
    ds.Append();
    ds.FieldByName("image_id").SetAsString(CustomId());
    ds.Post();
    ds.MergeChangeLog();
    packet = ds.Data();
    EXPECT_ANY_THROW(images.UpdateCustomImages("DB1", Server()));
    EXPECT_FALSE(images.IsImageDbLoaded("DB1"));
    // No half-read table may remain, and the wait cursor has to be taken back although an
    // exception leaves the load.
    EXPECT_TRUE(images.Table().empty());
    EXPECT_EQ(images.ImagesDB->Count(), 31);
    EXPECT_FALSE(IsWaitCursor());
}

TEST_F(DMImagesTest, ThePickerGrowsWithTheNumberOfImages)
{
    TImageSelector button(nullptr, &images);
    // No images are loaded for this database, so the picker holds a single cell with the default
    // image, here index 3.
    images.PrepareImageSelector(button, "DB0", Variant::Null(), 3);
    EXPECT_EQ(images.ImageSelector->Columns(), 5);
    EXPECT_EQ(images.ImageSelector->Rows(), 1);
    EXPECT_EQ(images.ImagesSel->Count(), 1);
    EXPECT_EQ(images.ImagesSel->Image(0).toImage(), images.ImagesDB->Image(3).toImage());
    EXPECT_EQ(button.ShownIndex(), 3);

    std::vector<TRow> rows;
    // The positions run against the order of the rows: row 0 gets 30 and row 29 gets 1. The red
    // value stays within a byte, as 29 * 8 is 232.
    for (int i = 0; i < 30; ++i)
        rows.push_back({CustomId(), IcoStream(QColor(i * 8, 0, 0)), 0, 30 - i});
    packet = ImagesPacket(rows);
    images.UpdateCustomImages("DB30", Server());
    images.PrepareImageSelector(button, "DB30", Variant(rows[29].id), 0);
    // 30 images and the default make 31 cells. With 7 columns, four rows would hold 28, so a fifth
    // is needed.
    EXPECT_EQ(images.ImageSelector->Columns(), 7);
    EXPECT_EQ(images.ImageSelector->Rows(), 5);
    // Position order: the last row has position 1, so it is the first cell after the default.
    EXPECT_EQ(images.FindPaletteIndex(Variant(rows[29].id)), 1);
    // Cell 0 is the default, so with positions 1 to 30 the palette index equals the position.
    EXPECT_EQ(images.FindPaletteIndex(Variant(rows[0].id)), 30);
    EXPECT_EQ(images.ImageSelector->SelectedColumn(), 1);
    EXPECT_EQ(images.ImageSelector->SelectedRow(), 0);
    EXPECT_EQ(VarToStr(button.SelectedId), rows[29].id);
    // The button shows an index of ImagesDB, not of the palette. Row 29 is cell 1 in the picker
    // but image 31 + 29 = 60 in the list.
    EXPECT_EQ(button.ShownIndex(), images.GetImageIndex(Variant(rows[29].id), 0));

    // Another database's picker shows none of them; a selection it does not have is dropped.
    images.PrepareImageSelector(button, "DB0", Variant(rows[3].id), 2);
    EXPECT_EQ(images.ImagesSel->Count(), 1);
    EXPECT_TRUE(VarIsNull(button.SelectedId));
    EXPECT_EQ(images.FindPaletteIndex(Variant(rows[3].id)), 0);
    // Only cell 0 exists now, so an index beyond it has to give Null instead of failing.
    EXPECT_TRUE(VarIsNull(images.PaletteImageId(1)));
}

TEST_F(DMImagesTest, TheUserPicksAnImageFromTheDropDown)
{
    const std::string green = CustomId(), gone = CustomId();
    packet = ImagesPacket({{green, IcoStream(Qt::green), 0, 1}, {gone, IcoStream(Qt::gray), 1, 2}});
    images.UpdateCustomImages("DB1", Server());
    QWidget form;
    // The form owns the button and deletes it, while the images belong to the fixture and outlive
    // both.
    auto* button = new TImageSelector(&form, &images);
    form.show();
    EXPECT_EQ(button->toolTip(), "Select image");
    EXPECT_EQ(button->size(), QSize(16 + DpiScale(21), 16 + DpiScale(2)));
    int selected = 0;
    button->OnSelect = [&](TImageSelector&) { ++selected; };

    mayCustomize = false;
    // The selection names a deleted image, so it is dropped and the button falls back to the
    // default image 4.
    images.PrepareImageSelector(*button, "DB1", Variant(gone), 4);
    EXPECT_TRUE(VarIsNull(button->SelectedId)); // a deleted image is not offered
    EXPECT_FALSE(images.btCustomize->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    // The click returns while the drop-down is open, so the test can go on and click inside it.
    ASSERT_TRUE(images.pmImages->isVisible());
    // CellRect takes the row, then the column. Cell (0, 1) is green, the one image offered besides
    // the default.
    QTest::mouseClick(images.ImageSelector, Qt::LeftButton, {},
                      images.ImageSelector->CellRect(0, 1).center());
    EXPECT_EQ(VarToStr(button->SelectedId), green);
    EXPECT_EQ(button->ShownIndex(), images.GetImageIndex(Variant(green), 0));
    EXPECT_EQ(selected, 1);
    EXPECT_FALSE(images.pmImages->isVisible());

    // Cell 0 is the default image; empty cells do nothing.
    QTest::mouseClick(button, Qt::LeftButton);
    // Only cells 0 and 1 are filled, so column 3 is empty: the click must not report a selection.
    QTest::mouseClick(images.ImageSelector, Qt::LeftButton, {},
                      images.ImageSelector->CellRect(0, 3).center());
    EXPECT_EQ(selected, 1);
    QTest::mouseClick(images.ImageSelector, Qt::LeftButton, {},
                      images.ImageSelector->CellRect(0, 0).center());
    // The default is stored as Null, not as an id of its own, and choosing it calls OnSelect like
    // other choices.
    EXPECT_TRUE(VarIsNull(button->SelectedId));
    EXPECT_EQ(button->ShownIndex(), 4);
    EXPECT_EQ(selected, 2);

    mayCustomize = true;
    // The right to customise is asked when the picker is prepared, so a change of it takes effect
    // with the next preparation.
    images.PrepareImageSelector(*button, "DB1", Variant::Null(), 4);
    EXPECT_TRUE(images.btCustomize->isEnabled());
}

TEST_F(DMImagesTest, TheButtonLooksHoveredWhileItHasTheFocus)
{
    QWidget form;
    auto* button = new TImageSelector(&form, &images);
    // A second button to hold the focus, so that the first picture shows the picker without it.
    auto* other = new QToolButton(&form);
    form.resize(200, 200);
    button->move(100, 100); // away from the pointer
    form.show();
    QApplication::setActiveWindow(&form);
    // A widget has the focus only in an active window; without this wait the check of hasFocus
    // below could fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    images.PrepareImageSelector(*button, "DB", Variant::Null(), 10);
    other->setFocus();
    EXPECT_FALSE(button->hasFocus());
    const QImage plain = button->grab().toImage();
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    const QImage focused = button->grab().toImage();
    EXPECT_NE(plain, focused);
}

// The custom-images dialog as a test drives it: it changes cdsImages as the user would.
class TFakeCustomImagesDialog : public ICustomImagesDialog
{
public:
    std::vector<std::string> Items;
    // The result stands for the way the dialog was closed: true for OK, false for Cancel.
    std::function<bool()> OnExecute;
    void AddImage(const QPixmap&, const std::string& ImageId) override { Items.push_back(ImageId); }
    bool Execute() override { return OnExecute(); }
};

TEST_F(DMImagesTest, CustomizingSavesTheChangesAndReopensThePicker)
{
    const std::string a = CustomId(), b = CustomId(), added = CustomId();
    packet = ImagesPacket({{a, IcoStream(Qt::red), 0, 1}, {b, IcoStream(Qt::blue), 0, 2}});
    images.UpdateCustomImages("DB1", Server());
    QWidget form;
    auto* button = new TImageSelector(&form, &images);
    form.show();
    images.PrepareImageSelector(*button, "DB1", Variant(a), 4);

    TFakeCustomImagesDialog* dialog = nullptr;
    images.CreateCustomImagesDialog = [&](TDMImages&) {
        auto d = std::make_unique<TFakeCustomImagesDialog>();
        // Ownership goes to the caller with the returned pointer. This copy only tells that the
        // dialog was made, and must not be followed once the customising is over.
        dialog = d.get();
        d->OnExecute = [&] {
            // b moves first, a is deleted, a new picture comes at position 3.
            TClientDataSet& ds = images.cdsImages;
            // Locate makes the found row the current one, and Edit then works on that row.
            EXPECT_TRUE(ds.Locate("image_id", Variant(b)));
            ds.Edit();
            ds.FieldByName("image_position").SetAsInteger(1);
            ds.Post();
            EXPECT_TRUE(ds.Locate("image_id", Variant(a)));
            ds.Edit();
            ds.FieldByName("deleted").SetAsInteger(1);
            ds.Post();
            ds.Append();
            ds.FieldByName("image_id").SetAsString(added);
            ds.FieldByName("image").SetAsVariant(IcoStream(Qt::yellow));
            ds.FieldByName("deleted").SetAsInteger(0);
            ds.FieldByName("image_position").SetAsInteger(3);
            ds.Post();
            // The new picture is taken from the index in ImagesSel that equals its position. The
            // list is therefore filled up to 3 entries, 0 to 2, before yellow is added at 3.
            while (images.ImagesSel->Count() < 3)
                images.ImagesSel->Add(QPixmap(16, 16));
            QPixmap yellow(16, 16);
            yellow.fill(Qt::yellow);
            images.ImagesSel->Add(yellow); // the picture of position 3
            return true;
        };
        return d;
    };
    QTest::mouseClick(button, Qt::LeftButton);
    images.btCustomize->trigger();
    ASSERT_NE(dialog, nullptr);
    // The first call is the load at the start. Customising then fetches the rows afresh for the
    // dialog and sends the changes; no further load follows, so the picker is refreshed from the
    // edited rows.
    ASSERT_EQ(calls, (std::vector<std::string>{"GetImages", "GetImages", "ApplyImages"}));
    EXPECT_EQ(VarToStr(params[1][0]), "DB1");
    EXPECT_EQ(VarToInt(params[1][1]), 4);
    EXPECT_EQ(VarToStr(params[2][0]), "DB1");
    // The delta holds the two changed rows and the new one.
    ASSERT_TRUE(VarIsArray(params[2][1]));
    const auto bytes = VarArrayBytes(params[2][1]);
    const TDataPacket delta = TDataPacket::Read(bytes.data(), bytes.size());
    EXPECT_TRUE(delta.IsDelta());
    int modified = 0, inserted = 0;
    for (const auto& r : delta.Rows) {
        modified += r.Status == packet::dsRecModified;
        inserted += r.Status == packet::dsRecNew;
    }
    // Deleting an image only sets its "deleted" field, so a counts as modified just like b, and
    // the new row is the one insert.
    EXPECT_EQ(modified, 2);
    EXPECT_EQ(inserted, 1);

    const int addedIndex = images.GetImageIndex(Variant(added), -1);
    // a and b take 31 and 32, so the new image gets 33. The deleted a keeps its place in the list.
    ASSERT_EQ(addedIndex, 33);
    EXPECT_EQ(CenterPixel(images.ImagesDB->Image(addedIndex)), QColor(Qt::yellow).rgb());
    // The picker was prepared again: b, then the new image; a is gone and so is its selection.
    EXPECT_EQ(images.FindPaletteIndex(Variant(b)), 1);
    // The image has position 3 but palette index 2: cells are numbered without gaps over the
    // images still offered.
    EXPECT_EQ(images.FindPaletteIndex(Variant(added)), 2);
    EXPECT_EQ(images.FindPaletteIndex(Variant(a)), 0);
    EXPECT_TRUE(VarIsNull(button->SelectedId));
    EXPECT_FALSE(images.cdsImages.Active());
    EXPECT_TRUE(images.pmImages->isVisible());
    // The picker was opened again by the customising, so it is closed here before the form goes.
    images.pmImages->close();
}

TEST_F(DMImagesTest, ACanceledOrFailedCustomizationLeavesTheTable)
{
    const std::string a = CustomId();
    packet = ImagesPacket({{a, IcoStream(Qt::red), 0, 1}});
    images.UpdateCustomImages("DB1", Server());
    QWidget form;
    auto* button = new TImageSelector(&form, &images);
    form.show();
    images.PrepareImageSelector(*button, "DB1", Variant::Null(), 4);
    bool ok = false;
    images.CreateCustomImagesDialog = [&](TDMImages&) {
        auto d = std::make_unique<TFakeCustomImagesDialog>();
        d->OnExecute = [&] {
            // The packet has a single row, so the current row is the right one without a Locate.
            images.cdsImages.Edit();
            images.cdsImages.FieldByName("image_position").SetAsInteger(9);
            images.cdsImages.Post();
            return ok;
        };
        return d;
    };
    QTest::mouseClick(button, Qt::LeftButton);
    images.btCustomizeClick(); // Cancel
    // The last call is the load for the dialog: after Cancel no "ApplyImages" may go out. The
    // table still has position 1, although 9 was entered in the dataset.
    EXPECT_EQ(calls.back(), "GetImages");
    EXPECT_EQ(images.Table().back().Position, 1);

    // The next round closes the dialog with OK, and the failure comes from the server instead.
    ok = true;
    int applied = 0;
    auto server = Server();
    // The wrapper captures server and applied by reference, so it may be called only while this
    // test runs.
    images.ActiveCallHook = [&] {
        return TServerCall([&](const std::string& m, const std::vector<Variant>& p) {
            // The increment comes first and gives a value above 0, so each "ApplyImages" is
            // counted and then refused; other methods go on to the fixture's server.
            if (m == "ApplyImages" && ++applied) throw Exception("Not saved.");
            return server(m, p);
        });
    };
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_THROW(images.btCustomizeClick(), Exception);
    EXPECT_EQ(applied, 1);
    // The server did not take the change, so the table and the pictures have to stay as loaded:
    // position 1, and 31 + 1 images.
    EXPECT_EQ(images.Table().back().Position, 1);
    EXPECT_EQ(images.ImagesDB->Count(), 32);
    EXPECT_FALSE(images.cdsImages.Active());
    EXPECT_FALSE(IsWaitCursor());
    images.pmImages->close();
}

TEST(DMImagesWiringTest, TheDataModuleOwnsTheImagesTheWatchAndTheIcons)
{
    TDM dm({});
    EXPECT_EQ(dm.Images().ImagesDB->Count(), TDMImages::kBuiltInImages);
    // The accessor has to return the same object on each call, or images loaded through one call
    // would be lost to the next.
    EXPECT_EQ(&dm.Images(), &dm.Images());
    EXPECT_EQ(dm.WatchedFiles().Count(), 0);
    const int icon = dm.GetFileIconIndex("a.txt", true);
    EXPECT_GT(icon, 0);
    // The new icon is the last one in the list, so the count is its index plus one.
    EXPECT_EQ(dm.Images().SysImagesSmall->Count(), icon + 1);
    // A picker made without naming the images uses the data module's.
    TImageSelector button(nullptr);
    dm.Images().CanCustomize = [](const std::string&) { return false; };
    dm.Images().PrepareImageSelector(button, "DB", Variant(BuiltInId(2)), 3);
    // The database's images are not loaded: the built-in image is not offered there.
    EXPECT_TRUE(VarIsNull(button.SelectedId));
    EXPECT_EQ(button.ShownIndex(), 3);
}

TEST(DMImagesPeerTest, TheImagesComeFromTheServerMethod)
{
    peer::TPeerServer server;
    const std::string custom = CustomId();
    // The handler refers to custom, which is declared before it and lives until the server has
    // been stopped.
    server.AddMethod("GetImages", [&](peer::TPeerConnection&, const std::vector<Variant>&) {
        return ImagesPacket({{custom, IcoStream(Qt::magenta), 0, 1}, {BuiltInId(5), Variant::Null(), 0, 2}});
    });
    server.Start();
    auto* transport = new TngTCPTransport();
    transport->SetHost("127.0.0.1");
    transport->SetPort(server.Port());
    TngClient client(transport, 1, 10000);
    client.SetConnected(true);
    TDMImages images;
    // The images take any function with this signature, so the client's call replaces the fake
    // server of the other tests and the packet really travels over the connection.
    images.UpdateCustomImages(
        "DBX", [&](const std::string& m, const std::vector<Variant>& p) { return client.Call(m, p); });
    client.SetConnected(false);
    // Stopped before the record is read, so no further packet is added meanwhile.
    server.Stop();

    std::vector<peer::TPeerPacketRecord> calls;
    for (const auto& r : server.Received())
        if (r.Method == "GetImages") calls.push_back(r);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(VarIsArray(calls[0].Params));
    EXPECT_EQ(VarToStr(calls[0].Params.GetElementAt(0)), "DBX");
    EXPECT_EQ(VarToInt(calls[0].Params.GetElementAt(1)), 2);
    EXPECT_EQ(CenterPixel(images.ImagesDB->Image(images.GetImageIndex(Variant(custom), 0))),
              QColor(Qt::magenta).rgb());
    // The entry of built-in image 5 is at index 4, its number less one. It is offered because the
    // packet named it.
    EXPECT_FALSE(images.Table()[4].Deleted);
}

TEST(FileIconsTest, IconsAreCachedByExtensionWithoutRegardToCase)
{
    vcl::TImageList small(nullptr, 16, 16), large(nullptr, 32, 32);
    TFileIconCache icons(small, large);
    // The file does not exist; the name's extension alone has to be enough for an icon.
    const int txt = icons.GetFileIconIndex("/nowhere/notes.txt", true);
    EXPECT_GT(txt, 0);
    EXPECT_EQ(icons.GetFileIconIndex("OTHER.TXT", true), txt);
    EXPECT_EQ(small.Count(), txt + 1);
    // Only the small icon was requested so far, so the upper half of the cached value is still 0.
    EXPECT_EQ(icons.CachedValue(".TxT"), static_cast<uint32_t>(txt));
    const int big = icons.GetFileIconIndex("x.txt", false);
    EXPECT_GT(big, 0);
    // One value holds both indices, the small one in the low 16 bits and the large one in the high
    // 16. Small 1 and large 2 would give 0x00020001. Adding the large index must leave the small
    // one as it was.
    EXPECT_EQ(icons.CachedValue(".txt"), static_cast<uint32_t>(txt) | (static_cast<uint32_t>(big) << 16));
    EXPECT_EQ(large.Image(big).size(), QSize(32, 32));
    // Another kind of file has an icon of its own.
    EXPECT_NE(icons.GetFileIconIndex("photo.png", true), txt);
}

} // namespace
} // namespace kastelo
