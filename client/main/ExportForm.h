#pragma once
// The export dialog: what to export (the focused folder, its nested folders, the selected records
// or the whole database), the file and its format, the delimiter and the name lines.
#include "exchange/transfer/RecordExport.h"
#include "platform/vcl/Form.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace kastelo
{

class TExportForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TExportForm(QWidget* Owner = nullptr);
    ~TExportForm() override;

    // The session's call, the focused database and folder, and the selected records (two or more
    // enable "Export selected records only").
    void Init(TTransferCall Call, const std::string& DbId, const std::string& FolderId,
              std::vector<std::string> SelectedIds);

    QCheckBox* cbCurFolder;
    QCheckBox* cbSubFolders;
    QCheckBox* cbSelectedRecords;
    QLineEdit* edExportTo;
    QPushButton* btBrowse;
    QComboBox* cbFormat;
    QComboBox* cbDelimiter;
    QCheckBox* cbFolderNames;
    QCheckBox* cbFieldsNames;
    QCheckBox* cbUtf8;
    QPushButton* btOK;
    QPushButton* btCancel;

    // The report formats' title (the focused folder's name) and the user who exports.
    void SetReportInfo(std::string Title, std::string PrintedBy);
    void cbCurFolderClick();
    void btOKClick();
    int Scope() const;
    const TExportResult& Result() const { return result_; }

private:
    TTransferCall call_;
    std::string dbId_, folderId_;
    std::vector<std::string> selected_;
    TExportResult result_;
    std::string title_, printedBy_;
};

} // namespace kastelo
