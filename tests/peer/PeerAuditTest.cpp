// The audit-log queries of the stand-in, called by session clients as the log window calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/SamplePeerTest.h"
#include "tests/support/ErrorText.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using peer::TPeerModel;

std::string Id(const std::string& label)
{
    return TPeerModel::SampleId(label);
}

using test::MessageOf;

// Two sessions on one peer: alice's client comes from the base fixture, bob's is opened here. The
// tests play the two against each other, since alice may read the logs and bob holds no audit
// right.
class PeerAudit : public test::TSamplePeerTest
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base set-up only leaves that function. The macro stops here as
        // well, before a client is opened on a peer that did not start.
        ASSERT_NO_FATAL_FAILURE(TSamplePeerTest::SetUp());
        bob = Client("bob", "bob-pass");
    }
    std::string AddRecord(const std::string& folder, const std::string& title, const std::string& user)
    {
        // Goes through the control call, not through a session, so the user is a plain argument:
        // an entry can be put in bob's name without bob's client. The answer is the new record's
        // id, which serves as the object id of a query.
        return VarToStr(
            peer->Control().Call("Peer.Model.AddRecord", {Variant(Id("main")), Variant(Id(folder)),
                                                          Variant(title), Variant(user), ngVarArray({})}));
    }
    // "GetActions" as the log window sends it; the titles of the answer in order.
    static std::vector<std::string> Titles(TSekvarClient& c, const Variant& db, const Variant& object,
                                           const Variant& from = Variant::Null(),
                                           const Variant& to = Variant::Null(), const std::string& text = {},
                                           bool children = true, TClientDataSet* rows = nullptr)
    {
        // A caller that passes rows gets the whole answer to look at afterwards, otherwise the
        // data set ends with the call.
        TClientDataSet local;
        TClientDataSet& ds = rows ? *rows : local;
        // The arguments go by position. The Null ones are the choices of users, actions, hosts,
        // ips and types, and Null means no restriction, unlike an empty array.
        ds.SetData(
            c.Call("GetActions", std::vector<Variant>{db, Variant::Null(), object, from, to, Variant::Null(),
                                                      Variant::Null(), Variant::Null(), Variant::Null(),
                                                      Variant(text), Variant(children)}));
        std::vector<std::string> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("title").AsString());
        return out;
    }

    std::unique_ptr<TSekvarClient> bob;
};

TEST_F(PeerAudit, TheLogOfADatabaseFolderOrRecordHoldsItsEntriesWithinTheDays)
{
    // "work" lies below "web" and "servers" does not, so the three records tell one record, one
    // folder's subtree and the whole database apart.
    const std::string a = AddRecord("web", "Entry A", "alice");
    AddRecord("work", "Entry B", "bob");
    AddRecord("servers", "Entry C", "alice");
    const Variant main(Id("main"));
    TClientDataSet rows;
    // The comparison is ordered: the entries must come in the order they were made.
    EXPECT_EQ(Titles(*alice, main, Variant::Unassigned(), Variant::Null(), Variant::Null(), {}, true, &rows),
              (std::vector<std::string>{"Entry A", "Entry B", "Entry C"}));
    // The seven shown columns first, as the window reads them.
    std::vector<std::string> columns;
    // Only these seven are checked by position. Other columns, such as parent_action and
    // action_id, are read by name, so their place does not matter.
    for (int i = 0; i < 7; ++i)
        columns.push_back(rows.Fields(i).FieldName());
    EXPECT_EQ(columns, (std::vector<std::string>{"action_time", "action", "object_type", "title", "user_name",
                                                 "ip", "host"}));
    // Titles leaves the cursor at the end, so Locate has to bring it to the row that the checks
    // below read.
    ASSERT_TRUE(rows.Locate("title", Variant("Entry B")));
    // The log holds the display name, not the login "bob" that the record was added with.
    EXPECT_EQ(rows.FieldByName("user_name").AsString(), "Bob Builder");
    EXPECT_EQ(rows.FieldByName("action").AsInteger(), 1);
    EXPECT_EQ(rows.FieldByName("object_type").AsInteger(), 6);
    EXPECT_TRUE(rows.FieldByName("parent_action").IsNull());

    // A folder with its child actions: the records of the folders below it too.
    EXPECT_EQ(Titles(*alice, main, Variant(Id("web"))), (std::vector<std::string>{"Entry A", "Entry B"}));
    // Entry A lies directly in "web" and is still missing: its entry belongs to the record, and
    // the folder itself has none.
    EXPECT_EQ(Titles(*alice, main, Variant(Id("web")), Variant::Null(), Variant::Null(), {}, false),
              std::vector<std::string>{});
    EXPECT_EQ(Titles(*alice, main, Variant(a)), std::vector<std::string>{"Entry A"});
    // The search text is in lower case and the title is not, so the search must ignore case.
    EXPECT_EQ(Titles(*alice, main, Variant::Unassigned(), Variant::Null(), Variant::Null(), "entry b"),
              std::vector<std::string>{"Entry B"});
    EXPECT_EQ(Titles(*alice, main, Variant::Null()), std::vector<std::string>{}) << "the database itself";

    // Days: from today; to (exclusive) today leaves today out; to tomorrow takes it in.
    const int64_t today = static_cast<int64_t>(std::floor(Now()));
    // Now() counts days with the time as the fraction, so the floor is the day's first moment:
    // 45000.75 gives 45000. An entry made at 45000.75 passes "from 45000" and fails "from 45001";
    // it fails "to 45000" and passes "to 45001".
    EXPECT_EQ(Titles(*alice, main, Variant(a), Variant(today)).size(), 1u);
    EXPECT_EQ(Titles(*alice, main, Variant(a), Variant(today + 1)).size(), 0u);
    EXPECT_EQ(Titles(*alice, main, Variant(a), Variant::Null(), Variant(today)).size(), 0u);
    EXPECT_EQ(Titles(*alice, main, Variant(a), Variant::Null(), Variant(today + 1)).size(), 1u);
}

TEST_F(PeerAudit, RightsDecideWhoReadsWhichLog)
{
    // One entry is enough to tell the answers apart: bob is refused, the system log shows it, and
    // the archive's log stays empty.
    AddRecord("web", "Entry A", "alice");
    const Variant main(Id("main"));
    // Bob holds no audit right: every log of the database is refused, and the system log.
    for (const Variant& object :
         {Variant::Unassigned(), Variant::Null(), Variant(Id("web")), Variant(Id("bank"))})
        EXPECT_EQ(MessageOf([&] { Titles(*bob, main, object); }), TPeerModel::NoPermissionMessage);
    // A Null database asks for the system log, which needs a general right instead of one on a
    // database. The refusal has the same text.
    EXPECT_EQ(MessageOf([&] { Titles(*bob, Variant::Null(), Variant::Unassigned()); }),
              TPeerModel::NoPermissionMessage);
    // The system administrator reads the system log: every entry.
    EXPECT_EQ(Titles(*alice, Variant::Null(), Variant::Unassigned()), std::vector<std::string>{"Entry A"});
    // The archive's owner has no entries there.
    EXPECT_EQ(Titles(*alice, Variant(Id("archive")), Variant::Unassigned()), std::vector<std::string>{});
}

TEST_F(PeerAudit, GetRecordFolderAnswersOnlyWhatTheUserMayOpen)
{
    const Variant main(Id("main"));
    EXPECT_EQ(VarToStr(alice->Call("GetRecordFolder", {main, Variant(Id("bank"))})), Id("web"));
    // Empty and Null must not be mixed up here: Null would say that the record exists at the
    // database's own level. Bob's hidden record below gives the same Empty, so the answer does not
    // reveal that it exists.
    EXPECT_TRUE(alice->Call("GetRecordFolder", {main, Variant(Id("nothing"))}).IsEmpty());
    // Alice's secret has permissions of its own that leave bob out.
    EXPECT_TRUE(bob->Call("GetRecordFolder", {main, Variant(Id("secret"))}).IsEmpty());
    EXPECT_EQ(VarToStr(bob->Call("GetRecordFolder", {main, Variant(Id("bank"))})), Id("web"));
    // A missing argument is an error that names the call and the count; it is not read as an Empty
    // record id.
    EXPECT_EQ(MessageOf([&] { alice->Call("GetRecordFolder", {main}); }),
              "GetRecordFolder needs 2 parameters (1 were passed).");
}

TEST_F(PeerAudit, ChoicesRevertAndCleanUpFollowTheirRightsAndTheirArguments)
{
    AddRecord("web", "Entry A", "alice");
    AddRecord("web", "Entry B", "bob");
    const Variant main(Id("main"));
    // The old entries are dated 100 days back and the clean-up keeps everything from 30 days back,
    // so they fall before the limit and today's entries after it.
    const double now = std::floor(Now());
    for (const char* db : {"main", "archive"})
        peer->Control().Call("Peer.Model.AddAuditEntries",
                             {Variant("alice"), Variant(int32_t(2)), Variant(int32_t(6)), Variant(Id(db)),
                              Variant(), Variant("Old entry"), Variant(now - 100), Variant(int32_t(0)),
                              Variant(int32_t(2))});
    auto ints = [](std::vector<int> v) {
        // An empty list gives the bounds 0 to -1, an array without elements. That is a choice of
        // nothing, which the query must keep apart from Null.
        Variant a = VarArrayCreate({0, static_cast<int32_t>(v.size()) - 1}, varInteger);
        for (size_t i = 0; i < v.size(); ++i)
            VarArrayPut(a, Variant(int32_t(v[i])), {static_cast<int32_t>(i)});
        return a;
    };
    // Titles sends Null for the users, so the choice by user needs a call of its own. It covers
    // the whole database, without child actions.
    auto byUsers = [&](const Variant& users) {
        TClientDataSet ds;
        ds.SetData(alice->Call("GetActions",
                               std::vector<Variant>{main, users, Variant(), Variant::Null(), Variant::Null(),
                                                    Variant::Null(), Variant::Null(), Variant::Null(),
                                                    Variant::Null(), Variant(""), Variant(false)}));
        std::vector<std::string> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("title").AsString());
        return out;
    };
    // The users' dictionary gives the keys the choice sends; an empty choice matches nothing.
    TClientDataSet dic;
    dic.SetData(alice->Call("GetADic", {main, Variant::Null(), Variant()}));
    std::vector<std::string> users;
    for (dic.First(); !dic.Eof(); dic.Next())
        users.push_back(std::to_string(dic.Fields(0).AsInteger()) + " " + dic.Fields(1).AsString());
    EXPECT_EQ(users, (std::vector<std::string>{"1 Alice Admin", "2 Bob Builder"}));
    EXPECT_EQ(byUsers(ints({2})), std::vector<std::string>{"Entry B"});
    EXPECT_EQ(byUsers(ints({})), std::vector<std::string>{});
    // Two added records and two old entries; the archive's old entries are not counted.
    EXPECT_EQ(byUsers(Variant::Null()).size(), 4u);

    // Bob, without the audit right, gets none of it.
    TClientDataSet rows;
    Titles(*alice, main, Variant::Unassigned(), Variant::Null(), Variant::Null(), "Entry A", true, &rows);
    ASSERT_EQ(rows.RecordCount(), 1);
    // Titles has run to the end of the rows. With the single row asserted above, this read relies
    // on that row still being the current one.
    const int id = rows.FieldByName("action_id").AsInteger();
    // The arguments are complete and name a real entry, so only the missing right can cause the
    // refusal. The refused clean-up must also delete nothing, or alice's count of 2 further down
    // would fail.
    for (const auto& call : std::vector<std::pair<const char*, std::vector<Variant>>>{
             {"GetActionDetails", {main, Variant(int32_t(id)), Variant(false)}},
             {"RevertActions", {main, ints({id})}},
             {"ClearAuditLog", {main, Variant(now - 30)}},
             {"GetADic", {main, Variant::Null(), Variant()}}})
        EXPECT_EQ(MessageOf([&] { bob->Call(call.first, call.second); }), TPeerModel::NoPermissionMessage)
            << call.first;
    // An entry that stored no rows is not reverted; the reply says which.
    const Variant reply = alice->Call("RevertActions", {main, ints({id})});
    const auto items = ngArrayItems(reply);
    // Fatal on purpose, as the checks below index up to item 5.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(ngVarToInt(items[1]), 0);
    EXPECT_EQ(ngVarToStr(items[5]), "This change cannot be reverted: 'Entry A'.");

    // Clean-up deletes the older entries of that database only and records itself.
    EXPECT_EQ(VarToInt(alice->Call("ClearAuditLog", {main, Variant(now - 30)}, true, 300000)), 2);
    // The second run finds nothing: the old entries are gone, and the entry the first run made
    // about itself is newer than the limit.
    EXPECT_EQ(VarToInt(alice->Call("ClearAuditLog", {main, Variant(now - 30)}, true, 300000)), 0);
    const auto left = byUsers(Variant::Null());
    EXPECT_EQ(std::count(left.begin(), left.end(), "Old entry 1") +
                  std::count(left.begin(), left.end(), "Old entry 2"),
              0);
    // A run that deletes nothing records itself too, hence 2 and not 1.
    EXPECT_EQ(std::count(left.begin(), left.end(), "Audit log"), 2) << "each clean-up's own entry";
    EXPECT_EQ(Titles(*alice, Variant(Id("archive")), Variant::Unassigned()),
              (std::vector<std::string>{"Old entry 1", "Old entry 2"}));
}

} // namespace
} // namespace kastelo
