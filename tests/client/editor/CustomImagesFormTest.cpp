// "Customize images" as the user works with it: files added, a bad file refused, deleting and
// ordering; what the rows of cdsImages and the offered .ico files hold afterwards.
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "client/app/DMImages.h"
#include "client/editor/CustomImages.h"
#include "client/editor/CustomImagesForm.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/db/Field.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/MessageText.h"
#include "tests/client/editor/IconFiles.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{
namespace
{

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// disk before the next line uses it.
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a dialog showing two images, A and B, over an in-memory image table. The members
// are destroyed in reverse order, so the form goes first, while the image module and the client it
// was given still exist.
struct TImagesDialog : ::testing::Test {
    TempDir dir{"kastelo-images"};
    TDMImages images;
    TSekvarClient client;
    std::unique_ptr<TCustomImagesForm> form;

    void SetUp() override
    {
        TClientDataSet& ds = images.cdsImages;
        ds.FieldDefs().Add("image_id", TFieldType::ftString, 26);
        ds.FieldDefs().Add("image", TFieldType::ftBlob);
        ds.FieldDefs().Add("image32", TFieldType::ftBlob);
        ds.FieldDefs().Add("deleted", TFieldType::ftInteger);
        ds.FieldDefs().Add("image_position", TFieldType::ftInteger);
        ds.CreateDataSet();
        // C is marked deleted and gets no picture below, so the table has three rows while the
        // list shows two.
        for (auto [id, deleted] : {std::pair{"A", 0}, std::pair{"B", 0}, std::pair{"C", 1}}) {
            ds.Append();
            ds.FieldByName("image_id").SetAsString(id);
            ds.FieldByName("deleted").SetAsInteger(deleted);
            ds.FieldByName("image_position").SetAsInteger(ds.RecordCount() + 1);
            ds.Post();
        }
        ds.MergeChangeLog();
        // The default image takes the first place in ImagesSel, which the count in the last test
        // includes.
        images.ImagesSel->Add(images.Images16->Image(0));
        form = vcl::CreateForm<TCustomImagesForm>(images, &client, "db");
        // Temporary icons go below the test's own directory and not into a shared one.
        form->IconFolder = (dir.path() / "icons").string();
        for (const char* id : {"A", "B"}) {
            QPixmap pm(16, 16);
            pm.fill(id[0] == 'A' ? Qt::red : Qt::blue);
            form->AddImage(pm, id);
        }
    }
    void TearDown() override { ExpectAllDialogsAnswered(); }
    TClientDataSet& Rows() { return images.cdsImages; }
};

// Loads an icon, a PNG, a bitmap and a text file in one call and follows each to its table row and
// to the icon files offered through the client. The order of the paths matters, as the later
// checks pick rows and offers by index.
TEST_F(TImagesDialog, FilesOfEachKindBecomeRowsWithOfferedIconFiles)
{
    const fs::path ico = dir.path() / "pair.ico";
    // Two pictures of the same size, one with a palette and one with 32 bits, so that both the
    // image and the image32 column get a value from one file.
    WriteBytes(
        ico, IconFile({{16, 16, 8, DibImage(16, 16, 8, 1)}, {16, 16, 32, DibImage(16, 16, 32, 0x80112233)}}));
    const fs::path png = dir.path() / "wide.png";
    QImage wide(64, 32, QImage::Format_ARGB32);
    wide.fill(QColor(0, 200, 0));
    ASSERT_TRUE(wide.save(QString::fromStdString(png.string()), "PNG"));
    const fs::path bmp = dir.path() / "flag.bmp";
    WriteBytes(bmp, BitmapFile(8, 8, 0x00FF00FF));
    const fs::path other = dir.path() / "notes.txt";
    std::ofstream(other) << "not an image";

    form->LoadImageFiles({ico.string(), png.string(), bmp.string(), other.string()});
    EXPECT_EQ(form->lvImages->count(), 5) << "three files added, the text file ignored";
    // A and B hold places 0 and 1, so the loaded files start at 2. The offers are numbered
    // separately: 0 and 1 belong to the icon, 2 and 3 to the PNG, 4 to the bitmap.
    const auto ids = form->ShownIds();
    const auto offered = client.OfferedFileNames();
    ASSERT_EQ(offered.size(), 5u) << "ico: 24 and 32 bit, png: both, bmp: one";

    auto icoRow = ids[2], pngRow = ids[3], bmpRow = ids[4];
    ASSERT_TRUE(Rows().Locate("image_id", Variant(icoRow)));
    EXPECT_FALSE(Rows().FieldByName("image").IsNull());
    EXPECT_FALSE(Rows().FieldByName("image32").IsNull()) << "the 32-bit variant travels as image32";
    // The offered files are the icons: the 24-bit one holds the 8-bit picture's colour.
    const auto first = ReadBytes(offered[0]);
    const TIconImage i24 = ReadIconFile(first.data(), first.size(), 32, "x");
    EXPECT_EQ(i24.Bits, 24);
    EXPECT_EQ(i24.Pixel(2, 2), 0xFFFF0000u);
    const auto second = ReadBytes(offered[1]);
    const TIconImage i32 = ReadIconFile(second.data(), second.size(), 32, "x");
    EXPECT_EQ(i32.Bits, 32);
    EXPECT_EQ(i32.Pixel(2, 2), 0x80112233u);

    // The 64 by 32 picture: 32 by 16 in the middle of a transparent 32 by 32 icon.
    ASSERT_TRUE(Rows().Locate("image_id", Variant(pngRow)));
    const auto pngBytes = ReadBytes(offered[2]);
    const TIconImage p = ReadIconFile(pngBytes.data(), pngBytes.size(), 32, "x");
    EXPECT_EQ(p.Width, 32);
    EXPECT_EQ(p.Height, 32);
    EXPECT_EQ(p.Pixel(16, 2) >> 24, 0u) << "above the picture";
    // 64 by 32 is halved to 32 by 16 and centred, so it covers rows 8 to 23. Row 16 is inside,
    // rows 2 and 29 are outside. The green of 200 is C8 in hex.
    EXPECT_EQ(p.Pixel(16, 16), 0xFF00C800u);
    EXPECT_EQ(p.Pixel(16, 29) >> 24, 0u) << "below the picture";

    // The bitmap: 16 by 16, its bottom-left colour transparent.
    ASSERT_TRUE(Rows().Locate("image_id", Variant(bmpRow)));
    EXPECT_TRUE(Rows().FieldByName("image32").IsNull());
    const auto bmpBytes = ReadBytes(offered[4]);
    const TIconImage b = ReadIconFile(bmpBytes.data(), bmpBytes.size(), 32, "x");
    // The 8 by 8 bitmap was enlarged to 16 by 16, which makes row 15 the bottom one.
    EXPECT_EQ(b.Width, 16);
    EXPECT_EQ(b.Pixel(0, 15) >> 24, 0u);

    // Closing the dialog withdraws the offers and deletes the temporary icons.
    form.reset();
    EXPECT_TRUE(client.OfferedFileNames().empty());
    for (const auto& f : offered)
        EXPECT_FALSE(fs::exists(f)) << f;
}

// A file that cannot be read costs one message, and the loop over the files goes on to the next.
TEST_F(TImagesDialog, AMalformedIconIsRefusedWithTheMessageAndTheNextFileFollows)
{
    auto bad = IconFile({{16, 16, 8, DibImage(16, 16, 8, 1)}});
    // The bit count is stored twice in an icon file and both places are changed, so they still
    // agree. The directory entry starts after the 6 byte header and holds it at offset 6, byte 12
    // of the file. The picture's own header starts at 6 + 16 = 22 and holds it at offset 14, byte
    // 36.
    bad[6 + 6] = 7; // 7 bits per pixel
    bad[6 + 16 + 14] = 7;
    const fs::path broken = dir.path() / "broken.ico";
    WriteBytes(broken, bad);
    const fs::path good = dir.path() / "good.ico";
    WriteBytes(good, IconFile({{16, 16, 24, DibImage(16, 16, 24, 0x123456)}}));
    std::string shown;
    // Queued before loading, because the message box blocks LoadImageFiles until it is answered.
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        shown = MessageText(box);
        box.accept();
    });
    form->LoadImageFiles({broken.string(), good.string()});
    EXPECT_EQ(shown, "Cannot load image '" + broken.string() + "'.");
    EXPECT_EQ(form->lvImages->count(), 3) << "only the good file was added";
    EXPECT_EQ(client.OfferedFileNames().size(), 1u);
}

// Deleting takes effect on the rows at once, while the order of the list is turned into
// image_position values when OK is pressed.
TEST_F(TImagesDialog, DeletingAndReorderingSetTheRowsOnOk)
{
    EXPECT_FALSE(form->btDelete->isEnabled());
    form->lvImages->item(0)->setSelected(true);
    EXPECT_TRUE(form->btDelete->isEnabled());
    QTest::mouseClick(form->btDelete, Qt::LeftButton);
    EXPECT_FALSE(Rows().Locate("image_id", Variant("A")));
    const fs::path good = dir.path() / "good.ico";
    WriteBytes(good, IconFile({{16, 16, 24, DibImage(16, 16, 24, 0x123456)}}));
    form->LoadImageFiles({good.string()});
    // New images go to the end of the list, so the last id is the one just added. With A gone the
    // list is B, then the new image, which is why index 1 is taken out below.
    const std::string added = form->ShownIds().back();
    // The new image moves to the front.
    QListWidgetItem* item = form->lvImages->takeItem(1);
    form->lvImages->insertItem(0, item);
    QTest::mouseClick(form->btOk, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Accepted);
    ASSERT_TRUE(Rows().Locate("image_id", Variant(added)));
    // Positions count from 1 in list order: the moved image gets 1 and B gets 2.
    EXPECT_EQ(Rows().FieldByName("image_position").AsInteger(), 1);
    ASSERT_TRUE(Rows().Locate("image_id", Variant("B")));
    EXPECT_EQ(Rows().FieldByName("image_position").AsInteger(), 2);
    EXPECT_EQ(images.ImagesSel->Count(), 3) << "the default image, then one per position";
}

} // namespace
} // namespace kastelo::test
