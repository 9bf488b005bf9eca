#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Wipe.h"

namespace kastelo
{

// What LookupAccount found.
enum TAccountKind : int { akUser = 0, akGroup = 1, akNotFound = 2, akFailed = 3 };

// The directory that holds the domain's accounts, from the program's settings (section
// "Directory"): Domain (the short, down-level name), DnsDomain, Server (an LDAP URI; without it
// the domain's "_ldap._tcp" service record names the server), BaseDN (without it the DC=
// components of the DNS domain), BindDN and BindPassword (enciphered as the logon passwords are;
// without a BindDN the search binds anonymously).
struct TDomainDirectory {
    std::string Domain, DnsDomain, Server, BaseDn, BindDn;
    SecureString BindPassword;
};
TDomainDirectory ReadDomainDirectory();
// Whether domain accounts can be checked here (a domain or a server is set).
bool DomainAccountsAvailable();

// True when the name holds an "@" and either no backslash or its first backslash before the last "@".
bool IsUpnName(const std::string& Name);
// "user@domain" (at the last "@"), "DOMAIN\user" (at the first backslash) or a bare "user":
// true when a domain part was found.
bool SplitAccountName(const std::string& Name, std::string& Domain, std::string& User);
// The current user's domain (the directory's, else this computer's name) joined with User.
std::string QualifyUserName(const std::string& Domain, const std::string& User);
// The current user: the login name from the password database and the domain of the directory
// (else the computer's name). False when the login name is unknown.
bool GetCurrentUserInfo(std::string* Domain, std::vector<std::string>* Domains, std::string& User);
// This computer's short name, upper case, at most 15 characters.
std::string LocalComputerName();

// Looks an account name up in the domain's directory: its kind and, when found, its SID bytes.
// For akFailed, Error says why.
TAccountKind LookupAccount(const std::string& Name, std::string* Sid, std::string* Error = nullptr);
// The canonical (principal) name of a SID: a user's userPrincipalName, a group's cn@dns.domain;
// empty with Error set when it cannot be resolved.
std::string AccountNameFromSid(const std::string& Sid, std::string* Error = nullptr);

// A filter value with the characters that a filter gives meaning to escaped as "\xx".
std::string EscapeLdapFilterValue(const std::string& Value);
// The components of a distinguished name: (type, value) pairs, values still escaped.
std::vector<std::pair<std::string, std::string>> SplitDn(const std::string& Dn);
std::string UnescapeDnValue(const std::string& Value);
// The DNS domain of a distinguished name: its DC= components joined with ".".
std::string DnsDomainFromDn(const std::string& Dn);
// The search filter of LookupAccount for the user part and the whole name.
std::string AccountFilter(const std::string& User, const std::string& Name);

} // namespace kastelo
