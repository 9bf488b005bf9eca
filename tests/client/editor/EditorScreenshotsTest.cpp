// Renders the record editor and "Customize fields". With KASTELO_SCREENSHOT_DIR set
// (tools/screenshots.sh does this under Xvfb) the pictures are saved there as PNG files.
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "client/app/DMImages.h"
#include "client/editor/AddRecord.h"
#include "client/editor/CustomImagesForm.h"
#include "client/editor/FieldsSetup.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "platform/db/Field.h"
#include "platform/vcl/ImageList.h"
#include "tests/client/editor/IconFiles.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"
#include <QListWidget>

namespace kastelo::test
{
namespace
{

void Keep(const QPixmap& shot, const char* name)
{
    test::KeepScreenshot(shot, name);
}

// In-memory sections, fields and one record for the editor. The three sets are linked by ids: a
// field names its section through section_id, and the record has a column for each field.
struct TDemo {
    TClientDataSet Sections, Fields, Records;
    TDemo()
    {
        Sections.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        Sections.FieldDefs().Add("section_name", TFieldType::ftString, 60);
        Sections.FieldDefs().Add("section_position", TFieldType::ftInteger);
        Sections.CreateDataSet();
        // section_position stays null here, so the rows carry no order beyond the one in which
        // they are added.
        for (auto [id, name] : {std::pair{"s1", "Account"}, std::pair{"s2", "Details"}}) {
            Sections.Append();
            Sections.FieldByName("section_id").SetAsString(id);
            Sections.FieldByName("section_name").SetAsString(name);
            Sections.Post();
        }
        Fields.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        Fields.FieldDefs().Add("field_id", TFieldType::ftString, 26);
        Fields.FieldDefs().Add("field_name", TFieldType::ftString, 60);
        Fields.FieldDefs().Add("field_position", TFieldType::ftInteger);
        Fields.FieldDefs().Add("data_type", TFieldType::ftInteger);
        Fields.FieldDefs().Add("options", TFieldType::ftInteger);
        Fields.FieldDefs().Add("default_value", TFieldType::ftString, 100);
        Fields.FieldDefs().Add("dict", TFieldType::ftMemo);
        Fields.CreateDataSet();
        Records.FieldDefs().Add("record_id", TFieldType::ftString, 26);
        struct {
            const char *S, *Id, *Name;
            // One row per field: section id, field id, caption, data type and option bits. The ids
            // also decide the record's column names, such as "f_u" for "u".
            int Type, Options;
        } defs[] = {{"s1", "t", "Title", fdtString, rcTitle},
                    {"s1", "u", "User name", fdtString, 0x1000},
                    {"s1", "p", "Password", fdtString, foProtected | foRequired},
                    {"s1", "w", "Web site", fdtString, foKindUrl},
                    {"s1", "e", "Expires", fdtDate, foKindReminder},
                    {"s2", "n", "Notes", fdtString, foKindMultiline},
                    {"s2", "k", "Kind", fdtString, foKindDictionary},
                    {"s2", "c", "PIN length", fdtInteger, 0},
                    {"s2", "a", "Active", fdtCheckBox, 0}};
        // Positions run on across the sections: Title is 1, Expires 5 and Notes, the first field
        // of the second section, 6.
        int pos = 1;
        for (const auto& d : defs) {
            Fields.Append();
            Fields.FieldByName("section_id").SetAsString(d.S);
            Fields.FieldByName("field_id").SetAsString(d.Id);
            Fields.FieldByName("field_name").SetAsString(d.Name);
            Fields.FieldByName("field_position").SetAsInteger(pos++);
            Fields.FieldByName("data_type").SetAsInteger(d.Type);
            Fields.FieldByName("options").SetAsInteger(d.Options);
            // The options are compared as a whole, so this matches a row whose options are exactly
            // foKindDictionary. A row that combined it with another flag would get no value list.
            if (d.Options == foKindDictionary) Fields.FieldByName("dict").SetAsString("Mail\nServer\nWeb");
            Fields.Post();
            // The column type follows the data type first and the options last. Expires becomes
            // ftDateTime, PIN length and Active ftInteger, Notes ftMemo, and Password, whose flags
            // are not foKindMultiline, ftString.
            const TFieldType t = d.Type == fdtDate                               ? TFieldType::ftDateTime
                                 : d.Type == fdtInteger || d.Type == fdtCheckBox ? TFieldType::ftInteger
                                 : d.Options == foKindMultiline                  ? TFieldType::ftMemo
                                                                                 : TFieldType::ftString;
            // The title field gets the column "record_title", the others "f_" and their id. A
            // length is given for strings; the other types take 0.
            Records.FieldDefs().Add(GetRecordColumnName(d.Id, d.Options), t,
                                    t == TFieldType::ftString ? 200 : 0);
        }
        // The columns must be complete before this call, which is why the loop above defines them
        // together with the field rows.
        Records.CreateDataSet();
        // The row is never posted, so the form opens on a record still being inserted. Expires and
        // Active are left null, which shows how empty values are drawn.
        Records.Append();
        Records.FieldByName("record_title").SetAsString("Mail server");
        Records.FieldByName("f_u").SetAsString("postmaster");
        Records.FieldByName("f_p").SetAsString("correct horse");
        Records.FieldByName("f_w").SetAsString("https://mail.example.org");
        Records.FieldByName("f_n").SetAsString("Relay for the office.\nRenew the certificate in spring.");
        Records.FieldByName("f_k").SetAsString("Server");
        Records.FieldByName("f_c").SetAsInteger(6);
    }
};

// Takes three pictures of the record editor and one of the field setup form, all from the same
// demo data.
TEST(EditorScreenshots, RecordEditorAndCustomizeFields)
{
    TDemo demo;
    auto f = vcl::CreateForm<TAddRecordForm>();
    f->dsRecords.SetDataSet(&demo.Records);
    // A fixed day keeps the pictures from changing with the date of the run.
    f->Today = [] { return 46000.0; };
    f->FCanViewProtected = true;
    // The dataset, the clock and the viewing right are set first, so that they are in place when
    // the editors are built.
    f->BuildEditors(TAddRecordForm::kModeEdit, "db", demo.Sections, demo.Fields);
    f->show();
    // Runs the pending layout and paint events, so that the picture shows the finished window. The
    // same is done before each later grab.
    QCoreApplication::processEvents();
    Keep(f->grab(), "record-editor.png");
    f->Page->setCurrentIndex(1);
    QCoreApplication::processEvents();
    Keep(f->grab(), "record-editor-details.png");

    // The Files tab with two stored attachments.
    TClientDataSet files;
    // record_id and file_data are defined as columns but left null in the rows below.
    const std::pair<const char*, TFieldType> columns[] = {{"file_id", TFieldType::ftString},
                                                          {"record_id", TFieldType::ftString},
                                                          {"file_name", TFieldType::ftString},
                                                          {"file_size", TFieldType::ftLargeint},
                                                          {"file_descr", TFieldType::ftString},
                                                          {"file_time_created", TFieldType::ftDateTime},
                                                          {"file_time_modified", TFieldType::ftDateTime},
                                                          {"file_data", TFieldType::ftBlob}};
    for (const auto& [name, type] : columns)
        files.FieldDefs().Add(name, type, type == TFieldType::ftString ? 250 : 0);
    files.CreateDataSet();
    const struct {
        const char *Name, *Descr;
        int64_t Size;
    } rows[] = {{"relay.conf", "Relay configuration", 4210}, {"certificate.pem", "Renewed in spring", 1873}};
    for (const auto& r : rows) {
        files.Append();
        files.FieldByName("file_id").SetAsString(r.Name);
        files.FieldByName("file_name").SetAsString(r.Name);
        files.FieldByName("file_size").SetAsLargeInt(r.Size);
        files.FieldByName("file_descr").SetAsString(r.Descr);
        // Both times lie shortly before the day given to Today: 45990.4 is 9.6 days before 46000,
        // and 45999.6 is 0.4 days before it.
        files.FieldByName("file_time_created").SetAsDateTime(45990.4);
        files.FieldByName("file_time_modified").SetAsDateTime(45999.6);
        files.Post();
    }
    // Posting left the cursor on the second file, so it is put back on the first.
    files.First();
    f->FCanManageFiles = f->FCanExtractFiles = true;
    f->SetFilesDataSet(&files);
    f->Page->setCurrentWidget(f->tabFiles);
    // Called once the rights, the files and the page are set, so that the controls reflect all
    // three.
    f->UpdateControls();
    QCoreApplication::processEvents();
    Keep(f->grab(), "record-editor-files.png");
    // The form holds a pointer to files, which was declared after it and would be destroyed first
    // at the end of the test. Dropping the form here keeps that pointer valid for its whole life.
    f.reset();

    // Turns the inserted rows into plain data, so that the packets look like rows already stored
    // and not like pending changes.
    demo.Fields.MergeChangeLog();
    demo.Sections.MergeChangeLog();
    auto s = vcl::CreateForm<TFieldsSetupForm>();
    s->LoadPackets(demo.Fields.Data(), demo.Sections.Data(), "folder");
    // The third field of the first section is selected; in Account that is Password.
    s->tvFields->setCurrentItem(s->tvFields->topLevelItem(0)->child(2));
    s->show();
    QCoreApplication::processEvents();
    Keep(s->grab(), "customize-fields.png");
}

TEST(EditorScreenshots, CustomizeImages)
{
    // images and client are declared before the form that refers to them, so they outlive it.
    TDMImages images;
    TClientDataSet& ds = images.cdsImages;
    ds.FieldDefs().Add("image_id", TFieldType::ftString, 26);
    ds.FieldDefs().Add("image", TFieldType::ftBlob);
    ds.FieldDefs().Add("image32", TFieldType::ftBlob);
    ds.FieldDefs().Add("deleted", TFieldType::ftInteger);
    ds.FieldDefs().Add("image_position", TFieldType::ftInteger);
    ds.CreateDataSet();
    TSekvarClient client;
    TempDir dir("kastelo-shot-images");
    auto c = vcl::CreateForm<TCustomImagesForm>(images, &client, "db");
    c->IconFolder = dir.path().string();
    // Eight images, numbers 10 to 17 of the ImagesDB list, are added under the ids I0 to I7.
    for (int i = 0; i < 8; ++i)
        c->AddImage(images.ImagesDB->Image(10 + i), "I" + std::to_string(i));
    const auto ico = IconFile({{16, 16, 24, DibImage(16, 16, 24, 0x2277CC)}});
    const auto path = dir.path() / "blue.ico";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before LoadImageFiles opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
    c->LoadImageFiles({path.string()});
    c->lvImages->item(2)->setSelected(true);
    c->show();
    QCoreApplication::processEvents();
    Keep(c->grab(), "customize-images.png");
    // Eight added images and the one from blue.ico. A refused icon file would leave 8.
    EXPECT_EQ(c->lvImages->count(), 9);
}

} // namespace
} // namespace kastelo::test
