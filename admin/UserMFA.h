#pragma once
#include <map>
#include <string>

#include <QWidget>

#include "core/settings/SettingsSection.h"

class QComboBox;
class QRadioButton;

namespace kastelo
{

class TSekvarClient;

// An account's multi-factor method and enrolment state, kept by the server in the account's
// settings sections "MFA" ("Method") and "MFA" + method number ("Enrolled", the provider's data).
class TfrmUserMFA : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* NoneText = "none";
    static constexpr const char* DefaultText = "default";
    static constexpr const char* EnrolledText =
        "User account '%s' is already enrolled to use this method of multi-factor authentication";
    static constexpr const char* NextLogonText = "Request user to enroll for MFA at next logon";
    static constexpr const char* EnrollNowText = "Enroll user for MFA now";
    static constexpr const char* EnrolledMessage = "User account '%s' has been enrolled for use of MFA.";
    static constexpr const char* EnrollFailedMessage = "MFA enrollment has failed for user account '%s'.";

    explicit TfrmUserMFA(TSekvarClient& Client, QWidget* Parent = nullptr);

    // The settings key of an account: Sha1Base64 of its SID text, else of its upper-cased name;
    // none for an account not saved yet (id "-").
    static std::string ComputeSettingsKey(const std::string& UserName, const std::string& UserId,
                                          const std::string& Sid);
    // Loads everything for the account.
    void LoadSettings(const std::string& UserName, const std::string& UserId, const std::string& Sid);
    void cbMFAMethodClick();
    // Stores the changes (the account's id as it is now) and enrols when chosen; false only when
    // the enrolment was not completed.
    bool SaveSettings(const std::string& UserId, const std::string& Sid);
    // The same for an account whose name may have changed since it was loaded (a new account).
    bool SaveSettings(const std::string& UserName, const std::string& UserId, const std::string& Sid);

    QComboBox* cbMFAMethod;
    QWidget* pnEnrolment;
    QRadioButton* rbEnrolled;
    QRadioButton* rbNextLogon;
    QRadioButton* rbEnrollNow;
    TSettingsSection MfaSection, MethodSection;

private:
    int SelectedMethod() const;
    TSekvarClient& client_;
    std::string userName_, userId_, sid_, key_;
    std::string savedKey_; // the account the settings were last stored for
    int defaultMethod_ = 0;
    std::map<int, std::string> providers_;
};

} // namespace kastelo
