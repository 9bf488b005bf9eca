#pragma once
// The import wizard: the source page and the page of a delimited text file, with its preview and
// the assignment of the file's columns to the fields of the target folder.
#include "core/ui/WizardForm.h"
#include "exchange/transfer/PwdBaseImport.h"
#include "exchange/transfer/TextImport.h"

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;
class QListWidget;

namespace kastelo
{

class TImportForm : public TWizardForm
{
    Q_OBJECT
public:
    static constexpr int PreviewLines = 200;
    static constexpr const char* SkipCaption = "< skip >";

    explicit TImportForm(QWidget* Owner = nullptr);
    ~TImportForm() override;

    // The target: the session's call, the focused node (empty ids when none) and the rights that
    // enable the sources.
    void Init(TTransferCall Call, const std::string& DbId, const std::string& FolderId,
              const std::string& FieldsFolderId, bool CanInsert, bool CanCreateDatabases,
              TPwdImportFiles Files = {});

    QWidget* pgSource;
    QLabel* txSource;
    QRadioButton* rbImpTextFile;
    QRadioButton* rbImpSekvar;
    QRadioButton* rbImpLUM;
    QWidget* pgChooseSekvarDB;
    QLineEdit* edSekvarDbPath;
    QListWidget* lstDatabases;
    QWidget* pgOpenDB;
    QLabel* txOpenDb;
    QLineEdit* edDbPassword;
    QWidget* pgSekvarOptions;
    QCheckBox* cbImportUsers;
    QCheckBox* cbImportFiles;
    QCheckBox* cbImportFormFill;
    QWidget* pgImportFile;
    QLineEdit* edImportFile;
    QPushButton* btImportFile;
    QCheckBox* cbNewDatabase;
    QComboBox* cbDelimiter;
    QSpinBox* edImpLine;
    QTreeWidget* tvPreview;
    QLabel* txPreviewError;
    QMenu* pmFields;

    // The logged-on user holds "System administrator" (accounts and permissions can be copied).
    void SetSystemAdministrator(bool Value) { sysAdmin_ = Value; }
    // The name the session logged on with (the copy's rights holder on the server).
    void SetLogonName(std::string Name) { logonName_ = std::move(Name); }
    void RefreshPreview();
    // The sister product's databases ("*.dat") in the folder typed into edSekvarDbPath.
    void RefreshDatabaseList();
    // The source profile: the sister product or its free edition (captions, file signature).
    void ApplyProfile(bool FreeEdition);
    // The field of a column (its tag: a field id, "record_title", or "" for skip).
    void AssignColumn(int Column, const std::string& FieldId);
    std::string ColumnTag(int Column) const;
    // The outcome of the last import (for the caller, after the wizard closed).
    bool Imported() const { return imported_; }
    const TTextImportResult& Result() const { return result_; }

protected:
    bool CanLeavePage(QWidget* page, int direction) override;
    bool BeforeShowPage(QWidget* page, int direction) override;
    void Finish() override;

private:
    struct TOffered {
        std::string Name, Id;
    };
    void ImportTextFile();
    void ImportPwdBase();
    std::vector<std::string> dbPaths_;
    QString product_ = "Tessaryvaultwardens";
    QLabel* txSekvarDatabases_ = nullptr;
    std::unique_ptr<class TPwdBase> source_;
    void FileChanged();
    TTransferCall call_;
    TPwdImportFiles files_;
    std::string dbId_, folderId_, fieldsFolderId_;
    std::vector<TOffered> offered_;
    std::vector<std::string> tags_;
    std::vector<std::string> columnNames_;
    int maxFields_ = 0;
    bool fileChanged_ = true;
    bool inFileChange_ = false;
    bool imported_ = false;
    bool sysAdmin_ = false;
    std::string logonName_;
    TTextImportResult result_;
};

} // namespace kastelo
