// The stand-in's model end to end: kastelo-peer --sample as a separate process, session clients
// over TLS reading its packets into client datasets and sending deltas back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ApplyDelta.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SyncObjs.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/SamplePeerTest.h"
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

// Turns a call's outcome into a string so refusals can be compared with one EXPECT. The literal
// "no error" stands for a normal return, so a test that expects a failure may compare against it.
// The code is written only for an EngError; for another exception or a normal return the caller's
// variable keeps its old value.
std::string MessageOf(const std::function<void()>& f, int* code = nullptr)
{
    try {
        f();
    } catch (const EngError& e) {
        // EngError has its own handler ahead of the general one because only it carries ErrorCode.
        // With the handlers the other way round, the general one would take it first and the code
        // would be lost.
        if (code) *code = e.ErrorCode;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Runs the main thread's synchronised work until Done holds (events of the session clients run
// there); false when it did not within the time-out.
bool PumpUntil(const std::function<bool()>& done, TEvent& signal, int timeoutMs = 10000)
{
    // The steady clock keeps the limit unaffected by changes of the system time during a run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The signal only shortens the wait; the loop is decided by done(). Each wait is cut at
        // 100 ms, so a condition that becomes true without a signal is still noticed, and the
        // deadline is checked again even when nothing arrives.
        TMainThread::MsgWaitForEvent(signal, 100);
        // This is where the subscribed handlers run, on the test's own thread. Tests can therefore
        // change plain local variables in a handler and read them in done() without a lock.
        TMainThread::CheckSynchronize();
    }
    return true;
}

// Keeps the columns in packet order, so comparing the result with a list checks order as well as
// names.
std::vector<std::string> Columns(const TClientDataSet& ds)
{
    std::vector<std::string> out;
    for (int i = 0; i < ds.FieldCount(); ++i)
        out.push_back(ds.Fields(i).FieldName());
    return out;
}

// Tests work on datasets the way a window would: load a packet, edit the rows, then send Delta()
// back through an Apply call. The clients and the peer process come from the base fixture.
class PeerModel : public test::TSamplePeerTest
{
protected:
    // The dataset is closed first because tests reuse one object for answers with different
    // columns. Loading also drops edits that were not sent, so a delta taken afterwards holds just
    // the changes made since this load.
    static void Load(TClientDataSet& ds, const Variant& packet)
    {
        ds.Close();
        ds.SetData(packet);
    }
    // Reads a folder's records by label. The fourth parameter, left empty here, takes a list of
    // record ids, and the last one takes a field list, where "" asks for the full set of columns.
    // Tests needing either call GetRecords directly.
    void Records(TSekvarClient& c, const std::string& folder, TClientDataSet& ds,
                 const std::string& db = "main")
    {
        Load(ds, c.Call("GetRecords", {Variant(Id(db)), Variant(folder.empty() ? "" : Id(folder)),
                                       Variant(int32_t(0)), Variant(), Variant("")}));
    }
    // Besides answering whether the title exists, this moves the cursor to the row. The Edit,
    // Delete and FieldByName calls that follow act on that row, which is why callers wrap it in
    // ASSERT_TRUE before going on.
    bool LocateTitle(TClientDataSet& ds, const std::string& title)
    {
        return ds.Locate("record_title", Variant(title));
    }
    // Waits until the stand-in has sent its queued calls on the clients.
    void Flush() { peer->Control().CallNoParams("Peer.Model.Flush"); }

    test::TempDir dir;
};

// Checks each answer's shape first, with a table of calls against exact column lists and row
// counts, and then looks at values of the sample that windows depend on.
TEST_F(PeerModel, EveryAnswerLoadsWithTheColumnsTheWindowsRead)
{
    struct Case {
        const char* Method;
        std::vector<Variant> Params;
        std::vector<std::string> Columns;
        int Rows;
    };
    const Variant main(Id("main")), web(Id("web")), mail(Id("mail"));
    // GetFolders appears in three forms. An empty parent gives the 2 top folders, a folder id in
    // the third place gives that 1 folder, and the id "-" matches nothing but still returns the
    // columns. Later tests use the "-" form to get an empty table to append to.
    const std::vector<Case> cases = {
        {"GetDatabases", {Variant("")}, {"db_id", "db_name", "options", "u_cnt", "db_descr"}, 2},
        {"GetFolders",
         {main, Variant(""), Variant()},
         {"folder_id", "parent_id", "fields_folder_id", "perm_parent_id", "folder_name", "image_id",
          "child_cnt", "options"},
         2},
        {"GetFolders",
         {main, Variant(), mail},
         {"folder_id", "parent_id", "fields_folder_id", "perm_parent_id", "folder_name", "image_id",
          "child_cnt", "options"},
         1},
        {"GetFolders",
         {main, Variant(), Variant("-")},
         {"folder_id", "parent_id", "fields_folder_id", "perm_parent_id", "folder_name", "image_id",
          "child_cnt", "options"},
         0},
        {"GetSections", {main, web}, {"section_id", "section_name", "section_position", "folder_id"}, 2},
        {"GetFields",
         {main, web},
         {"section_id", "field_id", "field_name", "field_position", "data_type", "options", "default_value",
          "dict", "field_descr", "folder_id"},
         15},
        {"GetImages",
         {main, Variant(int32_t(2))},
         {"image_id", "image", "image32", "deleted", "image_position"},
         4},
        {"GetFiles",
         {main, Variant(Id("bank"))},
         {"file_id", "record_id", "file_name", "file_size", "file_descr", "file_time_created",
          "file_time_modified", "file_data"},
         1},
        {"GetConnections", {}, {"connection_id", "user_name", "host", "ip", "client", "conn_time"}, 1},
    };
    for (const auto& k : cases) {
        TClientDataSet ds;
        Load(ds, alice->Call(k.Method, k.Params));
        // A mismatch here is reported with the method name and the loop goes on, so one run shows
        // each answer that differs.
        EXPECT_EQ(Columns(ds), k.Columns) << k.Method;
        EXPECT_EQ(ds.RecordCount(), k.Rows) << k.Method;
    }

    TClientDataSet ds;
    Load(ds, alice->Call("GetDatabases", {Variant("")}));
    ASSERT_TRUE(ds.Locate("db_id", main));
    EXPECT_EQ(ds.FieldByName("db_name").AsString(), "Main database");
    EXPECT_EQ(ds.FieldByName("u_cnt").AsInteger(), 2);
    // Folders below folders; the fields folder passes its definitions on.
    Load(ds, alice->Call("GetFolders", {main, web, Variant()}));
    ASSERT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(ds.FieldByName("folder_name").AsString(), "Mail");
    // Mail has no definitions of its own, so it names Web as the folder its fields come from,
    // while its own id and name stay its own.
    EXPECT_EQ(ds.FieldByName("fields_folder_id").AsString(), Id("web"));
    EXPECT_EQ(ds.FieldByName("child_cnt").AsInteger(), 1);
    EXPECT_EQ(ds.FieldByName("image_id").AsString(), Id("img-red"));
    // The path is made of ids, not names, from the database down to the folder itself, joined by
    // backslashes.
    EXPECT_EQ(VarToStr(alice->Call("GetFolderPath", {main, Variant(Id("work"))})),
              Id("main") + "\\" + Id("web") + "\\" + Id("mail") + "\\" + Id("work"));
    // The proposed name is free at the top level and comes back unchanged. The case of a name
    // already taken is checked in the test of change notices, where "Mail" becomes "Mail (2)".
    EXPECT_EQ(VarToStr(alice->Call("GetNewFolderName", {main, Variant(""), Variant("New folder")})),
              "New folder");

    // Every data type, kind and flag of the sample's fields.
    Load(ds, alice->Call("GetFields", {main, web}));
    // The sets gather what occurs in any of the 15 fields, so the checks do not depend on the
    // order of the rows.
    std::set<int> types, flags;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        types.insert(ds.FieldByName("data_type").AsInteger());
        // The mask 0x7F0 keeps bits 4 to 10 and drops the rest. Options of 0x31, for example,
        // would be collected as 0x30.
        flags.insert(ds.FieldByName("options").AsInteger() & 0x7F0);
    }
    EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4, 5, 6}));
    // The set holds whole masked values, not single bits. Finding 0x30 therefore needs a field
    // with exactly both bits set; one field with 0x10 and another with 0x20 would not satisfy it.
    for (int f : {0x10, 0x20, 0x30, 0x40, 0x300, 0x400})
        EXPECT_TRUE(flags.count(f)) << f;
    ASSERT_TRUE(ds.Locate("field_id", Variant(Id("kind"))));
    // The choices are one text with CR LF between the entries and none after the last.
    EXPECT_EQ(ds.FieldByName("dict").AsString(), "Personal\r\nShared\r\nService");

    // Records of an inheriting folder carry its fields folder's columns, typed as the grid
    // builds them, with protected values masked.
    TClientDataSet records;
    Records(*alice, "web", records);
    for (const char* c : {"record_id", "folder_id", "options", "image_id", "perm_parent_id", "modified_by",
                          "record_title", "time_created", "time_modified", "user_name"})
        EXPECT_TRUE(records.FindField(c)) << c;
    ASSERT_TRUE(LocateTitle(records, "Bank"));
    // Field columns are named "f_" plus the field's id. The lambda returns a reference into the
    // dataset, so it reads whichever row is current, here Bank, and the row must be located before
    // it is used.
    const auto f = [&](const std::string& label) -> TField& { return records.FieldByName("f_" + Id(label)); };
    EXPECT_EQ(f("pin").DataType(), TFieldType::ftInteger);
    EXPECT_EQ(f("pin").AsInteger(), 4711);
    EXPECT_EQ(f("limit").DataType(), TFieldType::ftFloat);
    EXPECT_DOUBLE_EQ(f("limit").AsFloat(), 2500.5);
    EXPECT_EQ(f("notes").DataType(), TFieldType::ftMemo);
    EXPECT_EQ(f("notes").AsString(), "Branch: Market Street\r\nAdvisor: C. Clerk");
    EXPECT_EQ(f("expires").DataType(), TFieldType::ftDateTime);
    EXPECT_DOUBLE_EQ(f("expires").AsDateTime(), EncodeDate(2027, 3, 31));
    EXPECT_EQ(f("twofactor").AsInteger(), 1);
    // A listing shows the same mask whatever the stored value is; the value itself needs
    // GetProtectedField.
    EXPECT_EQ(f("password").AsString(), "******");
    // Bit 2 of a record's options says that files are attached. The test masks it out because the
    // other bits of the column may be set too.
    EXPECT_EQ(records.FieldByName("options").AsInteger() & 2, 2) << "the attachment mark";
    EXPECT_EQ(records.FieldByName("user_name").AsString(), "Alice Admin");
    EXPECT_FALSE(records.FindField("f_" + Id("title"))) << "the title is record_title";
    Records(*alice, "mail", records);
    ASSERT_EQ(records.RecordCount(), 1);
    EXPECT_TRUE(records.FindField("f_" + Id("notes")));
    // A field list limits the field columns.
    Load(records, alice->Call("GetRecords", {main, web, Variant(int32_t(0)), Variant(),
                                             Variant("f_" + Id("user") + ",f_" + Id("pin"))}));
    // Ten fixed columns, those named in the loop above, stay in the answer whatever the list says.
    // With the two requested fields that makes 12.
    EXPECT_EQ(Columns(records).size(), 12u);
}

// Checks both sides of the rule: a listing must not contain a protected value anywhere, and asking
// for one value returns it and leaves an audit entry.
TEST_F(PeerModel, ProtectedValuesTravelOnlyInTheirOwnAnswer)
{
    TClientDataSet records;
    Records(*alice, "web", records);
    // The search runs over the bytes of the whole dataset, not over the fields, so a value left in
    // an unexpected column or in another row would be found as well.
    const std::vector<uint8_t> packet = records.DataBytes();
    const std::string bytes(packet.begin(), packet.end());
    EXPECT_EQ(bytes.find("b4nk-S3cret"), std::string::npos);
    EXPECT_EQ(bytes.find("only-alice"), std::string::npos);
    const Variant v =
        alice->Call("GetProtectedField", {Variant(Id("main")), Variant(Id("bank")), Variant(Id("password"))});
    EXPECT_EQ(VarToStr(v), "b4nk-S3cret");
    // Gateway has no password stored. The answer is then Null, which a client can tell apart from
    // a refusal, since that would raise an error.
    EXPECT_TRUE(alice
                    ->Call("GetProtectedField",
                           {Variant(Id("main")), Variant(Id("gateway")), Variant(Id("password"))})
                    .IsNull());
    // The view is audited.
    bool audited = false;
    // The log is read over the control connection. In each entry, item 0 is the user, item 1 the
    // action, 4 for viewing a protected value, and item 4 the object's id. The whole list is
    // searched because other calls may have added entries around it.
    for (const auto& e : ngArrayItems(peer->Control().CallNoParams("Peer.Model.Audit"))) {
        const auto a = ngArrayItems(e);
        if (VarToStr(a[0]) == "alice" && VarToInt(a[1]) == 4 && VarToStr(a[4]) == Id("bank")) audited = true;
    }
    EXPECT_TRUE(audited);
}

// The steps build on each other: the rows created here are read again later, and the dataset
// loaded after the copy is kept on purpose until it is out of date.
TEST_F(PeerModel, ApplyRecordsStoresAllOrNothingAndRefusesStaleRows)
{
    TClientDataSet records;
    Records(*alice, "web", records);
    ASSERT_TRUE(LocateTitle(records, "Bank"));
    records.Edit();
    records.FieldByName("f_" + Id("user")).SetAsString("alice2");
    records.Post();
    records.Append();
    // The id "-" marks a row that has no id yet; the server puts a new one in its place. The
    // dataset is reloaded after the call to learn which.
    records.FieldByName("record_id").SetAsString("-");
    records.FieldByName("folder_id").SetAsString(Id("web"));
    records.FieldByName("record_title").SetAsString("Shop");
    records.FieldByName("f_" + Id("password")).SetAsString("sh0p");
    records.FieldByName("f_" + Id("pin")).SetAsInteger(99);
    records.Post();
    const Variant reply =
        alice->Call("ApplyRecords", {Variant(Id("main")), records.Delta(), Variant::Null()});
    const auto r = ngArrayItems(reply);
    ASSERT_EQ(r.size(), 6u);
    // The reply describes the first change (Bank); the new record got a fresh id.
    EXPECT_EQ(VarToStr(r[0]), Id("bank"));
    EXPECT_EQ(VarToStr(r[4]), "Alice Admin");
    Records(*alice, "web", records);
    ASSERT_TRUE(LocateTitle(records, "Shop"));
    const std::string shop = records.FieldByName("record_id").AsString();
    // An id code is 26 characters long, so the length shows that the placeholder was replaced.
    EXPECT_EQ(shop.size(), 26u);
    EXPECT_NE(shop, "-");
    EXPECT_EQ(records.FieldByName("f_" + Id("pin")).AsInteger(), 99);
    EXPECT_EQ(records.FieldByName("f_" + Id("password")).AsString(), "******");
    EXPECT_EQ(VarToStr(alice->Call("GetProtectedField",
                                   {Variant(Id("main")), Variant(shop), Variant(Id("password"))})),
              "sh0p");
    ASSERT_TRUE(LocateTitle(records, "Bank"));
    EXPECT_EQ(records.FieldByName("f_" + Id("user")).AsString(), "alice2");
    // Saving the masked value unchanged keeps the stored one.
    EXPECT_EQ(VarToStr(alice->Call("GetProtectedField",
                                   {Variant(Id("main")), Variant(Id("bank")), Variant(Id("password"))})),
              "b4nk-S3cret");
    // A copy of a listed row carries the mask; the mask is never stored as a value.
    records.Append();
    records.FieldByName("record_id").SetAsString("-");
    records.FieldByName("folder_id").SetAsString(Id("web"));
    records.FieldByName("record_title").SetAsString("Bank copy");
    records.FieldByName("f_" + Id("password")).SetAsString("******");
    records.Post();
    alice->Call("ApplyRecords", {Variant(Id("main")), records.Delta(), Variant::Null()});
    Records(*alice, "web", records);
    ASSERT_TRUE(LocateTitle(records, "Bank copy"));
    EXPECT_TRUE(
        alice
            ->Call("GetProtectedField", {Variant(Id("main")), records.FieldByName("record_id").AsVariant(),
                                         Variant(Id("password"))})
            .IsNull());

    // Another client changes Bank; this client's older copy is stale. Its delta also renames
    // Shop; nothing of it is stored.
    auto bob = Client("bob", "bob-pass");
    TClientDataSet other;
    Records(*alice, "web", other);
    ASSERT_TRUE(LocateTitle(other, "Bank"));
    other.Edit();
    other.FieldByName("f_" + Id("user")).SetAsString("alice3");
    other.Post();
    // This applies a change based on a fresh copy. The dataset "records" was loaded before it and
    // still holds "alice2" as the old user, while the server now has "alice3"; that difference is
    // what makes its next delta stale.
    alice->Call("ApplyRecords", {Variant(Id("main")), other.Delta(), Variant::Null()});

    // The delta combines a change to Shop that would be accepted alone with one to Bank that is
    // stale. If rows were stored one by one without taking them back on failure, "Shop renamed"
    // would still be there afterwards.
    ASSERT_TRUE(LocateTitle(records, "Shop"));
    records.Edit();
    records.FieldByName("record_title").SetAsString("Shop renamed");
    records.Post();
    ASSERT_TRUE(LocateTitle(records, "Bank"));
    records.Edit();
    records.FieldByName("f_" + Id("user")).SetAsString("stale");
    records.Post();
    EXPECT_EQ(MessageOf([&] {
                  alice->Call("ApplyRecords", {Variant(Id("main")), records.Delta(), Variant::Null()});
              }),
              std::string(kRecordChangedMessage));
    TClientDataSet now;
    Records(*alice, "web", now);
    EXPECT_TRUE(LocateTitle(now, "Shop"));
    EXPECT_FALSE(LocateTitle(now, "Shop renamed"));
    ASSERT_TRUE(LocateTitle(now, "Bank"));
    EXPECT_EQ(now.FieldByName("f_" + Id("user")).AsString(), "alice3");
    // A deleted row is stale as well.
    TClientDataSet gone;
    Records(*alice, "web", gone);
    ASSERT_TRUE(LocateTitle(gone, "Shop"));
    gone.Delete();
    // The dataset is not reloaded after this call, so its delta still holds the deletion. Sending
    // it a second time refers to a row that no longer exists.
    alice->Call("ApplyRecords", {Variant(Id("main")), gone.Delta(), Variant::Null()});
    EXPECT_EQ(MessageOf([&] {
                  alice->Call("ApplyRecords", {Variant(Id("main")), gone.Delta(), Variant::Null()});
              }),
              std::string(kRecordChangedMessage));
    // Bank exists in the folder, so the first free title is proposed with a number. "Bank copy" is
    // a different title and does not count.
    EXPECT_EQ(VarToStr(alice->Call("GetAvailableRecordTitle",
                                   {Variant(Id("main")), Variant(Id("web")), Variant("Bank")})),
              "Bank (2)");
}

// Follows each kind of change from the call that makes it to the event another client receives.
// Bob must be connected and subscribed before the first change, as notices go to the connections
// present at that time.
TEST_F(PeerModel, OtherClientsHearOfChangesAndTheUndoListFollows)
{
    auto bob = Client("bob", "bob-pass");
    TEvent signal;
    std::vector<std::string> heard;
    auto subBobDbDataChanged = bob->OnDbDataChanged.Subscribe(
        [&](TSekvarClient&, const Variant& db, const Variant& folder, int flags) {
            // A notice may carry no folder. Writing "null" keeps that case distinct from an empty
            // folder id in the compared string.
            heard.push_back(VarToStr(db) + "|" + (folder.IsNull() ? "null" : VarToStr(folder)) + "|" +
                            std::to_string(flags));
            signal.SetEvent();
        });
    int aliceUndo = 0;
    auto subAliceUndoListChanged = alice->OnUndoListChanged.Subscribe([&](TSekvarClient& s) {
        aliceUndo = s.UndoId;
        signal.SetEvent();
    });
    bool aliceHeard = false;
    auto subAliceDbDataChanged = alice->OnDbDataChanged.Subscribe(
        [&](TSekvarClient&, const Variant&, const Variant&, int) { aliceHeard = true; });

    TClientDataSet records;
    Records(*alice, "mail", records);
    ASSERT_TRUE(LocateTitle(records, "Mailbox"));
    records.Edit();
    records.FieldByName("f_" + Id("user")).SetAsString("new@mail.example");
    records.Post();
    alice->Call("ApplyRecords", {Variant(Id("main")), records.Delta(), Variant::Null()});
    // Flush covers only the sending side. The events must still arrive and be run on this thread,
    // which is what PumpUntil waits for, so both steps are needed.
    Flush();
    ASSERT_TRUE(PumpUntil([&] { return !heard.empty() && aliceUndo != 0; }, signal));
    // These are the numbers on the wire. They differ from the model's own constants, where
    // ChangedTree is 1 and ChangedRecords is 2, so the two must not be mixed; WireChangeFlags
    // gives the form that clients receive.
    EXPECT_EQ(heard[0], Id("main") + "|" + Id("mail") + "|1") << "1: records changed";
    // Action 2 is an update and kind 6 a record, the same codes the audit log uses.
    EXPECT_EQ(alice->UndoAction, 2);
    EXPECT_EQ(alice->UndoObjectKind, 6);
    EXPECT_EQ(alice->UndoTitle, "Mailbox");
    EXPECT_FALSE(aliceHeard) << "the changing client is not told of its own change";
    EXPECT_EQ(bob->UndoId, 0) << "the undo list is the user's own";

    // A new folder reaches the tree of the other client.
    heard.clear();
    TClientDataSet folders;
    Load(folders, alice->Call("GetFolders", {Variant(Id("main")), Variant(), Variant("-")}));
    folders.Append();
    folders.FieldByName("folder_id").SetAsString("-");
    folders.FieldByName("parent_id").SetAsString(Id("web"));
    folders.FieldByName("folder_name").SetAsString("Shopping");
    folders.FieldByName("options").SetAsInteger(0);
    folders.Post();
    TClientDataSet stored;
    // The answer is a table with the stored row, not just an id. It already shows what the server
    // filled in: the new id, and Web as the fields folder taken from the parent.
    Load(stored, alice->Call("ApplyFolders",
                             {Variant(Id("main")), folders.Delta(), Variant(false), Variant::Null()}));
    ASSERT_EQ(stored.RecordCount(), 1);
    EXPECT_EQ(stored.FieldByName("folder_name").AsString(), "Shopping");
    EXPECT_EQ(stored.FieldByName("fields_folder_id").AsString(), Id("web"));
    const std::string fresh = stored.FieldByName("folder_id").AsString();
    EXPECT_EQ(fresh.size(), 26u);
    Flush();
    ASSERT_TRUE(PumpUntil([&] { return !heard.empty(); }, signal));
    // The notice names the parent Web, not the new folder, because the other client's tree has no
    // node for the new folder yet.
    EXPECT_EQ(heard[0], Id("main") + "|" + Id("web") + "|2")
        << "2: folders changed; the parent's node reloads";
    EXPECT_EQ(
        VarToStr(alice->Call("GetNewFolderName", {Variant(Id("main")), Variant(Id("web")), Variant("Mail")})),
        "Mail (2)");

    // A blank name stores nothing.
    TClientDataSet blank;
    Load(blank, alice->Call("GetFolders", {Variant(Id("main")), Variant(), Variant("-")}));
    blank.Append();
    blank.FieldByName("folder_id").SetAsString("-");
    blank.FieldByName("folder_name").SetAsString("  ");
    blank.Post();
    // The name is two spaces rather than empty, so the check must ignore white space to refuse it.
    EXPECT_EQ(MessageOf([&] {
                  alice->Call("ApplyFolders",
                              {Variant(Id("main")), blank.Delta(), Variant(false), Variant::Null()});
              }),
              "No folder name has been specified.");

    // Connections: a new session is announced; an administrator sees and ends another's.
    bool connections = false;
    auto subAliceUpdateConnections = alice->OnUpdateConnections.Subscribe([&](TSekvarClient&) {
        connections = true;
        signal.SetEvent();
    });
    // A second session of the user bob. It stays open to the end of the test, which gives the 3
    // connections counted below: one of alice and two of bob.
    auto carol = Client("bob", "bob-pass");
    Flush();
    ASSERT_TRUE(PumpUntil([&] { return connections; }, signal));
    TClientDataSet conns;
    Load(conns, alice->Call("GetConnections", {}));
    EXPECT_EQ(conns.RecordCount(), 3);
    ASSERT_TRUE(conns.Locate("user_name", Variant("bob")));
    // Cleared before the call; otherwise the flag left by the new session would end the next wait
    // at once.
    connections = false;
    // Either of bob's two sessions may be the row found. The test needs only that one of them
    // ends, leaving 2.
    alice->Call("DisconnectClient", {Variant(int32_t(conns.FieldByName("connection_id").AsInteger()))});
    ASSERT_TRUE(PumpUntil([&] { return connections; }, signal));
    Load(conns, alice->Call("GetConnections", {}));
    EXPECT_EQ(conns.RecordCount(), 2);
}

// Compares two views of the same rights: what the client computes from its rights packets, and
// what the server refuses when the call is made anyway. The calls go out without asking HasRight
// first.
TEST_F(PeerModel, RightsAreEnforcedOnTheServerSide)
{
    auto bob = Client("bob", "bob-pass");
    const Variant main(Id("main"));
    // The rights packets are the model's: the client's own checks agree with the refusals.
    EXPECT_TRUE(alice->HasRight("", urSysAdmin, "", ""));
    EXPECT_FALSE(bob->HasRight("", urSysAdmin, "", ""));
    // Bob holds the right in Mail and in Work, the folder below it, but not in Web, the folder
    // above. A right thus reaches downwards and not upwards.
    EXPECT_TRUE(bob->HasRight(Id("main"), urModifyData | urApplyRecord, Id("mail"), Id("mail")));
    EXPECT_TRUE(bob->HasRight(Id("main"), urModifyData | urApplyRecord, Id("work"), Id("work")));
    EXPECT_FALSE(bob->HasRight(Id("main"), urModifyData | urApplyRecord, Id("web"), Id("web")));
    EXPECT_FALSE(bob->HasRight(Id("main"), urViewProtected, Id("mail"), Id("mail")));
    EXPECT_FALSE(bob->HasRight(Id("archive"), urAccess, "", ""));

    TClientDataSet ds;
    Load(ds, bob->Call("GetDatabases", {Variant("")}));
    EXPECT_EQ(ds.RecordCount(), 1) << "bob has no access to the archive";
    // Bob does not see the record with permissions of its own.
    Records(*bob, "web", ds);
    EXPECT_TRUE(LocateTitle(ds, "Bank"));
    EXPECT_FALSE(LocateTitle(ds, "Alice's secret"));
    Records(*alice, "web", ds);
    EXPECT_TRUE(LocateTitle(ds, "Alice's secret"));

    const std::string refused = TPeerModel::NoPermissionMessage;
    struct Case {
        const char* Method;
        std::vector<Variant> Params;
    };
    const std::vector<Case> cases = {
        {"GetFolders", {Variant(Id("archive")), Variant(""), Variant()}},
        {"GetRecords",
         {Variant(Id("archive")), Variant(Id("old")), Variant(int32_t(0)), Variant(), Variant("")}},
        {"GetProtectedField", {main, Variant(Id("mailbox")), Variant(Id("password"))}},
        {"GetConnections", {}},
        {"DisconnectClient", {Variant(int32_t(1))}},
        {"GetImages", {Variant(Id("archive")), Variant(int32_t(2))}},
        {"GetFiles", {main, Variant(Id("secret"))}},
    };
    for (const auto& k : cases) {
        // Starts at -1 because the expected code is 0. A failure that was not an EngError would
        // leave -1 and fail the check instead of passing by accident.
        int code = -1;
        EXPECT_EQ(MessageOf([&] { bob->Call(k.Method, k.Params); }, &code), refused) << k.Method;
        EXPECT_EQ(code, TPeerModel::NoPermissionCode) << k.Method;
    }
    // Bob may change records in Mail but not in Web, and delete nowhere.
    Records(*bob, "mail", ds);
    ASSERT_TRUE(LocateTitle(ds, "Mailbox"));
    ds.Edit();
    ds.FieldByName("f_" + Id("user")).SetAsString("bob@mail.example");
    ds.Post();
    bob->Call("ApplyRecords", {main, ds.Delta(), Variant::Null()});
    // Reloaded after the edit so that the delta contains the deletion alone and is based on
    // current values. The refusal then comes from the missing right and not from a stale row.
    Records(*bob, "mail", ds);
    ASSERT_TRUE(LocateTitle(ds, "Mailbox"));
    ds.Delete();
    EXPECT_EQ(MessageOf([&] { bob->Call("ApplyRecords", {main, ds.Delta(), Variant::Null()}); }), refused);
    Records(*bob, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    ds.Edit();
    ds.FieldByName("f_" + Id("user")).SetAsString("bob");
    ds.Post();
    EXPECT_EQ(MessageOf([&] { bob->Call("ApplyRecords", {main, ds.Delta(), Variant::Null()}); }), refused);
    // Read through alice to see what is stored: the user is still the sample's "alice", so the
    // refused change left nothing behind.
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    EXPECT_EQ(ds.FieldByName("f_" + Id("user")).AsString(), "alice");

    // Databases: only a user with the right creates one.
    TClientDataSet dbs;
    // Loaded for its columns; the appended row is then the only change in the delta.
    Load(dbs, bob->Call("GetDatabases", {Variant("")}));
    dbs.Append();
    dbs.FieldByName("db_id").SetAsString("-");
    dbs.FieldByName("db_name").SetAsString("Bob's");
    dbs.FieldByName("options").SetAsInteger(0);
    dbs.Post();
    EXPECT_EQ(MessageOf([&] { bob->Call("ApplyDatabases", {dbs.Delta(), Variant("")}); }), refused);
    Load(dbs, alice->Call("GetDatabases", {Variant("")}));
    dbs.Append();
    dbs.FieldByName("db_id").SetAsString("-");
    dbs.FieldByName("db_name").SetAsString("Team");
    dbs.FieldByName("options").SetAsInteger(0);
    dbs.Post();
    // The reply is the new database's id, needed to find the row in the next listing. Its u_cnt is
    // 1 there, against 2 for the main database.
    const std::string team = VarToStr(alice->Call("ApplyDatabases", {dbs.Delta(), Variant("")}));
    EXPECT_EQ(team.size(), 26u);
    Load(dbs, alice->Call("GetDatabases", {Variant("")}));
    ASSERT_TRUE(dbs.Locate("db_id", Variant(team)));
    EXPECT_EQ(dbs.FieldByName("db_name").AsString(), "Team");
    EXPECT_EQ(dbs.FieldByName("u_cnt").AsInteger(), 1);
}

// Deletes a record that has a protected value and a file, then undoes it. Both must return with
// the record, under the old ids, so undo has to bring back more than the record's own row.
TEST_F(PeerModel, UndoRestoresADeletedRecordWithItsValuesAndFiles)
{
    const Variant main(Id("main"));
    TEvent signal;
    auto subAliceUndoListChanged =
        alice->OnUndoListChanged.Subscribe([&](TSekvarClient&) { signal.SetEvent(); });
    TClientDataSet ds;
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    ds.Delete();
    alice->Call("ApplyRecords", {main, ds.Delta(), Variant::Null()});
    Flush();
    // The id to undo is known only from the notice to the client, so the test must wait for it
    // before reading UndoId.
    ASSERT_TRUE(PumpUntil([&] { return alice->UndoId != 0; }, signal));
    EXPECT_EQ(alice->UndoAction, 3);
    Records(*alice, "web", ds);
    EXPECT_FALSE(LocateTitle(ds, "Bank"));
    TClientDataSet files;

    const int id = alice->UndoId;
    // Clears the signal left by the deletion, so that a later wait is woken by the notice about
    // the undo.
    signal.ResetEvent();
    // The reply tells the client what to reload: the database in item 0, the change flag 1 for
    // records in item 1 and the folder in item 3.
    const auto r = ngArrayItems(alice->CallWithParam("Undo", Variant(int32_t(id))));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(VarToStr(r[0]), Id("main"));
    EXPECT_EQ(VarToInt(r[1]), 1);
    EXPECT_EQ(VarToStr(r[3]), Id("web"));
    EXPECT_EQ(VarToStr(r[5]), "");
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    EXPECT_EQ(ds.FieldByName("record_id").AsString(), Id("bank"));
    EXPECT_EQ(ds.FieldByName("f_" + Id("pin")).AsInteger(), 4711);
    EXPECT_EQ(ds.FieldByName("options").AsInteger() & 2, 2);
    EXPECT_EQ(
        VarToStr(alice->Call("GetProtectedField", {main, Variant(Id("bank")), Variant(Id("password"))})),
        "b4nk-S3cret");
    Load(files, alice->Call("GetFiles", {main, Variant(Id("bank"))}));
    ASSERT_EQ(files.RecordCount(), 1);
    EXPECT_EQ(files.FieldByName("file_name").AsString(), "statement.txt");
    EXPECT_EQ(files.FieldByName("file_size").AsLargeInt(), 16);
    // The list is empty again; a second undo of the same id is refused.
    Flush();
    // An UndoId of 0 means that the user has nothing to undo. The old id was kept in a local
    // variable because the client's copy is overwritten here.
    ASSERT_TRUE(PumpUntil([&] { return alice->UndoId == 0; }, signal));
    EXPECT_EQ(MessageOf([&] { alice->CallWithParam("Undo", Variant(int32_t(id))); }),
              TPeerModel::NothingToUndoMessage);
}

// Follows an attachment from the client's disk to the server and back, and watches the mark on its
// record change with the first and the last file.
TEST_F(PeerModel, ApplyFilesPullsTheUploadAndMarksTheRecord)
{
    const Variant main(Id("main"));
    const std::string name = dir.path().string() + "/note.txt";
    {
        std::ofstream out(name, std::ios::binary);
        out << "attached text";
    }
    TClientDataSet files;
    Load(files, alice->Call("GetFiles", {main, Variant(Id("mailbox"))}));
    EXPECT_EQ(files.RecordCount(), 0);
    // Registers the file with the session and returns a name for it. The delta carries only this
    // name in file_data; the contents are fetched by the server while it handles ApplyFiles, so
    // the file must still exist at that time.
    const std::string upload = alice->AddOutgoingFile(name);
    files.Append();
    files.FieldByName("file_id").SetAsString("-");
    files.FieldByName("record_id").SetAsString(Id("mailbox"));
    files.FieldByName("file_name").SetAsString("note.txt");
    // The length of "attached text": 8 + 1 + 4 = 13 bytes.
    files.FieldByName("file_size").SetAsLargeInt(13);
    files.FieldByName("file_data").SetAsString(upload);
    files.Post();
    alice->Call("ApplyFiles", {main, files.Delta()});
    // GetFiles takes an array of record ids as well as a single id, as in the call above.
    Load(files, alice->Call("GetFiles", {main, Variant(ngVarArray({Variant(Id("mailbox"))}))}));
    ASSERT_EQ(files.RecordCount(), 1);
    EXPECT_EQ(files.FieldByName("file_name").AsString(), "note.txt");
    EXPECT_EQ(files.FieldByName("file_size").AsLargeInt(), 13);
    // A listing gives names and sizes without contents; those come through ExtractFile.
    EXPECT_TRUE(files.FieldByName("file_data").IsNull());
    TClientDataSet ds;
    Records(*alice, "mail", ds);
    // Mail has a single record, so the row is current after loading and needs no Locate.
    EXPECT_EQ(ds.FieldByName("options").AsInteger() & 2, 2);
    // The stored attachment extracts; a user without the right is refused.
    const std::string fileId = files.FieldByName("file_id").AsString();
    const std::string full = alice->ExtractFile(Id("main"), fileId, dir.path().string(), "");
    std::ifstream in(full, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "attached text");
    auto bob = Client("bob", "bob-pass");
    test::TempDir bobDir;
    EXPECT_EQ(MessageOf([&] { bob->ExtractFile(Id("main"), fileId, bobDir.path().string(), ""); }),
              TPeerModel::NoPermissionMessage);
    // Removing the last attachment clears the mark.
    files.Delete();
    alice->Call("ApplyFiles", {main, files.Delta()});
    Records(*alice, "mail", ds);
    EXPECT_EQ(ds.FieldByName("options").AsInteger() & 2, 0);
}

// Creates many rows at once over the control connection, then reads them as bob to show that
// generated records follow the same rules of access and masking as the others.
TEST_F(PeerModel, TestsAddRecordsThroughTheModel)
{
    const Variant added =
        peer->Control().Call("Peer.Model.AddRecords", {Variant(Id("main")), Variant(Id("work")),
                                                       Variant(int32_t(300)), Variant("Generated")});
    EXPECT_EQ(VarToInt(added), 300);
    auto bob = Client("bob", "bob-pass");
    TClientDataSet ds;
    Records(*bob, "work", ds);
    // The 300 new records plus the one the folder had before.
    EXPECT_EQ(ds.RecordCount(), 301);
    ASSERT_TRUE(LocateTitle(ds, "Generated 300"));
    EXPECT_EQ(ds.FieldByName("f_" + Id("pin")).AsInteger(), 300);
    // Titles and integer values count from 1 but the text values count from 0, so record 300
    // carries the number 299 here.
    EXPECT_EQ(ds.FieldByName("f_" + Id("user")).AsString(), "Generated User name 299");
    EXPECT_EQ(ds.FieldByName("f_" + Id("password")).AsString(), "******");
    // Records by id, across folders, with the folder's access checked.
    Load(ds, bob->Call("GetRecords",
                       {Variant(Id("main")), Variant(Id("web")), Variant(int32_t(0)),
                        ngVarArray({Variant(Id("bank")), Variant(Id("wiki")), Variant(Id("secret"))}),
                        Variant("")}));
    std::set<std::string> got;
    for (ds.First(); !ds.Eof(); ds.Next())
        got.insert(ds.FieldByName("record_id").AsString());
    EXPECT_EQ(got, (std::set<std::string>{Id("bank"), Id("wiki")}));
}

// Prepares one valid delta and damages or misdirects it in different ways. As the edit itself is
// valid, finding it stored afterwards would show that some bad call got through.
TEST_F(PeerModel, MalformedCallsGetAnErrorAndChangeNothing)
{
    const Variant main(Id("main"));
    TClientDataSet ds;
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    ds.Edit();
    ds.FieldByName("f_" + Id("user")).SetAsString("changed");
    ds.Post();
    const Variant deltaPacket = ds.Delta();
    const auto delta = VarArrayBytes(deltaPacket);
    // Half of a valid packet: it begins correctly and ends too early, which tests reading past the
    // start, while the plain text in the first case fails at once.
    const std::string half(reinterpret_cast<const char*>(delta.data()), delta.size() / 2);
    struct Case {
        const char* Method;
        std::vector<Variant> Params;
    };
    // The third case sends an intact delta to an unknown database, so that only the database can
    // be the reason for the error. Others leave out parameters or name objects and undo ids that
    // do not exist.
    const std::vector<Case> cases = {
        {"ApplyRecords", {main, Variant("not a packet"), Variant::Null()}},
        {"ApplyRecords", {main, VarByteArrayOf(half), Variant::Null()}},
        {"ApplyRecords", {Variant("no such database"), ds.Delta(), Variant::Null()}},
        {"ApplyFolders",
         {main, VarByteArrayOf(std::string("\x96\x19\xE0\xBD")), Variant(false), Variant::Null()}},
        {"GetFolders", {main}},
        {"GetRecords", {main, Variant(Id("nowhere")), Variant(int32_t(0)), Variant(), Variant("")}},
        {"GetProtectedField", {main, Variant("x"), Variant("y")}},
        {"Undo", {Variant(int32_t(12345))}},
    };
    // Only the fact of an error is checked, since the wording differs from case to case.
    for (const auto& k : cases)
        EXPECT_NE(MessageOf([&] { alice->Call(k.Method, k.Params); }), "no error") << k.Method;
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    EXPECT_EQ(ds.FieldByName("f_" + Id("user")).AsString(), "alice");
    // The stand-in still serves.
    EXPECT_EQ(VarToStr(alice->Call("GetFolderPath", {main, Variant(Id("web"))})),
              Id("main") + "\\" + Id("web"));
}

TEST_F(PeerModel, DataFolderKeepsChangesBetweenRuns)
{
    test::TempDir data;
    // Replaces the fixture's peer and client with a pair that uses the data folder. It is called
    // again for the second run with the same arguments, including --sample, so stored tables must
    // win over the sample's.
    auto start = [&] {
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--data", data.path().string(), "--tls-cert", cert.CertFile,
                                     "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        alice = Client("alice", "alice-pass");
    };
    start();
    TClientDataSet ds;
    Records(*alice, "web", ds);
    ASSERT_TRUE(LocateTitle(ds, "Bank"));
    ds.Edit();
    ds.FieldByName("record_title").SetAsString("Savings bank");
    ds.Post();
    alice->Call("ApplyRecords", {Variant(Id("main")), ds.Delta(), Variant::Null()});
    // The client goes first, while its server is still there, and then the process. Both must be
    // gone before the restart so that two processes do not use the folder together.
    alice.reset();
    peer.reset();
    start();
    Records(*alice, "web", ds);
    EXPECT_TRUE(LocateTitle(ds, "Savings bank"));
    EXPECT_FALSE(LocateTitle(ds, "Bank"));
    // The protected value and the rights are checked as well as the title, as they must survive a
    // restart too.
    EXPECT_EQ(VarToStr(alice->Call("GetProtectedField",
                                   {Variant(Id("main")), Variant(Id("bank")), Variant(Id("password"))})),
              "b4nk-S3cret");
    EXPECT_TRUE(alice->HasRight(Id("main"), urObjectOwner, "", ""));
}

} // namespace
} // namespace kastelo
