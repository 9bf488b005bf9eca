/*
 * Keeps the list of configured servers and takes an entry from stored settings to a logged-on
 * session. EnsureConnected tries the saved credentials through Connect and otherwise hands over to
 * the logon dialog hook. Connect loops until a logon succeeds or fails for good, and for the main
 * server it can fall back to a local server on offline data. Once the main server is logged on,
 * the other entries are read from its client's user settings, so the main entry must exist, at
 * index 0, before LoadServerList or SaveServerList runs. The hooks, the list and the active client
 * are shared by the whole process.
 */
#include "client/app/ServerInfo.h"

#include <atomic>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/FormFillInfo.h"
#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/common/StrCipher.h"
#include "core/rpc/ngErrors.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>

namespace kastelo
{

namespace
{

std::vector<std::unique_ptr<TServerInfo>> g_serverList;
// Points into an entry's client without owning it. The entry's destructor resets it, and null
// makes ActiveClient fall back to the main client.
TSekvarClient* g_activeClient = nullptr;

} // namespace

TServerInfo::THooks& TServerInfo::Hooks()
{
    static THooks hooks;
    return hooks;
}

// Starts at 1, so 0 is not handed out as an id. The atomic increment keeps ids distinct even when
// entries are created on different threads.
static std::atomic<uint64_t> g_nextServerId{1};

// The Created hook runs last, when the client exists, but before the creator has filled in
// anything: IsMain is still false and the names are empty at that point. The form-fill handler
// captures nothing, so it does not depend on the entry's lifetime.
TServerInfo::TServerInfo()
    : Id(g_nextServerId++),
      client_(std::make_unique<TSekvarClient>(PortableMode ? TSekvarClient::ModeLocal : uint8_t(0)))
{
    client_->OnFormFillInfoChanged = [](TSekvarClient& c, const std::string&) { TDM::QueueFormFillInfo(c); };
    if (Hooks().Created) Hooks().Created(*this);
}

TServerInfo::~TServerInfo()
{
    // The handler captures this entry, so it goes first; otherwise the disconnect below could
    // report a dropped connection for an entry that is being destroyed.
    RemoveDisconnectHandler();
    if (TDM* dm = TDM::Instance(); dm && dm->FormFillInfo()) dm->FormFillInfo()->Forget(*client_);
    if (g_activeClient == client_.get()) g_activeClient = nullptr;
    // Disconnecting waits for the listener and runs queued work meanwhile: it happens while the
    // entry still has its client, so that work never meets an entry without one.
    try {
        // An exception leaving a destructor would end the program, so a failed disconnect is
        // ignored and the client is freed anyway.
        client_->SetConnected(false);
    } catch (...) {
    }
    client_.reset();
}

// Switching the option on forgets the stored password at once. Switching it off leaves Password
// alone; a leftover "*" still counts as no password in GetPassword.
void TServerInfo::SetAskPassword(bool Value)
{
    if (Value == askPassword_) return;
    askPassword_ = Value;
    if (Value) Password.clear();
}

std::string TServerInfo::GetDisplayName() const
{
    return Name.empty() ? client_->GetHost() : Name;
}

SecureString TServerInfo::GetPassword() const
{
    // The mark is plain text, not cipher text, so it must be caught before deciphering.
    if (Password.empty() || Password == AskPasswordMark) return {};
    return DecryptStr(Password, TPassphraseKind::Credentials);
}

void TServerInfo::SetPassword(std::string_view Plain)
{
    // An empty password is stored as an empty string instead of being enciphered, because the
    // other methods test Password.empty() to see whether there is one.
    Password = Plain.empty() ? std::string() : EncryptStr(Plain, TPassphraseKind::Credentials);
}

// True only when Connect can run without asking anything. A missing fingerprint or a set key file
// therefore leads EnsureConnected to the logon dialog.
bool TServerInfo::HasSavedCredentials() const
{
    if (askPassword_) return false;
    if (client_->GetHost().empty() || client_->GetPort().empty() || client_->ServerFingerprint.empty() ||
        UserName.empty() || !client_->KeyFile.empty())
        return false;
    return !GetPassword().empty();
}

void TServerInfo::LoadFrom(TSettingsSection& Section)
{
    Name = VarToStr(Section.ReadValueDef("Name", Variant(GetDisplayName())));
    // For the main server only the display name comes from the section; its address and
    // credentials stay as they are.
    if (IsMain) return;
    client_->SetHost(VarToStr(Section.ReadValueDef("Server", Variant(std::string()))));
    client_->SetPort(VarToStr(Section.ReadValueDef("Port", Variant(std::string()))));
    client_->SetServerFingerprint(VarToStr(Section.ReadValueDef("Fingerprint", Variant(std::string()))));
    client_->SetBackupHosts(VarToStr(Section.ReadValueDef("BackupServers", Variant(std::string()))));
    UserName = VarToStr(Section.ReadValueDef("User", Variant(std::string())));
    Password = VarToStr(Section.ReadValueDef("Password", Variant(std::string())));
    client_->KeyFile = VarToStr(Section.ReadValueDef("KeyFile", Variant(std::string())));
    if (Password == AskPasswordMark) askPassword_ = true;
}

void TServerInfo::SaveTo(TSettingsSection& Section)
{
    Section.WriteValue("Name", Variant(GetDisplayName()));
    if (IsMain) return;
    Section.WriteValue("Server", Variant(client_->GetHost()));
    Section.WriteValue("Port", Variant(client_->GetPort()));
    Section.WriteValue("Fingerprint", Variant(client_->ServerFingerprint));
    Section.WriteValue("BackupServers", Variant(client_->BackupHosts()));
    // Inherited credentials are not written until they have proved themselves: Connect clears the
    // flag after a successful logon and then saves the list again.
    if (InheritedCredentials) return;
    // A key file takes the place of a password, and the ask mark overrides both. The two lines
    // change the entry itself, not just what is written, and their order matters: with a key file
    // and AskPassword, Password ends up as "*".
    if (!client_->KeyFile.empty()) Password.clear();
    if (askPassword_) Password = AskPasswordMark;
    // With AskPassword on and RememberLastUser off, User and KeyFile are deleted but Password is
    // still written as "*".
    const bool dropUser = UserName.empty() || (askPassword_ && !AppOptions().RememberLastUser);
    if (dropUser) {
        Section.DeleteValue("User");
        Section.DeleteValue("KeyFile");
    } else {
        Section.WriteValue("User", Variant(UserName));
        if (!client_->KeyFile.empty())
            Section.WriteValue("KeyFile", Variant(client_->KeyFile));
        else
            Section.DeleteValue("KeyFile");
    }
    // The "*" mark is no credential: it stays with a dropped user, or the entry would forget that
    // it must always ask (and store the next logon's password).
    if (Password.empty() || (dropUser && !askPassword_))
        Section.DeleteValue("Password");
    else
        Section.WriteValue("Password", Variant(Password));
}

void TServerInfo::ProcessMessages()
{
    if (Hooks().ProcessMessages) Hooks().ProcessMessages();
}

// Does nothing while the client has no transport, so it is called after connecting. The token is
// kept in disconnect_, which RemoveDisconnectHandler resets before a deliberate disconnect.
void TServerInfo::InstallDisconnectHandler()
{
    TngTransport* t = client_->Transport();
    if (!t) return;
    disconnect_ = t->OnAfterDisconnect.Subscribe([this](TngTransport&) { Hooks().Disconnected(*this); });
}

void TServerInfo::RemoveDisconnectHandler()
{
    disconnect_.Reset();
}

// Looks first for the section named after the user, with the name made valid as a file name, then
// searches the sections under "\Offline" for a User value that matches regardless of case. User is
// set only on success, while FolderName is overwritten either way. The store's current section may
// have changed afterwards.
bool TServerInfo::FindOfflineData(std::string& User, std::string& FolderName)
{
    TCustomSettings& store = AppSettings();
    FolderName = MakeValidFileName(UserName);
    if (store.OpenSection("Offline\\" + FolderName)) {
        const std::string u = VarToStr(store.Section().ReadValueDef("User", Variant(std::string())));
        if (!u.empty()) {
            User = u;
            return true;
        }
    }
    TStringList sections;
    try {
        // A tree that cannot be read counts as having no offline data, so the caller reports its
        // original connection error.
        store.GetTree("\\Offline", sections, true);
    } catch (const std::exception&) {
        return false;
    }
    for (int i = 0; i < sections.Count(); ++i) {
        const std::string path = sections[i];
        if (!store.OpenSection(path)) continue;
        const std::string u = VarToStr(store.Section().ReadValueDef("User", Variant(std::string())));
        if (!u.empty() && SameText(u, UserName)) {
            User = u;
            const size_t slash = path.find_last_of('\\');
            // The last path component is the folder: "\Offline\jdoe" gives "jdoe".
            FolderName = slash == std::string::npos ? path : path.substr(slash + 1);
            return true;
        }
    }
    return false;
}

// Starts a local server on the user's offline folder and points the client at it. OfflineMode and
// PortableMode are set last, so a failed start leaves both untouched, and the handler takes back
// the folder and the local mode before passing the error on.
void TServerInfo::StartOffline(const std::string& FolderName, const std::string&)
{
    PortableDataFolder() = OfflineDataRoot() + "/" + FolderName + "/";
    try {
        // A fresh GUID serves as the port, so each offline start gets its own. Connect later reads
        // it back from the client to stop that server.
        const std::string port = GuidToCode(NewGuid());
        TDM::StartPortableServer(port);
        client_->SetLocalMode(true);
        client_->SetPort(port);
        OfflineMode = true;
        PortableMode = true;
    } catch (...) {
        PortableDataFolder().clear();
        client_->SetLocalMode(false);
        throw;
    }
}

// Each pass of the loop is one connect and logon attempt. It repeats after the switch to offline
// data, after a connection password was entered and after a forced password change. Returns false
// when the user has already been told or should be asked again; other failures are thrown after
// the outer handler has undone the offline switch.
bool TServerInfo::Connect()
{
    ProcessMessages();
    TBusyCursor busy;
    std::string savedHost, savedPort;
    // Also tells the outer handler that the client began in network mode and must be put back
    // there, since StartOffline replaces the port.
    const bool remember = IsMain && !client_->GetLocalMode();
    if (remember) {
        savedHost = client_->GetHost();
        savedPort = client_->GetPort();
    }
    client_->ConnectionPassword.clear();
    std::string user = UserName;
    SecureString password = GetPassword();
    std::string firstError;
    bool transportConnected = false;

    try {
        for (;;) {
            try {
                ProcessMessages();
                RemoveDisconnectHandler();
                try {
                    client_->SetConnected(true);
                } catch (const std::exception& e) {
                    std::string offlineUser, folder;
                    // The empty firstError limits the fallback to one try. It is filled before
                    // StartOffline, so a failure there or in any later pass is raised as the
                    // combined error.
                    if (IsMain && !client_->IsConnected() && !client_->GetLocalMode() && !user.empty() &&
                        firstError.empty() && FindOfflineData(offlineUser, folder)) {
                        firstError = e.what();
                        // Only the local copy changes: the offline server gets the name stored
                        // with its data, while UserName keeps what was configured.
                        user = offlineUser;
                        StartOffline(folder, firstError);
                        continue;
                    }
                    throw;
                }
                transportConnected = true;
                // Subscribed before the logon so that a drop during it is noticed, and again
                // afterwards for the transport the client then holds.
                InstallDisconnectHandler();
                client_->LogonOrRaise(user, std::string(password.begin(), password.end()));
                InstallDisconnectHandler();
                if (Hooks().LoggedOn) Hooks().LoggedOn(*this);
                break;
            } catch (const EngError& e) {
                // Server error replies, also those that reach the caller through the connect.
                if (e.ErrorCode == TSekvarClient::ErrConnectionPassword && Hooks().AskConnectionPassword) {
                    // The handler is removed first so that this intended disconnect is not
                    // reported as a lost connection.
                    RemoveDisconnectHandler();
                    client_->SetConnected(false);
                    std::string cp;
                    if (Hooks().AskConnectionPassword(*this, e.what(), cp)) {
                        client_->ConnectionPassword = cp;
                        WipeString(cp);
                        continue;
                    }
                } else if (e.ErrorCode == TSekvarClient::ErrPasswordChange) {
                    MsgBox(e.what(), MB_ICONINFORMATION);
                    if (!client_->IsConnected()) return false;
                    InstallDisconnectHandler();
                    std::string fresh;
                    if (Hooks().ChangePassword && Hooks().ChangePassword(*this, fresh)) {
                        RemoveDisconnectHandler();
                        client_->SetConnected(false);
                        password.assign(fresh.begin(), fresh.end());
                        WipeString(fresh);
                        continue;
                    }
                } else if (e.ErrorCode == TSekvarClient::ErrSecondary && !IsMain && !InheritedCredentials) {
                    client_->SetConnected(false);
                    ShowCurrentException();
                    return false;
                }
                if (!firstError.empty()) RaiseOfflineError(firstError, e.what());
                throw;
            } catch (const std::exception& e) {
                if (!firstError.empty()) RaiseOfflineError(firstError, e.what());
                throw;
            }
        }

        if (InheritedCredentials) {
            // Must be cleared before saving, because SaveTo leaves out the credentials while it is
            // set.
            InheritedCredentials = false;
            SaveServerList();
        }
        TDM::CheckFormFillInfo(*client_);
        // The list is stored in the main client's settings and so can be read only after its
        // logon. An offline start has set PortableMode and skips this.
        if (IsMain && !PortableMode) LoadServerList();
        ProcessMessages();
        // The message hook may have run other work, so the connection is checked once more before
        // success is reported.
        if (!client_->IsConnected()) return false;
        // Stores the password that really worked, which may be the new one from a forced change.
        SetPassword(std::string_view(password.data(), password.size()));
        if (OfflineMode) {
            TCustomSettings& store = AppSettings();
            store.OpenSection("Offline\\" + MakeValidFileName(UserName));
            store.Section().WriteValue("ForceSync", Variant(true));
            store.SaveCurrentSection();
        }
        busy.End();
        return true;
    } catch (...) {
        client_->SetConnected(false);
        if (client_->GetLocalMode()) {
            if (OfflineMode) {
                try {
                    // Needs the GUID port, so it must come before the saved port is restored
                    // below.
                    TDM::StopPortableServer(client_->GetPort());
                } catch (...) {
                }
            }
            if (remember) {
                client_->SetLocalMode(false);
                client_->SetHost(savedHost);
                client_->SetPort(savedPort);
                PortableMode = false;
                PortableDataFolder().clear();
            }
            OfflineMode = false;
        }
        // The server was reached but the inherited logon failed: the credentials are dropped and
        // false is returned, which lets EnsureConnected ask for others. If no connection was made
        // at all, the error is thrown instead.
        if (transportConnected && InheritedCredentials) {
            InheritedCredentials = false;
            UserName.clear();
            Password.clear();
            return false;
        }
        throw;
    }
}

bool TServerInfo::EnsureConnected()
{
    if (client_->IsLoggedOn()) return true;
    {
        TBusyCursor busy;
        if (HasSavedCredentials()) {
            try {
                if (Connect()) return true;
            } catch (const std::exception&) {
                // the stored credentials did not serve: ask below
            }
        }
    }
    bool ok = false;
    if (Hooks().ShowLogonDialog) ok = Hooks().ShowLogonDialog(*this);
    // The dialog's true is not enough by itself; the client must really be logged on.
    if (ok && client_->IsLoggedOn()) {
        // The key file's digest becomes the stored password and the path is dropped, so
        // HasSavedCredentials can hold next time without the file. With AskPassword on, nothing is
        // converted.
        if (!client_->KeyFile.empty() && !askPassword_) {
            SetPassword(TSekvarClient::KeyFileDigest(client_->KeyFile));
            client_->KeyFile.clear();
        }
        SaveServerList();
        return true;
    }
    if (askPassword_) Password.clear();
    return false;
}

std::vector<std::unique_ptr<TServerInfo>>& ServerList()
{
    return g_serverList;
}
TServerInfo& MainServer()
{
    // Throws std::out_of_range while the list is empty.
    return *g_serverList.at(0);
}
TSekvarClient& MainClient()
{
    return MainServer().Client();
}
TSekvarClient& ActiveClient()
{
    return g_activeClient ? *g_activeClient : MainClient();
}
void SetActiveClient(TSekvarClient& Client)
{
    g_activeClient = &Client;
}

TServerInfo* FindServerInfo(const TSekvarClient& Client)
{
    for (auto& s : g_serverList)
        if (&s->Client() == &Client) return s.get();
    return nullptr;
}

void RaiseOfflineError(const std::string& FirstError, const std::string& CurrentError)
{
    throw Exception(std::string(TServerInfo::NetworkServerErrorText) + "\r\n" + FirstError + "\r\n\r\n" +
                    TServerInfo::PortableServerErrorText + "\r\n" + CurrentError);
}

// Reads Server1 to ServerN into the list, reusing entries by position and creating those that are
// lacking. Without a section or a positive count the list stays as it is.
void LoadServerList()
{
    TUserSettings& us = MainClient().GetUserSettings();
    if (!us.OpenSection("Servers")) return;
    const int n = VarToInt(us.Section().ReadValueDef("Count", Variant(int32_t(0))));
    if (n <= 0) return;
    auto& list = g_serverList;
    size_t slot = 0;
    for (int k = 1; k <= n; ++k) {
        if (slot >= list.size()) list.push_back(std::make_unique<TServerInfo>());
        TServerInfo& entry = *list[slot];
        TStringList& item = us.Section().ReadList(Format("Server%d", {k}));
        TSettingsSection values;
        values.Assign(item);
        entry.LoadFrom(values);
        // An entry with neither name nor host is removed and slot stays put. With Count 3 and a
        // blank Server2, Server3 lands at index 1 and the list ends with two entries.
        if (entry.GetDisplayName().empty() && !entry.IsMain) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(slot));
            continue;
        }
        ++slot;
    }
    // Keeps at least the main entry; the minimum ensures that resize only cuts surplus entries and
    // does not add null ones.
    if (slot < 1) slot = 1;
    list.resize(std::min(list.size(), slot));
}

void SaveServerList()
{
    if (PortableMode) return;
    TUserSettings& us = MainClient().GetUserSettings();
    // With only the main server left, the whole section goes, including the main entry's stored
    // name.
    if (g_serverList.size() <= 1) {
        us.DeleteSection("Servers");
        return;
    }
    us.OpenSection("Servers");
    TSettingsSection& s = us.Section();
    const int oldCount = VarToInt(s.ReadValueDef("Count", Variant(int32_t(0))));
    for (size_t i = 0; i < g_serverList.size(); ++i) {
        TSettingsSection values;
        g_serverList[i]->SaveTo(values);
        s.WriteList(Format("Server%d", {static_cast<int>(i + 1)}), values);
    }
    // Removes leftovers of a longer list: if Count was 5 and three entries remain, Server4 and
    // Server5 are deleted. The old count must therefore be read before the new one is written.
    for (int k = static_cast<int>(g_serverList.size()) + 1; k <= oldCount; ++k)
        s.DeleteValue(Format("Server%d", {k}));
    s.WriteValue("Count", Variant(static_cast<int32_t>(g_serverList.size())));
    us.SaveCurrentSection();
}

} // namespace kastelo
