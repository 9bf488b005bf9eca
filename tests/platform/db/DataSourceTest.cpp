/*
 * Checks how changes in a client dataset travel through a TDataSource to the links attached to it,
 * and how a link writes back. The recording link turns the callbacks it overrides into text, so a
 * test can compare which ones arrived and in what order. Tests attach a link, act on the dataset
 * and then read the log, clearing it first so that entries from opening or earlier steps do not
 * count. The field link tests use callbacks instead and follow one named field through opening,
 * editing, closing and reloading.
 */
#include "platform/db/DataSource.h"

#include <gtest/gtest.h>

#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

using namespace kastelo::test;

// Records every notification as a short text.
class RecordingLink : public TDataLink
{
public:
    std::vector<std::string> Log;
    void Clear() { Log.clear(); }

protected:
    // The text comes from the link's state at the time of the call, so the log also shows that
    // Active() is already up to date when the notification arrives.
    void ActiveChanged() override { Log.push_back(Active() ? "active" : "inactive"); }
    void CheckBrowseMode() override { Log.push_back("check"); }
    void DataSetChanged() override { Log.push_back("changed"); }
    void DataSetScrolled(int Distance) override { Log.push_back("scrolled " + std::to_string(Distance)); }
    void EditingChanged() override { Log.push_back(Editing() ? "editing" : "browsing"); }
    void FocusControl(TField** Field) override { Log.push_back("focus " + (*Field)->FieldName()); }
    void LayoutChanged() override { Log.push_back("layout"); }
    // A null Field is logged as "record -"; a change to a single field carries its name, as in
    // "record name".
    void RecordChanged(TField* Field) override
    {
        Log.push_back("record " + (Field ? Field->FieldName() : std::string("-")));
    }
    void UpdateData() override { Log.push_back("update"); }
};

// Ignores order, repeats and other entries. Tests that must also rule out extra notifications
// compare the whole log instead.
bool Has(const std::vector<std::string>& log, const std::string& s)
{
    return std::find(log.begin(), log.end(), s) != log.end();
}

TEST(DataLinks, Notifications)
{
    // Declared in the order dataset, source, link, so destruction runs in reverse and the link
    // goes before the source it points to.
    TClientDataSet ds;
    TDataSource src(&ds);
    RecordingLink link;
    link.SetDataSource(&src);
    EXPECT_FALSE(link.Active());
    MakePeople(ds);
    EXPECT_TRUE(link.Active());
    EXPECT_TRUE(Has(link.Log, "active"));

    link.Clear();
    // MakePeople leaves the cursor on the first of five rows, so the full 3 steps are possible.
    // The exact comparison also fixes the order: the request to leave edit mode comes before the
    // scroll.
    ds.MoveBy(3);
    EXPECT_EQ(link.Log, (std::vector<std::string>{"check", "scrolled 3"}));
    link.Clear();
    ds.Prior();
    EXPECT_TRUE(Has(link.Log, "scrolled -1"));

    link.Clear();
    ds.Edit();
    EXPECT_TRUE(link.Editing());
    EXPECT_TRUE(Has(link.Log, "editing"));
    ds.FieldByName("name").SetAsString("x");
    EXPECT_TRUE(Has(link.Log, "record name"));
    link.Clear();
    ds.Post();
    EXPECT_TRUE(Has(link.Log, "update")); // controls write their text before the post
    EXPECT_TRUE(Has(link.Log, "browsing"));
    EXPECT_TRUE(Has(link.Log, "changed"));

    link.Clear();
    ds.FieldByName("city").SetVisible(false);
    EXPECT_EQ(link.Log, (std::vector<std::string>{"layout"}));

    link.Clear();
    ds.FieldByName("score").FocusControl();
    EXPECT_EQ(link.Log, (std::vector<std::string>{"focus score"}));

    // The link lock drops notifications.
    link.Clear();
    link.Lock();
    ds.First();
    // Unlocking replays nothing: the move to the first row made under the lock leaves the log
    // empty for good. DisableControls differs, as it ends with a catch-up notification.
    link.Unlock();
    EXPECT_TRUE(link.Log.empty());

    link.Clear();
    ds.Close();
    EXPECT_EQ(link.Log, (std::vector<std::string>{"inactive"}));
}

TEST(DataLinks, DisableControlsHoldsNotificationsBack)
{
    TClientDataSet ds;
    TDataSource src(&ds);
    RecordingLink link;
    link.SetDataSource(&src);
    MakePeople(ds);
    ds.DisableControls();
    // Disabling nests: two calls need two EnableControls, and the first of them must not yet
    // release anything.
    ds.DisableControls();
    EXPECT_TRUE(ds.ControlsDisabled());
    link.Clear();
    for (ds.First(); !ds.Eof(); ds.Next()) {
    }
    ds.Edit();
    ds.FieldByName("name").SetAsString("q");
    ds.Post();
    ds.EnableControls();
    // Only the requests to write pending text and to leave edit mode get through.
    for (const std::string& e : link.Log)
        EXPECT_TRUE(e == "check" || e == "update") << e;
    link.Clear();
    ds.EnableControls();
    EXPECT_FALSE(ds.ControlsDisabled());
    // The whole loop, edit and post collapse into a single "changed" once the last EnableControls
    // runs.
    EXPECT_EQ(link.Log, (std::vector<std::string>{"changed"}));
}

TEST(DataLinks, DataSourceEventsAndAutoEdit)
{
    TClientDataSet ds;
    TDataSource src;
    int states = 0, changes = 0;
    TField* changedField = nullptr;
    src.OnStateChange = [&](TDataSource&) { ++states; };
    src.OnDataChange = [&](TDataSource&, TField* f) {
        ++changes;
        changedField = f;
    };
    src.SetDataSet(&ds);
    MakePeople(ds);
    EXPECT_EQ(src.State(), TDataSetState::dsBrowse);
    EXPECT_GT(states, 0);
    changes = 0;
    ds.Next();
    EXPECT_EQ(changes, 1);
    // A null field means the change is not tied to one field, here a move to another row; the
    // assignment to "name" below passes that field.
    EXPECT_EQ(changedField, nullptr);

    RecordingLink link;
    link.SetDataSource(&src);
    EXPECT_TRUE(link.Edit()); // AutoEdit
    EXPECT_EQ(src.State(), TDataSetState::dsEdit);
    ds.FieldByName("name").SetAsString("n");
    EXPECT_EQ(changedField, &ds.FieldByName("name"));
    // Back to browse state first, so that the refused Edit below can only come from AutoEdit being
    // off.
    ds.Cancel();
    src.SetAutoEdit(false);
    EXPECT_FALSE(link.Edit());
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    link.SetReadOnly(true);
    // AutoEdit is on again, which leaves the link's own read-only flag as the reason for the
    // refusal.
    src.SetAutoEdit(true);
    EXPECT_FALSE(link.Edit());
    src.SetEnabled(false);
    // The dataset is still open; disabling the source alone makes its links inactive.
    EXPECT_FALSE(link.Active());
}

TEST(DataLinks, FieldDataLinkEditsItsField)
{
    TClientDataSet ds;
    TDataSource src(&ds);
    TFieldDataLink link;
    std::string shown, control;
    int focus = 0;
    link.OnDataChange = [&] { shown = link.Field() ? link.Field()->AsString() : "<none>"; };
    link.OnUpdateData = [&] { link.Field()->SetAsString(control); };
    link.OnFocusControl = [&] { ++focus; };
    link.SetDataSource(&src);
    // The name is set before the dataset has any fields; the link finds the field once MakePeople
    // opens it.
    link.SetFieldName("name");
    MakePeople(ds);
    ASSERT_NE(link.Field(), nullptr);
    EXPECT_EQ(link.Field(), &ds.FieldByName("name"));
    EXPECT_EQ(shown, "anna");
    ds.Next();
    EXPECT_EQ(shown, "Bert");
    EXPECT_TRUE(link.CanModify());

    // The user types: the control marks the link modified; the post writes the text.
    ASSERT_TRUE(link.Edit());
    // Changing control alone touches no field. Modified() marks the text as pending, and Post then
    // runs OnUpdateData, which copies it into the field and clears the mark.
    control = "Berta";
    link.Modified();
    ds.Post();
    EXPECT_EQ(ds.FieldByName("name").AsString(), "Berta");
    EXPECT_FALSE(link.IsModified());

    // Reset throws the typing away.
    link.Edit();
    control = "nope";
    link.Modified();
    // With the mark cleared, Post does not call OnUpdateData, so "nope" stays in control and the
    // field keeps "Berta".
    link.Reset();
    ds.Post();
    EXPECT_EQ(ds.FieldByName("name").AsString(), "Berta");

    ds.FieldByName("name").FocusControl();
    EXPECT_EQ(focus, 1);
    // Another field's focus request must not reach this link, so the count stays at 1.
    ds.FieldByName("id").FocusControl();
    EXPECT_EQ(focus, 1);

    ds.FieldByName("name").SetReadOnly(true);
    EXPECT_FALSE(link.CanModify());
    ds.Close();
    EXPECT_EQ(link.Field(), nullptr);
    EXPECT_EQ(shown, "<none>");
}

// A reload while the controls are disabled frees the default fields and builds others; the
// link's owner asks it (CanModify, Field) before any notification arrives.
TEST(DataLinks, FieldDataLinkNeverHandsOutAFreedField)
{
    TClientDataSet people;
    MakePeople(people);
    const Variant withId = people.Data();
    TClientDataSet other;
    other.FieldDefs().Add("id", TFieldType::ftString, 20);
    other.FieldDefs().Add("title", TFieldType::ftString, 20);
    other.CreateDataSet();
    AddRow(other, {S("Alice's secret"), S("t")});
    // Folds the appended row into the base data, so the packet taken next carries no pending
    // changes.
    other.MergeChangeLog();
    const Variant idAsText = other.Data();
    TClientDataSet noId;
    noId.FieldDefs().Add("title", TFieldType::ftString, 20);
    noId.CreateDataSet();
    AddRow(noId, {S("t")});
    noId.MergeChangeLog();
    const Variant withoutId = noId.Data();

    TClientDataSet ds;
    ds.SetData(withId);
    TDataSource src(&ds);
    TFieldDataLink link;
    std::vector<std::string> seen;
    // Calls back into the link from inside a notification, when a field pointer kept from before
    // the reload would already be stale.
    link.OnEditingChange = [&] { seen.push_back(link.CanModify() ? "modifiable" : "fixed"); };
    link.OnDataChange = [&] { seen.push_back(link.Field() ? link.Field()->AsString() : "<none>"); };
    link.SetDataSource(&src);
    link.SetFieldName("id");
    ASSERT_EQ(link.Field(), &ds.FieldByName("id"));

    struct TCase {
        const char* name;
        const Variant* packet;
        const char* shown; // what the link shows after the reload, "<none>" without the field
    } cases[] = {{"field gone", &withoutId, "<none>"},
                 {"same name, other type", &idAsText, "Alice's secret"},
                 {"same name, same type", &withId, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ds.DisableControls();
        ds.SetData(Variant::Null());
        ds.SetData(*c.packet);
        // Asked before the held-back notifications: the field it gives is one the dataset holds.
        TField* f = link.Field();
        if (std::string(c.shown) == "<none>")
            EXPECT_EQ(f, nullptr);
        else
            EXPECT_EQ(f, ds.FindField("id"));
        // Drops what was seen during the reload, so the entries checked below come from
        // EnableControls.
        seen.clear();
        ds.EnableControls();
        ASSERT_FALSE(seen.empty());
        // The last entry has to be the field's text, not "modifiable" or "fixed", so the data
        // notification must come after any editing one. For the integer packet it is "1", the id
        // of the first row.
        EXPECT_EQ(seen.back(), c.shown);
        EXPECT_EQ(link.Field(), ds.FindField("id"));
    }
}

} // namespace
} // namespace kastelo
