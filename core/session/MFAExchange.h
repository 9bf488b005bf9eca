#pragma once
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

namespace kastelo
{

// Keys and values of the multi-factor exchange.
inline constexpr const char* kMFAStatus = "status";
inline constexpr const char* kMFAStatusEnroll = "enroll";
inline constexpr const char* kMFAStatusAuth = "auth";
inline constexpr const char* kMFAStatusError = "error";
inline constexpr const char* kMFAMethodPush = "push";
inline constexpr const char* kMFAMethodPhone = "phone";
inline constexpr const char* kMFAMethodSms = "sms";
inline constexpr const char* kMFAMethodPasscode = "passcode";
inline constexpr const char* kMFADevicePattern = "Device %d";

// One device of an "auth" page.
struct TMFADevice {
    std::string Id;
    std::string DisplayName; // display name, else name, else number, else "Device %d"
    std::vector<std::string> Caps;
    std::string SmsNextCode;
    bool Can(const std::string& Cap) const;
    // True when the only capability is "passcode".
    bool PasscodeOnly() const;
};

// The devices 1 to "device_count" of a server page (a count that is no number or negative: none).
std::vector<TMFADevice> MFADevices(const TStringList& Page);
// The index of "last_device" in Devices, else 0.
int MFAPreselectedDevice(const TStringList& Page, const std::vector<TMFADevice>& Devices);
// The logo resource of a provider code: the code followed by "Logo"; "totp" and "hotp" use "otp".
std::string MFALogoName(const std::string& ProviderCode);

// The answers the dialog writes into the list it was given.
void MFAAnswerAuth(TStringList& List, const std::string& DeviceId, const std::string& Method,
                   const std::string& Passcode = {});
void MFAAnswerEnroll(TStringList& List, const std::string& Secret);
// After enrolment in a portal: no lines (the request is Null).
void MFAAnswerPortalDone(TStringList& List);

// Whether an address from the server may be opened with the system: only an absolute http or
// https address with a host and without blanks or control characters. Anything else is shown
// as text.
bool IsOpenableWebAddress(const std::string& Address);

} // namespace kastelo
