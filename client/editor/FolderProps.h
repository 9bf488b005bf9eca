#pragma once
#include "platform/db/DataSource.h"
#include "platform/vcl/Form.h"

class QFrame;
class QLabel;
class QPushButton;

namespace kastelo
{

class TDBEdit;
class TDMImages;
class TImageSelector;

// The folder dialog: the name and the image of the current row of dsFolders (in edit state).
class TFolderPropsForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NoFolderNameMessage = "No folder name has been specified.";

    // Images: those of the image selector (nullptr: the running data module's).
    explicit TFolderPropsForm(QWidget* Owner = nullptr, TDMImages* Images = nullptr);
    ~TFolderPropsForm() override;

    TDataSource dsFolders;
    QFrame* Bevel;
    QLabel* lbFolderName;
    TImageSelector* ImageSelector;
    TDBEdit* edFolderName;
    QPushButton* btOk;
    QPushButton* btCancel;

    // Refuses a blank name; otherwise writes the chosen image into image_id and closes with OK.
    void btOkClick();

protected:
    void showEvent(QShowEvent* Event) override;
};

} // namespace kastelo
