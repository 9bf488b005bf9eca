// The language choice: locale ids, language codes, and the order the choice follows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/app/Language.h"
#include "core/settings/BaseAppConfig.h"
#include "core/settings/IniSettings.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// Covers the plain conversions between locale ids, locale names and language codes, then
// LoadLanguage, which chooses among settings, a machine key and the locale. For the latter the
// fixture keeps a language folder below the test root and fills it with header-only translation
// files. LC_ALL belongs to the whole process, so the fixture saves it first and puts it back
// afterwards.
TEST(Language, CodesOfLocaleIds)
{
    // The low ten bits of an id name the primary language, the bits above them the regional
    // variant. 0x0C07 is 3 * 0x400 + 0x07, so it shares 0x07 with 0x0407 but has its own code. An
    // unknown id gives an empty code.
    const std::pair<uint32_t, std::string> cases[] = {
        {0x0409, "EXE"}, {0x0407, "DEU"}, {0x07, "DE"}, {0x0C07, "DEA"}, {0x0416, "PTB"},
        {0x16, "PT"},    {0x0809, "ENG"}, {0x09, "EN"}, {0x7F7F, ""},
    };
    for (const auto& [id, code] : cases)
        EXPECT_EQ(LanguageIdToCode(id), code) << std::hex << id;
}

TEST(Language, LocaleIdsOfLocaleNames)
{
    // Encoding and modifier, as in ".UTF-8" and "@euro", do not count. A known language with an
    // unlisted region falls back to the primary id: de_LU gives 0x07. Names without a known
    // language give 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"de_DE.UTF-8", 0x0407},
        {"de_AT", 0x0C07},
        {"de_LU.UTF-8", 0x07},
        {"pt_BR@euro", 0x0416},
        {"C", 0},
        {"POSIX", 0},
        {"xx_YY", 0},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(LocaleIdFromName(name), id) << name;
}

TEST(Language, NamesAndCodesBackToLocaleIds)
{
    const struct {
        uint32_t Id;
        const char* Name;
        const char* Code;
    } cases[] = {
        {0x0407, "de_DE", "DEU"}, {0x07, "de", "DE"}, {0x0416, "pt_BR", "PTB"}, {0x0409, "en_US", "EXE"}};
    for (const auto& c : cases) {
        EXPECT_EQ(LocaleNameOfId(c.Id), c.Name) << std::hex << c.Id;
        EXPECT_EQ(LocaleIdOfCode(c.Code), c.Id) << c.Code;
    }
    EXPECT_EQ(LocaleNameOfId(0x7F7F), "");
    EXPECT_EQ(LocaleIdOfCode("XYZ"), 0u);
}

class LoadLanguageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(lang);
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional means the variable was not set, which differs from set but empty.
        saved = std::getenv("LC_ALL") ? std::optional<std::string>(std::getenv("LC_ALL")) : std::nullopt;
    }
    void TearDown() override
    {
        if (saved)
            ::setenv("LC_ALL", saved->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
        LoadLanguage(nullptr, {}, lang.string(), {}); // back to the native language
    }
    // An empty translation file (its header alone).
    void AddLanguage(const std::string& code)
    {
        static const unsigned char magic[] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                              0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
        std::ofstream(lang / (code + ".qm"), std::ios::binary)
            .write(reinterpret_cast<const char*>(magic), sizeof magic);
    }
    test::TClientEnvironment env;
    fs::path lang = env.Root() / "Lang";
    std::optional<std::string> saved;
};

TEST_F(LoadLanguageTest, FollowsTheUsersLocaleExactlyOrByItsPrimaryLanguage)
{
    // Both files are needed to tell the two steps apart: de_DE finds DEU directly, while de_AT
    // leads to DEA, which has no file, and then to DE.
    AddLanguage("DEU");
    AddLanguage("DE");
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(LoadLanguage(nullptr, {}, lang.string(), {}), "DEU");
    ::setenv("LC_ALL", "de_AT.UTF-8", 1); // a regional variant without its own file
    EXPECT_EQ(LoadLanguage(nullptr, {}, lang.string(), {}), "DE");
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(LoadLanguage(nullptr, {}, lang.string(), {}), kNativeLanguageCode);
}

TEST_F(LoadLanguageTest, TheStoredChoiceComesBeforeTheMachineAndTheLocale)
{
    AddLanguage("FRA");
    AddLanguage("DEU");
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    {
        // The block ends the registry object's life before LoadLanguage reads the same key.
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kMachineKey, true));
        reg.WriteString("Language", "FRA");
    }
    // FRA from the machine key wins although the locale asks for German. Below, DEU from the
    // settings file wins over FRA in turn.
    EXPECT_EQ(LoadLanguage(nullptr, kMachineKey, lang.string(), {}), "FRA");
    TIniSettings ini((env.Root() / "client.ini").string());
    ini.OpenSection("Options");
    ini.Section().WriteValue("Language", Variant("DEU"));
    ini.SaveCurrentSection();
    EXPECT_EQ(LoadLanguage(&ini, kMachineKey, lang.string(), {}), "DEU");
}

TEST_F(LoadLanguageTest, NoLanguageFolderLeavesTheNativeLanguage)
{
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(LoadLanguage(nullptr, {}, (env.Root() / "missing").string(), {}), "");
    AddLanguage("XYZ"); // a file for a code nobody asks for changes nothing
    EXPECT_EQ(LoadLanguage(nullptr, {}, lang.string(), {}), "");
}

} // namespace
} // namespace kastelo
