/*
 * Translates between the JSON texts exchanged with the browser extension and the form data used by
 * the integration. Incoming text passes through ParseNativeMessage, then ReadMessageHeader for the
 * act and tab, then JSONToFormData for the page's fields; input of the wrong shape ends in an
 * ENativeMessageError thrown by Fail. In the other direction the Build functions return bare JSON
 * text, to which TNativeHost::WriteMessage adds the length prefix. Nothing is kept between calls.
 */
#include "connectors/nmhost/NativeMessages.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/rtl/Classes.h"
#include "platform/rtl/CodePage.h"
#include "platform/win/Registry.h"

namespace kastelo
{

using json = nlohmann::json;

namespace
{
[[noreturn]] void Fail(const std::string& Text)
{
    throw ENativeMessageError(Text);
}

// The result refers into Object, so Object must outlive it. Where serves only the error text.
const json& Member(const json& Object, const char* Name, const char* Where)
{
    const auto it = Object.find(Name);
    if (it == Object.end()) Fail(std::string("Missing member \"") + Name + "\" in " + Where + ".");
    return *it;
}

std::string RequiredString(const json& Object, const char* Name, const char* Where)
{
    const json& v = Member(Object, Name, Where);
    if (!v.is_string()) Fail(std::string("Member \"") + Name + "\" in " + Where + " must be a string.");
    return v.get<std::string>();
}

// A number written with a fraction, such as 7.0, is refused, not rounded.
int32_t IntValue(const json& V, const char* Name, const char* Where)
{
    if (!V.is_number_integer())
        Fail(std::string("Member \"") + Name + "\" in " + Where + " must be an integer.");
    // Values above the int64_t range must be tested while unsigned: 18446744073709551615 read as
    // int64_t would become -1 and slip through the range check below.
    if (V.is_number_unsigned()) {
        const auto u = V.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            Fail(std::string("Member \"") + Name + "\" in " + Where + " is out of range.");
        return static_cast<int32_t>(u);
    }
    const auto i = V.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        Fail(std::string("Member \"") + Name + "\" in " + Where + " is out of range.");
    return static_cast<int32_t>(i);
}

// Absent means false, but a member that is present must be a real boolean: null, 0 or "true" fails
// the message.
bool OptionalBool(const json& Object, const char* Name, const char* Where)
{
    const auto it = Object.find(Name);
    if (it == Object.end()) return false;
    if (!it->is_boolean()) Fail(std::string("Member \"") + Name + "\" in " + Where + " must be a boolean.");
    return it->get<bool>();
}

std::string Dump(const json& Object)
{
    // Texts are UTF-8 already; anything else is replaced rather than failing the message.
    return Object.dump(-1, ' ', false, json::error_handler_t::replace);
}
} // namespace

json ParseNativeMessage(std::string_view Text)
{
    // The brace must be the very first byte, so even leading white space is refused.
    if (Text.empty() || Text.front() != '{') Fail(kInvalidJsonObject);
    std::string clean;
    clean.reserve(Text.size());
    for (size_t pos = 0; pos < Text.size();) {
        const size_t start = pos;
        // The parser rejects a text with malformed UTF-8 as a whole. Putting '?' for a bad byte
        // and stepping one byte on costs only that character, and keeps the loop moving.
        if (DecodeUtf8(Text, pos) < 0) {
            clean += '?';
            ++pos;
        } else {
            clean.append(Text.substr(start, pos - start));
        }
    }
    // With exceptions switched off, a syntax error yields a discarded value, so it is reported
    // with the same message as a text that is no object.
    json object = json::parse(clean, nullptr, false);
    if (object.is_discarded() || !object.is_object()) Fail(kInvalidJsonObject);
    return object;
}

TNativeMessage ReadMessageHeader(const json& Object)
{
    TNativeMessage m;
    m.Act = IntValue(Member(Object, "act", "the message"), "act", "the message");
    const auto tab = Object.find("TabId");
    if (tab != Object.end()) {
        m.TabId = IntValue(*tab, "TabId", "the message");
        // Keeps an absent TabId apart from a TabId of 0: HandleFrame accepts an answer without one
        // for whichever tab it waits on.
        m.HasTabId = true;
    }
    m.HasFormData = Object.contains("FormData");
    return m;
}

TFormRect JSONToRect(const json& Object)
{
    if (!Object.is_object()) Fail("Member \"Bounds\" must be an object.");
    TFormRect r;
    r.Left = IntValue(Member(Object, "Left", "Bounds"), "Left", "Bounds");
    r.Top = IntValue(Member(Object, "Top", "Bounds"), "Top", "Bounds");
    r.Right = IntValue(Member(Object, "Right", "Bounds"), "Right", "Bounds");
    r.Bottom = IntValue(Member(Object, "Bottom", "Bounds"), "Bottom", "Bounds");
    return r;
}

// Clears FormData first, so a message without a "FormData" member leaves it empty apart from
// Window. The checks run while the values are being stored: after an exception FormData is partly
// filled and must not be used.
void JSONToFormData(const json& Object, TBasicFormData& FormData)
{
    FormData.Clear();
    const auto tab = Object.find("TabId");
    // The tab number travels in Window; a negative one wraps, -1 becoming 4294967295.
    if (tab != Object.end()) FormData.Window = static_cast<uint32_t>(IntValue(*tab, "TabId", "the message"));
    const auto fd = Object.find("FormData");
    if (fd == Object.end()) return;
    if (!fd->is_object()) Fail("Member \"FormData\" must be an object.");
    FormData.Path = RequiredString(*fd, "Path", "FormData");
    FormData.URL = RequiredString(*fd, "URL", "FormData");
    FormData.Title = RequiredString(*fd, "Title", "FormData");
    FormData.Bounds = JSONToRect(Member(*fd, "Bounds", "FormData"));
    FormData.FocusedId = RequiredString(*fd, "FocusedId", "FormData");
    // An absent "zoomed" writes no property at all, whereas false writes "0".
    const auto zoomed = fd->find("zoomed");
    if (zoomed != fd->end()) {
        if (!zoomed->is_boolean()) Fail("Member \"zoomed\" in FormData must be a boolean.");
        if (!FormData.Properties) FormData.Properties = std::make_unique<TStringList>();
        FormData.Properties->SetValue("zoomed", zoomed->get<bool>() ? "1" : "0");
    }
    // Required once "FormData" is present, though the array may be empty.
    const json& items = Member(*fd, "Items", "FormData");
    if (!items.is_array()) Fail("Member \"Items\" in FormData must be an array.");
    for (const json& item : items) {
        if (!item.is_object()) Fail("Every entry of \"Items\" must be an object.");
        TFormFieldInfo* f = FormData.AddField();
        f->Id = RequiredString(item, "Id", "an item");
        f->Text = RequiredString(item, "Text", "an item");
        f->Bounds = JSONToRect(Member(item, "Bounds", "an item"));
        f->IsPassword = OptionalBool(item, "IsPassword", "an item");
        f->IsReadOnly = OptionalBool(item, "IsReadOnly", "an item");
        f->IsList = OptionalBool(item, "IsList", "an item");
        const auto lv = item.find("ListValues");
        if (lv != item.end()) {
            if (!lv->is_string()) Fail("Member \"ListValues\" in an item must be a string.");
            f->ListValues = lv->get<std::string>();
        }
    }
}

// A null FormData gives a message without that member, and TabId 0 stands for no particular tab
// and is left out.
std::string BuildFormDataMessage(int32_t Act, const TBasicFormData* FormData, int32_t TabId)
{
    json m = json::object();
    m["act"] = Act;
    if (TabId != 0) m["TabId"] = TabId;
    if (FormData) {
        json fd = json::object();
        // Without fields "Items" is omitted; with read-only fields alone it is sent as an empty
        // array.
        if (FormData->Count() > 0) {
            json items = json::array();
            for (int i = 0; i < FormData->Count(); ++i) {
                const TFormFieldInfo* f = FormData->GetField(i);
                if (f->IsReadOnly) continue;
                json item = {{"Id", f->Id}, {"Text", f->Text}};
                if (f->IsPassword) item["IsPassword"] = true;
                if (f->IsList) item["IsList"] = true;
                items.push_back(std::move(item));
            }
            fd["Items"] = std::move(items);
        }
        if (FormData->AutoAction) fd["AutoAction"] = true;
        // An error has no field of its own in the form data: BuildErrorMessage passes its text in
        // Title.
        if (Act == naError) fd["Error"] = FormData->Title;
        m["FormData"] = std::move(fd);
    }
    std::string text = Dump(m);
    // Measured after serialising, since escaping can lengthen the text. Errors are exempt because
    // BuildErrorMessage comes back through this function, and an oversized one would otherwise
    // recurse without end.
    if (text.size() > kMaxOutgoingMessage && Act != naError)
        return BuildErrorMessage("The form is too large to be sent to the browser.", TabId);
    return text;
}

std::string BuildErrorMessage(const std::string& Text, int32_t TabId)
{
    TBasicFormData data;
    data.Title = Text.substr(0, Utf8CutLength(Text, 4000));
    return BuildFormDataMessage(naError, &data, TabId);
}

std::string BuildMenuMessage(const std::string& SaveForm, const std::string& FillForm,
                             const std::string& GenPwd)
{
    // The captions carry no names, so their order in the array is what tells them apart.
    const json m = {
        {"act", naMenu}, {"ver", kMenuVersion}, {"Menu", json::array({SaveForm, FillForm, GenPwd})}};
    return Dump(m);
}

std::string BuildMenuMessageFromSettings()
{
    std::string captions[3];
    const char* names[3] = {"SaveForm", "FillForm", "GenPwd"};
    for (int i = 0; i < 3; ++i) {
        // One try per caption: a failure on one leaves the other two intact.
        try {
            TRegistry reg(KEY_READ);
            reg.SetRootKey(HKEY_CURRENT_USER);
            if (reg.OpenKeyReadOnly(kIntMenuKey)) captions[i] = reg.ReadString(names[i]);
        } catch (const std::exception&) {
            // A missing or unreadable caption is empty.
        }
        captions[i].resize(Utf8CutLength(captions[i], 4000));
    }
    return BuildMenuMessage(captions[0], captions[1], captions[2]);
}

// Unlike BuildErrorMessage, this puts "Error" at the top level and names no tab.
std::string BuildFatalErrorMessage(const std::string& Text)
{
    // The act stays the text "-1", as extensions expect in this message.
    const json m = {{"act", "-1"}, {"Error", Text.substr(0, Utf8CutLength(Text, 4000))}};
    return Dump(m);
}

} // namespace kastelo
