// "FindRecords" of the stand-in: kastelo-peer --sample as a separate process, asked as the main
// window, the find dialog and the reminders command ask, its nested answer read back as the
// results view reads it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ClientDataSet.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerSearch.h"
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

// One group of an answer as the results view sees it.
struct TGroup {
    std::string DbName, FieldsFolderId;
    std::vector<std::string> Columns;
    std::vector<std::map<std::string, std::string>> Rows; // column -> text ("<null>" for null)
};

std::vector<TGroup> Groups(const Variant& reply)
{
    EXPECT_TRUE(reply.IsArray());
    TClientDataSet outer;
    outer.SetData(reply.GetElementAt(0));
    std::vector<TGroup> out;
    for (outer.First(); !outer.Eof(); outer.Next()) {
        TGroup g;
        g.DbName = outer.FieldByName("db_name").AsString();
        TField& ff = outer.FieldByName("fields_folder_id");
        g.FieldsFolderId = ff.IsNull() ? "<null>" : ff.AsString();
        EXPECT_EQ(outer.FieldByName("db_id").AsString().size(), 26u);
        TClientDataSet inner;
        inner.LoadFromBlob(outer.FieldByName("records"));
        for (int i = 0; i < inner.FieldCount(); ++i)
            g.Columns.push_back(inner.Fields(i).FieldName());
        for (inner.First(); !inner.Eof(); inner.Next()) {
            std::map<std::string, std::string> row;
            for (int i = 0; i < inner.FieldCount(); ++i) {
                TField& f = inner.Fields(i);
                row[f.FieldName()] = f.IsNull() ? "<null>" : f.AsString();
            }
            g.Rows.push_back(std::move(row));
        }
        out.push_back(std::move(g));
    }
    return out;
}

// The found titles as "database/title" (folders as "database/[folder]").
std::set<std::string> Found(const std::vector<TGroup>& groups)
{
    std::set<std::string> out;
    for (const auto& g : groups)
        for (const auto& r : g.Rows) {
            auto id = r.find("record_id");
            if (id == r.end() || id->second == "<null>")
                out.insert(g.DbName + "/[" + r.at("folder_name") + "]");
            else
                out.insert(g.DbName + "/" + r.at("record_title"));
        }
    return out;
}

class PeerSearch : public test::TSamplePeerTest
{
protected:
    static std::vector<TGroup> Find(TSekvarClient& c, const std::string& request)
    {
        return Groups(c.CallWithParam("FindRecords", Variant(request)));
    }
};

TEST_F(PeerSearch, AQuickSearchAnswersOneGroupPerFieldsFolderWithTheNestedColumns)
{
    // The quick search's exact request, on the database node.
    const auto groups =
        Find(*alice, "Text=bank\r\nIgnoreCase=1\r\nDbId=" + Id("main") + "\r\nFolderId=\r\nRecursive=1\r\n");
    ASSERT_EQ(groups.size(), 1u);
    const TGroup& g = groups[0];
    EXPECT_EQ(g.DbName, "Main database");
    EXPECT_EQ(g.FieldsFolderId, Id("web"));
    const std::vector<std::string> head(g.Columns.begin(), g.Columns.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"record_id", "folder_id", "folder_name", "folder_image_id",
                                              "record_title", "image_id"}));
    const std::set<std::string> cols(g.Columns.begin(), g.Columns.end());
    EXPECT_TRUE(cols.count("f_" + Id("user")));
    EXPECT_TRUE(cols.count("f_" + Id("password")));
    EXPECT_FALSE(cols.count("f_" + Id("title"))) << "the title travels as record_title";
    for (const char* c : {"options", "perm_parent_id", "time_created", "time_modified", "user_name"})
        EXPECT_TRUE(cols.count(c)) << c << ": found records are read as full records by scripts";
    ASSERT_EQ(g.Rows.size(), 1u);
    const auto& bank = g.Rows[0];
    EXPECT_EQ(bank.at("record_id"), Id("bank"));
    EXPECT_EQ(bank.at("folder_id"), Id("web"));
    EXPECT_EQ(bank.at("folder_name"), "Web accounts");
    EXPECT_EQ(bank.at("folder_image_id"), "<null>");
    EXPECT_EQ(bank.at("image_id"), Id("img-green"));
    EXPECT_EQ(bank.at("f_" + Id("user")), "alice");
    EXPECT_EQ(bank.at("f_" + Id("password")), "******") << "protected values stay masked";
    EXPECT_EQ(bank.at("f_" + Id("pin")), "4711");
}

TEST_F(PeerSearch, TextScopeAndMatchRules)
{
    const std::string main = Id("main");
    struct Case {
        std::string Request;
        std::set<std::string> Expected;
    };
    const std::vector<Case> cases = {
        // Values of ordinary fields match, protected ones never do.
        {"Text=alice@mail\r\nIgnoreCase=1\r\nDbId=" + main + "\r\nRecursive=1\r\n",
         {"Main database/Mailbox"}},
        {"Text=b4nk-S3cret\r\nIgnoreCase=1\r\nDbId=" + main + "\r\nRecursive=1\r\n", {}},
        // Case and whole-value matching.
        {"Text=BANK\r\nIgnoreCase=0\r\nDbId=" + main + "\r\nRecursive=1\r\n", {}},
        {"Text=BANK\r\nIgnoreCase=1\r\nExactMatch=1\r\nDbId=" + main + "\r\nRecursive=1\r\n",
         {"Main database/Bank"}},
        {"Text=Ban\r\nIgnoreCase=1\r\nExactMatch=1\r\nDbId=" + main + "\r\nRecursive=1\r\n", {}},
        // One folder, with and without its sub-folders; no text finds everything in scope.
        {"Text=\r\nDbId=" + main + "\r\nFolderId=" + Id("mail") + "\r\nRecursive=0\r\n",
         {"Main database/Mailbox"}},
        {"Text=\r\nDbId=" + main + "\r\nFolderId=" + Id("mail") + "\r\nRecursive=1\r\n",
         {"Main database/Mailbox", "Main database/Team wiki"}},
        // The database's own level only: nothing is kept there in the sample.
        {"Text=\r\nDbId=" + main + "\r\nFolderId=null\r\nRecursive=0\r\n", {}},
        // Without a database: every level of every database the user may open.
        {"Text=mail\r\nIgnoreCase=1\r\n", {"Main database/Mailbox", "Archive/Old mail"}},
        // A database without Recursive: its own level only.
        {"Text=Gateway\r\nDbId=" + main + "\r\n", {}},
        // Folders only, and folders with records.
        {"Text=mail\r\nIgnoreCase=1\r\nDbId=" + main + "\r\nRecursive=1\r\nObjectType=folder\r\n",
         {"Main database/[Mail]", "Main database/[Work mail]"}},
        {"Text=mail\r\nIgnoreCase=1\r\nDbId=" + main + "\r\nRecursive=1\r\nObjectType=record,folder\r\n",
         {"Main database/[Mail]", "Main database/[Work mail]", "Main database/Mailbox"}},
        // The first line of a name counts; a bare line feed ends a line too.
        {"Text=bank\nIgnoreCase=1\nDbId=" + main + "\nDbId=" + Id("archive") + "\nRecursive=1\n",
         {"Main database/Bank"}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Found(Find(*alice, k.Request)), k.Expected) << k.Request;
}

TEST_F(PeerSearch, AFoldersOnlyAnswerHasNoRecordIdColumn)
{
    const auto groups = Find(*alice, "Text=mail\r\nIgnoreCase=1\r\nDbId=" + Id("main") +
                                         "\r\nRecursive=1\r\nObjectType=folder\r\n");
    ASSERT_EQ(groups.size(), 1u);
    const auto& cols = groups[0].Columns;
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "record_id"), 0);
    std::set<std::string> images;
    for (const auto& r : groups[0].Rows)
        images.insert(r.at("folder_name") + "=" + r.at("folder_image_id"));
    EXPECT_EQ(images, (std::set<std::string>{"Mail=" + Id("img-red"), "Work mail=<null>"}));
}

TEST_F(PeerSearch, RightsLimitWhatIsSearched)
{
    auto bob = Client("bob", "bob-pass");
    const std::string all = "Text=\r\nIgnoreCase=1\r\n";
    const auto mine = Found(Find(*alice, all));
    EXPECT_TRUE(mine.count("Main database/Alice's secret"));
    EXPECT_TRUE(mine.count("Archive/Old mail"));
    const auto his = Found(Find(*bob, all));
    EXPECT_FALSE(his.count("Main database/Alice's secret")) << "a record with permissions of its own";
    EXPECT_FALSE(his.count("Archive/Old mail")) << "a database bob may not open";
    EXPECT_TRUE(his.count("Main database/Bank"));
    EXPECT_TRUE(his.count("Main database/Mailbox"));
    // Naming a database he may not open is refused, not answered empty.
    EXPECT_EQ(MessageOf([&] { Find(*bob, "Text=old\r\nDbId=" + Id("archive") + "\r\nRecursive=1\r\n"); }),
              TPeerModel::NoPermissionMessage);
}

TEST_F(PeerSearch, AlarmedFindsRecordsWhoseReminderIsDue)
{
    // The sample's only reminder lies in the future.
    EXPECT_EQ(Found(Find(*alice, "Alarmed=1\r\n")), std::set<std::string>{});
    // Records added by the model carry day numbers in every date field: long past.
    peer->Control().Call("Peer.Model.AddRecords",
                         {Variant(Id("main")), Variant(Id("web")), Variant(int32_t(2)), Variant("Due")});
    EXPECT_EQ(Found(Find(*alice, "Alarmed=1\r\n")),
              (std::set<std::string>{"Main database/Due 1", "Main database/Due 2"}));
    // Text and reminder together.
    EXPECT_EQ(Found(Find(*alice, "Text=due 2\r\nIgnoreCase=1\r\nAlarmed=1\r\n")),
              std::set<std::string>{"Main database/Due 2"});
}

TEST_F(PeerSearch, BadRequestsGetAClearError)
{
    EXPECT_EQ(MessageOf([&] { alice->CallNoParams("FindRecords"); }),
              "FindRecords needs 1 parameters (0 were passed).");
    EXPECT_EQ(MessageOf([&] { Find(*alice, "Text=a\r\nObjectType=user\r\n"); }),
              peer::TPeerSearch::UnknownObjectTypeMessage);
    EXPECT_EQ(
        MessageOf([&] { Find(*alice, "Text=a\r\nDbId=" + Id("main") + "\r\nFolderId=" + Id("nowhere")); }),
        peer::TPeerFolders::UnknownFolderMessage);
    EXPECT_EQ(MessageOf([&] { Find(*alice, "Text=a\r\nDbId=" + Id("nothing")); }),
              TPeerModel::UnknownDatabaseMessage);
    // Still answering.
    EXPECT_EQ(Found(Find(*alice, "Text=Gateway\r\nDbId=" + Id("main") + "\r\nRecursive=1\r\n")),
              std::set<std::string>{"Main database/Gateway"});
}

} // namespace
} // namespace kastelo
