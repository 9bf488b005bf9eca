#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerConnection;
class TPeerModel;

// Multi-factor settings: the options and methods ("GetMFAOptions", "SetMFAOptions", "CheckMFA")
// and the per-account settings sections ("GetSettingsEx", "SetSettingsEx") that hold an account's
// method and enrolment state. Providers are scripted: "CheckMFA" checks a method's settings the
// way the providers would ("totp", "hotp", "duo").
class TPeerMfa
{
public:
    static constexpr const char* UnknownProviderMessage = "Unknown MFA provider.";
    static constexpr const char* InvalidMethodMessage = "Invalid MFA method settings.";

    explicit TPeerMfa(TPeerModel& model);
    ~TPeerMfa();

private:
    void AddMethods();
    void Check(const std::string& text) const;

    TPeerModel& model_;
    std::string options_ = "Enabled=B0\r\nTimeOut=I-60\r\n";
    std::map<int, std::string> methods_;
    std::map<std::pair<std::string, std::string>, std::string> accounts_; // (key, section) -> text
};

} // namespace kastelo::peer
