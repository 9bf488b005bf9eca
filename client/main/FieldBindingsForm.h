#pragma once
// The field bindings wizard: when a form matches no record or several, the user picks a matched
// record or another one and binds each field of the form to a field definition; the bindings are
// stored for the next fill. While it runs, the lock window covers the form's window with a greyed
// picture of it, and on the bindings page one list per form field lies over that field.
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/main/FormRequests.h"
#include "platform/db/ClientDataSet.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace kastelo
{

class TSekvarClient;
class TfrmFolders;
class TfrmRecords;

inline constexpr const char* kDoNotFill = "< Do not fill >";
inline constexpr const char* kIgnoreField = "< Ignore this field >";
inline constexpr const char* kNoRecordSelected = "No record selected.";
inline constexpr const char* kNoFolderSelected = "No folder selected.";
inline constexpr const char* kNoFillRight =
    "Not enough user permissions to perform the form filling using this record.";
inline constexpr const char* kNoInputFields = "This form does not contain input fields.";

// Whether an automatic action (Name "Fill", "Update" or "Save") goes on: the user's
// "AutoForm<Name>" value (1 yes, 0 no, 2 or none: ask); false without the client's key. Asked, a
// ticked "Do not ask again" stores the answer.
bool AskAutoForm(const std::string& Name, const std::string& Question);

// The lock window's picture: each pixel's brightness (11 blue, 59 green, 30 red), its contrast
// lowered toward the middle and lifted by 32, then averaged with the button face colour.
QImage GreyImage(const QImage& Source, const QColor& Face);

// One form field's list on the lock window: item 0 leaves the field unbound, the others carry the
// field definition's row in the fields dataset.
class TFieldComboBox : public QComboBox
{
public:
    using QComboBox::QComboBox;
    int FieldIndex = 0; // the form field
};

// The borderless window over the form's window: the greyed picture and the field lists.
class TLockForm : public QWidget
{
public:
    TLockForm();
    QLabel* imgLock;
    std::vector<TFieldComboBox*> Combos; // one per form field, in field order
    std::function<void()> OnEnter, OnEscape;

protected:
    void keyPressEvent(QKeyEvent* E) override;
    void closeEvent(QCloseEvent* E) override;
};

// Departures, kept small on purpose: there is no logon page (a form waits for the logon in the
// main window before it reaches the wizard); the rules file's choice of server is not made (the
// main connection serves); the folder page has no search; one window size serves every page; the
// lists draw one column and keep Qt's own Tab order; the caller owns the lock window and the
// wizard side by side instead of the lock window owning the wizard.
class TFieldBindingsForm : public QDialog
{
public:
    // FormData is borrowed and, in fill mode, gets the record's values on OK. Matches are the
    // records whose stored bindings match the form (FindFormMatches).
    TFieldBindingsForm(TSekvarClient& Client, TFormData& FormData, bool FillMode,
                       std::vector<TFormMatch> Matches, QWidget* Parent);
    ~TFieldBindingsForm() override;
    // 1 when finished (in fill mode the form is filled and, when asked, the bindings stored), 2
    // when cancelled or refused.
    int Execute();

    QStackedWidget* pages;
    QWidget *pgRecords, *pgSelectFolder, *pgBind;
    QLabel* txRecordsExists;
    QRadioButton *rbUpdateMatchedRecord, *rbUpdateOtherRecord, *rbCreateRecord;
    QListWidget* lbRecords; // the matched records, best first
    QCheckBox* cbReviewBindings;
    QLabel* txSelectFolder;
    TfrmFolders* frmFolders;
    TfrmRecords* frmRecords;
    QCheckBox* cbUpdateExisting; // save mode: a record of the folder, not a new one
    QLabel* txBindingInfo;
    QCheckBox* cbSaveBindings;
    QPushButton *btBack, *btNext, *btCancel;
    std::unique_ptr<TLockForm> LockForm;

    // The chosen record (save mode: RecordId empty for a new record in FolderId).
    std::string DbId, FolderId, FieldsFolderId, RecordId;
    // What the lists bind: (form field id, field id) for each list above item 0.
    std::vector<std::pair<std::string, std::string>> ChosenBindings();
    // Stores the lists' choice for RecordId (bindings loaded from another record served only as
    // a pattern and are not changed).
    void SaveBindings();
    TClientDataSet cdsFormData, cdsFormFields; // stored bindings of the choice (or a pattern)

private:
    void Prepare();
    void LockBrowser();
    void PlaceNearFields();
    void CreateFieldCombos();
    void FillFieldCombos(bool Show, bool Refill);
    void ShowPage(QWidget* Page);
    void NextClick();
    void BackClick();
    bool LeaveRecords();
    bool LeaveSelectFolder();
    // The stored form data of record OfRecord with the row FfDataId and its field bindings; empty
    // structures when it has none.
    void LoadBindings(const std::string& OfRecord, const std::string& FfDataId);
    void Finish();
    void UpdateButtons();
    TClientDataSet& Fields();

    TSekvarClient& client_;
    TFormData& form_;
    bool fillMode_;
    std::vector<TFormMatch> matches_;
    std::vector<QWidget*> history_;
    TClientDataSet record_; // the chosen record's row (values shown in the lists)
    bool pictureTaken_ = false;
};

} // namespace kastelo
