#pragma once
#include "platform/db/DataSource.h"
#include "platform/vcl/Form.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kastelo
{

class TDBEdit;

// The database dialog: the name of the current row of dsDatabases and the private flag, which
// the caller reads and writes itself.
class TDbPropsForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* PrivateCaption = "Private database";
    static constexpr const char* HomeCaption = "Home database";

    explicit TDbPropsForm(QWidget* Owner = nullptr);
    ~TDbPropsForm() override;

    TDataSource dsDatabases;
    QLabel* lbDbName;
    TDBEdit* edDbName;
    QCheckBox* cbPrivateDb;
    QPushButton* btOk;
    QPushButton* btCancel;
};

} // namespace kastelo
