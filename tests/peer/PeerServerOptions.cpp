/*
 * Holds each option group as one settings text in a map and serves it through methods registered
 * on the model's server. GetOptions and SetOptions take the model's lock, demand the system
 * administrator right and resolve the group name before they touch the map. SetOptions also checks
 * tasks, or merges LDAP passwords, before it stores. A stored LDAP text is parsed again and handed
 * to the directory object, so both follow the same list. Peer.Options.Set goes without the right,
 * the task check and the merge, but still publishes.
 */
#include "tests/peer/PeerServerOptions.h"

#include <algorithm>
#include <cctype>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "core/settings/SettingsSection.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerLdap.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

namespace
{

// These spellings are the map's keys and what KnownName returns; a group missing here is refused
// by all three methods.
constexpr const char* Groups[] = {"Options", "Tasks", "Web", "BackupServers", "LdapServers"};

// Sizes are compared first because std::equal reads b for the whole length of a. The casts keep
// bytes above 127 from reaching tolower as negative values, which is undefined.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The nested record of an item of a group as a section of its own; empty when its text is damaged
// (the server keeps such a text as it came).
void ReadRecord(TSettingsSection& group, const std::string& name, TSettingsSection& record)
{
    try {
        record.Assign(group.GetList(name));
    } catch (const std::exception&) {
        // The exception ends here, so callers see a damaged record as one without values and fall
        // back on their defaults.
        record.Clear();
    }
    group.ForgetListItem();
}

} // namespace

TPeerServerOptions::TPeerServerOptions(TPeerModel& model, TPeerLdap& ldap) : model_(model), ldap_(ldap)
{
    // What a fresh server answers: every option, at its default.
    TSettingsSection options;
    for (const char* name : {"StrongPasswords", "WinStrongPasswords", "RemovableKeyFile",
                             "DisconnectInactiveClients", "PortableExportCheck", "HomePrivate"})
        options.WriteValue(name, Variant(true));
    for (const char* name :
         {"PortableExpire", "PortableDelExpired", "AllowPortablePrint", "LockUsers", "HomeWebAccess",
          "LogInfo", "UseMFALocalAdmin", "BackupAlwaysAcceptRemote", "IsBackupServer"})
        options.WriteValue(name, Variant(false));
    options.WriteValue("DisconnectInactiveClientsTime", Variant(int32_t(10)));
    options.WriteValue("PortableExpireDays", Variant(int32_t(30)));
    options.WriteValue("LockFailedLogins", Variant(int32_t(10)));
    options.WriteValue("MaxAttachment", Variant(int32_t(10)));
    options.WriteValue("ServerPort", Variant(int32_t(8079)));
    // Only this group and "Web" start with a text; the other three have no entry yet and read as
    // empty.
    groups_["Options"] = options.Text();
    TSettingsSection web;
    web.WriteValue("WebEnabled", Variant(false));
    web.WriteValue("WebPort", Variant(int32_t(8080)));
    groups_["Web"] = web.Text();
    AddMethods();
}

// Maps "tasks" to "Tasks", so callers can compare and store with the exact spelling. An empty
// result marks an unknown group.
std::string TPeerServerOptions::KnownName(const std::string& name)
{
    for (const char* g : Groups)
        if (SameText(name, g)) return g;
    return {};
}

std::string TPeerServerOptions::Group(const std::string& name) const
{
    // An unknown name becomes the empty key, which is never stored, so the lookup simply fails. No
    // lock is taken here.
    auto it = groups_.find(KnownName(name));
    return it == groups_.end() ? std::string() : it->second;
}

// Walks the new text, so a server left out of it is gone, and one under a changed host name finds
// no old record to inherit from.
std::string TPeerServerOptions::MergeLdapServers(const std::string& old, const std::string& text)
{
    TSettingsSection before, after;
    before.SetTextStr(old);
    after.SetTextStr(text);
    for (int i = 0; i < after.Count(); ++i) {
        const std::string host = after.Names(i);
        if (host.empty() || before.IndexOfNameEx(host) < 0) continue;
        TSettingsSection was, now;
        ReadRecord(before, host, was);
        ReadRecord(after, host, now);
        const bool anonymous = VarToBool(now.ReadValueDef("Anon", Variant(false)));
        // An anonymous server does not inherit the old password, and a password sent with the new
        // text wins.
        if (anonymous || now.ValueExists("Password") || !was.ValueExists("Password")) continue;
        now.WriteValue("Password", was.ReadValue("Password"));
        after.WriteList(host, now);
    }
    return after.Text();
}

// Throws at the first bad task, before SetOptions stores anything. A task without a TaskType
// counts as type 1, and a damaged record passes because it has no BackupPath.
void TPeerServerOptions::CheckTasks(const std::string& text)
{
    TSettingsSection group;
    group.SetTextStr(text);
    for (int i = 0; i < group.Count(); ++i) {
        TSettingsSection task;
        ReadRecord(group, group.Names(i), task);
        // Without a folder of its own a backup goes to the server's default one.
        if (VarToInt(task.ReadValueDef("TaskType", Variant(int32_t(1)))) != 1 ||
            !task.ValueExists("BackupPath"))
            continue;
        const std::string path = VarToStr(task.ReadValueDef("BackupPath", Variant(std::string())));
        // "D:\Data" passes; "D:Data", "D:/Data" and "\\host\share" fail. The size test comes first
        // so that the three characters can be indexed.
        const bool absolute = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                              path[1] == ':' && path[2] == '\\';
        if (!absolute) throw EPeerError(Format(InvalidBackupPathMessage, {path}));
    }
}

void TPeerServerOptions::PublishLdapServers(const std::string& text)
{
    TSettingsSection group;
    group.SetTextStr(text);
    std::vector<std::pair<std::string, std::string>> servers;
    for (int i = 0; i < group.Count(); ++i) {
        const std::string host = group.Names(i);
        if (host.empty()) continue;
        TSettingsSection record;
        ReadRecord(group, host, record);
        // A server with a damaged record is still listed, with an empty base.
        servers.push_back({host, VarToStr(record.ReadValueDef("Base", Variant(std::string())))});
    }
    ldap_.SetStoredServers(servers);
}

void TPeerServerOptions::AddMethods()
{
    TPeerServer& s = model_.Server();
    // Returns the user so that SetOptions can name it in the audit. Both callers hold the model's
    // lock by then.
    auto requireAdmin = [this](TPeerConnection& c) {
        const std::string user = model_.UserOf(c);
        if (!model_.HasRight(user, "", urSysAdmin, "")) throw EPeerError(TPeerModel::NoPermissionMessage);
        return user;
    };
    s.AddMethod("GetOptions", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "GetOptions");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireAdmin(c);
        const std::string name = KnownName(ParamStr(p, 0));
        if (name.empty()) throw EPeerError(UnknownGroupMessage);
        return Variant(groups_[name]);
    });
    s.AddMethod("SetOptions", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "SetOptions");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        const std::string name = KnownName(ParamStr(p, 0));
        if (name.empty()) throw EPeerError(UnknownGroupMessage);
        std::string text = ParamStr(p, 1);
        if (name == "Tasks") CheckTasks(text);
        if (name == "LdapServers") {
            // The merge needs the old text, so it runs before the map is overwritten, and the
            // directory gets the merged result.
            text = MergeLdapServers(groups_[name], text);
            PublishLdapServers(text);
        }
        groups_[name] = text;
        // Reached after the store, so a refused text leaves no audit entry.
        model_.Audit(user, 2, 0, {}, {}, name);
        return Variant::Null();
    });
    s.AddMethod("Peer.Options.Set", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 2, "Peer.Options.Set");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string name = KnownName(ParamStr(p, 0));
        if (name.empty()) throw EPeerError(UnknownGroupMessage);
        groups_[name] = ParamStr(p, 1);
        if (name == "LdapServers") PublishLdapServers(groups_[name]);
        return Variant::Null();
    });
}

} // namespace kastelo::peer
