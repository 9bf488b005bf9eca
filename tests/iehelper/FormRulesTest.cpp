/*
 * Feeds short rule texts and a form of two fields to the rule check, then compares the number
 * returned and the RuleMatched flag left on the form. The save cases build their digests with
 * HashFieldValues itself, so it is the fixed texts in the hash test that would notice a changed
 * digest format. The remaining tests pin the address score and the reading of the rules file,
 * which lies under the test environment's own path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "iehelper/FormRules.h"
#include "tests/integration/IntegrationTestUtil.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

// Rules find these fields by the ids user and pass; a rule that names another id, such as "nope",
// meets no field here.
std::unique_ptr<TFormData> LoginForm(const std::string& Path, const std::string& User,
                                     const std::string& Pass)
{
    auto f = std::make_unique<TFormData>();
    f->Path = Path;
    TFormFieldInfo* u = f->AddField();
    u->Id = "user";
    u->Text = User;
    TFormFieldInfo* p = f->AddField();
    p->Id = "pass";
    p->Text = Pass;
    return f;
}

TEST(FormRules, HashFieldValuesIsBase64OfSha1)
{
    // SHA-1 gives 20 bytes, so the Base64 text is 28 characters long and ends in a single "=".
    EXPECT_EQ(HashFieldValues("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(HashFieldValues(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    // Hashed in the code page the server uses (1252: é is the one byte E9); text it cannot
    // hold is hashed as UTF-8.
    EXPECT_EQ(HashFieldValues("\xC3\xA9"), "FZnp+kHsaMgCMEkZAnhr7oifW8s=");
    EXPECT_EQ(HashFieldValues("\xD0\x96"), "o6YfqKU5cEPAoUigRvpJ7Yf/67s=");
}

TEST(FormRules, Decisions)
{
    // The digest covers id, colon and text of the named fields, joined with nothing between them.
    // With the password "new" the text differs, so a save gives 1 instead of 2.
    const std::string values = HashFieldValues("user:alicepass:pw");
    // The "#" form hashes the site text in front of the plain digest. A rule for example.com/log
    // still matches the form's longer path, but this digest was made with example.com/login, so
    // the save counts as changed and gives 1.
    const std::string siteBound = "#" + HashFieldValues("example.com/login" + values);
    struct Case {
        const char* Name;
        std::string Rules;
        int Action;
        const char* User;
        const char* Pass;
        int Result;
        bool Matched;
    };
    // In the empty-field case the second line alone would give 1 with a match; getting 2 without
    // one shows that the empty "pass" ended the check on the first line.
    const Case cases[] = {
        {"no rules", "", 5, "alice", "pw", 0, false},
        {"fill: fields exist", "example.com/login\tX\tuser\tpass\r\n", 5, "alice", "pw", 1, true},
        {"fill: www and another scheme still match", "http://www.example.com/login\tX\tuser\n", 5, "a", "b",
         1, true},
        {"fill: a named field is missing", "example.com/login\tX\tuser\tother\n", 5, "alice", "pw", 0, false},
        {"another host", "other.com/login\tX\tuser\n", 5, "alice", "pw", 0, false},
        {"one TAB only is no rule", "example.com/login\tuser\n", 5, "alice", "pw", 0, false},
        {"empty names part: every form of the site", "example.com/login\tX\t\n", 5, "", "", 1, true},
        {"save: values as stored", "example.com/login\t" + values + "\tuser\tpass", 6, "alice", "pw", 2,
         true},
        {"save: values changed", "example.com/login\t" + values + "\tuser\tpass", 6, "alice", "new", 1, true},
        {"save: empty field ends at once", "example.com/login\tX\tpass\rexample.com/login\tX\tuser\r", 6,
         "alice", "", 2, false},
        {"save: site-bound digest", "example.com/login\t" + siteBound + "\tuser\tpass", 6, "alice", "pw", 2,
         true},
        {"save: site-bound digest of another site", "example.com/log\t" + siteBound + "\tuser\tpass", 6,
         "alice", "pw", 1, true},
        {"save: empty names part hashes the empty text", "example.com/login\t" + HashFieldValues("") + "\t",
         6, "alice", "pw", 2, true},
        {"later lines after a failing one", ";header\nexample.com/login\tX\tnope\nexample.com/login\tX\tuser",
         5, "a", "b", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new form for each case keeps a RuleMatched set by an earlier case from showing up
        // here.
        auto f = LoginForm("example.com/login", c.User, c.Pass);
        EXPECT_EQ(CheckFormRules(*f, c.Action, c.Rules), c.Result);
        EXPECT_EQ(f->RuleMatched, c.Matched);
    }
}

TEST(FormRules, UrlSimilarityIsTheAddressScore)
{
    EXPECT_EQ(UrlSimilarity("http://www.site.com/a", "https://site.com/a", false), 90);
    EXPECT_EQ(UrlSimilarity("https://www1.site.com/a", "https://www2.site.com/a", false), 95);
    // A score can exceed 100, so it must not be read as a percentage.
    EXPECT_EQ(UrlSimilarity("host/a/b/c?x=1&y=2", "host/a/b/d?y=2", false), 108);
    EXPECT_LE(UrlSimilarity("https://a.com/x?q=1", "https://b.com/x?q=1", false), 5);
    EXPECT_EQ(UrlSimilarity("http://www.site.com/a", "https://site.com/a", true), 0);
    std::string a = "mail1.x.com", b = "mail2.x.com";
    // Both names are changed in place, so the originals are gone after the call.
    NormalizeHostNames(a, b);
    EXPECT_EQ(a, "x.com");
    EXPECT_EQ(CountChar("a.b.c", '.'), 2);
    EXPECT_EQ(CountChar("", '.'), 0);
}

TEST(FormRules, RulesFileIsReadFromTheDataFolder)
{
    TIntegrationEnv env;
    EXPECT_EQ(LoadFormRules(), "");
    std::filesystem::create_directories(env.Path() / "config" / "Kastelo");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // next load.
    std::ofstream(env.Path() / "config" / "Kastelo" / "autofill.txt", std::ios::binary)
        << "site\th\tuser\r\n";
    EXPECT_EQ(LoadFormRules(), "site\th\tuser\r\n");
    // A folder in place of the file reads as no rules.
    std::filesystem::create_directories(env.Path() / "dir");
    EXPECT_EQ(LoadFormRulesFrom((env.Path() / "dir").string()), "");
}

} // namespace
