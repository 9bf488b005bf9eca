// Databases, folders, field definitions, records and search through late-bound calls, as a
// script makes them, against kastelo-peer --session --sample over TLS.
#include <gtest/gtest.h>

#include "api/Connection.h"
#include "api/DbObjects.h"
#include "api/RecordSearch.h"
#include "api/Records.h"
#include "core/rpc/ngVariantStream.h"
#include "core/settings/MemorySettings.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/ErrorText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempHives.h"

namespace kastelo::api
{
namespace
{

using test::MessageOf;

// Turns a Variant back into the object it holds. Throws std::runtime_error when there is none, so
// a missing object ends a test with an exception and not a null dereference. The caller's Variant
// has to stay alive while the reference is in use; in nested calls such as Get(Get(...)) the
// temporary lives to the end of the full expression, which is long enough.
IDispatch& D(const Variant& V)
{
    IDispatch* d = VarToDispatch(V);
    if (!d) throw std::runtime_error("none");
    return *d;
}

// Late-bound property read. Args carries the index of an indexed property, a number or a name for
// "items" and a field name for "Value".
Variant Get(const Variant& O, const std::string& Name, std::vector<Variant> Args = {})
{
    return DispGet(D(O), Name, std::move(Args));
}
std::string Str(const Variant& O, const std::string& Name, std::vector<Variant> Args = {})
{
    return VarToStr(Get(O, Name, std::move(Args)));
}
Variant Call(const Variant& O, const std::string& Name, std::vector<Variant> Args = {})
{
    return DispCall(D(O), Name, std::move(Args));
}
// The value comes before the index arguments: Put(bank, "Value", v, {field}) writes v under that
// field.
void Put(const Variant& O, const std::string& Name, const Variant& V, std::vector<Variant> Args = {})
{
    DispPut(D(O), Name, V, std::move(Args));
}
// Reads a list by count and index, which gives the index order. Enumerated gives the for-each
// order, and the tests rely on the two being different.
std::vector<std::string> Names(const Variant& List, const char* Property = "name")
{
    std::vector<std::string> out;
    const int n = VarToInt(Get(List, "count"));
    for (int i = 0; i < n; ++i)
        out.push_back(Str(Get(List, "items", {Variant(int32_t(i))}), Property));
    return out;
}
// The enumeration's order, as a for-each loop sees it.
std::vector<std::string> Enumerated(const Variant& List, const char* Property = "name")
{
    Variant e = Get(List, "_NewEnum");
    void* p = nullptr;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(e.ObjectRef()->QueryInterface(IID_IEnumVARIANT, &p), S_OK);
    // QueryInterface hands out a counted reference, so the pointer is adopted and its count is
    // given back when en goes out of scope.
    auto en = TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
    std::vector<std::string> out;
    Variant slot;
    // One item per round. At the end Next returns S_FALSE, which is not S_OK, and the loop stops.
    while (en->Next(1, &slot, nullptr) == S_OK)
        out.push_back(Str(slot, Property));
    return out;
}
// Flattens the parameters of a recorded call to text, so that a whole call is checked with one
// comparison.
std::vector<std::string> Params(const test::TSessionPeer::Packet& P)
{
    std::vector<std::string> out;
    // The markers are chosen before VarToStr runs, so an unassigned or null parameter stays
    // distinct from an empty string, which comes out as "". Arrays are reduced to a marker; a test
    // that cares about an element reads the packet itself.
    for (const auto& v : ngArrayItems(P.Params))
        out.push_back(v.IsEmpty()   ? "<unassigned>"
                      : v.IsNull()  ? "<null>"
                      : v.IsArray() ? "<array>"
                                    : VarToStr(v));
    return out;
}

// Fixture with a peer process, a connection and a logon of its own for each test, so the call
// counts taken from the peer start at zero and sample data changed by one test is not seen by the
// next.
class ObjectModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(dir.path().string());
        // The certificate files are made first because their paths are part of the peer's command
        // line.
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        conn = TComPtr<TConnection>(
            new TConnection(std::make_unique<TBaseAppConfig>(std::make_unique<TMemorySettings>())));
        // Far longer than a local reply needs, so a slow machine does not turn into a failed test.
        conn->Client().ReplyTimeout = 20000;
        Variant c = Variant::FromDispatch(static_cast<IDispatch*>(conn.Get()));
        // Host, port and fingerprint are set before "connected", since writing true there opens
        // the connection with them. The logon follows, and the databases are read after it.
        Put(c, "host", Variant("127.0.0.1"));
        Put(c, "port", Variant(peer->Port));
        Put(c, "fingerprint", Variant(peer->Fingerprint));
        Put(c, "connected", Variant(true));
        Call(c, "logon", {Variant("alice"), Variant("alice-pass")});
        server = Get(c, "Server");
        databases = Get(server, "databases");
        main = Get(databases, "items", {Variant("Main database")});
    }
    // The pending register is reached through a free function and outlives the fixture, so it is
    // emptied by hand. The objects are then released from the inside out, database, list and
    // server before the connection they came from.
    void TearDown() override
    {
        // Nothing left in the register for the next test.
        while (PendingItems().Count() > 0)
            PendingItems().Remove(PendingItems()[0].List.Get());
        main.Clear();
        databases.Clear();
        server.Clear();
        conn.Reset();
        // Only now that no thread of the connection can still wait on it.
        scopedClock.reset();
        clock.reset();
    }
    // Time of the pending register (and every timed wait) moves only when the test says so.
    test::TFakeClock& UseFakeClock()
    {
        // Starts from the current tick count, so times already taken while SetUp connected stay
        // comparable and nothing seems to jump.
        clock = std::make_unique<test::TFakeClock>(GetTickCount64());
        // Refers to *clock, therefore it is created after the clock, reset before it in TearDown
        // and declared after it below.
        scopedClock = std::make_unique<test::TScopedClock>(*clock);
        return *clock;
    }
    // Looks a path up from the main database. A path that does not exist raises the script error,
    // which tests catch with MessageOf.
    Variant Folder(const std::string& Path) { return Call(main, "folderByPath", {Variant(Path)}); }

    // Members are destroyed in reverse order, so the temporary directory with the certificate
    // files outlives the peer that was started with them.
    test::TempHives hives;
    test::TempDir dir;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    std::unique_ptr<test::TFakeClock> clock;
    std::unique_ptr<test::TScopedClock> scopedClock;
    TComPtr<TConnection> conn;
    Variant server, databases, main;
};

TEST_F(ObjectModel, DatabasesFoldersAndPaths)
{
    // ObjectRef comparisons check identity: a second read has to give the same object, not an
    // equal copy.
    EXPECT_EQ(Get(server, "databases").ObjectRef(), databases.ObjectRef()) << "the same list";
    EXPECT_EQ(Names(databases).size(), 2u);
    const auto gets = peer->CallsOf("GetDatabases");
    ASSERT_EQ(gets.size(), 1u) << "loaded once";
    EXPECT_EQ(Params(gets[0]), std::vector<std::string>{""});

    // A database is the root of its tree: no parent folder, itself as its Database, and an empty
    // path.
    EXPECT_EQ(Get(main, "parentFolder").ObjectRef(), nullptr);
    EXPECT_EQ(Get(main, "Database").ObjectRef(), main.ObjectRef());
    EXPECT_EQ(Get(main, "Connection").ObjectRef(), static_cast<IDispatch*>(conn.Get()));
    EXPECT_EQ(Str(main, "path"), "");
    EXPECT_EQ(Enumerated(Get(main, "folders")), (std::vector<std::string>{"Servers", "Web accounts"}));
    const auto folders = peer->CallsOf("GetFolders");
    ASSERT_EQ(folders.size(), 1u);
    // The empty second parameter asks for the top-level folders. Further down the same call
    // carries the id of "Web accounts" there to load its subfolders.
    EXPECT_EQ(Params(folders[0]), (std::vector<std::string>{Str(main, "id"), "", "<unassigned>"}));

    // Lookup ignores case and accepts one trailing separator, while "path" is built from the
    // stored names, so the input spelling does not come back.
    Variant work = Folder("web ACCOUNTS\\mail\\Work mail\\");
    EXPECT_EQ(Str(work, "path"), "Web accounts\\Mail\\Work mail");
    EXPECT_EQ(Str(Get(work, "parentFolder"), "name"), "Mail");
    EXPECT_EQ(Get(work, "Database").ObjectRef(), main.ObjectRef());
    Variant web = Folder("Web accounts");
    EXPECT_EQ(Get(web, "parentFolder").ObjectRef(), main.ObjectRef()) << "a top-level folder's parent";
    // An empty path names the starting folder itself.
    EXPECT_EQ(Call(web, "folderByPath", {Variant("")}).ObjectRef(), web.ObjectRef());
    EXPECT_EQ(Get(Get(web, "folders"), "parentFolder").ObjectRef(), web.ObjectRef());
    EXPECT_EQ(Get(databases, "parentFolder").ObjectRef(), nullptr);
    EXPECT_EQ(Str(web, "clsName"), "folder");

    // A missing name, a leading separator and a doubled separator are all refused, and the message
    // quotes the path exactly as it was given. An empty part inside a path is therefore not
    // skipped.
    for (const char* bad : {"Web accounts\\Nope", "\\Web accounts", "Web accounts\\\\Mail"})
        EXPECT_EQ(MessageOf([&] { Folder(bad); }), std::string("Folder '") + bad + "' does not exist.");
    const auto sub = peer->CallsOf("GetFolders");
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(Params(sub[1]), (std::vector<std::string>{Str(main, "id"), Str(web, "id"), "<unassigned>"}));
}

TEST_F(ObjectModel, FieldDefinitions)
{
    Variant web = Folder("Web accounts");
    Variant fields = Get(web, "fields");
    EXPECT_EQ(Get(Folder("Web accounts\\Mail"), "fields").ObjectRef(), fields.ObjectRef())
        << "a folder below its fields folder shares the list";
    EXPECT_NE(Get(Folder("Servers"), "fields").ObjectRef(), fields.ObjectRef());
    // Three folders were asked for their fields but two calls were made, one for "Web accounts"
    // and one for "Servers". "Mail" used the list already loaded for its ancestor.
    ASSERT_EQ(peer->CallsOf("GetFields").size(), 2u);
    EXPECT_EQ(Params(peer->CallsOf("GetFields")[0]),
              (std::vector<std::string>{Str(main, "id"), Str(web, "id")}));

    Variant password = Get(fields, "items", {Variant("PASSWORD")});
    EXPECT_TRUE(VarToBool(Get(password, "isProtected")));
    // The code is derived from the id: "f_" followed by the id in lower case.
    EXPECT_EQ(Str(password, "code"), "f_" + LowerCase(Str(password, "id")));
    // A leading "$" makes "items" look up by code instead of by name, so "$record_title" finds the
    // field named "Title".
    Variant title = Get(fields, "items", {Variant("$record_title")});
    EXPECT_EQ(Str(title, "name"), "Title");
    EXPECT_EQ(Str(title, "code"), "record_title");
    EXPECT_FALSE(VarToBool(Get(title, "isProtected")));
    EXPECT_EQ(Call(fields, "itemByCode", {Variant(UpperCase(Str(password, "code")))}).ObjectRef(),
              password.ObjectRef());
    // A leading "?" turns a failed lookup into an empty object reference instead of an error.
    EXPECT_EQ(Call(fields, "itemByCode", {Variant("?f_missing")}).ObjectRef(), nullptr);
    // The message drops the "$" prefix but otherwise keeps the caller's spelling, as "F_Missing"
    // shows below.
    EXPECT_EQ(MessageOf([&] { Get(fields, "items", {Variant("$f_missing")}); }),
              "Field 'f_missing' not found.");
    EXPECT_EQ(MessageOf([&] { Call(fields, "itemByCode", {Variant("F_Missing")}); }),
              "Field 'F_Missing' not found.");

    const auto order = Enumerated(fields);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"Title", "User name", "Password"}))
        << "enumeration follows field_position";
    EXPECT_NE(Names(fields), order) << "items by index follow the id order";

    // The two refusals differ on purpose of the call: applying a definition is reported as not
    // implemented, removing it as not allowed.
    EXPECT_EQ(MessageOf([&] { Call(password, "applyChanges"); }), "This feature is not implemented.");
    EXPECT_EQ(MessageOf([&] { Call(password, "remove"); }), "This operation is not allowed.");
    // The name itself does not resolve, so a script fails before any call is made.
    EXPECT_THROW(DispIdOfName(D(fields), "newItem"), EOleException) << "a field list has no editing";
}

TEST_F(ObjectModel, FieldsFolderOfAFolder)
{
    Variant folders = Get(main, "folders");
    // The late-bound interface is left here for the C++ list, because the test has to alter a
    // column in the list's local data.
    auto* list = dynamic_cast<TFolderList*>(TAutoObject::FromDispatch(folders.ObjectRef()));
    ASSERT_NE(list, nullptr);
    // Rewrites fields_folder_id of one folder row. MergeChangeLog makes the edit part of the base
    // data, so the row does not stay behind as an unapplied change. The lambda returns nothing,
    // which lets it use ASSERT_TRUE.
    auto setFieldsFolder = [&](const char* Folder, const Variant& Value) {
        TClientDataSet& d = list->Data();
        ASSERT_TRUE(d.Locate("folder_name", Variant(Folder)));
        d.Edit();
        d.FieldByName("fields_folder_id").SetAsVariant(Value);
        d.Post();
        d.MergeChangeLog();
    };
    // Without a fields folder: the database's own list, shared.
    setFieldsFolder("Servers", Variant::Null());
    EXPECT_EQ(Get(Get(folders, "items", {Variant("Servers")}), "fields").ObjectRef(),
              Get(main, "fields").ObjectRef());
    // The empty folder id in the request stands for the database's own field list.
    EXPECT_EQ(Params(peer->CallsOf("GetFields").back()), (std::vector<std::string>{Str(main, "id"), ""}));
    // A fields folder that is neither the folder nor one of its ancestors.
    setFieldsFolder("Web accounts", Variant(Str(Get(folders, "items", {Variant("Servers")}), "id")));
    // "Servers" is a sibling of "Web accounts", so the walk towards the root never meets it and
    // the lookup fails instead of using a foreign list.
    EXPECT_EQ(MessageOf([&] { Get(Get(folders, "items", {Variant("Web accounts")}), "fields"); }),
              "Unable to find fields structure.");
}

TEST_F(ObjectModel, RecordValuesByFieldName)
{
    Variant web = Folder("Web accounts");
    Variant records = Get(web, "records");
    const auto gets = peer->CallsOf("GetRecords");
    ASSERT_EQ(gets.size(), 1u);
    // The list is loaded once for the folder; the two nulls are sent as nulls, not as empty
    // strings.
    EXPECT_EQ(Params(gets[0]),
              (std::vector<std::string>{Str(main, "id"), Str(web, "id"), "0", "<null>", "<null>"}));
    Variant bank = Get(records, "items", {Variant("bank")});
    EXPECT_EQ(Str(bank, "title"), "Bank");
    // Field names and "$" codes are both matched without regard to case.
    EXPECT_EQ(Str(bank, "Value", {Variant("user NAME")}), "alice");
    EXPECT_EQ(Str(bank, "Value", {Variant("$RECORD_TITLE")}), "Bank");
    EXPECT_EQ(Str(bank, "Value", {Variant("Password")}), "******") << "the list holds the mask";
    // The list holds no clear text for a protected field, so this read goes to the server. The
    // next read is of an unprotected field and is answered locally, which is why exactly one
    // GetProtectedField call is expected after both.
    EXPECT_EQ(Str(bank, "protectedValue", {Variant("password")}), "b4nk-S3cret");
    EXPECT_EQ(Str(bank, "protectedValue", {Variant("User name")}), "alice") << "unprotected: local";
    const auto prot = peer->CallsOf("GetProtectedField");
    ASSERT_EQ(prot.size(), 1u);
    Variant password = Get(Get(web, "fields"), "items", {Variant("Password")});
    EXPECT_EQ(Params(prot[0]),
              (std::vector<std::string>{Str(main, "id"), Str(bank, "id"), Str(password, "id")}));
    EXPECT_EQ(Str(bank, "modifiedBy"), "Alice Admin");
    EXPECT_GT(VarToDouble(Get(bank, "timeCreated")), 46000.0);
    EXPECT_EQ(Get(bank, "fields").ObjectRef(), Get(web, "fields").ObjectRef());
    EXPECT_EQ(Str(bank, "clsName"), "datarecord");

    EXPECT_EQ(MessageOf([&] { Put(bank, "Value", Variant(1.0), {Variant("$time_created")}); }),
              "Field '$time_created' is read only.");
    // An unknown plain name is reported as an item, an unknown "$" code as a field, because the
    // two go through different lookups.
    EXPECT_EQ(MessageOf([&] { Put(bank, "Value", Variant("x"), {Variant("No such field")}); }),
              "Item 'No such field' not found.");
    // A column without a definition: refused before the value is stored.
    EXPECT_EQ(MessageOf([&] { Put(bank, "Value", Variant("img"), {Variant("$image_id")}); }),
              "Field 'image_id' not found.");
    EXPECT_FALSE(VarToBool(Get(records, "hasChanges"))) << "nothing was stored";
    // With no change in the list applyChanges returns without calling the server.
    Call(records, "applyChanges");
    EXPECT_TRUE(peer->CallsOf("ApplyRecords").empty());

    EXPECT_EQ(Str(Call(records, "itemByValue", {Variant("User name"), Variant("ALICE")}), "name"), "Bank");
    EXPECT_EQ(Str(Call(records, "itemByValue", {Variant("Title"), Variant("bank")}), "name"), "Bank")
        << "the title goes by name";
    // Here the "?" stands before the field name, yet it governs the result: no match gives an
    // empty reference. Without it the same search raises "Item not found."
    EXPECT_EQ(Call(records, "itemByValue", {Variant("?User name"), Variant("nobody")}).ObjectRef(), nullptr);
    EXPECT_EQ(MessageOf([&] {
                  Call(records, "itemByValue", {Variant("User name"), Variant("nobody")});
              }),
              "Item not found.");
}

TEST_F(ObjectModel, NewChangedAndDeletedRecordsWithApplyAndCancel)
{
    Variant servers = Folder("Servers");
    Variant records = Get(servers, "records");
    Variant added = Call(records, "newItem", {Variant("Mail relay")});
    Put(added, "Value", Variant("relay.example"), {Variant("Host")});
    Put(added, "Value", Variant("r3lay"), {Variant("Password")});
    // The register finds an entry by list and item together. Index 0 means it is the first one, so
    // the unprotected Host written just before left no entry ahead of it.
    EXPECT_EQ(
        PendingItems().IndexOf(static_cast<TMyAutoObject*>(TAutoObject::FromDispatch(records.ObjectRef())),
                               static_cast<TMyAutoObject*>(TAutoObject::FromDispatch(added.ObjectRef()))),
        0)
        << "a written protected value waits in the register";
    EXPECT_EQ(Str(added, "modifiedBy"), conn->Client().UserDisplayName);
    EXPECT_FALSE(conn->Client().UserDisplayName.empty());
    Call(records, "applyChanges");
    auto applied = peer->CallsOf("ApplyRecords");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(Params(applied[0]), (std::vector<std::string>{Str(main, "id"), "<array>", "<null>"}));
    // After the apply the local row holds the mask again, so the clear text in the next check can
    // come only from the server. The register has to be empty too, or its timer would later report
    // a loss for values already stored.
    EXPECT_EQ(Str(added, "Value", {Variant("Password")}), "******") << "masked after the apply";
    EXPECT_EQ(Str(added, "protectedValue", {Variant("Password")}), "r3lay") << "stored on the server";
    EXPECT_EQ(PendingItems().Count(), 0);

    // Read back from the server, then changed again and a second record with it: one call.
    Call(records, "refresh");
    Variant again = Get(records, "items", {Variant("mail RELAY")});
    // The id is given on the client when the record is made and is kept by the server, so
    // references to the record stay valid across the apply and the refresh.
    EXPECT_EQ(Str(again, "id"), Str(added, "id")) << "the new record kept the id it was given";
    EXPECT_EQ(Str(again, "Value", {Variant("Host")}), "relay.example");
    Put(again, "Value", Variant("relay2.example"), {Variant("Host")});
    Put(Get(records, "items", {Variant("Gateway")}), "title", Variant("Gateway 2"));
    // Called on one record, but the whole list is applied: the renamed "Gateway" goes in the same
    // call.
    Call(again, "applyChanges");
    applied = peer->CallsOf("ApplyRecords");
    ASSERT_EQ(applied.size(), 2u) << "two changed records go in one call";
    // Changes the same record again without a refresh in between, to show that an apply leaves the
    // row ready for another change.
    Put(again, "Value", Variant("relay3.example"), {Variant("Host")});
    Call(records, "applyChanges");
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 3u) << "a second change of a record after its apply";

    // Cancel, then delete with apply.
    Put(again, "title", Variant("Renamed"));
    // Goes back to the last applied state, so the title is "Mail relay" again and the applied host
    // is not touched.
    Call(records, "cancelChanges");
    EXPECT_EQ(Str(again, "title"), "Mail relay");
    // remove marks the record locally; the fourth ApplyRecords call comes from the applyChanges
    // after it.
    Call(again, "remove");
    Call(records, "applyChanges");
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 4u);
    Call(records, "refresh");
    EXPECT_FALSE(VarToBool(Call(records, "itemExists", {Variant("Mail relay")})));
    EXPECT_EQ(Str(Get(records, "items", {Variant("Gateway 2")}), "Value", {Variant("Host")}), "gw.example");
}

TEST_F(ObjectModel, AChangeLeftUnappliedPastThePendingTimerMakesApplyFail)
{
    // The fake clock is installed before the first write, so the time stamped on the pending entry
    // comes from it.
    test::TFakeClock& clock = UseFakeClock();
    Variant records = Get(Folder("Servers"), "records");
    Variant gateway = Get(records, "items", {Variant("Gateway")});
    Put(gateway, "Value", Variant("new-host"), {Variant("Host")});
    // This protected value is what enters the register. The host written above belongs to the same
    // record and shares its fate when the time runs out.
    Put(gateway, "Value", Variant("new-pass"), {Variant("Password")});
    clock.Advance(9900);
    // Tick is driven by hand with the fake time. 9900 ms is still inside the limit; the further
    // 100 ms make 10000, and the entry is dropped.
    PendingItems().Tick(GetTickCount64());
    EXPECT_EQ(Str(gateway, "Value", {Variant("Host")}), "new-host") << "9.9 seconds: still there";
    clock.Advance(100);
    PendingItems().Tick(GetTickCount64());
    EXPECT_EQ(Str(gateway, "Value", {Variant("Host")}), "gw.example") << "every change of the record went";
    // The loss is raised once. This apply fails in place of succeeding with nothing to send, and
    // after the report the list works normally again.
    EXPECT_EQ(MessageOf([&] { Call(records, "applyChanges"); }), kChangesDiscardedMessage);
    EXPECT_TRUE(peer->CallsOf("ApplyRecords").empty()) << "nothing was sent as if it had been applied";
    // The next change applies normally.
    Put(gateway, "Value", Variant("new-host"), {Variant("Host")});
    Call(records, "applyChanges");
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
}

TEST_F(ObjectModel, ALossOfOneRecordIsNotClearedByAChangeOfAnother)
{
    test::TFakeClock& clock = UseFakeClock();
    Variant records = Get(Folder("Servers"), "records");
    Variant relay = Call(records, "newItem", {Variant("Relay")});
    // Applied at once, so "Relay" is an ordinary stored record and its creation accounts for the
    // one call counted below.
    Call(records, "applyChanges");
    ASSERT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
    Variant gateway = Get(records, "items", {Variant("Gateway")});
    Put(gateway, "Value", Variant("lost-pass"), {Variant("Password")});
    Put(gateway, "Value", Variant("lost.example"), {Variant("Host")});
    clock.Advance(10000);
    PendingItems().Tick(GetTickCount64());
    // A protected write to another record of the same list after the loss.
    Put(relay, "Value", Variant("relay-pass"), {Variant("Password")});
    // The loss is remembered for the gateway, so a new pending value of the relay must not wipe it
    // out. The apply fails before anything is sent and the call count stays at 1.
    EXPECT_EQ(MessageOf([&] { Call(records, "applyChanges"); }), kChangesDiscardedMessage)
        << "the gateway's password and host were lost";
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
    // The relay's change was not dropped with the report: the next apply sends it.
    Call(records, "applyChanges");
    ASSERT_EQ(peer->CallsOf("ApplyRecords").size(), 2u);
    // Reloads the list so that the password is read for a record that came from the server.
    Call(records, "refresh");
    EXPECT_EQ(Str(Get(records, "items", {Variant("Relay")}), "protectedValue", {Variant("Password")}),
              "relay-pass");
}

TEST_F(ObjectModel, FoldersAndDatabasesCreatedRenamedAndDeleted)
{
    Variant web = Folder("Web accounts");
    Variant folders = Get(web, "folders");
    Variant made = Call(folders, "newItem", {Variant("Shops")});
    Call(folders, "applyChanges");
    auto applied = peer->CallsOf("ApplyFolders");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(Params(applied[0]), (std::vector<std::string>{Str(main, "id"), "<array>", "False", "<null>"}));
    Call(folders, "refresh");
    Variant shops = Call(main, "folderByPath", {Variant("Web accounts\\shops")});
    // The new folder is looked up again by path after the refresh and still has the id it was
    // given when it was made.
    EXPECT_EQ(Str(shops, "id"), Str(made, "id"));
    EXPECT_EQ(Str(Get(shops, "parentFolder"), "id"), Str(web, "id"));

    // Two renames in one folder list: refused, both cancelled, nothing sent.
    Put(shops, "name", Variant("Shops 2"));
    Put(Get(folders, "items", {Variant("Mail")}), "name", Variant("Mail 2"));
    // A folder list sends one changed folder per apply. With two, the error comes before any call
    // and both renames are rolled back, as the old names below show.
    EXPECT_EQ(MessageOf([&] { Call(folders, "applyChanges"); }), kSingleChangeMessage);
    EXPECT_EQ(Str(shops, "name"), "Shops");
    EXPECT_EQ(Str(Get(folders, "items", {Variant("Mail")}), "name"), "Mail");
    EXPECT_EQ(peer->CallsOf("ApplyFolders").size(), 1u);

    // A permission-state change while another folder's rename is unapplied: refused, the rename
    // stays a change of the list instead of vanishing unsent.
    Put(shops, "name", Variant("Shops 2"));
    Variant mailItem = Get(folders, "items", {Variant("Mail")});
    // ApplyPermissions is called on the C++ object directly. mailItem holds the reference that
    // keeps this raw pointer valid, also across the refresh further down.
    auto* mail = dynamic_cast<TFolder*>(TAutoObject::FromDispatch(mailItem.ObjectRef()));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->InheritanceState(), 17);
    EXPECT_EQ(MessageOf([&] { mail->ApplyPermissions(Variant::Null(), 0, Variant::Null()); }),
              kSingleChangeMessage);
    // Unlike the refused applyChanges above, this refusal cancels nothing: the rename is still in
    // the list and goes out with the next apply.
    EXPECT_TRUE(VarToBool(Get(folders, "hasChanges")));
    EXPECT_EQ(Str(shops, "name"), "Shops 2");
    EXPECT_EQ(peer->CallsOf("ApplyFolders").size(), 1u);
    Call(folders, "applyChanges");
    EXPECT_EQ(peer->CallsOf("ApplyFolders").size(), 2u);
    // Alone, the state change goes with the row.
    EXPECT_TRUE(mail->ApplyPermissions(Variant::Null(), 0, Variant::Null()));
    applied = peer->CallsOf("ApplyFolders");
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(mail->InheritanceState(), 0);
    // Until here the state could be just the local value; after a reload it has to come from the
    // server.
    Call(folders, "refresh");
    EXPECT_EQ(mail->InheritanceState(), 0) << "stored by the server";

    // The variable still refers to the same folder, which by now is called "Shops 2".
    Call(shops, "remove");
    Call(folders, "applyChanges");
    Call(folders, "refresh");
    EXPECT_FALSE(VarToBool(Call(folders, "itemExists", {Variant("Shops 2")})));
}

TEST_F(ObjectModel, ANewDatabaseWaitsForItsIdAndGoesWhenLeftUnapplied)
{
    test::TFakeClock& clock = UseFakeClock();
    Variant made = Call(databases, "newItem", {Variant("Scratch")});
    // A new database has a placeholder id until it is applied, in contrast to records and folders,
    // which have theirs from the start.
    EXPECT_EQ(Str(made, "id"), "-");
    clock.Advance(10000);
    PendingItems().Tick(GetTickCount64());
    // The row existed only as an unapplied change, so dropping it removes the database from the
    // list altogether.
    EXPECT_FALSE(VarToBool(Call(databases, "itemExists", {Variant("Scratch")})));
    EXPECT_EQ(MessageOf([&] { Call(databases, "applyChanges"); }), kChangesDiscardedMessage);

    made = Call(databases, "newItem", {Variant("Scratch")});
    Call(databases, "applyChanges");
    const auto applied = peer->CallsOf("ApplyDatabases");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(Params(applied[0]), (std::vector<std::string>{"<array>", "<null>"}));
    // The existing object takes over the real id after the apply; the script does not have to
    // fetch it again.
    EXPECT_TRUE(IsGuidCode(Str(made, "id"))) << Str(made, "id");
    Call(databases, "refresh");
    EXPECT_EQ(Str(Get(databases, "items", {Variant("scratch")}), "id"), Str(made, "id"));
}

TEST_F(ObjectModel, FoldersAreFoundByNameAndSearchHitsByTheirFolderId)
{
    Variant servers = Folder("Servers");
    const std::string serversId = Str(servers, "id");
    // Makes sure the id is a real one, since the next two checks would prove nothing with an empty
    // string.
    ASSERT_EQ(serversId.size(), 26u);
    EXPECT_EQ(MessageOf([&] { Folder(serversId); }), "Folder '" + serversId + "' does not exist.")
        << "an id is no name";
    EXPECT_EQ(MessageOf([&] { Call(main, "folderByPath", {Variant("Servers\\" + serversId)}); }),
              "Folder 'Servers\\" + serversId + "' does not exist.");

    // A folder whose name holds the separator, with a record in it.
    Variant folders = Get(servers, "folders");
    Call(folders, "newItem", {Variant("Net\\Lab")});
    Call(folders, "applyChanges");
    Call(folders, "refresh");
    // Fetched by name from the list, because in a path the backslash would be read as a separator
    // between "Net" and "Lab".
    Variant lab = Get(folders, "items", {Variant("Net\\Lab")});
    Variant records = Get(lab, "records");
    Variant probe = Call(records, "newItem", {Variant("Probe")});
    Put(probe, "Value", Variant("probe.lab.example"), {Variant("Host")});
    Call(records, "applyChanges");

    Variant search = Call(main, "newSearch");
    Put(search, "text", Variant("probe.lab"));
    Variant hits = Call(search, "execute");
    ASSERT_EQ(VarToInt(Get(hits, "count")), 1);
    Variant hit = Get(hits, "items", {Variant(int32_t(0))});
    EXPECT_EQ(Str(hit, "Value", {Variant("Host")}), "probe.lab.example");
    // The hit's folder is found by its id. Its path "Servers\Net\Lab" looks like three levels but
    // is two, so resolving it from the text would lead nowhere.
    EXPECT_EQ(Str(Get(hit, "parentFolder"), "id"), Str(lab, "id"));
    EXPECT_EQ(Str(Get(hit, "parentFolder"), "path"), "Servers\\Net\\Lab");
}

TEST_F(ObjectModel, SearchRequestsAndResults)
{
    Variant search = Call(main, "newSearch");
    EXPECT_TRUE(VarToBool(Get(search, "ignoreCase")));
    EXPECT_TRUE(VarToBool(Get(search, "recursive")));
    EXPECT_FALSE(VarToBool(Get(search, "exactMatch")));
    Variant all = Call(search, "execute");
    auto finds = peer->CallsOf("FindRecords");
    ASSERT_EQ(finds.size(), 1u);
    // The request is one string of Name=Value lines. A false option has no line at all, which is
    // why ExactMatch is missing here and IgnoreCase is missing in the next request.
    EXPECT_EQ(Params(finds[0]),
              std::vector<std::string>{"IgnoreCase=1\r\nRecursive=1\r\nDbId=" + Str(main, "id") + "\r\n"})
        << "no Text line for an empty text, no FolderId line on a database";
    EXPECT_EQ(VarToInt(Get(all, "count")), 5);

    Put(search, "text", Variant("MAIL"));
    Put(search, "exactMatch", Variant(true));
    // A number is accepted for a boolean property; 0 counts as false.
    Put(search, "ignoreCase", Variant(int32_t(0)));
    Call(search, "execute");
    finds = peer->CallsOf("FindRecords");
    EXPECT_EQ(Params(finds.back()),
              std::vector<std::string>{"Text=MAIL\r\nExactMatch=1\r\nRecursive=1\r\nDbId=" + Str(main, "id") +
                                       "\r\n"});

    // A text with a line break cannot add lines of its own.
    for (const char* bad : {"x\r\nFolderId=other", "x\nDbId=other", "x\r"})
        EXPECT_EQ(MessageOf([&] { Put(search, "text", Variant(bad)); }), "Invalid parameter.");
    // A refused text leaves the previous one in place.
    EXPECT_EQ(Str(search, "text"), "MAIL");

    Variant web = Folder("Web accounts");
    Variant inWeb = Call(web, "newSearch");
    Put(inWeb, "text", Variant("alice"));
    Variant results = Call(inWeb, "execute");
    finds = peer->CallsOf("FindRecords");
    // A search started on a folder adds FolderId after the DbId line.
    EXPECT_EQ(Params(finds.back()),
              std::vector<std::string>{"Text=alice\r\nIgnoreCase=1\r\nRecursive=1\r\nDbId=" +
                                       Str(main, "id") + "\r\nFolderId=" + Str(web, "id") + "\r\n"});
    // Bank (alice), Alice's secret (title) in Web accounts and Mailbox (alice@...) in Mail.
    EXPECT_EQ(Enumerated(results), (std::vector<std::string>{"Alice's secret", "Bank", "Mailbox"}));
    auto* list = dynamic_cast<TSearchResultsList*>(TAutoObject::FromDispatch(results.ObjectRef()));
    ASSERT_NE(list, nullptr);
    // Three hits from two folders give two lists: "Bank" and "Alice's secret" share one, "Mailbox"
    // has the other.
    EXPECT_EQ(list->RecordListCount(), 2) << "one hidden list per folder";
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(Str(Get(results, "items", {Variant(int32_t(i))}), "id"));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "items by index follow the id order";

    Variant mailbox = Get(results, "items", {Variant("Mailbox")});
    // Nothing has needed the folder of a hit so far. Reading a value by field name does, because
    // the name is resolved through the folder's field definitions, and that triggers the one path
    // request. The later reads reuse the folder.
    EXPECT_TRUE(peer->CallsOf("GetFolderPathEx").empty());
    EXPECT_EQ(Str(mailbox, "Value", {Variant("User name")}), "alice@mail.example");
    const auto paths = peer->CallsOf("GetFolderPathEx");
    ASSERT_EQ(paths.size(), 1u) << "the record's folder is asked of the server once";
    EXPECT_EQ(Str(Get(mailbox, "parentFolder"), "path"), "Web accounts\\Mail");
    EXPECT_EQ(Str(mailbox, "protectedValue", {Variant("Password")}), "m41l-pass");
    EXPECT_EQ(Get(results, "items", {Variant("Mailbox")}).ObjectRef(), mailbox.ObjectRef())
        << "one object per id";

    Call(results, "close");
    EXPECT_NE(MessageOf([&] { Get(results, "count"); }), "no error") << "the results exist once";
}

// A reply whose block holds records of two folders in mixed order, without a server.
TEST(SearchResults, RecordsOfOneBlockAreGroupedByFolder)
{
    // The inner data set, with one row per record as a server block would hold them.
    TClientDataSet r;
    for (const char* n : {"record_id", "folder_id", "record_title", "perm_parent_id", "user_name"})
        r.FieldDefs().Add(n, TFieldType::ftString, 100);
    r.FieldDefs().Add("options", TFieldType::ftInteger);
    r.FieldDefs().Add("time_created", TFieldType::ftDateTime);
    r.FieldDefs().Add("time_modified", TFieldType::ftDateTime);
    r.CreateDataSet();
    // With the change log off the appended rows are plain data and not pending inserts.
    r.SetLogChanges(false);
    // The rows are in neither id, title nor folder order, and the two of FB are split by the one
    // of FA, so neither sorting nor grouping can pass by luck.
    const char* rows[][3] = {{"R3", "FB", "Beta"}, {"R1", "FA", "Gamma"}, {"R2", "FB", "Alpha"}};
    for (const auto& row : rows) {
        r.Append();
        r.FieldByName("record_id").SetAsString(row[0]);
        r.FieldByName("folder_id").SetAsString(row[1]);
        r.FieldByName("record_title").SetAsString(row[2]);
        r.Post();
    }
    // The outer data set has one row per block, and its blob column holds the packed rows of the
    // inner one.
    TClientDataSet blocks;
    blocks.FieldDefs().Add("records", TFieldType::ftBlob);
    blocks.CreateDataSet();
    blocks.SetLogChanges(false);
    blocks.Append();
    blocks.FieldByName("records").SetAsVariant(r.RowsData());
    blocks.Post();

    TComPtr<TSearchResultsList> list(new TSearchResultsList(nullptr, ngVarArray({blocks.RowsData()})));
    list->Open();
    EXPECT_EQ(list->Count(), 3);
    EXPECT_EQ(list->RecordListCount(), 2) << "one hidden list per folder";
    Variant results = Variant::FromDispatch(static_cast<IDispatch*>(list.Get()));
    // By title the ids run R2, R3, R1, while access by index below runs R1, R2, R3, so the two
    // orders cannot be confused.
    EXPECT_EQ(Enumerated(results), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(Names(results, "id"), (std::vector<std::string>{"R1", "R2", "R3"}));
    // The smart pointer stays in scope because the cast below yields a plain pointer that holds no
    // reference.
    TComPtr<TIdItem> betaItem = list->FindById("R3");
    auto* beta = dynamic_cast<TDataRecord*>(betaItem.Get());
    TComPtr<TIdItem> alphaItem = list->FindById("R2");
    auto* alpha = dynamic_cast<TDataRecord*>(alphaItem.Get());
    TComPtr<TIdItem> gammaItem = list->FindById("R1");
    auto* gamma = dynamic_cast<TDataRecord*>(gammaItem.Get());
    ASSERT_TRUE(beta && alpha && gamma);
    EXPECT_EQ(beta->List(), alpha->List()) << "the records of folder FB share their list";
    EXPECT_NE(beta->List(), gamma->List());
    // The list knows its folder by id alone; with no server here, the folder object is never
    // resolved.
    EXPECT_EQ(static_cast<TRecordListEx*>(gamma->List())->PendingFolderId(), "FA");
    EXPECT_EQ(Str(Get(results, "items", {Variant("Gamma")}), "title"), "Gamma");

    list->CloseData();
    // The results came with the reply and there is no request to repeat, so opening after
    // CloseData has to fail instead of showing an empty list.
    EXPECT_NE(MessageOf([&] { list->Open(); }), "no error") << "closed results cannot be reloaded";
}

TEST(PermissionHooks, WhichCodesApplyToWhichObjects)
{
    TComPtr<TFolderList> folders(new TFolderList(nullptr));
    TComPtr<TRecordList> records(new TRecordList(nullptr));
    TComPtr<TFolder> folder(new TFolder(folders.Get(), "F"));
    TComPtr<TDataRecord> record(new TDataRecord(records.Get(), "R"));
    // One permission code and whether it applies to a folder and to a record. The high bits change
    // the answer for the same low part: 114 applies to both, 0x200 | 114 to neither, and 0x100 |
    // 100 to folders though 100 applies to both.
    struct Case {
        int PermissionId;
        bool Folder, Record;
    } cases[] = {
        {100, true, true},          {104, false, false},        {111, true, false},
        {114, true, true},          {0x200 | 100, true, true},  {0x200 | 114, false, false},
        {0x100 | 100, true, false}, {0x500 | 110, true, false}, {0x200 | 120, false, false},
        {0x200 | 113, true, true},  {0x100 | 111, true, false},
    };
    for (const auto& c : cases) {
        // The code is printed in hexadecimal on failure, so the high bits can be told from the low
        // part.
        EXPECT_EQ(folder->IsPermissionAvailable(c.PermissionId), c.Folder) << std::hex << c.PermissionId;
        EXPECT_EQ(record->IsPermissionAvailable(c.PermissionId), c.Record) << std::hex << c.PermissionId;
    }
}

TEST_F(ObjectModel, AccountChangesLeftUnappliedGoWithThePendingTimer)
{
    test::TFakeClock& clock = UseFakeClock();
    Variant users = Get(server, "users");
    Variant staff = Call(users, "newItem", {Variant("staff")});
    Put(staff, "accountType", Variant("group"));
    // The group is stored first, so the losses below concern bob alone and the call count starts
    // from 1.
    Call(users, "applyChanges");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 1u);

    // A password and a membership of one account, both outside the accounts' rows.
    Variant bob = Get(users, "items", {Variant("bob")});
    Put(bob, "password", Variant("pending-pass"));
    Variant groups = Get(bob, "memberOf");
    Call(groups, "add", {Variant("staff")});
    // Neither the password nor the membership is in the accounts' rows, so hasChanges has to take
    // them into account separately.
    EXPECT_TRUE(VarToBool(Get(users, "hasChanges")));
    clock.Advance(10000);
    PendingItems().Tick(GetTickCount64());
    EXPECT_FALSE(VarToBool(Get(users, "hasChanges")));
    EXPECT_EQ(VarToInt(Get(groups, "count")), 0) << "the membership went too";
    // The loss is reported through the list of accounts, even though the membership was made
    // through bob's own "memberOf" list.
    EXPECT_EQ(MessageOf([&] { Call(users, "applyChanges"); }), kChangesDiscardedMessage);
    EXPECT_EQ(peer->CallsOf("ApplyUsers").size(), 1u) << "nothing was sent";
    Call(groups, "add", {Variant("staff")});
    Call(users, "applyChanges");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 2u);
    // Looks at the second ApplyUsers call, the one carrying the repeated membership. An unassigned
    // fourth parameter shows that the dropped password was not sent along.
    EXPECT_TRUE(ngArrayItems(peer->CallsOf("ApplyUsers")[1].Params)[3].IsEmpty()) << "no password left over";

    // An account taken from a database's list comes back.
    Variant dbusers = Get(main, "users");
    ASSERT_EQ(VarToInt(Get(dbusers, "count")), 2);
    // Takes the account out of the database's list locally; nothing is sent until an apply.
    EXPECT_TRUE(VarToBool(Call(dbusers, "remove", {Variant("bob")})));
    EXPECT_EQ(VarToInt(Get(dbusers, "count")), 1);
    clock.Advance(10000);
    PendingItems().Tick(GetTickCount64());
    EXPECT_EQ(VarToInt(Get(dbusers, "count")), 2);
    EXPECT_FALSE(VarToBool(Get(dbusers, "hasChanges")));
    EXPECT_EQ(MessageOf([&] { Call(dbusers, "applyChanges"); }), kChangesDiscardedMessage);
    // Neither kind of call went out for the dropped removal: the two ApplyUsers calls are the
    // earlier ones.
    EXPECT_EQ(peer->CallsOf("ApplyUsers").size(), 2u);
    EXPECT_TRUE(peer->CallsOf("ApplyPermissions").empty());
}

} // namespace
} // namespace kastelo::api
