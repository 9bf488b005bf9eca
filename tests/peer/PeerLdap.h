#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerConnection;
class TPeerModel;

// The server's directory traffic, scripted: "LdapGetServers", "LdapSearch" and
// "LdapCheckAccount" answer from entries a test stores per host ("Peer.Ldap.AddEntry" [host, dn,
// "name=value" lines], "Peer.Ldap.AddServer" [host, base DN]). Account searches ("@u=", "@g=")
// become filters built here with the text escaped (RFC 4515); "Peer.Ldap.Filters" lists every
// filter run, so that a test can see what reached the directory.
class TPeerLdap
{
public:
    static constexpr const char* UnknownServerMessage = "LDAP server not configured.";
    static constexpr const char* NoSuchObjectMessage = "LDAP error 32: No such object.";

    explicit TPeerLdap(TPeerModel& model);

    // Escapes a value for an LDAP filter: \ * ( ) and NUL as \5c \2a \28 \29 \00.
    static std::string EscapeFilterValue(const std::string& value);
    // The servers of the "LdapServers" option group (host, base DN), which count as configured.
    void SetStoredServers(const std::vector<std::pair<std::string, std::string>>& servers);

private:
    struct TEntry {
        std::string Dn;
        std::vector<std::pair<std::string, std::string>> Attributes;
        std::string Attribute(const std::string& name) const;
    };
    struct THost {
        std::string Base;
        bool Configured = false;
        bool Stored = false; // in the server options
        std::string Name;    // as the server options spell it
        bool Known() const { return Configured || Stored; }
        std::vector<TEntry> Entries;
    };
    void AddMethods();
    Variant Search(TPeerConnection& c, const std::vector<Variant>& p);
    static bool InScope(const std::string& dn, const std::string& base, int scope);
    static std::string Lower(std::string s);

    TPeerModel& model_;
    std::map<std::string, THost> hosts_; // key: lower-case host
    std::vector<std::string> filters_;
};

} // namespace kastelo::peer
