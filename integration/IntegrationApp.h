#pragma once
// The client's integration manager: takes the form actions that browser-side components post to
// the client window, applies the administrator's site lists, hands the form to the application
// and returns the filled form to the instance that asked.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/IntegrationBase.h"

namespace kastelo
{

inline constexpr const char* kFormFillRefused =
    "A system administrator has disabled the form filling for this window.";
inline constexpr const char* kNoFocusedElement = "No focused element.";
inline constexpr const char* kTargetNotResponding = "Target window is not responding.";
inline constexpr const char* kWindowNotSupported = "The form filling is not supported for this window.";
// How long a reply of a browser-side component is waited for.
inline constexpr uint32_t kReplyTimeout = 3000;
// How long a form that arrived before the logon is kept for it.
inline constexpr uint32_t kPendingLogonLifetime = 120000;

// True when Path (compared in lower case) matches an item of List: an item with '?' or '*' is a
// wildcard pattern over the whole path, an item starting with '"' must equal the path between its
// first and last character, any other item must occur in the path; an empty item matches nothing.
bool MatchesSiteList(const std::vector<std::string>& List, const std::string& Path);
// '?' one character, '*' any run; the whole text against the whole pattern.
bool WildcardMatch(std::string_view Text, std::string_view Pattern);
// The items "<Key>\Path1", "<Key>\Path2", ... of the policies up to the first missing one or "-".
std::vector<std::string> ReadSiteListPolicy(const std::string& Key);
// "-intaction:N" among the arguments (the program first): N, 4 when N is no number, 0 when none.
int32_t GetCommandLineAction(const std::vector<std::string>& Args);

class TIntegrationApp
{
public:
    TIntegrationApp();
    virtual ~TIntegrationApp();
    TIntegrationApp(const TIntegrationApp&) = delete;
    TIntegrationApp& operator=(const TIntegrationApp&) = delete;

    // Joins the channel (the named objects of this user); false when that failed, and the
    // integration then stays off for this run.
    bool Init();
    // Records Window and this process in the block, so that browser-side components find the
    // client. True when the main window may be shown normally (no "-intaction:" action pending).
    bool AttachMainWindow(HWND Window, const std::vector<std::string>& Args = {});
    // Reads "DisableFormFill", "ExclFormFill" and "InclFormFill" of the policies.
    void LoadPolicies();
    // The client window's handler gives every message to this first; true when it was taken.
    bool HandleMessage(const TMessage& Message, int64_t& Result);
    // Runs an action on the form in the block (FormData nullptr) or on FormData.
    void ProcessAction(int32_t Action, TFormData* FormData = nullptr);
    // A hot key's action (1 to 4): "open the client" shows it; the others read the window the user
    // works in (ReadTargetWindow) and run on its form, which goes back to that window.
    void DoAction(int32_t Action);
    // Releases the waiting component ("kastelo_IntegrationAppEvent"); with a window, asks the
    // component to let it come to the front.
    void ActivateWindow(HWND Window);
    // Posts code 11 to every top-level window so that components reload their settings.
    void NotifySettingsChanged();
    // The application is ready for forms now (the user logged on): a form that waited for it is
    // served.
    void ResumePending();
    bool HasPending() const { return pending_ != nullptr; }

    HWND MainWindow = 0;
    bool Busy = false;
    HWND ReplyWindow = 0;
    bool Enabled = true;
    bool Inited = false;
    std::vector<std::string> ExcludedSites;
    std::vector<std::string> IncludedSites;

protected:
    virtual bool FillForm(TFormData&) { return false; }
    virtual void SaveForm(TFormData&) {}
    virtual void GeneratePassword(TFormData&, std::string& Value) { Value.clear(); }
    virtual bool BeginAction() { return true; }
    virtual void EndAction() {}
    virtual void HandleException(const std::exception& E);
    virtual void ShowApplication() {}
    // False while the application cannot serve forms (nobody logged on); the form then waits
    // for ResumePending, and ShowLogon brings the logon to the user.
    virtual bool ReadyForForms() { return true; }
    virtual void ShowLogon() {}
    // Runs Work once the current message has been handled (the default: at once).
    virtual void Defer(std::function<void()> Work) { Work(); }
    // The form of the window the user works in (another program's), Source 1; false when it
    // cannot be read.
    virtual bool ReadTargetWindow(TFormData&) { return false; }
    // Writes the values of a form read by ReadTargetWindow back into its window.
    virtual void FillTargetWindow(TFormData&) {}

private:
    struct TPending;
    void RunAction(int32_t Action, TFormData& Data, bool FromBlock);
    void HandBack(TFormData& Data, bool FromBlock);
    // The requesting instance's window, checked: its process posted the action (SenderPid), has
    // a record in the instance table and is this user's.
    bool SenderAccepted(HWND Sender, uint32_t SenderPid) const;
    std::unique_ptr<TPending> pending_;
};

} // namespace kastelo
