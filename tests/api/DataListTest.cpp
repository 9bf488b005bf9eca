// Lists and items through late-bound calls: lookup rules of items, enumeration, new items, the
// apply and cancel protocol, ids the server assigns, sub-lists of items, and the timer's
// discarded changes.
#include <gtest/gtest.h>

#include "api/DataList.h"
#include "tests/support/ErrorText.h"
#include "tests/support/FakeClock.h"

namespace kastelo::api
{
namespace
{

using test::MessageOf;

const std::string kCodeId = "ABCDEFGHJKLMNPQRSTUVWXYZ23"; // an id code that is also a row's name

struct TRow {
    std::string Id, Name;
};

// Defines the fields, creates the data set and only then appends rows, because rows need the
// finished structure.
void FillRows(TClientDataSet& D, const std::vector<TRow>& Rows)
{
    D.FieldDefs().Add("item_id", TFieldType::ftString, 40);
    D.FieldDefs().Add("item_name", TFieldType::ftString, 100);
    D.CreateDataSet();
    for (const auto& r : Rows) {
        D.Append();
        D.FieldByName("item_id").SetAsString(r.Id);
        D.FieldByName("item_name").SetAsString(r.Name);
        D.Post();
    }
    // Folds the appended rows into the base data. Otherwise they would count as changes, and a
    // cancel would go back to an empty set instead of these rows.
    D.MergeChangeLog();
}

// An editable list without a server: loading copies the rows member, and applying counts the call
// and then does what the test asked for.
class TTestList : public TDataListEx
{
public:
    // The two column names must be those FillRows creates, since the list finds ids and names
    // through them.
    explicit TTestList(std::vector<TRow> Rows, TMyAutoObject* Parent = nullptr)
        : TDataListEx("DataListEx", Parent, "item_id", "item_name"), rows(Rows)
    {
    }
    // Read again at each load, so a test can change it and then refresh the list.
    std::vector<TRow> rows;
    int Loads = 0, Applies = 0;
    bool FailApply = false;
    // When set, a new row starts with "-" as its id and waits for the one the server assigns.
    bool ServerIds = false;
    // The concrete list's apply step, after the counted call.
    std::function<void(TTestList&)> OnApply;

protected:
    void LoadData(TClientDataSet& D) override
    {
        ++Loads;
        FillRows(D, rows);
    }
    void ApplyData(TClientDataSet&) override
    {
        // Counted before anything can throw, so failed attempts are included.
        ++Applies;
        if (FailApply) throw EOleException("Server refused.");
        if (OnApply) OnApply(*this);
    }
    void InitNewRecord(TClientDataSet& D) override
    {
        // Replaces the generated id. With ServerIds off the new row keeps an id code, as
        // NewItemsAndNames checks.
        if (ServerIds) D.FieldByName("item_id").SetAsString("-");
    }
};

// The three possible orders all differ, so a mix-up shows. Loaded: gamma, Alpha, beta, the code
// row. By id: Alpha, beta, gamma, the code row. By name: the code row, Alpha, beta, gamma.
struct DataListFixture : ::testing::Test {
    TComPtr<TTestList> list{
        new TTestList({{"ID3", "gamma"}, {"ID1", "Alpha"}, {"ID2", "beta"}, {"ZZ9", kCodeId}})};
    IDispatch& L() { return *list.Get(); }
    std::string NameOf(const Variant& Item) { return VarToStr(DispGet(*VarToDispatch(Item), "name")); }
};

TEST_F(DataListFixture, ItemsByIndexNameIdAndObject)
{
    EXPECT_EQ(VarToInt(DispGet(L(), "Count")), 4);
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant(int32_t(0))})), "Alpha")
        << "index 0: first row in id order";
    // With four rows the last index is 3, and ZZ9 is the highest id.
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant(int32_t(3))})), kCodeId);
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant("BETA")})), "beta");
    // The default member: a list followed by an index in parentheses.
    Variant r;
    const Variant arg[] = {Variant("gamma")};
    // Both flags are passed together because a script's list("gamma") may be a method call or a
    // property read.
    ASSERT_EQ(L().Invoke(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, arg, &r, nullptr), S_OK);
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(r), "id")), "ID3");
    // The text has the form of an id, but the row's id is ZZ9, so it can only be found by its
    // name.
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant(kCodeId)})), kCodeId) << "an id code found by name";
    // Index 1 is ID2 in id order, the row named beta. Both lookups must give the same object, not
    // two wrappers of one row.
    EXPECT_EQ(DispGet(L(), "items", {Variant("beta")}).ObjectRef(),
              DispGet(L(), "items", {Variant(int32_t(1))}).ObjectRef())
        << "one item object per id";

    // The other list has the same id under a different name. If the name counted, the lookup below
    // would fail.
    TComPtr<TTestList> other(new TTestList(std::vector<TRow>{{"ID2", "elsewhere"}}));
    Variant foreign = DispGet(*other.Get(), "items", {Variant(int32_t(0))});
    EXPECT_EQ(NameOf(DispGet(L(), "items", {foreign})), "beta")
        << "only the id of another list's item matters";
}

TEST_F(DataListFixture, LookupFailuresAndTheQuestionMark)
{
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant("delta")}); }), "Item 'delta' not found.");
    // A leading question mark turns a missing name into a null object instead of an error.
    EXPECT_EQ(DispGet(L(), "items", {Variant("?delta")}).ObjectRef(), nullptr);
    // Here the question mark is taken as part of the name, and no row is called "?beta".
    EXPECT_FALSE(VarToBool(DispCall(L(), "itemExists", {Variant("?beta")}))) << "no special meaning of ?";
    EXPECT_TRUE(VarToBool(DispCall(L(), "itemExists", {Variant("beta")})));
    // A fraction is neither an index nor a name nor an item, and it is refused rather than
    // rounded.
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant(1.5)}); }), "Invalid parameter.");
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant::Null()}); }), "Invalid parameter.");
    // Valid indexes are 0 to 3. Only the fact of an error is checked, not its text.
    EXPECT_NE(MessageOf([&] { DispGet(L(), "items", {Variant(int32_t(4))}); }), "no error");
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "itemById", {Variant("NOPE")}); }), "Item not found (ID=NOPE).");
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "itemByName", {Variant("nope")}); }), "Item 'nope' not found.");
    EXPECT_EQ(DispCall(L(), "itemByName", {Variant("?nope")}).ObjectRef(), nullptr);
}

TEST_F(DataListFixture, TwoEnumeratorsMoveIndependently)
{
    std::vector<std::string> names;
    for (const Variant& v : DispEnumerate(L()))
        names.push_back(NameOf(v));
    EXPECT_EQ(names, (std::vector<std::string>{kCodeId, "Alpha", "beta", "gamma"}));

    // Opens a new enumerator. QueryInterface has already added a reference, so the pointer is
    // adopted; counting it again would leak the enumerator.
    auto open = [&] {
        Variant e = DispGet(L(), "_NewEnum");
        void* p = nullptr;
        e.ObjectRef()->QueryInterface(IID_IEnumVARIANT, &p);
        return TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
    };
    auto a = open(), b = open();
    Variant slots[3];
    uint32_t n = 0;
    EXPECT_EQ(a->Next(3, slots, &n), S_OK);
    // The first enumerator has moved past three items, yet this one still starts at the first
    // name.
    EXPECT_EQ(b->Next(1, slots, &n), S_OK);
    EXPECT_EQ(NameOf(slots[0]), kCodeId);
    // One of four items is left, so the call delivers one, reports it in n and returns S_FALSE.
    EXPECT_EQ(a->Next(3, slots, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(NameOf(slots[0]), "gamma");
    // The slot held Alpha from the first call. Slots that are not filled must be emptied, or a
    // caller would take old items for new ones.
    EXPECT_TRUE(slots[1].IsEmpty());
}

TEST_F(DataListFixture, EnumeratedItemsReadTheirOwnRowsAfterTheRowsMove)
{
    // The enumeration's order (by name) is not the list's (as loaded): each item must still read its
    // own row, also once rows were added, removed or reloaded.
    const std::vector<Variant> items = DispEnumerate(L());
    // Reads id and name anew through the held items at each call, so the same objects are checked
    // after every change.
    auto names = [&] {
        std::vector<std::string> out;
        for (const Variant& v : items)
            out.push_back(VarToStr(DispGet(*VarToDispatch(v), "id")) + "=" + NameOf(v));
        return out;
    };
    const std::vector<std::string> all = {"ZZ9=" + kCodeId, "ID1=Alpha", "ID2=beta", "ID3=gamma"};
    EXPECT_EQ(names(), all);
    // The new name sorts first, so every position by name moves up by one. An item that remembered
    // a position would now read its neighbour's row.
    DispCall(L(), "newItem", {Variant("aardvark")});
    EXPECT_EQ(names(), all) << "after a new row";
    EXPECT_TRUE(VarToBool(DispCall(L(), "remove", {Variant("gamma")})));
    // The object outlives its row. Reading it gives an error that names the id, not the values of
    // another row.
    EXPECT_EQ(MessageOf([&] { NameOf(items[3]); }), "Item not found (ID=ID3).");
    EXPECT_EQ(NameOf(items[2]), "beta") << "after a removed row";
    // Brings gamma back and drops aardvark, so the refresh starts from a list without changes.
    DispCall(L(), "cancelChanges");
    // Has no effect until the refresh loads the rows again.
    list->rows = {{"ID2", "beta"}, {"ID3", "gamma"}, {"ZZ9", kCodeId}, {"ID1", "Alpha"}};
    DispCall(L(), "refresh");
    EXPECT_EQ(names(), all) << "after a reload in another order";
}

TEST_F(DataListFixture, NewItemsAndNames)
{
    // Names are compared without regard to case, so ALPHA collides with Alpha, and the check comes
    // before a row is added.
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "newItem", {Variant("ALPHA")}); }),
              "Item 'ALPHA' already exists.");
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 4) << "nothing appended";
    Variant item = DispCall(L(), "newItem", {Variant("delta")});
    EXPECT_TRUE(IsGuidCode(VarToStr(DispGet(*VarToDispatch(item), "id"))));
    EXPECT_TRUE(VarToBool(DispGet(L(), "hasChanges")));
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(item), "clsName")), "iditem");
    // The list now has a new row and a renamed one; a single apply call covers both.
    DispPut(*VarToDispatch(DispGet(L(), "items", {Variant("beta")})), "name", Variant("Beta 2"));
    DispCall(L(), "applyChanges");
    EXPECT_EQ(list->Applies, 1);
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges")));
    // Without changes the call returns before it reaches the apply step, and this is no error.
    DispCall(L(), "applyChanges");
    EXPECT_EQ(list->Applies, 1) << "no changes: no server call";
}

TEST_F(DataListFixture, AFailedApplyCancelsEveryChange)
{
    list->FailApply = true;
    Variant beta = DispGet(L(), "items", {Variant("beta")});
    DispPut(*VarToDispatch(beta), "name", Variant("changed"));
    // The item passes the call on to its list, and the error of the apply step reaches the caller
    // unchanged.
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(beta), "applyChanges"); }), "Server refused.");
    // A failed apply does not keep the edits for a second try: the list goes back to the loaded
    // rows, and the script must make its changes again.
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges")));
    EXPECT_EQ(NameOf(beta), "beta");
}

TEST_F(DataListFixture, CancelOfADeletedItemRestoresIt)
{
    Variant gamma = DispGet(L(), "items", {Variant("gamma")});
    EXPECT_TRUE(VarToBool(DispCall(L(), "remove", {Variant("gamma")})));
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 3);
    EXPECT_FALSE(VarToBool(DispCall(L(), "remove", {Variant("gamma")}))) << "gone: False, no error";
    // The held item can still cancel although its row is gone, and this restores the row.
    DispCall(*VarToDispatch(gamma), "cancelChanges");
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 4);
    EXPECT_EQ(NameOf(gamma), "gamma");
}

TEST_F(DataListFixture, ReadOnlyAndDetachedListsRefuseChanges)
{
    list->ReadOnly = true;
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "newItem", {Variant("x")}); }), "This object is read only.");
    // Switched off again so that the next refusal can only come from the detached state.
    list->ReadOnly = false;
    list->Detached = true;
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "removeAll"); }),
              "This object is detached. You need to reacquire it.");
}

TEST_F(DataListFixture, ChangesDiscardedByTheTimerMakeTheNextApplyFail)
{
    test::TFakeClock clock;
    // Installed before the first change, since the pending entry takes its stamp from this clock.
    // It is also destroyed before the fake clock it uses.
    test::TScopedClock scoped(clock);
    list->ServerIds = true;
    Variant fresh = DispCall(L(), "newItem", {Variant("delta")});
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(fresh), "id")), "-");
    // The new item stands in the shared register under its list; that entry is what the timer
    // finds.
    EXPECT_EQ(PendingItems().ItemsOfList(list.Get()).second.size(), 1u);
    // Advances by exactly the limit, which is already enough to expire the entry.
    clock.Advance(TPendingItemList::ExpiryMs);
    // Called directly, so the test needs no running timer and no waiting.
    PendingItems().Tick(clock.TickCount64());
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges"))) << "the new row was cancelled";
    // The script must learn that its changes are gone instead of seeing an apply that did nothing
    // and succeeded.
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "applyChanges"); }), kChangesDiscardedMessage);
    EXPECT_EQ(list->Applies, 0);
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "applyChanges"); }), "no error") << "reported once";
}

// Each case changes the fixture's list, then applies it through a step that allows one row.
TEST_F(DataListFixture, ChangesOfMoreThanOneRowAreRefusedByTheSingleChangeCheck)
{
    auto rename = [](IDispatch& L, const char* Name, const char* To) {
        DispPut(*VarToDispatch(DispGet(L, "items", {Variant(Name)})), "name", Variant(To));
    };
    const struct {
        const char* What;
        std::function<void(IDispatch&)> Change;
        bool Refused;
    } cases[] = {
        {"one rename", [&](IDispatch& L) { rename(L, "beta", "b2"); }, false},
        {"a new item named again after newItem",
         [&](IDispatch& L) {
             // The insert and the rename touch the same row, so they count as one change.
             DispPut(*VarToDispatch(DispCall(L, "newItem", {Variant("delta")})), "name", Variant("d2"));
         },
         false},
        {"one row renamed twice with a move between",
         [&](IDispatch& L) {
             // Reading another item between the two renames moves the data set to a different row.
             // The second rename must still count towards the same changed row.
             rename(L, "beta", "b2");
             (void)DispGet(*VarToDispatch(DispGet(L, "items", {Variant("gamma")})), "name");
             rename(L, "b2", "b3");
         },
         false},
        {"two renames",
         [&](IDispatch& L) {
             rename(L, "beta", "b2");
             rename(L, "gamma", "g2");
         },
         true},
        {"a removal and a rename",
         [&](IDispatch& L) {
             // A removed row counts like an edited one: gamma and beta make two.
             DispCall(L, "remove", {Variant("gamma")});
             rename(L, "beta", "b2");
         },
         true},
        {"two new items",
         [&](IDispatch& L) {
             DispCall(L, "newItem", {Variant("delta")});
             DispCall(L, "newItem", {Variant("epsilon")});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case gets a list of its own, so changes cannot carry over from one case to the
        // next.
        TComPtr<TTestList> l(new TTestList({{"ID3", "gamma"}, {"ID1", "Alpha"}, {"ID2", "beta"}}));
        int sent = 0;
        l->OnApply = [&](TTestList& Self) {
            // Throws when more than one row has changed, so the counter below stands for calls
            // that would have reached the server.
            Self.CheckSingleChange();
            ++sent;
        };
        c.Change(*l.Get());
        EXPECT_EQ(MessageOf([&] { DispCall(*l.Get(), "applyChanges"); }),
                  c.Refused ? kSingleChangeMessage : "no error");
        EXPECT_EQ(sent, c.Refused ? 0 : 1);
        // Holds in both outcomes, since the changes were either applied or cancelled.
        EXPECT_FALSE(VarToBool(DispGet(*l.Get(), "hasChanges")));
        if (c.Refused) {
            // Three rows again: a removed row is back and new ones are gone.
            EXPECT_EQ(VarToInt(DispGet(*l.Get(), "count")), 3) << "the changes were cancelled";
            EXPECT_TRUE(VarToBool(DispCall(*l.Get(), "itemExists", {Variant("beta")})));
            EXPECT_TRUE(VarToBool(DispCall(*l.Get(), "itemExists", {Variant("gamma")})));
        }
    }
}

// A new row that waits for the server's id; the apply step hands the reply of its call on.
TEST_F(DataListFixture, TheIdTheServerAssignsReachesTheItemAndItsRow)
{
    const std::string assigned = "KXQ3MRTP8ZVNW5HJ2CDFGL7AB4";
    const struct {
        const char* What;
        Variant Reply;
        // Only a non-empty text that no other row uses as its id is accepted.
        bool Valid;
    } cases[] = {
        {"an id", Variant(assigned), true},
        {"Null", Variant::Null(), false},
        {"a number", Variant(int32_t(7)), false},
        {"an empty text", Variant(""), false},
        {"the id of another row", Variant("ID1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TComPtr<TTestList> l(new TTestList({{"ID3", "gamma"}, {"ID1", "Alpha"}}));
        l->ServerIds = true;
        bool assignedOne = false;
        // Stays false when the reply is rejected, because the apply then fails with an error.
        l->OnApply = [&](TTestList& Self) { assignedOne = Self.AssignNewId(c.Reply); };
        Variant fresh = DispCall(*l.Get(), "newItem", {Variant("delta")});
        IDispatch& item = *VarToDispatch(fresh);
        ASSERT_EQ(VarToStr(DispGet(item, "id")), "-");
        const std::string message = MessageOf([&] { DispCall(item, "applyChanges"); });
        EXPECT_FALSE(VarToBool(DispGet(*l.Get(), "hasChanges")));
        // The entry must go in either case, or the timer would later cancel an item that has
        // nothing pending.
        EXPECT_FALSE(PendingItems().ItemsOfList(l.Get()).first);
        if (c.Valid) {
            EXPECT_EQ(message, "no error");
            EXPECT_TRUE(assignedOne);
            // The script's object is not replaced; the same item now answers with the new id.
            EXPECT_EQ(VarToStr(DispGet(item, "id")), assigned);
            EXPECT_EQ(DispCall(*l.Get(), "itemById", {Variant(assigned)}).ObjectRef(), fresh.ObjectRef())
                << "the row carries the new id and the cache knows the item under it";
            EXPECT_EQ(VarToStr(DispGet(item, "name")), "delta");
            // No row may keep the placeholder. The question mark makes the miss a null object
            // instead of an error.
            EXPECT_EQ(DispCall(*l.Get(), "itemById", {Variant("?-")}).ObjectRef(), nullptr);
            // Writing the id into the row must not itself remain as an unapplied change.
            EXPECT_EQ(l->Data().ChangeCount(), 0);
        } else {
            EXPECT_EQ(message, kInvalidNewIdMessage);
            // Only the two loaded rows are left.
            EXPECT_EQ(VarToInt(DispGet(*l.Get(), "count")), 2) << "the new row was cancelled";
            // The item still carries the placeholder id, for which there is no row any more.
            EXPECT_EQ(MessageOf([&] { DispGet(item, "name"); }), "Item not found (ID=-).");
        }
    }
}

TEST_F(DataListFixture, NoNewIdIsTakenWithoutAPendingNewRow)
{
    int calls = 0;
    list->OnApply = [&](TTestList& Self) {
        ++calls;
        // The id is well formed, but only an existing row was renamed, so nothing waits for it.
        // The answer is false, not an error.
        EXPECT_FALSE(Self.AssignNewId(Variant("KXQ3MRTP8ZVNW5HJ2CDFGL7AB4")));
    };
    DispPut(*VarToDispatch(DispGet(L(), "items", {Variant("beta")})), "name", Variant("b2"));
    DispCall(L(), "applyChanges");
    // An item pending for changes outside the rows, with an id of its own.
    TComPtr<TIdItem> alpha = list->FindById("ID1");
    // No row changes here. The pending entry alone makes the list apply, which is why the step
    // runs a second time.
    PendingItems().Add(list.Get(), alpha.Get());
    DispCall(L(), "applyChanges");
    EXPECT_EQ(calls, 2);
    // A pending item that already has an id must not be mistaken for the new one.
    EXPECT_EQ(alpha->Id(), "ID1");
    EXPECT_FALSE(PendingItems().ItemsOfList(list.Get()).first);
}

// An item that owns sub-lists, as folders and accounts do: one with editing, one without.
class TPlainList : public TDataList
{
public:
    explicit TPlainList(TMyAutoObject* Parent) : TDataList("DataList", Parent, "item_id", "item_name") {}
    int Loads = 0;

protected:
    void LoadData(TClientDataSet& D) override
    {
        ++Loads;
        FillRows(D, {{"S1", "sub"}});
    }
};

// Runs on across the tests, so a test compares it with the value it read before.
int ownersDestroyed = 0;

class TOwnerItem : public TIdItem
{
public:
    TOwnerItem(TDataList* List, std::string Id) : TIdItem(List, std::move(Id)) {}
    // Made on first use with the item as parent. The reference in the member alone does not hold
    // the item, so the two form no cycle; a script's additional reference does hold it.
    TTestList& Editable()
    {
        if (!editable_) editable_ = new TTestList({{"S1", "sub"}, {"S2", "other"}}, this);
        return *editable_.Get();
    }
    TPlainList& Plain()
    {
        if (!plain_) plain_ = new TPlainList(this);
        return *plain_.Get();
    }
    // A sub-list that was never asked for cannot have changes, so none is created just to answer.
    bool HasOwnChanges() override { return editable_ && editable_->HasChanges(); }
    // This is how cancelling in the owner list reaches edits made in the sub-list.
    void CancelOwnChanges() override
    {
        if (editable_) editable_->CancelChanges();
    }
    int SubListsReleased = 0;
    // Static, because the item no longer exists when the test reads the counter.
    static inline int ReleasedAtDestruction = 0;

protected:
    ~TOwnerItem() override { ++ownersDestroyed; }
    void ReleaseSubLists() override
    {
        ++SubListsReleased;
        // The hook runs both when the list closes and when the item is destroyed. A count of zero
        // marks the second case, and reaching this override shows that the derived part was still
        // intact.
        if (RefCount() == 0) ++ReleasedAtDestruction;
        ReleaseList(editable_);
        ReleaseList(plain_);
    }

private:
    TComPtr<TTestList> editable_;
    TComPtr<TPlainList> plain_;
};

class TOwnerList : public TTestList
{
public:
    TOwnerList() : TTestList({{"O1", "one"}, {"O2", "two"}}) {}

protected:
    // Makes every item of this list a TOwnerItem, which the cast in OwnerOf relies on.
    TIdItem* MakeItem(const std::string& Id) override { return new TOwnerItem(this, Id); }
};

// Only for items of a TOwnerList, as the cast result is used unchecked. The reference is valid
// only while something holds the item.
TOwnerItem& OwnerOf(const Variant& Item)
{
    return *dynamic_cast<TOwnerItem*>(ObjectOfInterface(Item.ObjectRef()));
}

TEST(DataListSubLists, AnItemReleasesItsSubListsWhenDestroyed)
{
    TComPtr<TOwnerList> owners(new TOwnerList);
    Variant item = DispGet(*owners.Get(), "items", {Variant("one")});
    OwnerOf(item).Editable().Open();
    OwnerOf(item).Plain().Open();
    // Taken after both sub-lists exist, so the difference below is the item plus two lists.
    const int64_t live = TCountedObject::LiveObjects();
    const int before = TOwnerItem::ReleasedAtDestruction;
    item.Clear();
    EXPECT_EQ(TOwnerItem::ReleasedAtDestruction, before + 1) << "the derived item's hook ran";
    EXPECT_EQ(TCountedObject::LiveObjects(), live - 3) << "the item and both sub-lists went";
}

// The owner list closes while its item holds unapplied changes in a sub-list that a script
// also holds: without KeepItems the sub-lists are cut loose, with it everything stays.
TEST(DataListSubLists, ClosingTheOwnerListDetachesSubListsUnlessItemsAreKept)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "KeepItems" : "without KeepItems");
        const int destroyedBefore = ownersDestroyed;
        TComPtr<TOwnerList> owners(new TOwnerList);
        Variant item = DispGet(*owners.Get(), "items", {Variant("two")});
        TOwnerItem& owner = OwnerOf(item);
        // These variants play the script. Each is a second reference to its list and so keeps the
        // owner item alive.
        Variant editable = Variant::FromDispatch(static_cast<IDispatch*>(&owner.Editable()));
        Variant plain = Variant::FromDispatch(static_cast<IDispatch*>(&owner.Plain()));
        IDispatch& sub = *VarToDispatch(editable);
        DispPut(*VarToDispatch(DispGet(sub, "items", {Variant("sub")})), "name", Variant("changed"));
        // Tells the owner list that its item has changes of its own, as no row of the owner list
        // was edited.
        owner.UpdatePending();
        EXPECT_TRUE(VarToBool(DispGet(*owners.Get(), "hasChanges"))) << "the item's own changes count";
        // Kept only to compare addresses. Without KeepItems the object is gone later, so this
        // pointer must not be followed.
        const TMyAutoObject* before = ObjectOfInterface(item.ObjectRef());
        item.Clear(); // the script keeps only the lists

        owners->KeepItems = keep;
        owners->CloseData();
        // Reset at once, so that the flag covers just this one close.
        owners->KeepItems = false;

        auto* editableList = dynamic_cast<TTestList*>(ObjectOfInterface(editable.ObjectRef()));
        auto* plainList = dynamic_cast<TPlainList*>(ObjectOfInterface(plain.ObjectRef()));
        EXPECT_EQ(editableList->Detached, !keep);
        EXPECT_EQ(plainList->Detached, !keep);
        // The pending entry must share the item's fate: if it stayed behind without KeepItems, it
        // would keep the discarded item alive.
        EXPECT_EQ(PendingItems().ItemsOfList(owners.Get()).first, keep);
        if (keep) {
            // Reading the list opens it again, and the lookup must find the cached object instead
            // of making a second one for the same id.
            EXPECT_EQ(ObjectOfInterface(DispGet(*owners.Get(), "items", {Variant("two")}).ObjectRef()),
                      before)
                << "the cached item serves the reopened list";
            EXPECT_TRUE(VarToBool(DispGet(*owners.Get(), "hasChanges")));
            EXPECT_TRUE(VarToBool(DispGet(sub, "hasChanges")));
            DispCall(*owners.Get(), "cancelChanges");
            EXPECT_FALSE(VarToBool(DispGet(sub, "hasChanges"))) << "cancelled through the item";
            EXPECT_EQ(ownersDestroyed, destroyedBefore);
        } else {
            EXPECT_EQ(ownersDestroyed, destroyedBefore + 1) << "nothing holds the item any more";
            // The link must be cleared, since the former parent has been destroyed.
            EXPECT_EQ(editableList->Parent(), nullptr);
            // A new reference to a detached list must not reach its former owner, which is gone.
            Variant again = editable;
            Variant plainAgain = plain;
            const int loads = editableList->Loads + plainList->Loads;
            EXPECT_EQ(MessageOf([&] { DispGet(sub, "count"); }), kDetachedMessage);
            EXPECT_EQ(MessageOf([&] { DispGet(*VarToDispatch(plain), "items", {Variant(int32_t(0))}); }),
                      kDetachedMessage);
            EXPECT_EQ(MessageOf([&] { DispCall(sub, "newItem", {Variant("x")}); }), kDetachedMessage);
            EXPECT_EQ(MessageOf([&] { DispCall(sub, "applyChanges"); }), kDetachedMessage);
            // The one question a detached list still answers: the rename made before the close is
            // no longer reported as a change.
            EXPECT_FALSE(VarToBool(DispGet(sub, "hasChanges")));
            // The refused calls must fail before they try to load anything.
            EXPECT_EQ(editableList->Loads + plainList->Loads, loads) << "no reload";
        }
    }
}

TEST(DataList, ARemoveInAListWithoutEditingIsRefused)
{
    class TFixed : public TDataList
    {
    public:
        TFixed() : TDataList("DataList", nullptr, "id", "name") {}

    protected:
        void LoadData(TClientDataSet& D) override
        {
            D.FieldDefs().Add("id", TFieldType::ftString, 40);
            D.FieldDefs().Add("name", TFieldType::ftString, 40);
            D.CreateDataSet();
            D.Append();
            D.FieldByName("id").SetAsString("A");
            D.FieldByName("name").SetAsString("a");
            D.Post();
        }
    };
    TComPtr<TFixed> list(new TFixed);
    Variant item = DispGet(*list.Get(), "items", {Variant(int32_t(0))});
    // The two refusals differ: removing is not allowed in such a list, while applying is not
    // implemented at all.
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(item), "remove"); }), "This operation is not allowed.");
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(item), "applyChanges"); }),
              "This feature is not implemented.");
    EXPECT_EQ(VarToInt(DispGet(*list.Get(), "count")), 1);
}

TEST(DataList, ItemsKeepTheirListAlive)
{
    // Counted by hand so that the test can give up its reference to the list while the item still
    // lives.
    auto* list = new TTestList(std::vector<TRow>{{"ID1", "one"}});
    list->AddRef();
    Variant item = DispGet(*list, "items", {Variant(int32_t(0))});
    // One reference is the test's and one comes from the item that the variant holds.
    EXPECT_EQ(list->RefCount(), 2u);
    // The list now lives only through its item.
    list->Release();
    // Goes from the item to its list and back by index, and must arrive at the same object.
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(DispGet(*VarToDispatch(item), "list")), "items",
                               {Variant(int32_t(0))})
                                   .ObjectRef() == item.ObjectRef()
                           ? "same"
                           : "other"),
              "same");
    const int64_t live = TCountedObject::LiveObjects();
    item.Clear();
    EXPECT_EQ(TCountedObject::LiveObjects(), live - 2) << "item and list went together";
}

} // namespace
} // namespace kastelo::api
