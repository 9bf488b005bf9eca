/*
 * Checks how binary user rights packets become objects, entries and trustee ids, and how a right
 * is then decided from them. The builders V2 and V1 write the packets byte by byte, so a test
 * controls the exact content, cut and invalid packets included. The bytes go into TUserRights
 * through LoadFromBytes or LoadFromPacket, and GetRightState or TObjectRule::HasRight then answers
 * for an object id and a right. Version-2 objects refer to ids by their position in the packet's
 * id table, counted from 1, so the order of the ids given to V2 fixes the numbers used in the test
 * data.
 */
#include <gtest/gtest.h>

#include "core/session/UserRights.h"

namespace kastelo
{
namespace
{

// 26-character ids for the hand-built packets.
std::string Id(char c)
{
    return std::string(26, c);
}

// One right entry of a version-2 object; Bytes() writes it as four 16-bit words.
struct Entry {
    // The low byte is the right's number and the higher bits are its scope: 0x270 is 0x200 plus
    // 112, while a plain 112 is the bare form without scope.
    uint16_t Right;
    uint8_t Action;
    // Index into the id table, counted from 1; 0 is the empty id.
    uint16_t Trustee = 0;
    // Shares a 16-bit word with Action, which begins at bit 11, so the value must stay below
    // 0x800.
    uint16_t Flags = 0; // extra flag bits
};
struct Obj {
    uint16_t Id;
    // 0xFFFF stands for no parent, while 0 makes the database's own entry the parent.
    uint16_t Parent;
    std::vector<Entry> Entries;
};

// Builds a version-2 packet.
class V2
{
public:
    // The ids must be exactly 26 characters, because Bytes() writes them back to back without a
    // length. The first one gets index 1.
    explicit V2(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    // Returns the builder itself so that calls can be chained, even on a temporary: Bytes() hands
    // back its own vector, which outlives the builder.
    V2& Add(Obj o)
    {
        objs_.push_back(std::move(o));
        return *this;
    }
    // Writes the version byte, the id count and ids, then the object count and each object with
    // its entries. Nothing is checked against the id table, which lets tests produce indexes out
    // of range.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b{2};
        U16(b, static_cast<uint16_t>(ids_.size()));
        for (const auto& id : ids_)
            b.insert(b.end(), id.begin(), id.end());
        U16(b, static_cast<uint16_t>(objs_.size()));
        for (const auto& o : objs_) {
            U16(b, o.Id);
            U16(b, o.Parent);
            U16(b, static_cast<uint16_t>(o.Entries.size()));
            for (const auto& e : o.Entries) {
                U16(b, e.Right);
                // Action 1 with Flags 0x4 gives 0x0804.
                U16(b, static_cast<uint16_t>((e.Action << 11) | e.Flags));
                U16(b, e.Trustee);
                // The fourth word is fixed at 0xFFFF; no test here varies it.
                U16(b, 0xFFFF);
            }
        }
        return b;
    }
    // Low byte first: 0x0270 becomes 70 02. Public and static because V1 uses it too.
    static void U16(std::vector<uint8_t>& b, uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }

private:
    std::vector<std::string> ids_;
    std::vector<Obj> objs_;
};

// Low byte first, like V2::U16: 0x7FFFFFFF becomes FF FF FF 7F.
void U32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes a fixed field of width bytes: a length byte, the text, then zeros. "T0" gives 2, 'T', '0'
// and 24 zeros, 27 bytes in all. The text must not be longer than width - 1, or the resize would
// cut bytes off instead of padding.
void Short(std::vector<uint8_t>& b, const std::string& s, size_t width = 27)
{
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.resize(b.size() + width - 1 - s.size(), 0);
}

// Version-1 entries carry the trustee as text, not as an index.
struct V1Entry {
    uint16_t Right;
    uint8_t Action;
    std::string Trustee;
};
// Version 1 has no id table and no parent field: 32-bit counts, 27-byte id fields and 30-byte
// entries (2 for the right, 1 for the action, 27 for the trustee).
std::vector<uint8_t> V1(uint8_t version,
                        const std::vector<std::pair<std::string, std::vector<V1Entry>>>& objs)
{
    std::vector<uint8_t> b{version};
    U32(b, static_cast<uint32_t>(objs.size()));
    for (const auto& [id, entries] : objs) {
        Short(b, id);
        U32(b, static_cast<uint32_t>(entries.size()));
        for (const auto& e : entries) {
            V2::U16(b, e.Right);
            b.push_back(e.Action);
            Short(b, e.Trustee);
        }
    }
    return b;
}

// Returns the message of the load error so that cases can be compared as plain strings; a load
// that succeeds gives "no error", which matches none of the expected messages.
std::string LoadError(const std::vector<uint8_t>& bytes)
{
    TUserRights r;
    try {
        r.LoadFromPacket(VarByteArrayOf(std::span<const uint8_t>(bytes)));
    } catch (const ERightsError& e) {
        // A failed load must not leave the objects read before the error.
        EXPECT_EQ(r.ObjectCount(), 0u);
        return e.what();
    }
    return "no error";
}

// Folder F (id 1) in database D (own entry: empty id) with parent P (id 2); trustee U (id 3).
const std::string F = Id('F'), P = Id('P'), U = Id('U');

TEST(TUserRights, GetRightStateTable)
{
    struct Case {
        const char* Name;
        std::vector<Entry> FolderEntries;
        std::vector<Entry> ParentEntries;
        uint16_t Right;
        // The state of the right on folder F, an rs... constant.
        int Expected;
    };
    const Case cases[] = {
        {"deny beats an earlier allow", {{0x270, paAllow, 3}, {0x270, paDeny, 3}}, {}, 0x270, rsDenied},
        {"scoped deny beats a bare allow", {{0x270, paDeny, 3}, {112, paAllow, 3}}, {}, 0x270, rsDenied},
        {"a later allow never replaces", {{112, paDeny, 3}, {0x270, paAllow, 3}}, {}, 0x270, rsDenied},
        {"bare entry applies to every scope", {{112, paAllow, 3}}, {}, 0x170, rsGranted},
        {"other scope is no candidate", {{0x170, paAllow, 3}}, {}, 0x270, rsNotSet},
        {"inherited through the parent", {}, {{0x16F, paAllow, 3}}, 0x56F, rsGranted},
        {"parent's deny inherited", {}, {{0x16F, paDeny, 3}}, 0x56F, rsDenied},
        {"own entry wins over the parent", {{0x56F, paAllow, 3}}, {{0x16F, paDeny, 3}}, 0x56F, rsGranted},
        {"no inheritance without 0x400", {}, {{0x16F, paAllow, 3}}, 0x16F, rsNotSet},
        {"access deny blocks: no candidate gives not set", {{100, paDeny, 3}}, {}, 0x270, rsNotSet},
        {"access deny blocks: candidate gives denied",
         {{100, paDeny, 3}, {0x270, paAllow, 3}},
         {},
         0x270,
         rsDenied},
        {"blocked object does not inherit", {{100, paDeny, 3}}, {{0x16F, paAllow, 3}}, 0x56F, rsNotSet},
        {"access granted by any entry", {{112, paAllow, 3}}, {}, 0x164, rsGranted},
        {"object access asks the parent first", {{112, paAllow, 3}}, {}, 0x564, rsNotSet},
        {"unscoped: first equal entry", {{102, paAllow, 3}, {102, paDeny, 3}}, {}, 102, rsGranted},
        {"unscoped: access deny blocks", {{0x564, paDeny, 3}, {102, paAllow, 3}}, {}, 102, rsDenied},
        {"unscoped: not set", {{103, paAllow, 3}}, {}, 102, rsNotSet},
    };
    for (const auto& c : cases) {
        V2 p({F, P, U});
        // F is object 1 with parent 2, and P is object 2 without a parent. A right with 0x400 is
        // looked up on the parent without that bit: 0x56F on F asks for 0x16F on P.
        p.Add({1, 2, c.FolderEntries}).Add({2, 0xFFFF, c.ParentEntries});
        TUserRights r;
        const auto bytes = p.Bytes();
        r.LoadFromBytes(bytes.data(), bytes.size());
        std::string trustee;
        EXPECT_EQ(r.GetRightState(F, c.Right, &trustee), c.Expected) << c.Name;
        // A trustee is checked just for decided states, and U is the one trustee that the table
        // uses.
        if (c.Expected == rsGranted || c.Expected == rsDenied) {
            EXPECT_EQ(trustee, U) << c.Name;
        }
    }
}

TEST(TUserRights, MissingObjectsAndIds)
{
    V2 p({F, P, U});
    // The flag bit 0x4 sits beside the action in the same word, so a reader that does not separate
    // the two would get a wrong action here.
    p.Add({1, 0xFFFF, {{112, paAllow, 3, 0x4}}}).Add({0, 0xFFFF, {}});
    TUserRights r;
    // The vector from Bytes() is a temporary that lives until the end of the statement, so the
    // span stays valid during the load.
    r.LoadFromPacket(VarByteArrayOf(std::span<const uint8_t>(p.Bytes())));
    EXPECT_EQ(r.GetRightState(Id('X'), 112), rsNoObject);
    EXPECT_EQ(r.GetRightState(std::string(26, 'f'), 0x170), rsGranted) << "ids match without regard to case";
    ASSERT_NE(r.FindObject(""), nullptr) << "index 0 is the database's own entry";
    EXPECT_EQ(r.GetIdText(0), "");
    EXPECT_EQ(r.GetIdText(0xFFFF), "");
    EXPECT_EQ(r.GetIdText(3), U);
    EXPECT_FALSE(r.FindObject(F)->HasNoExplicitRights());
    EXPECT_TRUE(r.FindObject("")->HasNoExplicitRights());
    EXPECT_EQ(r.FindObject(F)->GetRightEntryId(0), U);
    // Null is accepted as a packet without rights and replaces what was loaded before.
    r.LoadFromPacket(Variant::Null());
    EXPECT_EQ(r.ObjectCount(), 0u);
}

TEST(TUserRights, ParentLoopEnds)
{
    V2 p({F, P});
    // F and P name each other as parent. The 0x400 bit in 0x56F starts the walk upwards, which has
    // to end with "not set" rather than run forever.
    p.Add({1, 2, {}}).Add({2, 1, {}});
    TUserRights r;
    const auto b = p.Bytes();
    r.LoadFromBytes(b.data(), b.size());
    EXPECT_EQ(r.GetRightState(F, 0x56F), rsNotSet);
}

TEST(TUserRights, Version1)
{
    // The ids in reading order are F, U, U, the empty id and U. The repeated U and the empty id
    // take no new index, which leaves two.
    const auto b = V1(1, {{F, {{0x270, paAllow, U}, {0x564, paAllow, U}}}, {"", {{100, paAllow, U}}}});
    TUserRights r;
    r.LoadFromBytes(b.data(), b.size());
    EXPECT_EQ(r.Version, 1);
    EXPECT_EQ(r.Ids().size(), 2u) << "a repeated id keeps its index";
    EXPECT_EQ(r.GetRightState(F, 0x270), rsGranted);
    EXPECT_EQ(r.FindObject(F)->GetRightEntryId(1), U);
    EXPECT_EQ(r.FindObject(F)->ParentId, urNoId);
    // A later version-2 packet is read with its version byte, not as a version-1 body.
    V2 p({F, U});
    p.Add({1, 0xFFFF, {{0x270, paDeny, 2}}});
    const auto b2 = p.Bytes();
    r.LoadFromBytes(b2.data(), b2.size());
    EXPECT_EQ(r.Version, 2);
    EXPECT_EQ(r.GetRightState(F, 0x270), rsDenied);
    // Version 0 is read with the same layout as version 1.
    const auto b0 = V1(0, {{F, {{0x270, paAllow, U}}}});
    r.LoadFromBytes(b0.data(), b0.size());
    EXPECT_EQ(r.GetRightState(F, 0x270), rsGranted);
}

TEST(TUserRights, MalformedPackets)
{
    V2 bad({F, U});
    // The table holds two ids, so trustee index 3 is the first invalid one.
    bad.Add({1, 0xFFFF, {{112, paAllow, 3}}});
    auto full = V2({F, P, U}).Add({1, 2, {{112, paAllow, 3}}}).Bytes();
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        std::string Message;
    };
    std::vector<Case> cases = {
        {"version 3", {3, 0, 0, 0, 0}, "Invalid user rights packet version: 3"},
        {"trustee index above N", bad.Bytes(), TUserRights::InvalidIdMessage},
        {"object index above N", V2({F}).Add({2, 0xFFFF, {}}).Bytes(), TUserRights::InvalidIdMessage},
        {"parent index above N", V2({F}).Add({1, 5, {}}).Bytes(), TUserRights::InvalidIdMessage},
        {"empty", {}, TUserRights::TruncatedMessage},
        {"id count beyond the end", {2, 0xFF, 0xFF, 'A'}, TUserRights::TruncatedMessage},
        {"v1 action 4", V1(1, {{F, {{112, 4, U}}}}), TUserRights::InvalidActionMessage},
        {"v1 id longer than 26",
         [] {
             // The length byte says 27 where 26 is the limit. The 26 id bytes and 4 count bytes
             // that follow keep the packet long enough, so the length is what gets reported and
             // not a truncation.
             std::vector<uint8_t> b{1};
             U32(b, 1);
             b.push_back(27);
             b.resize(b.size() + 26 + 4, 'A');
             return b;
         }(),
         TUserRights::InvalidIdMessage},
        {"v1 count beyond the end",
         [] {
             std::vector<uint8_t> b{1};
             U32(b, 0x7FFFFFFF);
             return b;
         }(),
         TUserRights::TruncatedMessage},
    };
    // The full packet has 1 + 2 + 78 + 2 + 6 + 8 = 97 bytes, so the cuts run from 1 to 92. Most
    // fall among the ids, 85 falls in the object header and 92 inside the entry.
    for (size_t cut = 1; cut < full.size(); cut += 7)
        cases.push_back({"truncated v2",
                         std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)),
                         TUserRights::TruncatedMessage});
    for (const auto& c : cases)
        EXPECT_EQ(LoadError(c.Bytes), c.Message) << c.Name;
}

TEST(TUserRights, V1IdOverflow)
{
    // 65534 distinct trustees: one more than the id table takes.
    std::vector<V1Entry> entries;
    for (uint32_t i = 0; i < 65534; ++i) {
        std::string id = "T" + std::to_string(i);
        entries.push_back({112, paAllow, id});
    }
    // The object has the empty id, which uses no place in the table, so the trustees alone cause
    // the overflow.
    EXPECT_EQ(LoadError(V1(1, {{"", entries}})), TUserRights::IdsOverflowMessage);
}

// The object rule over a database packet (D's own entry, folder F with parent P) and the general
// rights (database D with an empty-id object).
class ObjectRule : public ::testing::Test
{
protected:
    // Builds the chain F, then P, then the database's own entry at index 0. The general packet has
    // its own id table, in which D is 1 and U is 2. Both sets are replaced, so a test may call it
    // several times.
    void Load(std::vector<Entry> own, std::vector<Entry> folder, std::vector<Entry> parent = {})
    {
        const auto b = V2({F, P, U}).Add({0, 0xFFFF, own}).Add({1, 2, folder}).Add({2, 0, parent}).Bytes();
        db.LoadFromBytes(b.data(), b.size());
        const auto g =
            V2({D, U}).Add({1, 0xFFFF, {{100, paAllow, 2}}}).Add({0, 0xFFFF, {{1, paAllow, 2}}}).Bytes();
        general.LoadFromBytes(g.data(), g.size());
    }
    bool Has(uint16_t right, const std::string& folder, const std::string& object)
    {
        return TObjectRule::HasRight(&db, &general, D, right, folder, object);
    }
    // Asks with the folder as the object itself; the answer is dropped, as what matters is whether
    // the request is refused.
    std::string Error(uint16_t right)
    {
        try {
            Has(right, F, F);
        } catch (const ERightsError& e) {
            return e.what();
        }
        return "no error";
    }
    const std::string D = Id('D');
    TUserRights db, general;
};

TEST_F(ObjectRule, Table)
{
    Load({{0x565, paAllow, 3}}, {{0x270, paAllow, 3}, {0x16F, paDeny, 3}}, {{0x171, paAllow, 3}});
    EXPECT_TRUE(Has(0x270, F, "REC"));
    EXPECT_FALSE(Has(0x16F, F, "REC")) << "denied on the folder";
    EXPECT_TRUE(Has(urAccess, "", "")) << "no folder: general access on the database";
    EXPECT_TRUE(Has(urObjectAccess, "", ""));
    EXPECT_FALSE(Has(urViewProtected, F, "REC")) << "not set, and no owner for child records";
}

TEST_F(ObjectRule, OwnerFallbacks)
{
    // Owner on the folder for child records grants modify; Owner 0x500 grants audit.
    Load({}, {{0x265, paAllow, 3}, {0x565, paAllow, 3}});
    EXPECT_TRUE(Has(0x270, F, "REC"));
    EXPECT_FALSE(Has(0x170, F, "REC")) << "owner only for child records";
    EXPECT_TRUE(Has(urAudit, F, F)) << "102 falls back to Owner 0x500";
    // Owner itself falls back to the database's own entry 1381.
    Load({{urObjectOwner, paAllow, 3}}, {{112, paAllow, 3}});
    EXPECT_TRUE(Has(0x565, F, F));
    EXPECT_TRUE(Has(0x170, F, F)) << "bare modify allowed";
    // The same folder without the database's entry: the owner right granted above came from that
    // entry and not from bare modify.
    Load({}, {{112, paAllow, 3}});
    EXPECT_FALSE(Has(0x565, F, F));
}

TEST_F(ObjectRule, FolderOtherThanObjectDropsTheObjectScope)
{
    // With folder and object equal, 0x56F matches the entry exactly. For another object the 0x400
    // bit is dropped, and the folder has no entry for 0x16F.
    Load({}, {{0x56F, paAllow, 3}});
    EXPECT_TRUE(Has(0x56F, F, F));
    EXPECT_FALSE(Has(0x56F, F, "OTHER")) << "0x16F is asked instead";
}

TEST_F(ObjectRule, ScopeErrors)
{
    // No rights are needed: the errors depend on the requested right and its scope bits, not on
    // what is granted.
    Load({}, {});
    EXPECT_EQ(Error(urViewProtected | urApplyFolder), TObjectRule::RecordScopeMessage);
    EXPECT_EQ(Error(urOwner), TObjectRule::NoScopeMessage);
    EXPECT_EQ(Error(urInsertData), TObjectRule::NoScopeMessage);
    EXPECT_EQ(Error(urAudit | urApplyFolder), TObjectRule::ScopeNotAllowedMessage);
    EXPECT_EQ(Error(urFormFilling), "no error") << "0x200 is added";
}

TEST_F(ObjectRule, NoDatabasePacket)
{
    Load({}, {});
    // A null database set denies the right even though the general rights are loaded.
    EXPECT_FALSE(TObjectRule::HasRight(nullptr, &general, D, 0x270, F, F));
}

} // namespace
} // namespace kastelo
