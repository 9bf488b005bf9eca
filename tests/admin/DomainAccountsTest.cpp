// Domain accounts from this system: the name forms, the filter and name escaping, and the
// lookups against a private directory server (slapd) with the directory's account attributes.
#include <gtest/gtest.h>

#include <cstring>

#include "admin/DomainAccounts.h"
#include "core/common/StrCipher.h"
#include "core/crypto/DCPbase64.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/SettingsLink.h"
#include "platform/ldap/Directory.h"
#include "tests/support/SlapdServer.h"

namespace kastelo
{
namespace
{

// A SID S-1-5-21-a-b-c-rid as its bytes.
std::string SidBytes(std::initializer_list<uint32_t> sub)
{
    // The layout is revision 1, the count of sub-authorities, a six-byte authority and then each
    // sub-authority as four bytes, lowest first. 1105 is 0x451 and becomes 51 04 00 00.
    std::string s;
    s += char(1);
    s += char(sub.size());
    // The length is given because the literal starts with NUL bytes and would otherwise end up
    // empty.
    s += std::string("\0\0\0\0\0\5", 6);
    for (uint32_t v : sub)
        for (int i = 0; i < 4; ++i)
            s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// The RID 0x2A28 puts "*" and "(" into the bytes, the zero bytes a NUL.
const std::string BobSid = SidBytes({21, 1, 2, 3, 0x2A28});
// The SIDs share the domain part and differ only in the last sub-authority, so a comparison that
// stopped early would mix up the accounts.
const std::string GroupSid = SidBytes({21, 1, 2, 3, 1105});
const std::string StarSid = SidBytes({21, 1, 2, 3, 1106});

std::string Entries()
{
    // In LDIF a blank line ends an entry and a double colon marks a base64 value, which the binary
    // SIDs need. The organizational unit comes first because the other entries lie below it. The
    // comma inside the group's name is escaped in its DN but plain in cn.
    return "dn: ou=People,dc=example,dc=test\nobjectClass: organizationalUnit\nou: People\n\n"
           "dn: cn=Bob Smith,ou=People,dc=example,dc=test\nobjectClass: user\ncn: Bob Smith\n"
           "sAMAccountName: bsmith\nuserPrincipalName: bsmith@example.test\nobjectSid:: " +
           Base64EncodeStr(BobSid) +
           "\n\n"
           "dn: cn=Accountants\\, Senior,ou=People,dc=example,dc=test\nobjectClass: group\n"
           "cn: Accountants, Senior\nsAMAccountName: accountants\ngroupType: -2147483646\nobjectSid:: " +
           Base64EncodeStr(GroupSid) +
           "\n\n"
           "dn: cn=star,ou=People,dc=example,dc=test\nobjectClass: user\ncn: star\nsAMAccountName: st*r\n"
           "userPrincipalName: star@example.test\nobjectSid:: " +
           Base64EncodeStr(StarSid) +
           "\n\n"
           "dn: cn=printer,ou=People,dc=example,dc=test\nobjectClass: computer\ncn: printer\n"
           "sAMAccountName: printer\n\n";
}

void SetDirectory(const std::vector<std::pair<std::string, std::string>>& values)
{
    // Values that are not named keep what they had. DirectoryFailuresAreErrors relies on this when
    // it replaces only the password or only the server.
    TCustomSettings& s = ProgramSettings();
    s.OpenSection("Directory");
    for (const auto& [name, value] : values)
        s.Section().WriteValue(name, Variant(value));
    s.SaveCurrentSection();
}

TEST(DomainAccountNames, FormsAndEscaping)
{
    struct TCase {
        const char* Name;
        bool Upn, Split;
        const char *Domain, *User;
    };
    for (const TCase& c : std::initializer_list<TCase>{
             {"EXAMPLE\\bob", false, true, "EXAMPLE", "bob"},
             {"bob@example.test", true, true, "example.test", "bob"},
             {"bob", false, false, "", "bob"},
             {"EXAMPLE\\bob@dns.test", true, true, "dns.test", "EXAMPLE\\bob"},
             {"a@b@example.test", true, true, "example.test", "a@b"},
             {"bob@x\\y", false, true, "bob@x", "y"},
         }) {
        // The "?" shows that both outputs are written even when nothing is split: plain "bob"
        // returns false with an empty domain and the whole name as user.
        std::string domain = "?", user = "?";
        EXPECT_EQ(IsUpnName(c.Name), c.Upn) << c.Name;
        EXPECT_EQ(SplitAccountName(c.Name, domain, user), c.Split) << c.Name;
        EXPECT_EQ(domain, c.Domain) << c.Name;
        EXPECT_EQ(user, c.User) << c.Name;
    }
    // The length of 9 keeps the NUL and the "z" after it in the value. Each special byte becomes a
    // backslash and two hex digits.
    EXPECT_EQ(EscapeLdapFilterValue(std::string("a*(b)\\/\0z", 9)), "a\\2A\\28b\\29\\5C\\2F\\00z");
    EXPECT_EQ(EscapeLdapFilterValue("m\xC3\xBCller"), "m\xC3\xBCller") << "UTF-8 passes";
    // The first argument is used for samAccountName and for a group's cn, the second for
    // userPrincipalName. With its parentheses and stars escaped, the value cannot close its term
    // and add another.
    EXPECT_EQ(AccountFilter("*)(cn=*", "x"),
              "(&(!(objectClass=computer))(|(samAccountName=\\2A\\29\\28cn=\\2A)(&(objectClass=user)"
              "(userPrincipalName=x))(&(objectClass=group)(cn=\\2A\\29\\28cn=\\2A))))");
    // A comma belongs to the value unless a short type and "=" follow it.
    const auto parts = SplitDn("CN=Doe\\, John,OU=a,b,Description=x,DC=ex,DC=com");
    // The escaped comma stays in the first value. In "OU=a,b,Description=x" no comma divides,
    // because "b" has no "=" and "Description" is too long for a short type. The two DC parts make
    // four.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], std::make_pair(std::string("CN"), std::string("Doe\\, John")));
    EXPECT_EQ(parts[1], std::make_pair(std::string("OU"), std::string("a,b,Description=x")));
    // Only the DC parts count, in either case of letters, and \6F is decoded to "o".
    EXPECT_EQ(DnsDomainFromDn("CN=Doe\\, John,OU=x,DC=ex,dc=c\\6Fm"), "ex.com");
    // \2C becomes a comma, but \00 loses just its backslash and leaves the digits, so no NUL gets
    // into the name. A doubled backslash gives one, and a lone one at the end is dropped.
    EXPECT_EQ(UnescapeDnValue("a\\2Cb\\00c\\\\d\\"), "a,b00c\\d");
}

TEST(DomainAccountNames, ServiceRecordAnswers)
{
    // A DNS answer with two SRV records for _ldap._tcp.example.test (the second preferred).
    std::vector<unsigned char> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
    // A DNS name is a row of labels, each after its length byte, and a zero byte ends it.
    auto name = [&](std::initializer_list<const char*> labels) {
        for (const char* l : labels) {
            m.push_back(static_cast<unsigned char>(std::strlen(l)));
            m.insert(m.end(), l, l + std::strlen(l));
        }
        m.push_back(0);
    };
    // The question starts at offset 12, right behind the header, and the records below point back
    // to it.
    name({"_ldap", "_tcp", "example", "test"});
    // Type 33 is SRV and class 1 is Internet.
    m.insert(m.end(), {0, 33, 0, 1});
    auto record = [&](int prio, int port, const char* host) {
        // 0xC0 12 is a compressed name pointing to offset 12. Type, class and a lifetime of
        // 0x0E10, or 3600 seconds, follow.
        m.insert(m.end(), {0xC0, 12, 0, 33, 0, 1, 0, 0, 0x0E, 0x10});
        // An index is kept, not a pointer, because later inserts may move the vector's memory.
        const size_t lenAt = m.size();
        // Two zero bytes hold the place of the length. Priority, weight 5 and port follow with the
        // high byte first, so 3268 is 0C C4.
        m.insert(m.end(), {0, 0, 0, static_cast<unsigned char>(prio), 0, 5,
                           static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)});
        name({host, "example", "test"});
        // The length field does not count itself. For "dc1" six bytes of numbers and 18 bytes of
        // name give 24.
        const size_t len = m.size() - lenAt - 2;
        m[lenAt] = static_cast<unsigned char>(len >> 8);
        m[lenAt + 1] = static_cast<unsigned char>(len & 0xFF);
    };
    // The less preferred record comes first, so the expected order shows that the parser sorts by
    // priority, the lower number ahead.
    record(20, 389, "dc2");
    record(10, 3268, "dc1");
    const auto targets = ParseServiceRecords(m.data(), static_cast<int>(m.size()));
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].Host, "dc1.example.test");
    EXPECT_EQ(targets[0].Port, 3268);
    EXPECT_EQ(targets[1].Host, "dc2.example.test");
    // A cut answer gives nothing, never a read past its end.
    for (size_t cut = 0; cut < m.size(); ++cut)
        EXPECT_LE(ParseServiceRecords(m.data(), static_cast<int>(cut)).size(), 1u);
}

// Each test runs its own directory server and points the program-wide directory settings at it.
class DomainDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp leaves out the test body, but TearDown still runs, with slapd null.
        if (!test::TSlapdServer::Available()) GTEST_SKIP() << "slapd is not installed (setup.sh installs it)";
        slapd = std::make_unique<test::TSlapdServer>(Entries());
        // The bind password is stored encrypted under the credentials passphrase, the form in
        // which the settings hold it.
        SetDirectory(
            {{"Domain", "EXAMPLE"},
             {"DnsDomain", "example.test"},
             {"Server", slapd->Uri()},
             {"BindDN", test::TSlapdServer::AdminDn},
             {"BindPassword", EncryptStr(test::TSlapdServer::AdminPassword, TPassphraseKind::Credentials)}});
    }
    void TearDown() override
    {
        // The settings outlive the fixture, so they are emptied to keep later tests from asking a
        // server that has stopped.
        SetDirectory({{"Server", ""}, {"Domain", ""}, {"DnsDomain", ""}, {"BindDN", ""}});
    }
    std::unique_ptr<test::TSlapdServer> slapd;
};

TEST_F(DomainDirectoryTest, LookupGivesKindSidAndCanonicalName)
{
    EXPECT_TRUE(DomainAccountsAvailable());
    struct TCase {
        const char* Name;
        TAccountKind Kind;
        const std::string* Sid;
        const char* Canonical;
    };
    // A null SID marks the names that must not be found. Names match in either case of letters. A
    // user's canonical name is the principal name, while a group, having none, gets its cn with
    // the DNS domain.
    for (const TCase& c : std::initializer_list<TCase>{
             {"EXAMPLE\\bsmith", akUser, &BobSid, "bsmith@example.test"},
             {"bsmith@example.test", akUser, &BobSid, "bsmith@example.test"},
             {"bsmith", akUser, &BobSid, "bsmith@example.test"}, // the directory's own domain
             {"example\\ACCOUNTANTS", akGroup, &GroupSid, "Accountants, Senior@example.test"},
             {"EXAMPLE\\Accountants, Senior", akGroup, &GroupSid, "Accountants, Senior@example.test"},
             {"EXAMPLE\\st*r", akUser, &StarSid, "star@example.test"}, // the literal name
             {"EXAMPLE\\b*", akNotFound, nullptr, nullptr},            // never a wildcard
             {"EXAMPLE\\*", akNotFound, nullptr, nullptr},
             {"EXAMPLE\\x)(sAMAccountName=bsmith", akNotFound, nullptr, nullptr},
             {"EXAMPLE\\printer", akNotFound, nullptr, nullptr}, // computers are no accounts
             {"EXAMPLE\\nobody", akNotFound, nullptr, nullptr},
         }) {
        std::string sid, error;
        EXPECT_EQ(LookupAccount(c.Name, &sid, &error), c.Kind) << c.Name << ": " << error;
        if (!c.Sid) continue;
        EXPECT_EQ(sid, *c.Sid) << c.Name;
        // The SID just returned is looked up in reverse, so its "(", "*" and NUL bytes have to
        // pass through the filter as plain data.
        EXPECT_EQ(AccountNameFromSid(sid, &error), c.Canonical) << c.Name << ": " << error;
    }
    std::string error;
    // An unknown SID is no exception: the name comes back empty and the reason is in the error
    // text.
    EXPECT_EQ(AccountNameFromSid(SidBytes({21, 9, 9, 9, 9}), &error), "");
    EXPECT_FALSE(error.empty());
}

TEST_F(DomainDirectoryTest, DirectoryFailuresAreErrors)
{
    // A wrong bind password: the lookup raises the directory's reason.
    SetDirectory({{"BindPassword", EncryptStr("wrong", TPassphraseKind::Credentials)}});
    std::string sid;
    // The exception is caught by hand because its error code is checked too, which EXPECT_THROW
    // does not allow.
    try {
        LookupAccount("EXAMPLE\\bsmith", &sid);
        ADD_FAILURE() << "no error";
    } catch (const EDirectoryError& e) {
        EXPECT_EQ(e.ErrorCode, 49) << e.what(); // invalid credentials
    }
    // No server reachable.
    SetDirectory({{"Server", "ldap://127.0.0.1:1/"}});
    EXPECT_THROW(LookupAccount("EXAMPLE\\bsmith", &sid), EDirectoryError);
    // This computer's own domain holds no domain accounts.
    std::string error;
    // The settings still name the unreachable server, so a lookup that contacted it would throw.
    // The result akFailed shows that the name was turned down before that.
    EXPECT_EQ(LookupAccount(LocalComputerName() + "\\bob", &sid, &error), akFailed);
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace kastelo
