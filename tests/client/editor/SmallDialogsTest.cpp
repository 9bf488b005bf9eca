// "Extract files", "Folder properties" and "Find", and the column dialogs run on a data grid.
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include "client/app/DMImages.h"
#include "client/app/ImageSelector.h"
#include "client/editor/ExtractFiles.h"
#include "client/editor/FolderProps.h"
#include "client/editor/SearchParams.h"
#include "client/forms/DBEdit.h"
#include "client/grid/DBDataGrid.h"
#include "client/grid/GridColumnsSetup.h"
#include "platform/db/Field.h"
#include "tests/client/MessageText.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{
namespace
{

TEST(ExtractFilesDialog, StartsAtTheLastFolderAndACancelledBrowseKeepsThePath)
{
    TempDir dir("kastelo-extract");
    // Set before the form is created, because the form is expected to show this folder in its path
    // edit from the start.
    LastExtractFolder() = dir.path().string();
    auto f = vcl::CreateForm<TExtractFilesForm>();
    EXPECT_EQ(f->windowTitle(), "Extract files");
    EXPECT_EQ(f->edDestPath->text().toStdString(), dir.path().string());
    f->edDestPath->setText("/typed/path");
    // The answer has to be registered before the click: the click opens the dialog, and the lambda
    // closes it before the next check reads the edit. Rejecting must leave the typed path alone,
    // even though that path differs from the folder the form started with.
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        EXPECT_EQ(d.windowTitle(), "Select folder for file extraction");
        d.reject();
    });
    QTest::mouseClick(f->btBrowse, Qt::LeftButton);
    EXPECT_EQ(f->edDestPath->text(), "/typed/path");
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        // A cast to a reference throws std::bad_cast when another kind of dialog turns up, so a
        // wrong dialog cannot pass unnoticed.
        auto& fd = dynamic_cast<QFileDialog&>(d);
        fd.setDirectory(QString::fromStdString(dir.path().string()));
        fd.selectFile(QString::fromStdString(dir.path().string()));
        // QFileDialog declares accept() protected while QDialog has it public. The cast makes the
        // call compile, and virtual dispatch still runs the file dialog's own version.
        static_cast<QDialog&>(fd).accept();
    });
    QTest::mouseClick(f->btBrowse, Qt::LeftButton);
    EXPECT_EQ(f->edDestPath->text().toStdString(), dir.path().string());
    QTest::mouseClick(f->btExtract, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    ExpectAllDialogsAnswered();
}

// A dataset with one folder, "Mail" with image "OLD", for the form to edit. Tests declare it
// before the form, so the form is destroyed first and never outlives the data it is bound to.
struct TFolderRow {
    TClientDataSet Folders;
    TFolderRow()
    {
        Folders.FieldDefs().Add("folder_id", TFieldType::ftString, 26);
        Folders.FieldDefs().Add("folder_name", TFieldType::ftString, 100);
        Folders.FieldDefs().Add("image_id", TFieldType::ftString, 26);
        Folders.CreateDataSet();
        Folders.Append();
        Folders.FieldByName("folder_id").SetAsString("f1");
        Folders.FieldByName("folder_name").SetAsString("Mail");
        Folders.FieldByName("image_id").SetAsString("OLD");
        Folders.Post();
        // The row is posted and then reopened, so the form meets an existing record in edit state,
        // not a new one that is still being inserted.
        Folders.Edit();
    }
};

TEST(FolderPropsDialog, ABlankNameIsRefusedAndTheImageIsNotWritten)
{
    TDMImages images;
    TFolderRow row;
    auto f = vcl::CreateForm<TFolderPropsForm>(nullptr, &images);
    f->dsFolders.SetDataSet(&row.Folders);
    f->show();
    EXPECT_EQ(f->edFolderName->text(), "Mail");
    // Differs from the stored "OLD", so the field tells whether OK wrote the image: it must still
    // read "OLD" after the refusal and "NEW" after the accepted click.
    f->ImageSelector->SelectedId = Variant("NEW");
    f->edFolderName->selectAll();
    // Typing over the selection replaces "Mail" with three blanks. The edit is not empty, so the
    // refusal shows that blanks alone do not count as a name.
    QTest::keyClicks(f->edFolderName, "   ");
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = MessageText(box);
        box.accept();
    });
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(said, "No folder name has been specified.");
    EXPECT_NE(f->result(), QDialog::Accepted);
    EXPECT_EQ(row.Folders.FieldByName("image_id").AsString(), "OLD");
    f->edFolderName->selectAll();
    QTest::keyClicks(f->edFolderName, "Work mail");
    // The form stayed open after the refusal, so the same instance is corrected and confirmed.
    // Both name and image are now expected in the record.
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    EXPECT_EQ(row.Folders.FieldByName("folder_name").AsString(), "Work mail");
    EXPECT_EQ(row.Folders.FieldByName("image_id").AsString(), "NEW");
    ExpectAllDialogsAnswered();
}

TEST(SearchParamsDialog, AnEmptyTextIsRefusedAndABlankIsASearchText)
{
    auto f = vcl::CreateForm<TSearchParamsForm>();
    EXPECT_EQ(f->cbObjectType->currentText(), "Records only");
    EXPECT_TRUE(f->rbSubFolders->isChecked());
    EXPECT_EQ(f->edSearchText->maxVisibleItems(), 20);
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = MessageText(box);
        box.accept();
    });
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(said, "No search text has been specified.");
    EXPECT_NE(f->result(), QDialog::Accepted);
    // One blank is enough here, unlike in the folder name: the text is checked for being empty and
    // is handed on exactly as typed.
    f->edSearchText->setEditText(" ");
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    EXPECT_EQ(f->edSearchText->currentText(), " ") << "not trimmed";
    ExpectAllDialogsAnswered();
}

// A grid over three text columns, all visible at first. Data is declared before Grid, so the grid
// is destroyed while its dataset still exists.
struct TGridFixture {
    TClientDataSet Data;
    std::unique_ptr<TDBDataGrid> Grid;
    TGridFixture()
    {
        for (const char* f : {"title", "user", "notes"})
            Data.FieldDefs().Add(f, TFieldType::ftString, 40);
        Data.CreateDataSet();
        Grid = std::make_unique<TDBDataGrid>();
        Grid->SetDataSet(&Data);
        auto& cols = Grid->Columns();
        for (auto [f, c] :
             {std::pair{"title", "Title"}, std::pair{"user", "User"}, std::pair{"notes", "Notes"}}) {
            auto& col = cols.Add();
            col.SetFieldName(f);
            col.Title().SetCaption(c);
        }
    }
    // Gives the columns in grid order as field name plus "+" for visible or "-" for hidden, so one
    // comparison covers order and visibility: a hidden title column reads "title-".
    QStringList Order()
    {
        QStringList out;
        auto& cols = Grid->Columns();
        for (int i = 0; i < cols.Count(); ++i)
            out << cols[i].FieldName() + (cols[i].Visible() ? "+" : "-");
        return out;
    }
};

TEST(GridColumnsSetup, TheDialogsOrderHidesAndRenamesTheGridsColumns)
{
    TGridFixture g;
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto& s = dynamic_cast<TdlgColumnsSetup&>(d);
        EXPECT_EQ(s.DstList->count(), 3);
        // Moving row 2 up turns Title, User, Notes into Title, Notes, User. Removing row 0 then
        // leaves Notes, User, and the removed title column ends up hidden behind them.
        s.DstList->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
        s.MoveUp();
        s.DstList->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
        s.RemoveSelected();
        QTest::mouseClick(s.btOk, Qt::LeftButton);
    });
    ASSERT_TRUE(SetupGridColumns(*g.Grid, nullptr, 15));
    EXPECT_EQ(g.Order(), QStringList({"notes+", "user+", "title-"}));

    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto& p = dynamic_cast<TColumnPropsForm&>(d);
        EXPECT_EQ(p.edCaption->text(), "User");
        EXPECT_FALSE(p.edWidth->isEnabled());
        p.edCaption->setText("Login");
        p.SetAlignment(TAlignment::taCenter);
        QTest::mouseClick(p.btOk, Qt::LeftButton);
    });
    // Looked up by field name, so the test does not depend on the order the first dialog left
    // behind.
    TDBDataGridColumn* user = g.Grid->Columns().FindColumn("user");
    ASSERT_NE(user, nullptr);
    // With 1 | 4 the caption and the alignment can be changed while the width edit is disabled, as
    // the lambda checks from inside the dialog.
    EXPECT_TRUE(EditGridColumnProps(*user, 1 | 4, nullptr));
    EXPECT_EQ(user->Title().Caption(), "Login");
    EXPECT_EQ(user->Alignment(), TAlignment::taCenter);
    ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo::test
