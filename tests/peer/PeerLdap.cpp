/*
 * Plays an LDAP directory from entries held in memory per host. Clients search it or look up an
 * account, which needs the user management right, while control methods fill in the hosts and
 * entries. Filters are built and recorded but not evaluated: matching is done directly on the
 * entries' attributes. All handlers work under the model's lock, which guards the hosts and the
 * filter list.
 */
#include "tests/peer/PeerLdap.h"

#include <algorithm>
#include <cctype>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

namespace
{

// Splits at line feeds and drops carriage returns wherever they stand. Empty lines in the middle
// are kept, and a last line without a line feed counts too: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string line;
    for (char ch : text) {
        if (ch == '\r') continue;
        if (ch == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

} // namespace

// Returns the first value stored under the name, ignoring case. An absent attribute and an empty
// value look the same to the caller.
std::string TPeerLdap::TEntry::Attribute(const std::string& name) const
{
    for (const auto& [n, v] : Attributes)
        if (Lower(n) == Lower(name)) return v;
    return {};
}

TPeerLdap::TPeerLdap(TPeerModel& model) : model_(model)
{
    AddMethods();
}

std::string TPeerLdap::Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Each special byte becomes a backslash and two hex digits: '*' is 0x2a, so "a*b" turns into
// "a\2ab". Reading the bytes as unsigned keeps the index c >> 4 within 0..15.
std::string TPeerLdap::EscapeFilterValue(const std::string& value)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : value) {
        if (c == '\\' || c == '*' || c == '(' || c == ')' || c == 0) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void TPeerLdap::SetStoredServers(const std::vector<std::pair<std::string, std::string>>& servers)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    // Only the flag is reset. A host that left the options keeps its entries, and stays known if
    // "Peer.Ldap.AddServer" configured it.
    for (auto& [name, h] : hosts_)
        h.Stored = false;
    for (const auto& [host, base] : servers) {
        THost& h = hosts_[Lower(host)];
        h.Stored = true;
        h.Name = host;
        h.Base = base;
    }
}

// Scope 0 matches the base itself; any other scope takes the base and everything below it, at any
// depth. The comma test keeps the match on a name boundary: base "dc=a" covers "ou=x,dc=a" but not
// "ou=x,xdc=a".
bool TPeerLdap::InScope(const std::string& dn, const std::string& base, int scope)
{
    const std::string d = Lower(dn), b = Lower(base);
    if (scope == 0) return d == b;
    if (b.empty()) return true;
    return d == b || (d.size() > b.size() && d.compare(d.size() - b.size(), b.size(), b) == 0 &&
                      d[d.size() - b.size() - 1] == ',');
}

Variant TPeerLdap::Search(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 6, "LdapSearch");
    const std::string user = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    if (!model_.HasRight(user, "", urUserManagement, "")) throw EPeerError(TPeerModel::NoPermissionMessage);
    const std::string host = ParamStr(p, 0), settings = ParamStr(p, 1), query = ParamStr(p, 2);
    const std::string base = ParamStr(p, 3);
    // A null or empty scope counts as 2, a search of the whole subtree.
    const int scope = p[4].IsNull() || p[4].IsEmpty() ? 2 : VarToInt(p[4]);
    std::vector<std::string> attributes;
    if (p[5].IsArray())
        for (const auto& a : ngArrayItems(p[5]))
            attributes.push_back(ngVarToStr(a));
    // The client's settings only have to be non-empty; their content is not read. A host missing
    // from the map is refused even with settings.
    auto it = hosts_.find(Lower(host));
    // A server not stored yet is reached with the settings the client sends.
    if (it == hosts_.end() || (!it->second.Known() && settings.empty()))
        throw EPeerError(UnknownServerMessage);
    const THost& h = it->second;

    // Account searches: the text is a value inside a filter the server builds, never filter text.
    std::string filter = query, kind, text;
    // Calling rfind with position 0 tests for a prefix. "@u=Ann" gives kind "user" and text "Ann",
    // and the filter then holds (cn=*Ann*).
    if (query.rfind("@u=", 0) == 0 || query.rfind("@g=", 0) == 0) {
        kind = query[1] == 'u' ? "user" : "group";
        text = query.substr(3);
        const std::string v = EscapeFilterValue(text);
        filter = "(&(objectClass=" + kind + ")(|(cn=*" + v + "*)(sAMAccountName=*" + v + "*)(displayName=*" +
                 v + "*)))";
    }
    // Recorded before the checks below, so "Peer.Ldap.Filters" also shows a filter that is then
    // refused.
    filters_.push_back(filter);
    const bool any = filter == "(objectClass=*)" || filter == "objectClass=*";
    if (kind.empty() && !any) throw EPeerError("LDAP error 87: Bad search filter.");
    // A search for one object that does not exist is an error, while the wider scopes answer an
    // empty list.
    if (scope == 0 && !base.empty() && std::none_of(h.Entries.begin(), h.Entries.end(), [&](const TEntry& e) {
            return InScope(e.Dn, base, 0);
        }))
        throw EPeerError(NoSuchObjectMessage);
    std::vector<Variant> out;
    // The entries are compared with the plain text, not the escaped one. An empty text is found in
    // every value, so it matches all entries of the kind.
    const std::string needle = Lower(text);
    for (const auto& e : h.Entries) {
        if (!InScope(e.Dn, base, scope)) continue;
        if (!kind.empty()) {
            if (Lower(e.Attribute("objectClass")) != kind) continue;
            bool match = false;
            for (const char* a : {"cn", "sAMAccountName", "displayName"})
                if (Lower(e.Attribute(a)).find(needle) != std::string::npos) match = true;
            if (!match) continue;
        }
        std::string reply = "dn=" + e.Dn;
        // Attributes come in the order the client asked for, spelled as the entry stores them,
        // with one line for each value.
        for (const auto& a : attributes)
            for (const auto& [n, v] : e.Attributes)
                if (Lower(n) == Lower(a)) reply += "\r\n" + n + "=" + v;
        out.push_back(Variant(reply));
    }
    return ngVarArray(out);
}

void TPeerLdap::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("LdapSearch",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return Search(c, p); });
    s.AddMethod("LdapGetServers", [this](TPeerConnection& c, const std::vector<Variant>&) {
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        if (!model_.HasRight(user, "", urUserManagement, ""))
            throw EPeerError(TPeerModel::NoPermissionMessage);
        std::string text;
        for (const auto& [name, h] : hosts_)
            if (h.Known()) text += (h.Name.empty() ? name : h.Name) + ":" + h.Base + "\r\n";
        return Variant(text);
    });
    s.AddMethod("LdapCheckAccount", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "LdapCheckAccount");
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        if (!model_.HasRight(user, "", urUserManagement, ""))
            throw EPeerError(TPeerModel::NoPermissionMessage);
        const std::string name = ParamStr(p, 0);
        const bool group = !p[1].IsNull() && !p[1].IsEmpty() && VarToBool(p[1]);
        // This text is only recorded; the loop below compares the unescaped name, ignoring case.
        filters_.push_back("(&(objectClass=" + std::string(group ? "group" : "user") +
                           ")(|(distinguishedName=" + EscapeFilterValue(name) +
                           ")(sAMAccountName=" + EscapeFilterValue(name) + ")))");
        // Only the directories the server is set up for hold its accounts.
        for (const auto& [host, h] : hosts_)
            for (const auto& e : h.Known() ? h.Entries : std::vector<TEntry>{})
                if (Lower(e.Attribute("objectClass")) == (group ? "group" : "user") &&
                    (Lower(e.Dn) == Lower(name) || Lower(e.Attribute("sAMAccountName")) == Lower(name)))
                    return Variant(e.Dn);
        // An account that is not found is an empty DN, not an error.
        return Variant(std::string());
    });
    // Control methods for tests.
    s.AddMethod("Peer.Ldap.AddServer", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 2, "Peer.Ldap.AddServer");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        THost& h = hosts_[Lower(ParamStr(p, 0))];
        h.Base = ParamStr(p, 1);
        h.Configured = true;
        return Variant::Null();
    });
    s.AddMethod("Peer.Ldap.AddEntry", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 3, "Peer.Ldap.AddEntry");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        TEntry e;
        e.Dn = ParamStr(p, 1);
        for (const auto& line : Lines(ParamStr(p, 2))) {
            // The split is at the first '=', so "member=cn=a" gives the value "cn=a". Lines
            // without '=' are skipped.
            const auto eq = line.find('=');
            if (eq != std::string::npos) e.Attributes.push_back({line.substr(0, eq), line.substr(eq + 1)});
        }
        // This creates the host if needed but does not configure it, so "LdapGetServers" and
        // "LdapCheckAccount" pass it over until it is known.
        hosts_[Lower(ParamStr(p, 0))].Entries.push_back(std::move(e));
        return Variant::Null();
    });
    s.AddMethod("Peer.Ldap.Filters", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        std::vector<Variant> out;
        for (const auto& f : filters_)
            out.push_back(Variant(f));
        return ngVarArray(out);
    });
}

} // namespace kastelo::peer
