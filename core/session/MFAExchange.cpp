/*
 * Reads the pages of the multi-factor exchange and writes the answers to them, both as "key=value"
 * lines in a string list. A page gives the devices and the one to preselect; an answer then
 * replaces the lines of the list. The functions keep no state, so the order of the pages is up to
 * the caller.
 */
#include "core/session/MFAExchange.h"

#include "core/rpc/ngErrors.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

bool TMFADevice::Can(const std::string& Cap) const
{
    for (const auto& c : Caps)
        if (SameText(c, Cap)) return true;
    return false;
}

bool TMFADevice::PasscodeOnly() const
{
    return Caps.size() == 1 && SameText(Caps[0], kMFAMethodPasscode);
}

std::vector<TMFADevice> MFADevices(const TStringList& Page)
{
    std::vector<TMFADevice> out;
    int count = 0;
    if (!TryStrToInt(Trim(Page.Values("device_count")), count) || count < 0) return out;
    // A page cannot list more devices than it has lines.
    count = std::min(count, Page.Count());
    // Devices are numbered from 1, so the first has the keys "dev1_id" and "dev1_caps". A number
    // without lines still yields a device, with an empty id.
    for (int i = 1; i <= count; ++i) {
        const std::string prefix = "dev" + std::to_string(i) + "_";
        TMFADevice d;
        d.Id = Page.Values(prefix + "id");
        for (const char* key : {"display_name", "name", "number"}) {
            d.DisplayName = Page.Values(prefix + key);
            if (!d.DisplayName.empty()) break;
        }
        if (d.DisplayName.empty()) d.DisplayName = FormatMessage(kMFADevicePattern, {std::to_string(i)});
        TStringList caps;
        caps.Delimiter = ',';
        // Makes the comma the sole separator, so that a blank inside a capability does not split
        // it.
        caps.StrictDelimiter = true;
        caps.SetDelimitedText(Page.Values(prefix + "caps"));
        for (int j = 0; j < caps.Count(); ++j)
            if (!Trim(caps[j]).empty()) d.Caps.push_back(Trim(caps[j]));
        d.SmsNextCode = Page.Values(prefix + "sms_nextcode");
        out.push_back(std::move(d));
    }
    return out;
}

int MFAPreselectedDevice(const TStringList& Page, const std::vector<TMFADevice>& Devices)
{
    const std::string last = Page.Values("last_device");
    // An empty "last_device" must not match a device that has no id. The result is 0 for empty
    // Devices too, so check the size before using it as an index.
    for (size_t i = 0; i < Devices.size(); ++i)
        if (!last.empty() && Devices[i].Id == last) return static_cast<int>(i);
    return 0;
}

std::string MFALogoName(const std::string& ProviderCode)
{
    if (SameText(ProviderCode, "totp") || SameText(ProviderCode, "hotp")) return "otpLogo";
    return ProviderCode + "Logo";
}

void MFAAnswerAuth(TStringList& List, const std::string& DeviceId, const std::string& Method,
                   const std::string& Passcode)
{
    List.Clear();
    List.Add(std::string(kMFAStatus) + "=" + kMFAStatusAuth);
    List.Add("device=" + DeviceId);
    List.Add("method=" + Method);
    if (Method == kMFAMethodPasscode) List.Add("passcode=" + Passcode);
}

void MFAAnswerEnroll(TStringList& List, const std::string& Secret)
{
    List.Clear();
    List.Add(std::string(kMFAStatus) + "=" + kMFAStatusEnroll);
    List.Add("secret=" + Trim(Secret));
}

void MFAAnswerPortalDone(TStringList& List)
{
    List.Clear();
}

bool IsOpenableWebAddress(const std::string& Address)
{
    std::string rest;
    if (StartsText("https://", Address))
        rest = Address.substr(8);
    else if (StartsText("http://", Address))
        rest = Address.substr(7);
    else
        return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the test for
    // blanks.
    for (unsigned char c : Address)
        if (c <= ' ' || c == 0x7F) return false;
    const size_t end = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, end);
    const size_t at = authority.rfind('@');
    const std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host[0] != ':';
}

} // namespace kastelo
