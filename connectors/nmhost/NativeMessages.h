#pragma once
// The JSON messages between the browser extension and the native-messaging host.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "integration/IntegrationBase.h"

namespace kastelo
{

// Browsers take at most 1 MB in one message from a host.
inline constexpr size_t kMaxOutgoingMessage = 1024 * 1024;
// The longest message the host reads; a longer announced length ends the host.
inline constexpr int32_t kMaxIncomingMessage = 4 * 1024 * 1024;
inline constexpr const char* kInvalidJsonObject = "Invalid JSON object.";
inline constexpr const char* kIntMenuKey = "Software\\Tolvik\\Kastelo\\Client\\IntMenu";
inline constexpr int kMenuVersion = 25;

enum : int32_t {
    naError = -1,
    naQuit = 0,
    naFill = 2,
    naGetFormData = 7,
    naMenu = 13,
};

class ENativeMessageError : public Exception
{
public:
    using Exception::Exception;
};

// One browser message, parsed: the object, its act, and the tab it names (0: none).
struct TNativeMessage {
    int32_t Act = 0;
    int32_t TabId = 0;
    bool HasTabId = false;
    bool HasFormData = false;
};

// Parses the text of one frame: it must be a JSON object (first byte "{"), invalid UTF-8 becomes
// "?", "act" must be an integer. Raises ENativeMessageError with a clear message otherwise.
nlohmann::json ParseNativeMessage(std::string_view Text);
// The act and tab of a parsed object (the act is required).
TNativeMessage ReadMessageHeader(const nlohmann::json& Object);
// Clears FormData, then takes "TabId" (into Window) and "FormData"; members have strict types.
void JSONToFormData(const nlohmann::json& Object, TBasicFormData& FormData);
TFormRect JSONToRect(const nlohmann::json& Object);

// The form-data message: act, TabId (when not 0), FormData (when given) with the fields that are
// not read-only, AutoAction, and for act -1 the error text from Title.
std::string BuildFormDataMessage(int32_t Act, const TBasicFormData* FormData, int32_t TabId);
std::string BuildErrorMessage(const std::string& Text, int32_t TabId = 0);
std::string BuildMenuMessage(const std::string& SaveForm, const std::string& FillForm,
                             const std::string& GenPwd);
// The menu captions from the registry; missing ones are empty.
std::string BuildMenuMessageFromSettings();
// {"act":"-1","Error":...} written by the JSON writer, so any text stays valid JSON.
std::string BuildFatalErrorMessage(const std::string& Text);

} // namespace kastelo
