/*
 * Edits the name and description of the current row of a data set that the caller attaches to
 * dsDatabases. The name box is bound to the data source, while the description is loaded in
 * showEvent and written back in btOkClick. The data set therefore has to be attached and open
 * before the dialog is shown. OK changes the fields but does not post the row, which leaves
 * posting or cancelling to the caller.
 */
#include "client/main/DbProps.h"

#include "client/forms/DBEdit.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

constexpr int MinSize = 300;

// Returns null without a data set, with a closed one, or when the row has no such field; the
// callers then treat the description as unavailable.
TField* DescField(TDataSource& Source)
{
    TDataSet* ds = Source.DataSet();
    return ds && ds->Active() ? ds->FindField("db_descr") : nullptr;
}

} // namespace

TDbPropsForm::TDbPropsForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("DbPropsForm");
    setWindowTitle(tr("Database properties"));
    SetHelpContext(HelpId);
    auto* lay = new QVBoxLayout(this);
    pcMain = new QTabWidget(this);
    pcMain->setObjectName("pcMain");
    tsGeneral = new QWidget(pcMain);
    tsGeneral->setObjectName("tsGeneral");
    pcMain->addTab(tsGeneral, tr("General"));
    auto* page = new QVBoxLayout(tsGeneral);
    lbDbName = new QLabel(tr("Database name:"), tsGeneral);
    lbDbName->setObjectName("lbDbName");
    edDbName = new TDBEdit(tsGeneral);
    edDbName->setObjectName("edDbName");
    edDbName->SetDataSource(&dsDatabases);
    edDbName->SetDataField("db_name");
    lbDbName->setBuddy(edDbName);
    lbDbDesc = new QLabel(tr("Description:"), tsGeneral);
    lbDbDesc->setObjectName("lbDbDesc");
    edDbDesc = new QPlainTextEdit(tsGeneral);
    edDbDesc->setObjectName("edDbDesc");
    edDbDesc->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edDbDesc->setTabChangesFocus(true);
    lbDbDesc->setBuddy(edDbDesc);
    cbPrivateDb = new QCheckBox(tr(PrivateCaption), tsGeneral);
    cbPrivateDb->setObjectName("cbPrivateDb");
    page->addWidget(lbDbName);
    page->addWidget(edDbName);
    page->addWidget(lbDbDesc);
    page->addWidget(edDbDesc, 1);
    page->addWidget(cbPrivateDb);
    lay->addWidget(pcMain, 1);
    const auto buttons = vcl::AddDialogButtons(*this, *lay);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The description box keeps to what the field holds.
    connect(edDbDesc, &QPlainTextEdit::textChanged, this, [this] {
        // Zero means no known limit. With a limit of 5, "abcdefg" is cut to "abcde".
        if (descLimit_ <= 0) return;
        const QString text = edDbDesc->toPlainText();
        if (text.size() <= descLimit_) return;
        // Setting the text would raise textChanged again and re-enter this handler. It also puts
        // the cursor at the start, hence the move to the end afterwards.
        const QSignalBlocker quiet(edDbDesc);
        edDbDesc->setPlainText(text.left(descLimit_));
        edDbDesc->moveCursor(QTextCursor::End);
    });
    resize(400, 340);
}

TDbPropsForm::~TDbPropsForm()
{
    // The dsDatabases member is destroyed before the base class deletes the child edit bound to
    // it, so the data set is detached while both still exist.
    dsDatabases.SetDataSet(nullptr);
}

void TDbPropsForm::FormCreate()
{
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    setMinimumSize(MinSize, MinSize);
}

void TDbPropsForm::showEvent(QShowEvent* event)
{
    vcl::TForm::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimized window is
    // restored. Loading again then would overwrite what the user has typed.
    if (event->spontaneous()) return;
    TField* desc = DescField(dsDatabases);
    descLimit_ = desc ? desc->Size() : 0;
    {
        // Blocked so that loading a stored text does not run the length check.
        const QSignalBlocker quiet(edDbDesc);
        edDbDesc->setPlainText(desc && !desc->IsNull() ? QString::fromStdString(desc->AsString())
                                                       : QString());
    }
    edDbDesc->setEnabled(desc != nullptr);
    lbDbDesc->setEnabled(desc != nullptr);
    pcMain->setCurrentWidget(tsGeneral);
    edDbName->setFocus();
}

void TDbPropsForm::btOkClick()
{
    // Takes the focus out of the name box before its text is read.
    btOk->setFocus();
    const std::string name = Trim(edDbName->text().toStdString());
    if (TDataSet* ds = dsDatabases.DataSet(); ds && ds->Active()) {
        TField& f = ds->FieldByName("db_name");
        // The name is compared after trimming, and an unchanged one does not put the row into edit
        // mode.
        if (f.AsString() != name) {
            // Edit is called only from browse state, so a row already being inserted or edited
            // stays in that state.
            if (ds->State() == TDataSetState::dsBrowse) ds->Edit();
            f.SetAsString(name);
        }
        if (TField* desc = DescField(dsDatabases)) {
            const std::string text = edDbDesc->toPlainText().toStdString();
            // Null and empty count as equal here, so an untouched empty description changes
            // nothing; a text that was emptied is stored as null.
            if ((desc->IsNull() ? std::string() : desc->AsString()) != text) {
                if (ds->State() == TDataSetState::dsBrowse) ds->Edit();
                if (text.empty())
                    desc->Clear();
                else
                    desc->SetAsString(text);
            }
        }
    }
    edDbName->setText(QString::fromStdString(name));
    // A name made only of blanks was trimmed to nothing and ends here too; the dialog stays open
    // with the focus in the name box.
    if (name.empty()) {
        pcMain->setCurrentWidget(tsGeneral);
        edDbName->setFocus();
        MsgBox(NoNameText, MB_ICONERROR);
        return;
    }
    accept();
}

} // namespace kastelo
