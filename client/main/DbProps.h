#pragma once
#include "platform/db/DataSource.h"
#include "platform/vcl/Form.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace kastelo
{

class TDBEdit;

// The database dialog: the name and description of the current row of dsDatabases and the
// private flag, which the caller reads and writes itself.
class TDbPropsForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* PrivateCaption = "Private database";
    static constexpr const char* HomeCaption = "Home database";
    static constexpr const char* NoNameText = "No database name specified.";
    static constexpr int HelpId = 50;

    explicit TDbPropsForm(QWidget* Owner = nullptr);
    ~TDbPropsForm() override;

    TDataSource dsDatabases;
    QTabWidget* pcMain;
    QWidget* tsGeneral;
    QLabel* lbDbName;
    TDBEdit* edDbName;
    QLabel* lbDbDesc;
    QPlainTextEdit* edDbDesc;
    QCheckBox* cbPrivateDb;
    QPushButton* btOk;
    QPushButton* btCancel;

    void btOkClick();

protected:
    void FormCreate() override;
    void showEvent(QShowEvent* event) override;

private:
    int descLimit_ = 0; // characters the description field holds (0: no limit known)
};

} // namespace kastelo
