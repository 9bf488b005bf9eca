#include "client/main/FormRequests.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "client/app/DM.h"
#include "client/app/HandOver.h"
#include "client/app/Hotkeys.h"
#include "client/app/ServerInfo.h"
#include "client/forms/PasswordGenerator.h"
#include "client/main/BrowserSetupFrame.h"
#include "client/main/FieldBindingsForm.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/settings/Policies.h"
#include "core/ui/MsgForm.h"
#include "integration/WindowForms.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{

std::string Text(const TClientDataSet& D, const char* Name)
{
    return fields::Str(D, Name);
}

int Int(const TClientDataSet& D, const char* Name)
{
    return fields::Int(D, Name);
}

// The field definition with this id in Fields (positioned on it); false when there is none.
bool LocateField(TClientDataSet& Fields, const std::string& FieldId)
{
    for (Fields.First(); !Fields.Eof(); Fields.Next())
        if (SameText(Text(Fields, "field_id"), FieldId)) return true;
    return false;
}

std::string FormText(const TBasicFormData& Form)
{
    // The stream goes to the server in its code page.
    return Base64EncodeStr(Form.SaveToString(CodePage()));
}

} // namespace

TSetupControl ProgramSetupControl()
{
    TSetupControl c;
    c.Files = TIntegrationFiles::ForProgram(GetProcessExecutablePath(GetCurrentProcessId()));
    c.Enabled = !GetPolicyBool("DisableFormFill", false);
    return c;
}

int RunIntegrationSwitch(const std::string& Text)
{
    TSetupControl c = ProgramSetupControl();
    std::string out;
    const int code = c.RunSwitch(Text, out);
    // Run from a terminal or a script: what it reports goes to the standard streams.
    std::fputs(out.c_str(), code == 0 ? stdout : stderr);
    return code;
}

std::vector<TFormMatch> FindFormMatches(TSekvarClient& Client, const TBasicFormData& Form, int Threshold)
{
    std::vector<TFormMatch> out;
    const Variant r = Client.Call("GetFormFillRecords", {Variant(FormText(Form)), Variant(int32_t(Threshold)),
                                                         Variant(int32_t(1)), Variant(), Variant()});
    if (!ngIsArray(r)) return out;
    const std::vector<Variant> items = ngArrayItems(r);
    if (items.empty() || items[0].IsNull()) return out;
    TClientDataSet m;
    m.SetData(items[0]);
    for (m.First(); !m.Eof(); m.Next()) {
        TFormMatch x;
        x.RecordId = Text(m, "record_id");
        x.FfDataId = Text(m, "ff_data_id");
        x.DbId = Text(m, "db_id");
        x.PathPerc = Int(m, "path_match_perc");
        x.DataPerc = Int(m, "data_match_perc");
        x.FieldsPerc = Int(m, "fields_match_perc");
        if (!x.RecordId.empty()) out.push_back(std::move(x));
    }
    // Titles, folders and fields folders from the search results of the first query.
    if (items.size() > 1 && ngIsArray(items[1])) {
        const std::vector<Variant> res = ngArrayItems(items[1]);
        if (!res.empty() && !res[0].IsNull()) {
            TClientDataSet groups;
            groups.SetData(res[0]);
            for (groups.First(); !groups.Eof(); groups.Next()) {
                TClientDataSet rs;
                rs.LoadFromBlob(groups.FieldByName("records"));
                const std::string db = Text(groups, "db_id"), ff = Text(groups, "fields_folder_id");
                for (rs.First(); !rs.Eof(); rs.Next())
                    for (auto& x : out)
                        if (x.DbId == db && x.RecordId == Text(rs, "record_id")) {
                            x.Title = Text(rs, "record_title");
                            x.FolderId = Text(rs, "folder_id");
                            x.FieldsFolderId = ff;
                        }
            }
        }
    }
    return out;
}

void FillFormFromRecord(TSekvarClient& Client, TFormData& FormData, const std::string& DbId,
                        const std::string& RecordId, TClientDataSet& Fields,
                        const std::vector<std::string>& FieldIds)
{
    // Each form field: the column it is filled from, or read-only (left alone on the page).
    std::vector<std::pair<TFormFieldInfo*, std::string>> wanted;
    std::vector<std::string> columns;
    for (int i = 0; i < FormData.Count(); ++i) {
        TFormFieldInfo* f = FormData.GetField(i);
        const std::string fieldId = size_t(i) < FieldIds.size() ? FieldIds[size_t(i)] : std::string();
        if (fieldId.empty()) {
            f->IsReadOnly = true;
            continue;
        }
        f->IsReadOnly = false;
        if (!LocateField(Fields, fieldId)) throw EIntegrationError(kInvalidBindings);
        const int options = Int(Fields, "options");
        if ((options & foProtected) && !f->IsPassword) {
            // A protected value never goes into a field that shows its text.
            f->Text = "******";
            continue;
        }
        const std::string column = GetRecordColumnName(fieldId, options);
        wanted.emplace_back(f, column);
        if ((options & foPredefinedMask) == 0 &&
            std::find(columns.begin(), columns.end(), column) == columns.end())
            columns.push_back(column);
    }
    if (wanted.empty()) return;
    std::string list;
    for (const auto& c : columns)
        list += (list.empty() ? "" : ",") + c;
    if (list.empty()) list = "-";
    // A program window's address is its title and program.
    const std::string address =
        FormData.Source == 1 ? FormData.Title + "/" + FormData.ProgramPath : FormData.URL;
    TClientDataSet values;
    values.SetData(
        Client.Call("FormFill", {Variant(DbId), Variant(RecordId), Variant(list), Variant(address)}));
    values.First();
    for (auto& [f, column] : wanted)
        if (const TField* v = values.FindField(column); v && !values.Eof()) f->Text = v->AsString();
}

void StoreFormBindings(TSekvarClient& Client, const std::string& DbId, const std::string& RecordId,
                       const std::string& FormPath, TClientDataSet& Data, TClientDataSet& FieldRows,
                       const std::vector<std::pair<std::string, std::string>>& Pairs)
{
    if (!Data.Active())
        Data.SetData(Client.Call("GetFormFillData", {Variant(DbId), Variant(std::string("-"))}));
    if (!FieldRows.Active())
        FieldRows.SetData(Client.Call("GetFormFillFields", {Variant(DbId), Variant(std::string("-"))}));
    Data.First();
    if (Data.IsEmpty()) {
        Data.Append();
        Data.FieldByName("ff_data_id").SetAsString("-"); // the server gives the id
    } else {
        Data.Edit();
    }
    Data.FieldByName("record_id").SetAsString(RecordId);
    Data.FieldByName("form_path").SetAsString(FormPath);
    Data.Post();
    const std::string dataId = Text(Data, "ff_data_id");
    // The rows there are reused in order, new ones appended, the rest deleted.
    FieldRows.First();
    for (const auto& [formField, fieldId] : Pairs) {
        if (FieldRows.Eof()) {
            FieldRows.Append();
            FieldRows.FieldByName("ff_field_id").SetAsString("-");
            FieldRows.FieldByName("ff_data_id").SetAsString(dataId);
        } else {
            FieldRows.Edit();
        }
        FieldRows.FieldByName("field_id").SetAsString(fieldId);
        FieldRows.FieldByName("form_field_id").SetAsString(formField);
        FieldRows.Post();
        FieldRows.Next();
    }
    // From the end: a delete of the last row moves back to the one before it.
    while (FieldRows.RecordCount() > static_cast<int>(Pairs.size())) {
        FieldRows.Last();
        FieldRows.Delete();
    }
    if (FieldRows.IsEmpty()) {
        Data.First();
        if (!Data.Eof()) Data.Delete();
    }
    Client.Call("ApplyFormFillData", {Variant(DbId), Data.Delta(), FieldRows.Delta()});
}

TKasteloIntegration::TKasteloIntegration(TMainForm& Form) : form_(Form)
{
    LoadPolicies();
}

TKasteloIntegration::~TKasteloIntegration()
{
    if (hotkeysHeld_) {
        vcl::TGlobalHotKeys::Current().OnPressed = nullptr;
        SetHotkeysInUse(false);
        UnregisterHotkeys();
    }
    delete resumeTimer_;
}

void TKasteloIntegration::Attach(THandOverReceiver& Receiver, const std::vector<std::string>& Args,
                                 bool CheckSetup)
{
    // The start-up check of the browser set-up (new version, switched on for every user).
    if (Enabled && CheckSetup) {
        TSetupControl c = ProgramSetupControl();
        c.CheckIntegration(false);
        if (!c.LastError.empty()) std::fprintf(stderr, "%s: %s\n", kProductName, c.LastError.c_str());
    }
    // "Browser integration..." in the Tools menu opens the set-up on its own.
    if (form_.miTools) {
        QAction* a = form_.miTools->addAction(QStringLiteral("Browser integration..."));
        a->setObjectName("acBrowserIntegration");
        QObject::connect(a, &QAction::triggered, &form_, [this] {
            TBrowserSetupForm f(ProgramSetupControl().Files, &form_);
            vcl::TModalSeam::Exec(f);
        });
    }
    if (!Init()) return;
    Receiver.Filter = [this](const TMessage& M, int64_t& Result) { return HandleMessage(M, Result); };
    form_.IntegrationActionRunning = [this] { return Busy; };
    AttachMainWindow(Receiver.Handle(), Args);
    // The hot keys act while the window lives; one that another program holds is marked failed
    // (and the options dialog names it when the user sets it again).
    vcl::TGlobalHotKeys::Current().OnPressed = [this](int Number) {
        Defer([this, Number] { DoAction(Number); });
    };
    hotkeysHeld_ = true;
    SetHotkeysInUse(true);
    uint32_t before[HotkeyCount];
    for (int n = 1; n <= HotkeyCount; ++n)
        before[n - 1] = Hotkeys().GetHotkey(n);
    RegisterHotkeys(false);
    for (int n = 1; n <= HotkeyCount; ++n)
        if (Hotkeys().GetHotkey(n) != before[n - 1])
            std::fprintf(stderr, "%s: %s\n", kProductName,
                         Format(kRegisterHotkeyError, {HotKeyToText(Hotkeys().GetHotkey(n))}).c_str());
}

void TKasteloIntegration::Defer(std::function<void()> Work)
{
    // Outside the endpoint's dispatch: an action runs dialogs with their own loops.
    QTimer::singleShot(0, &form_, std::move(Work));
}

bool TKasteloIntegration::ReadTargetWindow(TFormData& FormData)
{
    return ReadWindowForm(FormData);
}

void TKasteloIntegration::FillTargetWindow(TFormData& FormData)
{
    FillWindowForm(FormData);
}

bool TKasteloIntegration::ReadyForForms()
{
    return !ServerList().empty() && MainClient().IsConnected() &&
           form_.pages->currentWidget() == form_.pgMain;
}

void TKasteloIntegration::ShowLogon()
{
    form_.acShowAppExecute();
    // The main page's showing serves a kept form; a logon already under way may end without the
    // page changing again, so the form is also looked at on a timer until it is served or too old.
    if (!resumeTimer_) {
        resumeTimer_ = new QTimer(&form_);
        resumeTimer_->setInterval(500);
        QObject::connect(resumeTimer_, &QTimer::timeout, &form_, [this] {
            if (HasPending()) ResumePending();
            if (!HasPending()) resumeTimer_->stop();
        });
    }
    resumeTimer_->start();
}

void TKasteloIntegration::ShowApplication()
{
    form_.acShowAppExecute();
}

bool TKasteloIntegration::BeginAction()
{
    wasHidden_ = form_.HiddenToTray || !form_.isVisible();
    return true;
}

void TKasteloIntegration::EndAction()
{
    if (wasHidden_) form_.HideToTray();
}

void TKasteloIntegration::HandleException(const std::exception& E)
{
    ResetWaitCursor();
    MsgBox(E.what(), MB_ICONERROR);
}

bool TKasteloIntegration::FillFormRequest(TFormData& FormData)
{
    TSekvarClient& client = MainClient();
    const bool shiftHeld = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
    std::vector<TFormMatch> matches = FindFormMatches(client, FormData, 80);
    // The best match by address first.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const TFormMatch& a, const TFormMatch& b) { return a.PathPerc > b.PathPerc; });
    if (matches.size() != 1 || shiftHeld) {
        // No match or several: the field bindings wizard, which fills the form on OK.
        TFieldBindingsForm wizard(client, FormData, true, matches, &form_);
        const bool ok = wizard.Execute() == 1;
        if (wasHidden_) form_.HideToTray();
        return ok;
    }
    const TFormMatch m = matches.front();
    TClientDataSet data, bindings;
    data.SetData(client.Call("GetFormFillData", {Variant(m.DbId), Variant(m.RecordId)}));
    if (!data.Locate("ff_data_id", Variant(m.FfDataId))) throw EIntegrationError(kInvalidBindings);
    bindings.SetData(client.Call("GetFormFillFields", {Variant(m.DbId), Variant(m.FfDataId)}));
    TClientDataSet& fields = form_.frmRecords->GetFieldsDataSet(m.DbId, m.FieldsFolderId, &client);

    std::vector<std::string> fieldIds;
    for (int i = 0; i < FormData.Count(); ++i) {
        std::string fieldId;
        for (bindings.First(); !bindings.Eof(); bindings.Next())
            if (SameText(Text(bindings, "form_field_id"), FormData.GetField(i)->Id)) {
                fieldId = Text(bindings, "field_id");
                break;
            }
        fieldIds.push_back(std::move(fieldId));
    }
    FillFormFromRecord(client, FormData, m.DbId, m.RecordId, fields, fieldIds);
    return true;
}

void TKasteloIntegration::SaveFormRequest(TFormData& FormData)
{
    TSekvarClient& client = MainClient();
    BeginWaitCursor();
    std::vector<TFormMatch> matches = FindFormMatches(client, FormData, 80);
    EndWaitCursor();
    // The best match by the data, then by the address.
    std::stable_sort(matches.begin(), matches.end(), [](const TFormMatch& a, const TFormMatch& b) {
        return a.DataPerc != b.DataPerc ? a.DataPerc > b.DataPerc : a.PathPerc > b.PathPerc;
    });
    const bool shiftHeld = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
    std::unique_ptr<TFieldBindingsForm> wizard;
    // An automatic save keeps its own way (the matched record, else the current folder).
    if (!FormData.AutoAction && (matches.size() != 1 || shiftHeld)) {
        // No match or several: the field bindings wizard picks the record or the folder and binds
        // the fields.
        wizard = std::make_unique<TFieldBindingsForm>(client, FormData, false, matches, &form_);
        if (wizard->Execute() != 1) return;
        matches.clear();
    }
    bool existing = !matches.empty() || (wizard && !wizard->RecordId.empty());
    TFormMatch m;
    if (wizard) {
        m.RecordId = wizard->RecordId;
    } else if (existing) {
        m = matches.front();
        if (!FormData.AutoAction) {
            // In place of the wizard's record page: the matched record, another new one, or nothing.
            const int answer =
                MsgBox(Format("This form matches the record \"%s\".\r\nUpdate that record with "
                              "the form's values? (No saves it as a new record.)",
                              {m.Title}),
                       MB_YESNOCANCEL | MB_ICONQUESTION);
            if (answer == IDCANCEL) return;
            existing = answer == IDYES;
        }
    }
    std::string db, folder, fieldsFolder;
    if (wizard) {
        db = wizard->DbId;
        folder = wizard->FolderId;
        fieldsFolder = wizard->FieldsFolderId;
    } else if (existing) {
        db = m.DbId;
        folder = m.FolderId;
        fieldsFolder = m.FieldsFolderId;
    } else {
        const TFolderData* node = form_.frmFolders->GetCurrentNodeData();
        if (!node || node->DbId.empty() || node->FolderId.empty() || node->FolderId == "-")
            throw EIntegrationError(kChooseFolderFirst);
        db = node->DbId;
        folder = node->FolderId;
        fieldsFolder = node->FieldsFolderId;
        if (FormData.AutoAction && MsgBox(Format("Save this form as a new record in \"%s\"?", {node->Name}),
                                          MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
    }

    BeginWaitCursor();
    struct TBusy {
        ~TBusy() { EndWaitCursor(); }
    } busy;
    TClientDataSet& fields = form_.frmRecords->GetFieldsDataSet(db, fieldsFolder, &client);
    TClientDataSet record;
    const Variant ids = ngVarArray({Variant(existing ? m.RecordId : std::string("-"))});
    record.SetData(client.Call(
        "GetRecords", {Variant(db), Variant(folder), Variant(int32_t(0)), ids, Variant(std::string())}));
    if (existing) {
        if (record.RecordCount() == 0) throw EIntegrationError("Record not found.");
        record.First();
        record.Edit();
    } else {
        record.Append();
        record.FieldByName("record_id").SetAsString("-");
        if (TField* f = record.FindField("folder_id")) f->SetAsString(folder);
        if (!FormData.Title.empty())
            record.FieldByName("record_title")
                .SetAsString(VarToStr(client.Call("GetAvailableRecordTitle",
                                                  {Variant(db), Variant(folder), Variant(FormData.Title)})));
    }
    // The page's address goes into the first empty address field.
    if (!FormData.URL.empty())
        for (fields.First(); !fields.Eof(); fields.Next()) {
            const int options = Int(fields, "options");
            if ((options & foKindMask) != foKindUrl) continue;
            TField* c = record.FindField(GetRecordColumnName(Text(fields, "field_id"), options));
            if (c && (c->IsNull() || c->AsString().empty())) {
                c->SetAsString(FormData.URL);
                break;
            }
        }

    // The bindings: the stored ones of the matched record, else one made for the form: each
    // password input to the last protected field, the first other input to the first plain text field.
    std::vector<std::pair<std::string, std::string>> bound; // form field id, field id
    if (wizard) {
        bound = wizard->ChosenBindings();
    } else if (existing && !m.FfDataId.empty()) {
        TClientDataSet b;
        b.SetData(client.Call("GetFormFillFields", {Variant(db), Variant(m.FfDataId)}));
        for (b.First(); !b.Eof(); b.Next())
            bound.emplace_back(Text(b, "form_field_id"), Text(b, "field_id"));
    } else {
        std::string lastProtected, firstPlain;
        for (fields.First(); !fields.Eof(); fields.Next()) {
            const int options = Int(fields, "options");
            if (options & foPredefinedMask) continue;
            if (options & foProtected)
                lastProtected = Text(fields, "field_id");
            else if (firstPlain.empty() && (options & foKindMask) == foKindRegular &&
                     Int(fields, "data_type") == fdtString)
                firstPlain = Text(fields, "field_id");
        }
        bool plainUsed = false;
        for (int i = 0; i < FormData.Count(); ++i) {
            const TFormFieldInfo* f = FormData.GetField(i);
            if (f->IsReadOnly || f->Text.empty()) continue;
            if (f->IsPassword && !lastProtected.empty())
                bound.emplace_back(f->Id, lastProtected);
            else if (!f->IsPassword && !plainUsed && !firstPlain.empty()) {
                bound.emplace_back(f->Id, firstPlain);
                plainUsed = true;
            }
        }
    }
    for (const auto& [formField, fieldId] : bound) {
        const TFormFieldInfo* f = FormData.FindField(formField);
        if (!f || !LocateField(fields, fieldId)) continue;
        // A program's password field that does not disclose its text (Qt's, GTK's bullets) reads
        // as empty: the stored password stays.
        if (FormData.Source == 1 && f->IsPassword && f->Text.empty()) continue;
        TField* c = record.FindField(GetRecordColumnName(fieldId, Int(fields, "options")));
        if (c) c->SetAsString(f->Text);
    }
    record.Post();
    std::string recordId = existing ? m.RecordId : std::string();
    const Variant delta = record.Delta();
    if (!delta.IsNull()) {
        const Variant reply = client.Call("ApplyRecords", {Variant(db), delta, Variant::Null()});
        if (!existing && ngIsArray(reply)) recordId = VarToStr(ngArrayItems(reply).at(0));
    }
    // The bindings of a new record are stored with it, so that the next fill finds it; those
    // chosen in the wizard replace the record's stored ones.
    if (wizard && !recordId.empty()) {
        wizard->RecordId = recordId;
        wizard->SaveBindings();
    } else if (!existing && !recordId.empty() && !bound.empty()) {
        TClientDataSet fd, ff;
        StoreFormBindings(client, db, recordId, FormData.Path, fd, ff, bound);
    }
    if (db == form_.GetCurrentDbId() && folder == form_.GetCurrentFolderId()) form_.RefreshViews(rfRecords);
    if (!FormData.AutoAction || FormData.RuleMatched) {
        ResetWaitCursor();
        MsgBox(kFormSaved, MB_ICONINFORMATION);
    }
}

void TKasteloIntegration::GeneratePasswordForForm(TFormData&, std::string& Password)
{
    Password.clear();
    auto f = vcl::CreateForm<TPasswordGeneratorForm>(&form_, &AppSettings());
    f->setWindowTitle(QStringLiteral("Password generator"));
    const int depth = ResetWaitCursor();
    const int result = vcl::TModalSeam::Exec(*f);
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    if (result == QDialog::Accepted) Password = f->edGenPassword->text().toStdString();
}

} // namespace kastelo
