/*
 * Translates between account names, security identifiers and directory entries, using an LDAP
 * server described by the program's settings. A lookup reads the settings, splits the name into
 * domain and user, connects to the configured server or one found through DNS, and searches the
 * subtree with an escaped filter. Going from an identifier back to a name takes the same
 * connection path and rebuilds the domain from the entry's distinguished name. The settings are
 * read again for each operation, so changes take effect without a restart.
 */
#include "admin/DomainAccounts.h"

#include <memory>

#include "core/common/StrCipher.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/SettingsLink.h"
#include "platform/ldap/Directory.h"
#include "platform/rtl/ComputerName.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Process.h"

namespace kastelo
{

namespace
{

constexpr const char* DirectorySection = "Directory";
constexpr size_t ComputerNameLength = 15;

bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Takes both letter cases; -1 marks a character that is no hex digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "corp.example.com" gives "DC=corp,DC=example,DC=com". Empty labels are skipped, so a trailing
// dot changes nothing, and an empty domain gives an empty base.
std::string BaseFromDnsDomain(const std::string& dns)
{
    std::string base;
    size_t start = 0;
    while (start <= dns.size()) {
        const size_t dot = dns.find('.', start);
        const std::string label =
            dns.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!label.empty()) base += (base.empty() ? "DC=" : ",DC=") + label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return base;
}

// A connection to the directory of a DNS domain, bound as the settings say; Base receives the
// search base.
std::unique_ptr<TDirectoryConnection> Connect(const TDomainDirectory& dir, const std::string& dnsDomain,
                                              std::string& base)
{
    // A configured server is used as the URI as it stands, and the DNS lookup and the check of the
    // domain name are then skipped.
    std::string uri = dir.Server;
    if (uri.empty()) {
        // A domain name never carries "/" or blanks: it would change the record asked for.
        if (dnsDomain.empty() || dnsDomain.find_first_of("/ \\") != std::string::npos)
            throw Exception(Format("No directory server is known for the domain '%s'.", {dnsDomain}));
        const auto targets = LookupServiceRecord("_ldap._tcp." + dnsDomain);
        if (targets.empty())
            throw Exception(Format("No directory server is known for the domain '%s'.", {dnsDomain}));
        uri = "ldap://" + targets.front().Host + ":" + std::to_string(targets.front().Port) + "/";
    }
    base = !dir.BaseDn.empty() ? dir.BaseDn : BaseFromDnsDomain(dnsDomain);
    auto conn = std::make_unique<TDirectoryConnection>(uri);
    conn->Bind(dir.BindDn, dir.BindPassword);
    return conn;
}

// Takes the raw bytes, not the "S-1-..." text: the bytes 01 05 become "\01\05". The loop variable
// is unsigned because a negative char would index outside the digit table.
std::string SidFilterValue(const std::string& sid)
{
    // A binary value is written byte by byte as "\xx".
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : sid) {
        out += '\\';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    return out;
}

} // namespace

TDomainDirectory ReadDomainDirectory()
{
    TDomainDirectory d;
    TCustomSettings& s = ProgramSettings();
    // Without the section all fields stay empty, which DomainAccountsAvailable reports as not
    // available.
    if (!s.OpenSection(DirectorySection)) return d;
    const TSettingsSection& sec = s.Section();
    d.Domain = Trim(ReadSectionString(sec, "Domain", ""));
    d.DnsDomain = Trim(ReadSectionString(sec, "DnsDomain", ""));
    d.Server = Trim(ReadSectionString(sec, "Server", ""));
    d.BaseDn = Trim(ReadSectionString(sec, "BaseDN", ""));
    d.BindDn = Trim(ReadSectionString(sec, "BindDN", ""));
    const std::string cipher = ReadSectionString(sec, "BindPassword", "");
    // The password is stored encrypted; an empty entry means none and is not passed to the
    // decryption.
    if (!cipher.empty()) d.BindPassword = DecryptStr(cipher, TPassphraseKind::Credentials);
    // A dotted Domain such as "corp.example.com" serves as the DNS name too, while a short one
    // such as "CORP" leaves DnsDomain empty.
    if (d.DnsDomain.empty() && d.Domain.find('.') != std::string::npos) d.DnsDomain = d.Domain;
    return d;
}

// Looks at the settings only and contacts no server. A short Domain on its own is not enough.
bool DomainAccountsAvailable()
{
    const TDomainDirectory d = ReadDomainDirectory();
    return !d.Server.empty() || !d.DnsDomain.empty();
}

bool IsUpnName(const std::string& Name)
{
    const auto at = Name.rfind('@');
    if (at == std::string::npos) return false;
    const auto bs = Name.find('\\');
    return bs == std::string::npos || bs < at;
}

// Tries the "@" form first, then the backslash form. The last "@" separates, so "a@b@c" gives user
// "a@b" and domain "c". False means the name carried no domain; Domain is then cleared and User is
// the whole name.
bool SplitAccountName(const std::string& Name, std::string& Domain, std::string& User)
{
    if (IsUpnName(Name)) {
        const auto at = Name.rfind('@');
        Domain = Name.substr(at + 1);
        User = Name.substr(0, at);
        return true;
    }
    const auto bs = Name.find('\\');
    if (bs != std::string::npos) {
        Domain = Name.substr(0, bs);
        User = Name.substr(bs + 1);
        return true;
    }
    Domain.clear();
    User = Name;
    return false;
}

// The host part is cut to 15 characters and put in upper case: "accounting-server-7.corp.local"
// becomes "ACCOUNTING-SERV". Domain names compared with this computer's name must have the cut
// form to match.
std::string LocalComputerName()
{
    std::string name = GetComputerNameFQDN();
    const auto dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    if (name.size() > ComputerNameLength) name.resize(ComputerNameLength);
    return UpperCase(name);
}

// The domain comes from the settings, or else is this computer's name; it is not taken from the
// login. Domains is appended to, not cleared. The outputs are filled even when the result is
// false, which only says that the login name is empty.
bool GetCurrentUserInfo(std::string* Domain, std::vector<std::string>* Domains, std::string& User)
{
    User = vcl::CurrentLoginName();
    const TDomainDirectory dir = ReadDomainDirectory();
    std::string domain = !dir.Domain.empty()      ? dir.Domain
                         : !dir.DnsDomain.empty() ? dir.DnsDomain
                                                  : LocalComputerName();
    if (Domain) *Domain = domain;
    if (Domains && !domain.empty()) Domains->push_back(domain);
    return !User.empty();
}

std::string QualifyUserName(const std::string& Domain, const std::string& User)
{
    std::string domain = Domain;
    if (domain.empty()) {
        std::string current;
        if (!GetCurrentUserInfo(&domain, nullptr, current)) throw Exception("The current user is not known.");
    }
    if (!SameText(domain, LocalComputerName())) return User + "@" + domain;
    return domain + "\\" + User;
}

// "a*(b)" becomes "a\2A\28b\29". Unescaped, a "*" in a name would act as a wildcard and
// parentheses would change the filter's structure.
std::string EscapeLdapFilterValue(const std::string& Value)
{
    // NUL is escaped too, as the filter syntax (RFC 4515) requires; "/" stays escaped as well,
    // harmless in a filter.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : Value) {
        if (c == '(' || c == ')' || c == '*' || c == '/' || c == '\\' || c == 0) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "CN=Doe, John,OU=Sales,DC=corp" gives three components: the comma before the blank stays in the
// first value, since no type and "=" follow it. Values keep their escapes; UnescapeDnValue removes
// them.
std::vector<std::pair<std::string, std::string>> SplitDn(const std::string& Dn)
{
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 0; i < Dn.size(); ++i) {
        const char c = Dn[i];
        // An escaped character is copied together with its backslash, so "\," never ends a
        // component.
        if (c == '\\' && i + 1 < Dn.size()) {
            current += c;
            current += Dn[++i];
            continue;
        }
        if (c == ',') {
            // A comma ends a component only before a type of at most five letters and "=".
            size_t j = i + 1;
            // The limit lets j pass five letters at most. After six letters it rests on the sixth,
            // which is not "=", and the comma counts as part of the value.
            while (j < Dn.size() && IsAsciiLetter(Dn[j]) && j - i <= 5)
                ++j;
            if (j > i + 1 && j - i - 1 <= 5 && j < Dn.size() && Dn[j] == '=') {
                parts.push_back(current);
                current.clear();
                continue;
            }
        }
        current += c;
    }
    if (!current.empty()) parts.push_back(current);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : parts) {
        const auto eq = p.find('=');
        // A part without "=" is kept with an empty type. The first "=" separates, so a value may
        // contain more of them.
        if (eq == std::string::npos)
            out.emplace_back(std::string(), p);
        else
            out.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    return out;
}

// Both "\2C" and "\," give a comma. The hex form is tried first. A zero byte is never produced:
// "\00" comes out as the text "00". A single backslash at the end is dropped.
std::string UnescapeDnValue(const std::string& Value)
{
    std::string out;
    for (size_t i = 0; i < Value.size(); ++i) {
        if (Value[i] != '\\') {
            out += Value[i];
            continue;
        }
        if (i + 2 < Value.size()) {
            const int h = HexDigit(Value[i + 1]), l = HexDigit(Value[i + 2]);
            if (h >= 0 && l >= 0 && (h * 16 + l) != 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        if (i + 1 < Value.size()) out += Value[++i];
    }
    return out;
}

// The reverse of BaseFromDnsDomain: "CN=Bob,OU=Sales,DC=corp,DC=example" gives "corp.example".
// Without DC components the result is empty.
std::string DnsDomainFromDn(const std::string& Dn)
{
    std::string out;
    for (const auto& [type, value] : SplitDn(Dn))
        if (SameText(type, "DC")) out += (out.empty() ? "" : ".") + UnescapeDnValue(value);
    return out;
}

std::string AccountFilter(const std::string& User, const std::string& Name)
{
    const std::string u = EscapeLdapFilterValue(User);
    const std::string n = EscapeLdapFilterValue(Name);
    return "(&(!(objectClass=computer))(|(samAccountName=" + u +
           ")(&(objectClass=user)(userPrincipalName=" + n + "))(&(objectClass=group)(cn=" + u + "))))";
}

// The directory is asked for every domain name: this system has no NetAPI lookup, so a name
// whose controller would have chosen it is looked up in the directory as well.
TAccountKind LookupAccount(const std::string& Name, std::string* Sid, std::string* Error)
{
    // Error is filled only for this computer's own accounts. A failure to find, reach or search
    // the directory leaves as an exception, so callers must handle both ways.
    const TDomainDirectory dir = ReadDomainDirectory();
    std::string domain, user;
    SplitAccountName(Name, domain, user);
    std::string dnsDomain;
    if (IsUpnName(Name)) {
        dnsDomain = domain;
    } else {
        if (domain.empty()) domain = !dir.Domain.empty() ? dir.Domain : dir.DnsDomain;
        if (domain.empty() || SameText(domain, LocalComputerName())) {
            // This computer's own accounts: on this system they have no security identifiers.
            if (Error) *Error = Format("The computer '%s' keeps no domain accounts.", {LocalComputerName()});
            return akFailed;
        }
        // The configured short domain is replaced by its DNS name, for example "CORP" by
        // "corp.example.com"; another domain is used as typed.
        dnsDomain = SameText(domain, dir.Domain) && !dir.DnsDomain.empty() ? dir.DnsDomain : domain;
    }
    std::string base;
    auto conn = Connect(dir, dnsDomain, base);
    const auto rows = conn->Search(base, TDirectoryConnection::scSubtree, AccountFilter(user, Name),
                                   {"groupType", "objectSid", "objectClass"}, 1);
    if (rows.empty()) return akNotFound;
    const TDirectoryEntry& e = rows.front();
    // Attributes are read by lower-case names although they are requested in mixed case. The
    // identifier is handed out as raw bytes, the form AccountNameFromSid takes.
    if (Sid) *Sid = e.First("objectsid");
    // The mere presence of groupType makes the entry a group; its value is not looked at.
    return e.Has("grouptype") ? akGroup : akUser;
}

// The SID is resolved in the directory at once (there is no local account database to give a
// down-level name first), so the name is always the principal form.
std::string AccountNameFromSid(const std::string& Sid, std::string* Error)
{
    const TDomainDirectory dir = ReadDomainDirectory();
    const std::string dnsDomain = !dir.DnsDomain.empty() ? dir.DnsDomain : dir.Domain;
    // Unlike LookupAccount, failures do not leave as exceptions here: the result is empty and
    // Error, if given, holds the reason.
    try {
        std::string base;
        auto conn = Connect(dir, dnsDomain, base);
        const auto rows =
            conn->Search(base, TDirectoryConnection::scSubtree, "(objectSid=" + SidFilterValue(Sid) + ")",
                         {"objectClass", "userPrincipalName", "cn"}, 1);
        if (rows.empty()) {
            if (Error) *Error = "The account is not found in the directory.";
            return {};
        }
        const TDirectoryEntry& e = rows.front();
        bool isUser = false;
        if (auto it = e.Attributes.find("objectclass"); it != e.Attributes.end())
            for (const auto& c : it->second)
                if (SameText(c, "user")) isUser = true;
        // A user without a principal name falls through to the form built from the common name.
        if (isUser && !e.First("userprincipalname").empty()) return e.First("userprincipalname");
        // Other objects: the common name in the object's DNS domain (the domain part of its
        // canonical name).
        const std::string domainOfDn = DnsDomainFromDn(e.Dn);
        return e.First("cn") + (domainOfDn.empty() ? std::string() : "@" + domainOfDn);
    } catch (const std::exception& ex) {
        if (Error) *Error = ex.what();
        return {};
    }
}

} // namespace kastelo
