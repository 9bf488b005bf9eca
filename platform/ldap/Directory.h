#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

// A failed directory operation: the library's text, with its result code.
class EDirectoryError : public Exception
{
public:
    EDirectoryError(std::string Message, int Code) : Exception(std::move(Message)), ErrorCode(Code) {}
    int ErrorCode;
};

// One entry of a search: its distinguished name and its attributes (names in lower case, each
// with its values as raw bytes).
struct TDirectoryEntry {
    std::string Dn;
    std::map<std::string, std::vector<std::string>> Attributes;
    bool Has(const std::string& Name) const { return Attributes.count(Name) != 0; }
    // The first value of an attribute, empty when it has none.
    std::string First(const std::string& Name) const;
};

// A connection to a directory server over LDAP v3.
class TDirectoryConnection
{
public:
    enum TScope { scBase = 0, scOneLevel = 1, scSubtree = 2 };
    // Opens Uri ("ldap://host:port/" or "ldaps://..."); nothing is sent yet.
    explicit TDirectoryConnection(const std::string& Uri, int TimeoutMs = 10000);
    ~TDirectoryConnection();
    TDirectoryConnection(const TDirectoryConnection&) = delete;
    TDirectoryConnection& operator=(const TDirectoryConnection&) = delete;

    // A simple bind; an empty Dn binds anonymously.
    void Bind(const std::string& Dn, const SecureString& Password);
    // The entries that match Filter (a filter text whose values the caller has escaped), at most
    // SizeLimit of them.
    std::vector<TDirectoryEntry> Search(const std::string& Base, TScope Scope, const std::string& Filter,
                                        const std::vector<std::string>& Attributes, int SizeLimit = 0);

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// A target of a DNS service record.
struct TServiceTarget {
    std::string Host;
    int Port = 0;
    int Priority = 0;
    int Weight = 0;
};
// The targets of the SRV record Name ("_ldap._tcp.example.com"), by priority then weight
// (highest first); empty when there is none.
std::vector<TServiceTarget> LookupServiceRecord(const std::string& Name);
// The same from the raw answer of a DNS query (for tests); malformed answers give no targets.
std::vector<TServiceTarget> ParseServiceRecords(const unsigned char* Answer, int Length);

} // namespace kastelo
