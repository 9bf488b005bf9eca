#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerConnection;
class TPeerLdap;
class TPeerModel;

// The server's option groups ("GetOptions" [group], "SetOptions" [group, text]) kept as settings
// texts, for system administrators only: "Options", "Tasks", "Web", "BackupServers" and
// "LdapServers". The LDAP servers stored here are the ones the directory
// unit answers for ("LdapGetServers"); a stored server's bind password stays when a new text of
// that server carries none (the client leaves it out unless typed anew); a backup task needs an
// absolute folder of the server computer ("X:\\..."). "Peer.Options.Set"
// [group, text] stores a group as given, for tests.
class TPeerServerOptions
{
public:
    static constexpr const char* UnknownGroupMessage = "Unknown option group.";
    static constexpr const char* BackupPath = "C:\\Backup";
    static constexpr const char* InvalidBackupPathMessage = "Invalid backup path: '%s'.";

    TPeerServerOptions(TPeerModel& model, TPeerLdap& ldap);

    // The stored text of a group (a known name in any case); "" when unknown.
    std::string Group(const std::string& name) const;

private:
    void AddMethods();
    // The new text of the group with the stored bind passwords kept where it carries none.
    static std::string MergeLdapServers(const std::string& old, const std::string& text);
    void PublishLdapServers(const std::string& text);
    static std::string KnownName(const std::string& name);
    // Refuses a task whose backup folder is no absolute path of the server computer.
    static void CheckTasks(const std::string& text);

    TPeerModel& model_;
    TPeerLdap& ldap_;
    std::map<std::string, std::string> groups_;
};

} // namespace kastelo::peer
