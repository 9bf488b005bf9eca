// Secrets of sister databases leave no copy in freed memory: the code-page form of the password
// keying the ciphers, and values converted from the code page while loading.
#include "PwdTestUtil.h"
#include "tests/support/LeftBehind.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

// Longer than any short-string buffer, so that every copy lives on the heap; "é" makes the
// code-page form differ from the UTF-8 one.
constexpr std::string_view kUtf8 = "Marker-Secret-\xC3\xA9-8f3b2a91-c6d0";
constexpr std::string_view kAnsi = "Marker-Secret-\xE9-8f3b2a91-c6d0";

TEST(PwdSecrets, CodePagePasswordKeysTheCipherWithoutCopies)
{
    RegisterSisterCiphers();
    for (int id : {5, 9, 26}) {
        std::unique_ptr<TDCP_cipher> cipher = FindCipher(id).Class->Create();
        TCryptStream s(nullptr, false, true, {}, {});
        s.SetUtf8(false); // files of version 23000 and below
        TLeftBehindScan scan({kAnsi, kUtf8});
        s.InitCipherKey(*cipher, kUtf8);
        scan.Stop();
        EXPECT_EQ(scan.Count(), 0) << "cipher " << id;
    }
}

TEST(PwdSecrets, ValuesConvertedFromTheCodePageLeaveNoCopies)
{
    TempDir dir{"pwdsecrets"};
    // Major 230 stores string values in the code page; loading converts them to UTF-8.
    WDb w = StandardDb(230, 0);
    auto& r1 = std::get<WRecord>(w.Root.Items[0]);
    r1.Values[4] = std::string(kUtf8); // the password field
    const std::string path = WriteFile(dir, "db.dat", WriteDb(w));
    {
        TLeftBehindScan scan({kUtf8});
        auto db = OpenDb(path, "correct horse");
        ASSERT_EQ(db->GetItems().Count(), 2);
        scan.Stop();
        EXPECT_EQ(scan.Count(), 0);
        auto& rec = static_cast<TPwdPassword&>(db->GetItems()[0]);
        SecureString raw;
        ASSERT_TRUE(rec.GetFields()->FindById(8)->GetRaw(raw));
        EXPECT_EQ(raw.View(), kUtf8);
    }
}

} // namespace
} // namespace kastelo::test
