/*
 * Plays the client's side of the integration channel for tests. The constructor publishes its
 * endpoint's window in the mapped block, Serve runs that endpoint, and incoming messages arrive at
 * Handle. An action is logged first, then answered: a fill goes back through the block and a
 * posted message, other actions by setting the application event.
 */
#include "tests/connectors/FakeClient.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"

namespace kastelo::test
{

TFakeClient::TFakeClient(std::map<std::string, std::string> FillValues, std::string LogPath)
    : values_(std::move(FillValues)), log_(std::move(LogPath))
{
    // The endpoint comes first because its window handle is what the block publishes next.
    ep_ = TMessageEndpoint::Create("TKasteloMain", true, [this](const TMessage& M) { return Handle(M); });
    TMappedIntegrationData m;
    m->SetClientWindow(ep_->Handle());
    m->SetClientProcessId(GetCurrentProcessId());
}

TFakeClient::~TFakeClient()
{
    try {
        TMappedIntegrationData m;
        // Clears the entry only while it still names this window, so another client registered
        // since then stays in place.
        if (m->ClientWindow() == ep_->Handle()) {
            m->SetClientWindow(0);
            m->SetClientProcessId(0);
        }
    } catch (const std::exception&) {
    }
}

HWND TFakeClient::Window() const
{
    return ep_->Handle();
}

void TFakeClient::Serve(uint32_t Ms)
{
    ep_->WaitAndProcess(Ms);
}

int64_t TFakeClient::Handle(const TMessage& M)
{
    if (M.Msg != IntegrationMessage()) return 0;
    if (M.WParam == imPing) return imPing;
    // Values outside this range are answered with 1 and leave no log line.
    if (M.WParam < imSaveForm || M.WParam > imAutoSave) return 1;
    TFormData form;
    const bool present = ReadFormDataFromBlock(form);
    nlohmann::json entry = {{"action", M.WParam}, {"present", present}};
    if (present) {
        entry["URL"] = form.URL;
        entry["Title"] = form.Title;
        entry["Path"] = form.Path;
        entry["FocusedId"] = form.FocusedId;
        nlohmann::json fields = nlohmann::json::object(), bounds = nlohmann::json::object(),
                       flags = nlohmann::json::object();
        for (int i = 0; i < form.Count(); ++i) {
            const TFormFieldInfo& f = *form.GetField(i);
            fields[f.Id] = f.Text;
            bounds[f.Id] = {f.Bounds.Left, f.Bounds.Top, f.Bounds.Right, f.Bounds.Bottom};
            flags[f.Id] =
                std::string(f.IsPassword ? "p" : "") + (f.IsReadOnly ? "r" : "") + (f.IsList ? "l" : "");
        }
        entry["Fields"] = fields;
        entry["Bounds"] = bounds;
        entry["Flags"] = flags;
    }
    // Invalid UTF-8 is replaced instead of throwing, and indent -1 keeps the entry on one line.
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (log_ == "-") {
        std::printf("%s\n", line.c_str());
        // Standard output on a pipe is block-buffered, so a waiting reader would not see the line
        // without this.
        std::fflush(stdout);
    } else {
        std::ofstream out(log_, std::ios::app);
        out << line << "\n";
    }
    const bool fill = M.WParam == imFillForm || M.WParam == imAutoFill;
    if (fill && present && form.SenderWindow != 0) {
        // Kept now, because SenderWindow is overwritten before the reply is posted.
        const HWND sender = form.SenderWindow;
        for (int i = 0; i < form.Count(); ++i) {
            const auto it = values_.find(form.GetField(i)->Id);
            // With user=alice, field "user" becomes "alice"; fields without a value keep their
            // text.
            if (it != values_.end()) form.GetField(i)->Text = it->second;
        }
        form.SenderWindow = ep_->Handle();
        WriteFormDataToBlock(form);
        // The instance fills the page and then sets the application event.
        PostMessage(sender, IntegrationMessage(), imFillForm, -1);
    } else if (TNamedEvent* event = IntegrationAppEvent()) {
        event->SetEvent();
    }
    return 1;
}

} // namespace kastelo::test
