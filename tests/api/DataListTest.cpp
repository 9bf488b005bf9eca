// Lists and items through late-bound calls: lookup rules of items, enumeration, new items, the
// apply and cancel protocol, and the timer's discarded changes.
#include <gtest/gtest.h>

#include "api/DataList.h"
#include "tests/support/FakeClock.h"

namespace kastelo::api
{
namespace
{

std::string MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

const std::string kCodeId = "ABCDEFGHJKLMNPQRSTUVWXYZ23"; // an id code that is also a row's name

struct TRow {
    std::string Id, Name;
};

class TTestList : public TDataListEx
{
public:
    explicit TTestList(std::vector<TRow> Rows)
        : TDataListEx("DataListEx", nullptr, "item_id", "item_name"), rows(Rows)
    {
    }
    std::vector<TRow> rows;
    int Loads = 0, Applies = 0;
    bool FailApply = false;
    bool ServerIds = false;

protected:
    void LoadData(TClientDataSet& D) override
    {
        ++Loads;
        D.FieldDefs().Add("item_id", TFieldType::ftString, 40);
        D.FieldDefs().Add("item_name", TFieldType::ftString, 100);
        D.CreateDataSet();
        for (const auto& r : rows) {
            D.Append();
            D.FieldByName("item_id").SetAsString(r.Id);
            D.FieldByName("item_name").SetAsString(r.Name);
            D.Post();
        }
        D.MergeChangeLog();
    }
    void ApplyData(TClientDataSet&) override
    {
        ++Applies;
        if (FailApply) throw EOleException("Server refused.");
    }
    void InitNewRecord(TClientDataSet& D) override
    {
        if (ServerIds) D.FieldByName("item_id").SetAsString("-");
    }
};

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
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant(int32_t(3))})), kCodeId);
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant("BETA")})), "beta");
    // The default member: a list followed by an index in parentheses.
    Variant r;
    const Variant arg[] = {Variant("gamma")};
    ASSERT_EQ(L().Invoke(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, arg, &r, nullptr), S_OK);
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(r), "id")), "ID3");
    EXPECT_EQ(NameOf(DispGet(L(), "items", {Variant(kCodeId)})), kCodeId) << "an id code found by name";
    EXPECT_EQ(DispGet(L(), "items", {Variant("beta")}).ObjectRef(),
              DispGet(L(), "items", {Variant(int32_t(1))}).ObjectRef())
        << "one item object per id";

    TComPtr<TTestList> other(new TTestList(std::vector<TRow>{{"ID2", "elsewhere"}}));
    Variant foreign = DispGet(*other.Get(), "items", {Variant(int32_t(0))});
    EXPECT_EQ(NameOf(DispGet(L(), "items", {foreign})), "beta")
        << "only the id of another list's item matters";
}

TEST_F(DataListFixture, LookupFailuresAndTheQuestionMark)
{
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant("delta")}); }), "Item 'delta' not found.");
    EXPECT_EQ(DispGet(L(), "items", {Variant("?delta")}).ObjectRef(), nullptr);
    EXPECT_FALSE(VarToBool(DispCall(L(), "itemExists", {Variant("?beta")}))) << "no special meaning of ?";
    EXPECT_TRUE(VarToBool(DispCall(L(), "itemExists", {Variant("beta")})));
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant(1.5)}); }), "Invalid parameter.");
    EXPECT_EQ(MessageOf([&] { DispGet(L(), "items", {Variant::Null()}); }), "Invalid parameter.");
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
    EXPECT_EQ(b->Next(1, slots, &n), S_OK);
    EXPECT_EQ(NameOf(slots[0]), kCodeId);
    EXPECT_EQ(a->Next(3, slots, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(NameOf(slots[0]), "gamma");
    EXPECT_TRUE(slots[1].IsEmpty());
}

TEST_F(DataListFixture, NewItemsAndNames)
{
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "newItem", {Variant("ALPHA")}); }),
              "Item 'ALPHA' already exists.");
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 4) << "nothing appended";
    Variant item = DispCall(L(), "newItem", {Variant("delta")});
    EXPECT_TRUE(IsGuidCode(VarToStr(DispGet(*VarToDispatch(item), "id"))));
    EXPECT_TRUE(VarToBool(DispGet(L(), "hasChanges")));
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(item), "clsName")), "iditem");
    DispPut(*VarToDispatch(DispGet(L(), "items", {Variant("beta")})), "name", Variant("Beta 2"));
    DispCall(L(), "applyChanges");
    EXPECT_EQ(list->Applies, 1);
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges")));
    DispCall(L(), "applyChanges");
    EXPECT_EQ(list->Applies, 1) << "no changes: no server call";
}

TEST_F(DataListFixture, AFailedApplyCancelsEveryChange)
{
    list->FailApply = true;
    Variant beta = DispGet(L(), "items", {Variant("beta")});
    DispPut(*VarToDispatch(beta), "name", Variant("changed"));
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(beta), "applyChanges"); }), "Server refused.");
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges")));
    EXPECT_EQ(NameOf(beta), "beta");
}

TEST_F(DataListFixture, CancelOfADeletedItemRestoresIt)
{
    Variant gamma = DispGet(L(), "items", {Variant("gamma")});
    EXPECT_TRUE(VarToBool(DispCall(L(), "remove", {Variant("gamma")})));
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 3);
    EXPECT_FALSE(VarToBool(DispCall(L(), "remove", {Variant("gamma")}))) << "gone: False, no error";
    DispCall(*VarToDispatch(gamma), "cancelChanges");
    EXPECT_EQ(VarToInt(DispGet(L(), "count")), 4);
    EXPECT_EQ(NameOf(gamma), "gamma");
}

TEST_F(DataListFixture, ReadOnlyAndDetachedListsRefuseChanges)
{
    list->ReadOnly = true;
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "newItem", {Variant("x")}); }), "This object is read only.");
    list->ReadOnly = false;
    list->Detached = true;
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "removeAll"); }),
              "This object is detached. You need to reacquire it.");
}

TEST_F(DataListFixture, ChangesDiscardedByTheTimerMakeTheNextApplyFail)
{
    test::TFakeClock clock;
    test::TScopedClock scoped(clock);
    list->ServerIds = true;
    Variant fresh = DispCall(L(), "newItem", {Variant("delta")});
    EXPECT_EQ(VarToStr(DispGet(*VarToDispatch(fresh), "id")), "-");
    EXPECT_EQ(PendingItems().ItemsOfList(list.Get()).second.size(), 1u);
    clock.Advance(TPendingItemList::ExpiryMs);
    PendingItems().Tick(clock.TickCount64());
    EXPECT_FALSE(VarToBool(DispGet(L(), "hasChanges"))) << "the new row was cancelled";
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "applyChanges"); }), kChangesDiscardedMessage);
    EXPECT_EQ(list->Applies, 0);
    EXPECT_EQ(MessageOf([&] { DispCall(L(), "applyChanges"); }), "no error") << "reported once";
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
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(item), "remove"); }), "This operation is not allowed.");
    EXPECT_EQ(MessageOf([&] { DispCall(*VarToDispatch(item), "applyChanges"); }),
              "This feature is not implemented.");
    EXPECT_EQ(VarToInt(DispGet(*list.Get(), "count")), 1);
}

TEST(DataList, ItemsKeepTheirListAlive)
{
    auto* list = new TTestList(std::vector<TRow>{{"ID1", "one"}});
    list->AddRef();
    Variant item = DispGet(*list, "items", {Variant(int32_t(0))});
    EXPECT_EQ(list->RefCount(), 2u);
    list->Release();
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
