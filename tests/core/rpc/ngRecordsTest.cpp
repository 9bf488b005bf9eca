/*
 * Pins the byte layout of the hello, identity, logon and attach records. The tests build a record
 * with its Make function, compare size and bytes, and pass it to the matching Parse function. Text
 * sits in fixed-width fields, a length byte followed by the characters, and the Make functions cut
 * text that is too long. The parsers throw on a wrong record size or an impossible length byte.
 */
#include "core/rpc/ngRecords.h"

#include <gtest/gtest.h>

#include "core/rpc/ngErrors.h"

namespace kastelo
{
namespace
{

// Takes the length from the byte at off and the text from the bytes after it. There is no bounds
// check, so off must be the start of a field inside the record.
std::string Field(const std::vector<uint8_t>& b, size_t off)
{
    return std::string(reinterpret_cast<const char*>(&b[off + 1]), b[off]);
}

bool ZeroFrom(const std::vector<uint8_t>& b, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(ngRecords, HelloIsSixLittleEndianBytes)
{
    const auto b = MakeHelloRecord({1, ngProtocolVersion});
    ASSERT_EQ(b.size(), 6u);
    // Two bytes hold the mode 1 and four hold the version 11, lowest byte first.
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 0, 11, 0, 0, 0}));
    const auto r = ParseHelloRecord(b.data(), b.size());
    EXPECT_EQ(r.ListenerMode, 1);
    EXPECT_EQ(r.ProtocolVersion, 11u);
}

TEST(ngRecords, IdentityFieldsAndPadding)
{
    const std::string longName(300, 'c');
    const auto b = MakeIdentityRecord({longName, "Kastelo"});
    // 337 is 256 + 81: a length byte with room for 255 characters, then a length byte with room
    // for 80. The 300 characters are cut to 255, the most a length byte can express.
    ASSERT_EQ(b.size(), 337u);
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(Field(b, 0), std::string(255, 'c'));
    EXPECT_EQ(Field(b, 256), "Kastelo");
    // The second text ends at 256 + 1 + 7 = 264, and the rest of its field must be zero, not
    // leftover memory.
    EXPECT_TRUE(ZeroFrom(b, 256 + 1 + 7, 337));
    const auto r = ParseIdentityRecord(b.data(), b.size());
    EXPECT_EQ(r.ApplicationName, "Kastelo");
}

struct LogonCase {
    size_t nameLength;
    size_t credentialLength;
    // 202 is two fields of 1 + 100 bytes. 353 adds a third of 1 + 150 bytes, which takes the part
    // of the name beyond 100 characters.
    size_t recordSize;
    size_t firstField;
    size_t tailField; // characters in the third field
    size_t credentialSent;
};

class ngLogonRecord : public ::testing::TestWithParam<LogonCase>
{
};

TEST_P(ngLogonRecord, Layout)
{
    const LogonCase c = GetParam();
    std::string name;
    // Cycling through the alphabet makes the tail differ from the start of the name, so a third
    // field copied from the wrong offset is noticed.
    for (size_t i = 0; i < c.nameLength; ++i)
        name += static_cast<char>('a' + i % 26);
    const std::string credential(c.credentialLength, 'k');
    const auto b = MakeLogonRecord({name, credential});
    ASSERT_EQ(b.size(), c.recordSize);
    EXPECT_EQ(Field(b, 0), name.substr(0, c.firstField));
    EXPECT_EQ(Field(b, 101), credential.substr(0, c.credentialSent));
    if (c.recordSize == 353) {
        EXPECT_EQ(Field(b, 202), name.substr(100, c.tailField));
    }
    const auto r = ParseLogonRecord(b.data(), b.size());
    // The parser joins both parts of the name again: a name of 300 characters comes back as the
    // first 100 + 150 = 250.
    EXPECT_EQ(r.UserName, name.substr(0, c.firstField + c.tailField));
}

// The lengths sit around the limits: 100 still fits the short record, 101 moves one character to
// the third field, and a credential of 101 is cut to 100.
INSTANTIATE_TEST_SUITE_P(Cases, ngLogonRecord,
                         ::testing::Values(LogonCase{5, 20, 202, 5, 0, 20},
                                           LogonCase{100, 100, 202, 100, 0, 100},
                                           LogonCase{101, 101, 353, 100, 1, 100},
                                           LogonCase{120, 44, 353, 100, 20, 44},
                                           LogonCase{300, 10, 353, 100, 150, 10}));

TEST(ngRecords, AttachRecord)
{
    const auto b = MakeAttachRecord({1, "SekvarSvc"});
    // One byte for the first value, then a length byte and room for 20 characters: 1 + 1 + 20 =
    // 22.
    ASSERT_EQ(b.size(), 22u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(Field(b, 1), "SekvarSvc");
    EXPECT_EQ(ParseAttachRecord(b.data(), b.size()).ServiceName, "SekvarSvc");
    EXPECT_EQ(Field(MakeAttachRecord({1, std::string(30, 's')}), 1).size(), 20u);
}

TEST(ngRecords, ParsersRefuseBadInput)
{
    // 22 bytes is the correct size of an attach record, so the first check can fail only because
    // of the length byte. The later ones pass sizes that do not belong to the record in question.
    std::vector<uint8_t> b(22, 0);
    b[1] = 21; // longer than the field's 20 characters
    EXPECT_THROW(ParseAttachRecord(b.data(), b.size()), EngError);
    EXPECT_THROW(ParseAttachRecord(b.data(), 21), EngError);
    EXPECT_THROW(ParseLogonRecord(b.data(), 22), EngError);
    EXPECT_THROW(ParseHelloRecord(b.data(), 5), EngError);
    EXPECT_THROW(ParseIdentityRecord(b.data(), 22), EngError);
}

} // namespace
} // namespace kastelo
