#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;
class QWidget;

namespace kastelo
{

class TfrmFiles;

// The folder dialog for extractions; it opens at Folder (or the folder chosen last) and puts
// the chosen folder there. False when cancelled.
bool SelectExtractFolder(QWidget* Parent, std::string& Folder);
// The folder chosen last in SelectExtractFolder.
std::string& LastExtractFolder();

// "Extract files": the attachments of several records and the target folder.
class TExtractFilesForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TExtractFilesForm(QWidget* Owner = nullptr);

    TfrmFiles* frmFiles;
    QLineEdit* edDestPath;
    QPushButton* btBrowse;
    QPushButton* btExtract;
    QPushButton* btCancel;

    void edDestPathButtonClick();

protected:
    void FormCreate() override;
};

} // namespace kastelo
