#include "client/main/DbProps.h"

#include "client/forms/DBEdit.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace kastelo
{

TDbPropsForm::TDbPropsForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("DbPropsForm");
    setWindowTitle(tr("Database properties"));
    auto* lay = new QGridLayout(this);
    lbDbName = new QLabel(tr("Database name:"), this);
    lbDbName->setObjectName("lbDbName");
    edDbName = new TDBEdit(this);
    edDbName->setObjectName("edDbName");
    edDbName->SetDataSource(&dsDatabases);
    edDbName->SetDataField("db_name");
    lbDbName->setBuddy(edDbName);
    cbPrivateDb = new QCheckBox(tr(PrivateCaption), this);
    cbPrivateDb->setObjectName("cbPrivateDb");
    lay->addWidget(lbDbName, 0, 0);
    lay->addWidget(edDbName, 1, 0);
    lay->addWidget(cbPrivateDb, 2, 0);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    btCancel->setAutoDefault(false);
    row->addWidget(btOk);
    row->addWidget(btCancel);
    lay->addLayout(row, 3, 0);
    lay->setRowStretch(3, 1);
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    edDbName->setFocus();
    resize(360, 150);
}

TDbPropsForm::~TDbPropsForm()
{
    dsDatabases.SetDataSet(nullptr);
}

} // namespace kastelo
