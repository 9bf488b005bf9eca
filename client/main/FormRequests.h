#pragma once
// The browser's form requests in the main window: fill a page's form from a record whose stored
// field bindings match it, save a submitted form as a record (new, or the matching one updated),
// and a generated password for the focused field. TKasteloIntegration joins the integration
// channel and hands these requests to the main window.
#include <memory>
#include <string>
#include <vector>

#include "integration/BrowserSetup.h"
#include "integration/IntegrationApp.h"

class QTimer;

namespace kastelo
{

class TMainForm;
class THandOverReceiver;
class TSekvarClient;

// A record whose stored bindings match a form, with what the choice shows of it.
struct TFormMatch {
    std::string RecordId, FfDataId, DbId, FolderId, FieldsFolderId, Title;
    int PathPerc = 0, DataPerc = 0, FieldsPerc = 0;
};

inline constexpr const char* kInvalidBindings = "The field bindings for this record are invalid.";
inline constexpr const char* kFormSaved = "The form data has been successfully saved.";
inline constexpr const char* kChooseFolderFirst =
    "Select the folder for the new record in the Kastelo window first, then save the form again.";

// The set-up of this program's browser integration (its files beside the program).
TSetupControl ProgramSetupControl();
// Runs the "-integration:" switch (the text after the colon), writing what it reports to the
// standard output and its error to the standard error; returns the exit code.
int RunIntegrationSwitch(const std::string& Text);

// "GetFormFillRecords" (the form in the CodePage setting, Base64; Threshold; with bindings) and
// the titles of the first query's search results.
std::vector<TFormMatch> FindFormMatches(TSekvarClient& Client, const TBasicFormData& Form, int Threshold);

class TClientDataSet;

// Fills the form from the record: field i from the field definition FieldIds[i] (Fields holds the
// definitions); an unbound field becomes read-only, a protected value bound to a field that shows
// its text gets "******". Raises kInvalidBindings for a definition that is not there.
void FillFormFromRecord(TSekvarClient& Client, TFormData& FormData, const std::string& DbId,
                        const std::string& RecordId, TClientDataSet& Fields,
                        const std::vector<std::string>& FieldIds);
// Stores bindings (form field id, field id) of the record for the form's path: Data's row (a new
// one when empty; loaded as empty structures when inactive) and FieldRows' rows are reused in
// order, the rest deleted; no pair deletes the form data row. Sends them with "ApplyFormFillData".
void StoreFormBindings(TSekvarClient& Client, const std::string& DbId, const std::string& RecordId,
                       const std::string& FormPath, TClientDataSet& Data, TClientDataSet& FieldRows,
                       const std::vector<std::pair<std::string, std::string>>& Pairs);

class TKasteloIntegration : public TIntegrationApp
{
public:
    explicit TKasteloIntegration(TMainForm& Form);
    ~TKasteloIntegration() override;
    // Joins the channel and takes the integration's messages of the main window's endpoint; with
    // CheckSetup (not in portable mode) the browser set-up is checked first.
    void Attach(THandOverReceiver& Receiver, const std::vector<std::string>& Args, bool CheckSetup = true);

    // The main window's three operations.
    bool FillFormRequest(TFormData& FormData);
    void SaveFormRequest(TFormData& FormData);
    void GeneratePasswordForForm(TFormData& FormData, std::string& Password);

protected:
    bool FillForm(TFormData& FormData) override { return FillFormRequest(FormData); }
    void SaveForm(TFormData& FormData) override { SaveFormRequest(FormData); }
    void GeneratePassword(TFormData& FormData, std::string& Value) override
    {
        GeneratePasswordForForm(FormData, Value);
    }
    bool BeginAction() override;
    void EndAction() override;
    void HandleException(const std::exception& E) override;
    void ShowApplication() override;
    bool ReadyForForms() override;
    void ShowLogon() override;
    void Defer(std::function<void()> Work) override;
    bool ReadTargetWindow(TFormData& FormData) override;
    void FillTargetWindow(TFormData& FormData) override;

private:
    TMainForm& form_;
    bool wasHidden_ = false;
    bool hotkeysHeld_ = false;
    // Looks at a form kept for the logon until it is served or too old.
    QTimer* resumeTimer_ = nullptr;
};

} // namespace kastelo
