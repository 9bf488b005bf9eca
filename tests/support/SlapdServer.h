#pragma once
// A private OpenLDAP server for the tests of domain accounts: its own configuration, a schema
// with the directory attributes the domain account lookup reads (sAMAccountName,
// userPrincipalName, objectSid, groupType; object classes user, group and computer) and the
// entries a test gives, served on a free port of 127.0.0.1 until the object goes.
#include <string>
#include <sys/types.h>

#include "tests/support/TempDir.h"

namespace kastelo::test
{

class TSlapdServer
{
public:
    static constexpr const char* Suffix = "dc=example,dc=test";
    static constexpr const char* AdminDn = "cn=admin,dc=example,dc=test";
    static constexpr const char* AdminPassword = "secret";

    // Entries: LDIF below the suffix's own entry (which is added first).
    explicit TSlapdServer(const std::string& Entries);
    ~TSlapdServer();
    TSlapdServer(const TSlapdServer&) = delete;
    TSlapdServer& operator=(const TSlapdServer&) = delete;

    // Whether slapd and slapadd are installed (tests skip without them).
    static bool Available();
    std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
    int Port() const { return port_; }

private:
    TempDir dir_{"kastelo-slapd"};
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace kastelo::test
