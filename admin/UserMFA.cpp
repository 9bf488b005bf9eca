/*
 * Edits which multi-factor method an account uses and whether it has to enrol. LoadSettings
 * derives the account's settings key, asks the server for the offered methods and the account's
 * "MFA" section, and then lets cbMFAMethodClick fetch the section of the chosen method.
 * SaveSettings computes the key again, since a new account gets its id late, sends the sections
 * marked as modified and starts the enrolment last. An empty key means that there is no stored
 * account yet, and the settings calls are skipped.
 */
#include "admin/UserMFA.h"

#include <QComboBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/common/StrCipher.h"
#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

constexpr const char* MfaSectionName = "MFA";

// Method 3 has the section "MFA3"; the plain "MFA" holds the choice of method.
std::string MethodSectionName(int Method)
{
    return std::string(MfaSectionName) + std::to_string(Method);
}

} // namespace

TfrmUserMFA::TfrmUserMFA(TSekvarClient& Client, QWidget* Parent) : QWidget(Parent), client_(Client)
{
    setObjectName("frmUserMFA");
    auto* layout = new QVBoxLayout(this);
    cbMFAMethod = new QComboBox(this);
    cbMFAMethod->setObjectName("cbMFAMethod");
    layout->addWidget(cbMFAMethod);
    pnEnrolment = new QWidget(this);
    auto* enrolment = new QVBoxLayout(pnEnrolment);
    enrolment->setContentsMargins(0, 0, 0, 0);
    rbEnrolled = new QRadioButton(pnEnrolment);
    rbEnrolled->setObjectName("rbEnrolled");
    rbNextLogon = new QRadioButton(tr(NextLogonText), pnEnrolment);
    rbNextLogon->setObjectName("rbNextLogon");
    rbEnrollNow = new QRadioButton(tr(EnrollNowText), pnEnrolment);
    rbEnrollNow->setObjectName("rbEnrollNow");
    for (auto* r : {rbEnrolled, rbNextLogon, rbEnrollNow})
        enrolment->addWidget(r);
    layout->addWidget(pnEnrolment);
    layout->addStretch();
    // "activated" is emitted for the user's choices, not for setCurrentIndex, so LoadSettings
    // calls cbMFAMethodClick itself.
    connect(cbMFAMethod, &QComboBox::activated, this, [this] { TryAndShow([this] { cbMFAMethodClick(); }); });
}

std::string TfrmUserMFA::ComputeSettingsKey(const std::string& UserName, const std::string& UserId,
                                            const std::string& Sid)
{
    if (UserId == "-" || UserId.empty()) return {};
    return Sha1Base64(Sid.empty() ? UpperCase(UserName) : Sid);
}

// Method 0 stands for "none", and also for a list without a current entry.
int TfrmUserMFA::SelectedMethod() const
{
    return cbMFAMethod->currentIndex() < 0 ? 0 : cbMFAMethod->currentData().toInt();
}

void TfrmUserMFA::LoadSettings(const std::string& UserName, const std::string& UserId, const std::string& Sid)
{
    TBusyCursor busy;
    userName_ = UserName;
    userId_ = UserId;
    sid_ = Sid;
    key_ = ComputeSettingsKey(UserName, UserId, Sid);
    rbEnrolled->setText(QString::fromStdString(Format(tr(EnrolledText).toStdString(), {UserName})));
    // The reply is a flat array: first a settings text with the server's "Default", then pairs of
    // method number and settings text. Five items thus describe two methods. An empty reply leaves
    // 0 as the default and just "none" in the list.
    const auto options = ngArrayItems(client_.CallNoParams("GetMFAOptions"));
    TSettingsSection record;
    if (!options.empty()) record.SetTextStr(ngVarToStr(options[0]));
    defaultMethod_ = VarToInt(record.ReadValueDef("Default", Variant(std::string("0"))));
    cbMFAMethod->clear();
    providers_.clear();
    cbMFAMethod->addItem(QString::fromStdString("- " + tr(NoneText).toStdString() + " -"), 0);
    // Testing i + 1 drops a last number that has no settings text after it.
    for (size_t i = 1; i + 1 < options.size(); i += 2) {
        const int key = std::atoi(ngVarToStr(options[i]).c_str());
        TSettingsSection method;
        method.SetTextStr(ngVarToStr(options[i + 1]));
        std::string name = VarToStr(method.ReadValueDef("Name", Variant(std::string())));
        if (key == defaultMethod_) name = Format("%s (%s)", {name, tr(DefaultText).toStdString()});
        providers_[key] = VarToStr(method.ReadValueDef("Provider", Variant(std::string())));
        cbMFAMethod->addItem(QString::fromStdString(name), key);
    }
    MfaSection.Clear();
    if (!key_.empty())
        MfaSection.SetTextStr(
            VarToStr(client_.Call("GetSettingsEx", {Variant(key_), Variant(std::string(MfaSectionName))})));
    // Loading isn't a change by the user; SaveSettings sends what was modified after this point.
    MfaSection.Modified = false;
    // An account without its own "Method" shows the server's default. A method that the server
    // doesn't offer falls back to the first entry, "none".
    const int chosen = VarToInt(MfaSection.ReadValueDef("Method", Variant(std::to_string(defaultMethod_))));
    const int index = cbMFAMethod->findData(chosen);
    cbMFAMethod->setCurrentIndex(index < 0 ? 0 : index);
    cbMFAMethodClick();
}

void TfrmUserMFA::cbMFAMethodClick()
{
    const int method = SelectedMethod();
    // Drops the data of the method chosen before, so that it can't be saved under the new method's
    // section.
    MethodSection.Clear();
    if (method != 0) {
        TBusyCursor busy;
        if (!key_.empty())
            MethodSection.SetTextStr(
                VarToStr(client_.Call("GetSettingsEx", {Variant(key_), Variant(MethodSectionName(method))})));
    }
    MethodSection.Modified = false;
    // Method 0 has no provider entry; the lookup then adds an empty one, which matches no provider
    // name.
    const bool duo = providers_[method] == "duo";
    const bool enrolled = VarToBool(MethodSection.ReadValueDef("Enrolled", Variant(false)));
    rbEnrolled->setVisible(!duo && enrolled);
    rbNextLogon->setVisible(!duo);
    rbEnrollNow->setVisible(!duo);
    if (rbEnrolled->isVisibleTo(this))
        rbEnrolled->setChecked(true);
    else
        rbNextLogon->setChecked(true);
    pnEnrolment->setVisible(method != 0);
}

bool TfrmUserMFA::SaveSettings(const std::string& UserId, const std::string& Sid)
{
    return SaveSettings(userName_, UserId, Sid);
}

bool TfrmUserMFA::SaveSettings(const std::string& UserName, const std::string& UserId, const std::string& Sid)
{
    TBusyCursor busy;
    userName_ = UserName;
    userId_ = UserId;
    sid_ = Sid;
    key_ = ComputeSettingsKey(userName_, UserId, Sid);
    // Without a key there is nowhere to store the settings. This counts as success, because false
    // is kept for an enrolment that wasn't completed.
    if (key_.empty()) return true;
    // A further account saved from the same dialog (several names at once) gets the same
    // settings, changed or not.
    if (!savedKey_.empty() && savedKey_ != key_) {
        MfaSection.Modified = true;
        MethodSection.Modified = !MethodSection.Text().empty();
    }
    savedKey_ = key_;
    const int method = SelectedMethod();
    if (method != 0) {
        // A radio button can be checked while hidden, as rbNextLogon is for a provider without
        // enrolment choices. Testing the visibility keeps such a button from resetting "Enrolled".
        const bool choice = (rbNextLogon->isVisibleTo(this) && rbNextLogon->isChecked()) ||
                            (rbEnrollNow->isVisibleTo(this) && rbEnrollNow->isChecked());
        // An absent "Enrolled" already reads as false, so nothing is written and the section isn't
        // marked as modified for it.
        if (choice && MethodSection.ValueExists("Enrolled"))
            MethodSection.WriteValue("Enrolled", Variant(false));
        if (MethodSection.Modified)
            client_.Call("SetSettingsEx", {Variant(key_), Variant(UserId), Variant(MethodSectionName(method)),
                                           Variant(MethodSection.Text())});
        MethodSection.Modified = false;
    }
    // The default is stored by leaving the value out, so the account follows a later change of the
    // server's default. With default 2, choosing 2 deletes "Method", while choosing "none" stores
    // "0" and keeps the account off the default.
    if (method == defaultMethod_)
        MfaSection.DeleteValue("Method");
    else
        MfaSection.WriteValue("Method", Variant(std::to_string(method)));
    if (MfaSection.Modified)
        client_.Call("SetSettingsEx", {Variant(key_), Variant(UserId), Variant(std::string(MfaSectionName)),
                                       Variant(MfaSection.Text())});
    MfaSection.Modified = false;
    // Enrolment comes after both sections are stored, so a failed or cancelled enrolment doesn't
    // lose the chosen method.
    if (method != 0 && rbEnrollNow->isVisibleTo(this) && rbEnrollNow->isChecked()) {
        try {
            // The SID travels as its bytes: the Base64 text decoded.
            const std::string bytes = Base64DecodeStr(Sid);
            if (!client_.PerformUserMFA(userName_, UserId, std::vector<uint8_t>(bytes.begin(), bytes.end())))
                return false;
            MsgBox(Format(tr(EnrolledMessage).toStdString(), {userName_}), MB_OK | MB_ICONINFORMATION);
        } catch (const std::exception& e) {
            // Reported, and the settings stay stored; the result stays true as the caller ignores it.
            MsgBox(Format(tr(EnrollFailedMessage).toStdString(), {userName_}) + "\r\n\r\n" + e.what(),
                   MB_OK | MB_ICONERROR);
        }
    }
    return true;
}

} // namespace kastelo
