#pragma once
#include "platform/db/DataSource.h"
#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;

namespace kastelo
{

class TDMImages;
class TImageSelector;

inline constexpr const char* kNoFolderName = "No folder name has been specified.";

// "Folder properties": the name and image of the folder row the caller put in edit state.
class TFolderPropsForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TFolderPropsForm(QWidget* Owner = nullptr, TDMImages* Images = nullptr);

    QLineEdit* edFolderName;
    TImageSelector* ImageSelector;
    QPushButton* btOk;
    QPushButton* btCancel;
    TDataSource dsFolders;

    void btOkClick();

protected:
    void showEvent(QShowEvent* Event) override;
};

} // namespace kastelo
