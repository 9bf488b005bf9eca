/*
 * Writes settings sections and form positions through a TCustomSettingsStore on top of an ini file
 * and reads them back. Values are gathered in a TSectionValues, which the store saves or loads as
 * a whole section.
 */
#include "core/ui/SettingsStoreLink.h"

#include <gtest/gtest.h>

#include "core/settings/IniSettings.h"
#include "core/ui/FormEx.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

TEST(SettingsStoreLink, SectionsRoundTripThroughAnIniStore)
{
    test::TempDir dir;
    const std::string file = (dir / "client.ini").string();
    {
        TIniSettings ini(file);
        TCustomSettingsStore store(ini);
        TSectionValues none;
        EXPECT_FALSE(store.LoadSection("Missing", none));
        TSectionValues v;
        v.WriteInteger("Length", 20);
        v.WriteBool("Digits", false);
        v.WriteString("Template0", "\"PW\"Aa$C9");
        store.StoreSection("PasswordGenerator", v);
        // Written out before the block ends, so that the second TIniSettings reads the values from
        // the file and not from the first object.
        ini.FlushCache();
    }
    TIniSettings ini(file);
    TCustomSettingsStore store(ini);
    TSectionValues back;
    ASSERT_TRUE(store.LoadSection("PasswordGenerator", back));
    // The fallbacks differ from the stored values, so a value that got lost would show.
    EXPECT_EQ(back.ReadInteger("Length", 0), 20);
    EXPECT_FALSE(back.ReadBool("Digits", true));
    // The quotes at the start belong to the value and must survive the ini format.
    EXPECT_EQ(back.ReadString("Template0", ""), "\"PW\"Aa$C9");
    // Storing again keeps the values not written this time.
    TSectionValues more;
    more.WriteInteger("Length", 8);
    store.StoreSection("PasswordGenerator", more);
    ASSERT_TRUE(store.LoadSection("PasswordGenerator", back));
    EXPECT_EQ(back.ReadInteger("Length", 0), 8);
    EXPECT_EQ(back.ReadString("Template0", ""), "\"PW\"Aa$C9");
}

TEST(SettingsStoreLink, FormPositionsThroughTheSettingsStore)
{
    test::TempDir dir;
    TIniSettings ini((dir / "client.ini").string());
    TCustomSettingsStore store(ini);
    {
        TFormEx f;
        f.setObjectName("RecordForm");
        f.setGeometry(30, 40, 350, 250);
        f.SavePosition(&store);
    }
    TFormEx g;
    // The same object name as the saved form, so that the position is found again.
    g.setObjectName("RecordForm");
    ASSERT_TRUE(g.LoadPosition(&store));
    EXPECT_EQ(g.geometry(), QRect(30, 40, 350, 250));
}

} // namespace
} // namespace kastelo
