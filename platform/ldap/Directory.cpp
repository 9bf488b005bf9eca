/*
 * Wraps the LDAP client library in a connection object and finds servers through DNS service
 * records. A connection is configured when it is constructed, then bound, then searched; its
 * handle lives in TImpl, which keeps the library's types out of the header. Search copies results
 * into plain entries, so they stay valid after the library's message is freed. The DNS half sends
 * a query and hands the raw answer to a separate parser. LDAP failures raise EDirectoryError,
 * whereas DNS failures give an empty list.
 */
#include "platform/ldap/Directory.h"

#include <algorithm>
#include <cstring>

#include <arpa/nameser.h>
#include <ldap.h>
#include <netinet/in.h>
#include <resolv.h>

namespace kastelo
{

namespace
{

// Changes only A to Z, independent of the locale; other bytes stay as they are.
std::string LowerAscii(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

[[noreturn]] void Fail(int code, const std::string& what)
{
    throw EDirectoryError(what + ": " + ldap_err2string(code), code);
}

} // namespace

// Name must be in lower case, as Search stores the keys: "displayName" finds nothing,
// "displayname" does. An absent attribute and one without values both give an empty text; Has
// tells them apart.
std::string TDirectoryEntry::First(const std::string& Name) const
{
    auto it = Attributes.find(Name);
    return it == Attributes.end() || it->second.empty() ? std::string() : it->second.front();
}

struct TDirectoryConnection::TImpl {
    LDAP* Ld = nullptr;
    int TimeoutMs = 10000;
};

TDirectoryConnection::TDirectoryConnection(const std::string& Uri, int TimeoutMs)
    : impl_(std::make_unique<TImpl>())
{
    impl_->TimeoutMs = TimeoutMs;
    const int rc = ldap_initialize(&impl_->Ld, Uri.c_str());
    if (rc != LDAP_SUCCESS || !impl_->Ld) Fail(rc, "Cannot open the directory " + Uri);
    // These options are set before the first operation, so they already apply when the library
    // connects.
    int version = LDAP_VERSION3;
    ldap_set_option(impl_->Ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(impl_->Ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
    timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    ldap_set_option(impl_->Ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(impl_->Ld, LDAP_OPT_TIMEOUT, &tv);
}

TDirectoryConnection::~TDirectoryConnection()
{
    // Unbinding also frees the handle, so Ld must not be used afterwards.
    if (impl_->Ld) ldap_unbind_ext_s(impl_->Ld, nullptr, nullptr);
}

void TDirectoryConnection::Bind(const std::string& Dn, const SecureString& Password)
{
    // berval takes a non-const pointer, so the call gets a copy instead of the caller's password.
    SecureString copy = Password;
    berval cred{static_cast<ber_len_t>(copy.size()), copy.data()};
    const int rc = ldap_sasl_bind_s(impl_->Ld, Dn.empty() ? nullptr : Dn.c_str(), LDAP_SASL_SIMPLE, &cred,
                                    nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) Fail(rc, "Cannot log on to the directory");
}

std::vector<TDirectoryEntry> TDirectoryConnection::Search(const std::string& Base, TScope Scope,
                                                          const std::string& Filter,
                                                          const std::vector<std::string>& Attributes,
                                                          int SizeLimit)
{
    // The library wants a null-terminated array of names. The pointers borrow from Attributes,
    // which outlives this synchronous call; an empty list requests all user attributes.
    std::vector<char*> attrs;
    for (const auto& a : Attributes)
        attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    timeval tv{impl_->TimeoutMs / 1000, (impl_->TimeoutMs % 1000) * 1000};
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(impl_->Ld, Base.c_str(), static_cast<int>(Scope), Filter.c_str(),
                                     attrs.data(), 0, nullptr, nullptr, &tv, SizeLimit, &result);
    // Takes ownership before the code is checked, since a failed search can deliver a message too
    // and Fail throws. A missing base object is not an error here and gives an empty list.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> guard(result, ldap_msgfree);
    // A size limit that was reached still delivers the entries found.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && rc != LDAP_NO_SUCH_OBJECT)
        Fail(rc, "The directory search failed");
    std::vector<TDirectoryEntry> out;
    if (!result) return out;
    for (LDAPMessage* e = ldap_first_entry(impl_->Ld, result); e; e = ldap_next_entry(impl_->Ld, e)) {
        TDirectoryEntry entry;
        if (char* dn = ldap_get_dn(impl_->Ld, e)) {
            entry.Dn = dn;
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(impl_->Ld, e, &ber); a;
             a = ldap_next_attribute(impl_->Ld, e, ber)) {
            // Creates the key even when no values follow, so Has is true for an attribute that
            // came without any.
            auto& values = entry.Attributes[LowerAscii(a)];
            if (berval** vals = ldap_get_values_len(impl_->Ld, e, a)) {
                for (berval** v = vals; *v; ++v)
                    values.emplace_back((*v)->bv_val, (*v)->bv_len);
                ldap_value_free_len(vals);
            }
            ldap_memfree(a);
        }
        // The 0 leaves the underlying buffer alone, because it belongs to the result message.
        if (ber) ber_free(ber, 0);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<TServiceTarget> ParseServiceRecords(const unsigned char* Answer, int Length)
{
    std::vector<TServiceTarget> out;
    ns_msg msg;
    if (!Answer || Length <= 0 || ns_initparse(Answer, Length, &msg) != 0) return out;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // A record that cannot be parsed ends the loop, but targets already gathered are still
        // returned.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        // The data is three 16-bit numbers and a host name: 6 bytes plus at least 1 for the name.
        // Other record types in the answer, such as aliases, are skipped.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        TServiceTarget t;
        t.Priority = ns_get16(rd);
        t.Weight = ns_get16(rd + 2);
        t.Port = ns_get16(rd + 4);
        char host[NS_MAXDNAME];
        // A compressed name can point back to earlier parts of the message, so the whole message
        // is passed along.
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, host, sizeof(host)) < 0) continue;
        t.Host = host;
        if (t.Host.empty() || t.Host == ".") continue; // "service not offered"
        out.push_back(std::move(t));
    }
    // Priority and weight pairs (10,5), (10,60), (0,1) come out as (0,1), (10,60), (10,5). Equal
    // pairs keep the order of the answer.
    std::stable_sort(out.begin(), out.end(), [](const TServiceTarget& a, const TServiceTarget& b) {
        return a.Priority != b.Priority ? a.Priority < b.Priority : a.Weight > b.Weight;
    });
    return out;
}

std::vector<TServiceTarget> LookupServiceRecord(const std::string& Name)
{
    // A resolver state of its own keeps the call off the shared global one; it is closed before
    // either result path.
    struct __res_state state;
    std::memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0) return {};
    std::vector<unsigned char> answer(NS_PACKETSZ * 4);
    const int n =
        res_nquery(&state, Name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    res_nclose(&state);
    if (n <= 0) return {};
    // n is the length of the full answer and may exceed the buffer, so it is capped to the bytes
    // actually held.
    return ParseServiceRecords(answer.data(), std::min(n, static_cast<int>(answer.size())));
}

} // namespace kastelo
