#pragma once
#include <QEvent>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/DMImages.h"
#include "client/forms/DataFieldLink.h"
#include "core/session/ClientUtils.h"
#include "core/ui/FormEx.h"
#include "platform/db/DataSource.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/SysUtils.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QToolBar;
class QMenu;
class QAction;

namespace kastelo
{

class TCustomSettings;
class TClientDataSet;
class TImageSelector;
class TSekvarClient;
class TSettingsSection;
class TfrmFiles;
class TXSpinEdit;

inline constexpr const char* kFieldMustHaveValue = "Field '%s' must have a value.";
inline constexpr const char* kInvalidFieldValue = "An invalid value has been specified for field '%s'.";
inline constexpr const char* kProtectedFetchFailed =
    "Unable to get data of protected field '%s'.\r%s\rContinue?";
inline constexpr const char* kSectionIdNotFound = "section_id not found.";
inline constexpr const char* kUnknownFieldType = "Unknown field type.";
inline constexpr const char* kMacroFieldNotFound = "Field '%s' has not been found in the current record.";
inline constexpr const char* kNewRecordCaption = "New record";
inline constexpr const char* kBareWebPrefix = "http://";
inline constexpr const char* kFileTooBig = "File '%s' is too big.";
inline constexpr const char* kRemoveFileQuestion = "Are you sure you want to remove file '%s'?";
inline constexpr const char* kRemoveFilesQuestion = "Are you sure you want to remove the selected files?";
inline constexpr const char* kUpdatedFileHint =
    "Updated file '%s' has been attached.\r\n\r\nPress OK to save changes.";
inline constexpr const char* kExecuteFileWarning =
    "In order to execute the file, it will be extracted to a temporary location.\rWhen you close the "
    "file, it will be wiped out by %s automatically.\rBut there is still a risk that some temporary "
    "files will be created during the execution time. That files can be left on the file system and "
    "can contain sensitive data.\r\rAre you sure you want to execute the file '%s'?";
inline constexpr const char* kDoNotAskAgain = "Do not ask again";
inline constexpr const char* kSelectExtractFolder = "Select folder for file extraction";

// The record id last used to open a URL from a record (read and cleared by the bindings wizard).
std::string& LastOpenedRecordId();

// Expands "%%name%%" markers in Text by the values of the current record's fields (protected
// values are fetched through Call). Raises when a name matches no field.
std::string ExpandFieldMacros(const std::string& Text, TDataSet& Records, TDataSet& Fields,
                              const std::string& DbId, const TServerCall& Call);

// A date with a check box: unchecked means no value.
class TCheckedDateEdit : public QWidget
{
    Q_OBJECT
public:
    explicit TCheckedDateEdit(QWidget* Parent = nullptr);
    QCheckBox* Check;
    QDateEdit* Edit;
    bool Checked() const;
    void SetChecked(bool V);
    TDateTime Date() const; // whole days
    void SetDate(TDateTime V);
    std::function<void()> OnChange;
};

// One field of the record in the editor.
struct TEditFieldData {
    int Index = 0;
    int PageIndex = 0;
    TField* Field = nullptr;
    std::string FieldName;
    std::string FieldId;
    QWidget* Editor = nullptr;
    QWidget* Companion = nullptr;
    QWidget* Button = nullptr;
    QLabel* Label = nullptr;
    int DataType = 0;
    int Options = 0;
    bool ValueKnown = false;
    Variant FetchedValue;
    std::unique_ptr<TDataFieldLink> Link;
    bool Writing = false;

    int Kind() const { return Options & foKindMask; }
    int Predefined() const { return Options & foPredefinedMask; }
    bool Protected() const { return (Options & foProtected) != 0; }
};

// The record editor: one tab per field section, one editor per field bound to the record's column,
// and the attachments on the last tab.
class TAddRecordForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr int kModeNew = 0;
    static constexpr int kModeEdit = 1;
    static constexpr int kModeCopy = 2;

    explicit TAddRecordForm(QWidget* Owner = nullptr, TCustomSettings* Settings = nullptr);
    ~TAddRecordForm() override;

    QTabWidget* Page;
    QWidget* tabFiles;
    QPushButton* btOk;
    QPushButton* btCancel;
    TDataSource dsRecords;
    // The Files tab.
    TfrmFiles* frmFiles;
    QToolBar* tbFiles;
    QMenu* pmFiles;
    QAction* acAttachFile;
    QAction* acExtractFile;
    QAction* acExecuteFile;
    QAction* acRemoveFile;
    QAction* acSelectAll;
    QAction* acEditDescription;
    // The session for the attachments, and the files dataset the caller sends with "ApplyFiles"
    // (the frame's own when none is given).
    TSekvarClient* Client = nullptr;
    void SetFilesDataSet(TClientDataSet* Files);
    // The main window's settings section ("FileExecuteWarning"); null: always ask.
    std::function<TSettingsSection*()> MainSection;
    // Chooses local files to attach and the extraction folder (tests replace them).
    std::function<std::vector<std::string>()> ChooseFilesToAttach;
    std::function<bool(std::string& Folder)> ChooseExtractFolder;

    bool FCanManageFiles = false;
    bool FCanExtractFiles = false;
    bool FCanViewProtected = false;
    // Server calls ("GetProtectedField"); without one a fetch raises.
    TServerCall ServerCall;
    // Today's date (the system date unless a caller sets it).
    std::function<TDateTime()> Today;
    // The image list the selector picks from (nullptr: no image selector).
    TDMImages* Images = nullptr;

    void BuildEditors(int Mode, const std::string& DbId, TDataSet& Sections, TDataSet& Fields);
    std::vector<TEditFieldData>& Entries() { return fields_; }
    TEditFieldData* EntryByName(const std::string& FieldName);
    QWidget* TitleEditor() const { return titleEditor_; }
    TImageSelector* ImageSelector() const { return imageSelector_; }
    int Mode() const { return mode_; }
    int LabelColumn(int PageIndex) const
    {
        return PageIndex < static_cast<int>(labelColumns_.size()) ? labelColumns_[PageIndex] : 0;
    }

    void btOkClick();
    // Before the editor is shown again after a failed save.
    void ShowAgain();
    void PageChange();
    void FormResize();
    void UpdateCaption();
    void FetchProtectedValue(TEditFieldData& E);
    void ShowProtectedClick(TEditFieldData& E);
    void GeneratePasswordClick(TEditFieldData& E);
    void OpenUrlClick(TEditFieldData& E);

    // Attaches local files (Silent: overwrite a file of the same name without asking and show
    // the hint for a single file).
    void AttachFiles(const std::vector<std::string>& FileNames, bool Silent);
    void UpdateControls() override;
    void tabFilesShow();
    void acAttachFileExecute();
    void acRemoveFileExecute();
    void acExecuteFileExecute();
    void acSelectAllExecute();
    void acExtractFileExecute();
    void acEditDescriptionExecute();
    // The hint on an updated attachment is shown (cleared by a mouse move a second later).
    bool AttachHintShown() const { return hintShownAt_ != 0; }

protected:
    void FormCreate() override;
    void showEvent(QShowEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;

private:
    void CreateEditor(TEditFieldData& E, QWidget* Tab, int& Top, int L, int EditorWidth, const Variant& Dict);
    void BindText(TEditFieldData& E);
    void ShowValue(TEditFieldData& E);
    void WriteValue(TEditFieldData& E, const std::string& Text);
    void MarkProtectedKnown(TEditFieldData& E, bool Clear);
    void UrlChange(TEditFieldData& E);
    static bool SelectionEvent(QEvent::Type T);
    static void TakeBackPrimary(const TEditFieldData& E);
    static QString EditorQText(const TEditFieldData& E);
    void ReminderDateChange(TEditFieldData& E);
    void DaysChange(TEditFieldData& E);
    void DateTimeChange(TEditFieldData& E);
    void ShowPickerValue(TEditFieldData& E);
    void FocusEntry(TEditFieldData& E, QWidget* W);
    bool Editable() const;
    std::string EditorText(const TEditFieldData& E) const;
    TDateTime TodayDate() const;

    int mode_ = 0;
    std::string dbId_;
    TDataSet* fieldDefs_ = nullptr;
    std::vector<TEditFieldData> fields_;
    QWidget* titleEditor_ = nullptr;
    TImageSelector* imageSelector_ = nullptr;
    bool imageChosen_ = false;
    bool inSelectionEvent_ = false;
    std::vector<int> pageBottoms_;
    std::vector<int> labelColumns_;
    int lastHeight_ = -1;
    TCustomSettings* settings_;
    QWidget* firstEditor_ = nullptr;
    uint32_t hintShownAt_ = 0;
    std::function<bool()> oldEditorOpen_;
    std::function<void(const std::string&)> oldAttachFile_;
    bool hooked_ = false;
    void CreateFilesTab();
    void RunFileAction(const std::function<void()>& Action);
};

// Opens the editor on the records dataset positioned on the record (appended for a new record or
// a copy and in edit or insert state when the user may change it; browse state for a view).
// Returns true after OK; the caller posts and sends the record.
struct TEditRecordOptions {
    int Mode = TAddRecordForm::kModeEdit;
    std::string DbId;
    bool ReadOnly = false;
    bool CanManageFiles = false;
    bool CanExtractFiles = false;
    bool CanViewProtected = false;
    TServerCall ServerCall;
    TDMImages* Images = nullptr;
    TCustomSettings* Settings = nullptr;
    QWidget* Owner = nullptr;
    // The attachments: the session, the dataset sent with "ApplyFiles", and files to attach at
    // once (dropped on the records view) with the Silent flag.
    TSekvarClient* Client = nullptr;
    TClientDataSet* Files = nullptr;
    std::vector<std::string> AttachFileNames;
    bool SilentAttach = false;
};
// With Keep, the editor built at the first call is kept there and shown again by the next call
// (after a failed save) with the user's data.
bool EditRecord(TDataSet& Records, TDataSet& Sections, TDataSet& Fields, const TEditRecordOptions& Options,
                std::shared_ptr<TAddRecordForm>* Keep = nullptr);

} // namespace kastelo
