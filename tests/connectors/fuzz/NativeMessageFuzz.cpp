// The host's parser of browser messages: any bytes give a form or a clear error.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "connectors/nmhost/NativeMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    try {
        const nlohmann::json object = kastelo::ParseNativeMessage(text);
        (void)kastelo::ReadMessageHeader(object);
        kastelo::TBasicFormData form;
        kastelo::JSONToFormData(object, form);
        (void)kastelo::BuildFormDataMessage(2, &form, 1);
    } catch (const kastelo::ENativeMessageError&) {
    }
    return 0;
}
