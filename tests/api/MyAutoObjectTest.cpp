// Parent-linked counting, the register of unapplied changes with its timer, shared routines.
#include <gtest/gtest.h>

#include "api/MyAutoObject.h"
#include "tests/support/ErrorText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>

namespace kastelo::api
{
namespace
{

using test::MessageOf;

// Shared by all nodes, so a test sets it to zero just before the release it wants to observe.
int destroyed = 0;

// Has no members of its own, so the tests see nothing but the reference counting of the base
// class.
class TNode : public TMyAutoObjectEx
{
public:
    explicit TNode(TMyAutoObject* Parent = nullptr) : TMyAutoObjectEx("DataList", Parent) {}

protected:
    ~TNode() override { ++destroyed; }
    Variant DoInvoke(const TTypeMember&, std::span<const Variant>) override { RaiseNotImplemented(); }
};

// An item whose cancelChanges is counted, or fails when asked to.
class TItem : public TMyAutoObject
{
public:
    TItem() : TMyAutoObject("IdItem") {}
    int Cancelled = 0;
    bool Fail = false;

protected:
    Variant DoInvoke(const TTypeMember& M, std::span<const Variant>) override
    {
        // The id under which the register's timer calls cancelChanges on an item.
        if (M.DispId == 205) {
            // Counted before the throw, so a failed attempt is visible too.
            ++Cancelled;
            if (Fail) throw EOleException("Server gone");
            return {};
        }
        RaiseNotImplemented();
    }
};

TEST(MyAutoObjectEx, ACountOfTwoHoldsTheParent)
{
    TComPtr<TNode> parent(new TNode);
    ASSERT_EQ(parent->RefCount(), 1u);
    auto* child = new TNode(parent.Get());
    child->AddRef(); // the parent's cache
    EXPECT_EQ(parent->RefCount(), 1u) << "a child only the cache holds does not hold its parent";
    // The step from one to two takes a single reference to the parent; the next step, to three,
    // takes none.
    child->AddRef(); // a script
    EXPECT_EQ(parent->RefCount(), 2u);
    child->AddRef();
    EXPECT_EQ(parent->RefCount(), 2u);
    child->Release();
    // Going from three to two changed nothing. This step, from two to one, gives the parent's
    // reference back.
    child->Release();
    EXPECT_EQ(parent->RefCount(), 1u);
    destroyed = 0;
    child->Release();
    EXPECT_EQ(destroyed, 1);
    // The last release must not give back a second time what was already returned at a count of
    // one.
    EXPECT_EQ(parent->RefCount(), 1u);
}

TEST(MyAutoObjectEx, WithoutParentNothingElseIsTouched)
{
    TComPtr<TNode> other(new TNode);
    TComPtr<TNode> lone(new TNode);
    // The count reaches two, where a child with a parent would take a reference; with none there
    // is nothing to take.
    lone->AddRef();
    lone->Release();
    EXPECT_EQ(other->RefCount(), 1u);
}

TEST(MyAutoObjectEx, SetParentMovesTheHeldReference)
{
    TComPtr<TNode> a(new TNode), b(new TNode);
    TComPtr<TNode> child(new TNode(a.Get()));
    child->AddRef(); // count 2: holds a
    EXPECT_EQ(a->RefCount(), 2u);
    // The child has a count of two, so the reference it holds moves from the old parent to the new
    // one.
    child->SetParent(b.Get());
    EXPECT_EQ(a->RefCount(), 1u);
    EXPECT_EQ(b->RefCount(), 2u);
    // Setting the same parent again must not count it twice.
    child->SetParent(b.Get());
    EXPECT_EQ(b->RefCount(), 2u);
    // The reference goes back to the current parent, not to the one given at construction.
    child->Release();
    EXPECT_EQ(b->RefCount(), 1u);
    child->SetParent(a.Get()); // count 1: no reference moves
    EXPECT_EQ(a->RefCount(), 1u);
}

TEST(MyAutoObject, ObjectOfInterfaceAndErrorSource)
{
    TComPtr<TItem> item(new TItem);
    // Recovers the implementing object from a bare interface pointer, and a null pointer simply
    // gives null.
    EXPECT_EQ(ObjectOfInterface(static_cast<IDispatch*>(item.Get())), item.Get());
    EXPECT_EQ(ObjectOfInterface(nullptr), nullptr);
    TExcepInfo e;
    // The item's DoInvoke handles only one id, so this read raises an error that Invoke turns into
    // a return code and a filled record.
    EXPECT_EQ(item->Invoke(201, DISPATCH_PROPERTYGET, {}, nullptr, &e), DISP_E_EXCEPTION);
    EXPECT_EQ(e.Description, "This feature is not implemented.");
    EXPECT_EQ(e.Source, "Kastelo_API.IdItem");
    EXPECT_EQ(e.Code, E_UNEXPECTED);
}

TEST(MyAutoObject, StandardErrors)
{
    EXPECT_EQ(MessageOf(RaiseNotImplemented), "This feature is not implemented.");
    EXPECT_EQ(MessageOf(RaiseNotAllowed), "This operation is not allowed.");
    EXPECT_EQ(MessageOf(RaiseDetached), "This object is detached. You need to reacquire it.");
    EXPECT_EQ(MessageOf(RaiseReadOnlyProperty), "This property is read only.");
}

TEST(EnumNames, ParseAndName)
{
    const TEnumName table[] = {{"user", 1}, {"group", 2}};
    // Surrounding blanks and case are ignored in the input.
    EXPECT_EQ(ParseEnumName("  User ", table), 1);
    EXPECT_EQ(ParseEnumName("GROUP", table), 2);
    // The message quotes the text as it was given, with its leading blank.
    EXPECT_EQ(MessageOf([&] { ParseEnumName(" nobody", table); }), "Invalid value \" nobody\".");
    EXPECT_EQ(EnumValueToName(2, table), "group");
    // A value outside the table gives a question mark instead of an error.
    EXPECT_EQ(EnumValueToName(3, table), "?");
}

// Uses a register of its own, not the shared one. The clock is declared first and so outlives
// everything that reads it.
struct PendingFixture : ::testing::Test {
    test::TFakeClock clock;
    test::TScopedClock scoped{clock};
    TPendingItemList pending;
    TComPtr<TNode> listA{new TNode}, listB{new TNode};
    TComPtr<TItem> item1{new TItem}, item2{new TItem};
};

TEST_F(PendingFixture, AddKeepsOneEntryAndMovesItsStamp)
{
    pending.Add(listA.Get(), item1.Get());
    clock.Advance(5000);
    // Each new change restarts the waiting time, so a script that keeps editing does not lose its
    // work.
    pending.Add(listA.Get(), item1.Get());
    EXPECT_EQ(pending.Count(), 1);
    EXPECT_EQ(pending[0].Stamp, clock.TickCount64());
    EXPECT_EQ(pending.IndexOf(listA.Get(), item1.Get()), 0);
    EXPECT_EQ(pending.IndexOf(listB.Get(), item1.Get()), -1);
    // One reference is the fixture's, the other the entry's.
    EXPECT_EQ(item1->RefCount(), 2u) << "the entry holds the item";
    EXPECT_EQ(listA->RefCount(), 2u) << "and the list";
}

TEST_F(PendingFixture, ItemsOfListAndRemove)
{
    EXPECT_FALSE(pending.ItemsOfList(listA.Get()).first) << "none, not an empty list";
    pending.Add(listA.Get(), item1.Get());
    // An entry is identified by list and item together, so the same item may stand under two
    // lists.
    pending.Add(listB.Get(), item1.Get());
    pending.Add(listA.Get(), item2.Get());
    const auto items = pending.ItemsOfList(listA.Get());
    ASSERT_TRUE(items.first);
    EXPECT_EQ(items.second, (std::vector<TMyAutoObject*>{item1.Get(), item2.Get()}));
    std::vector<TMyAutoObject*> called;
    // A null item means every item of the list, and the callback is given each removed one in the
    // order they were added.
    pending.Remove(listA.Get(), nullptr, [&](TMyAutoObject* i) { called.push_back(i); });
    EXPECT_EQ(called, (std::vector<TMyAutoObject*>{item1.Get(), item2.Get()}));
    EXPECT_EQ(pending.Count(), 1);
    EXPECT_EQ(pending.IndexOf(listB.Get(), item1.Get()), 0) << "another list's entry stays";
    pending.Add(listB.Get(), item2.Get());
    pending.Remove(listB.Get(), item2.Get());
    EXPECT_EQ(pending.Count(), 1);
}

TEST_F(PendingFixture, ACallbackThatRemovesEarlierEntriesLeavesNoEntryOfTheListBehind)
{
    // Releasing an item's sub-lists removes the entries of those lists, which may stand before.
    pending.Add(listB.Get(), item2.Get());
    pending.Add(listA.Get(), item1.Get());
    pending.Add(listA.Get(), item2.Get());
    std::vector<TMyAutoObject*> called;
    pending.Remove(listA.Get(), nullptr, [&](TMyAutoObject* i) {
        called.push_back(i);
        // The first callback removes the entry at position 0 while the walk is under way, so the
        // later ones move down by one. A walk that kept counting from its old position could miss
        // an entry. The second callback finds nothing left to remove.
        pending.Remove(listB.Get());
    });
    EXPECT_EQ(called, (std::vector<TMyAutoObject*>{item1.Get(), item2.Get()}));
    EXPECT_EQ(pending.Count(), 0);
}

TEST_F(PendingFixture, TimerCancelsAfterTenSeconds)
{
    pending.Add(listA.Get(), item1.Get());
    clock.Advance(100);
    pending.Add(listB.Get(), item2.Get());
    clock.Advance(9900); // item1 10 s, item2 9.9 s
    pending.Tick(clock.TickCount64());
    // The item is exactly 10000 ms old, which is enough; the other, at 9900 ms, stays.
    EXPECT_EQ(item1->Cancelled, 1);
    EXPECT_EQ(item2->Cancelled, 0);
    EXPECT_EQ(pending.Count(), 1);
    EXPECT_EQ(item1->RefCount(), 1u) << "the entry released the item";
    clock.Advance(2000);
    pending.Tick(clock.TickCount64());
    EXPECT_EQ(item2->Cancelled, 1);
    EXPECT_EQ(pending.Count(), 0);
}

TEST_F(PendingFixture, AFailingCancelIsLoggedAndTheWalkGoesOn)
{
    std::vector<std::string> log;
    // The hook writes to a local variable, so it has to be unset before the test ends.
    SetApiLogHook([&](const std::string& t) { log.push_back(t); });
    item2->Fail = true;
    pending.Add(listA.Get(), item1.Get());
    pending.Add(listA.Get(), item2.Get());
    clock.Advance(10000);
    pending.Tick(clock.TickCount64());
    SetApiLogHook(nullptr);
    EXPECT_EQ(item1->Cancelled, 1);
    EXPECT_EQ(item2->Cancelled, 1);
    // The entry of the failed item goes as well, so the cancel is not tried again at every tick.
    EXPECT_EQ(pending.Count(), 0);
    // Only the failure is logged, and a full stop is added after the error text.
    EXPECT_EQ(log, (std::vector<std::string>{"PendingTimer. cancelChanges(): Server gone."}));
}

TEST_F(PendingFixture, DiscardedChangesAreReportedOnceToTheNextApply)
{
    pending.Add(listA.Get(), item1.Get());
    clock.Advance(10000);
    pending.Tick(clock.TickCount64());
    // Asking about another list must not use up the mark of this one.
    EXPECT_FALSE(pending.TakeDiscarded(listB.Get()));
    EXPECT_TRUE(pending.TakeDiscarded(listA.Get()));
    EXPECT_FALSE(pending.TakeDiscarded(listA.Get())) << "reported once";
    // A change of another item of the list does not make up for the loss of item1.
    pending.Add(listA.Get(), item1.Get());
    clock.Advance(10000);
    pending.Tick(clock.TickCount64());
    pending.Add(listA.Get(), item2.Get());
    // Still reported, because the new change belongs to item2 and the lost one to item1.
    EXPECT_TRUE(pending.TakeDiscarded(listA.Get()));
    // A new change of the item that lost its changes starts afresh.
    pending.Add(listB.Get(), item1.Get());
    clock.Advance(10000);
    pending.Tick(clock.TickCount64());
    // The same item under the same list clears the mark.
    pending.Add(listB.Get(), item1.Get());
    EXPECT_FALSE(pending.TakeDiscarded(listB.Get()));
}

TEST_F(PendingFixture, MonotonicStampsIgnoreTheWallClock)
{
    // The stamp is the monotonic tick: a clock that did not move cancels nothing.
    pending.Add(listA.Get(), item1.Get());
    pending.Tick(clock.TickCount64());
    // One millisecond short of the limit.
    pending.Tick(clock.TickCount64() + 9999);
    EXPECT_EQ(item1->Cancelled, 0);
}

TEST(ApiLogFile, EachMessageIsOneLineAppendedToAnOwnerOnlyFile)
{
    test::TempDir dir;
    const std::filesystem::path file = dir / "Kastelo-API.log";
    // Messages go to this file until an empty path is set.
    SetApiLogFile(file.string());
    // The line break inside the message must not split the entry; it is written as " | ".
    ApiLog("Unable to connect to host 'h', port '1'.\r\nThe server TLS fingerprint is invalid.");
    ApiLog("PendingTimer. cancelChanges(): Server gone.");
    SetApiLogFile({});
    ApiLog("not written once the file is unset");
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Fatal on failure, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    // "yyyy-mm-dd hh:nn:ss.zzz " before the text.
    for (const auto& l : lines)
        EXPECT_EQ(l.substr(4, 1) + l.substr(7, 1) + l.substr(10, 1) + l.substr(13, 1) + l.substr(19, 1) +
                      l.substr(23, 1),
                  "-- :. ")
            << l;
    // The time stamp has 23 characters and a blank follows, so the text starts at position 24.
    EXPECT_EQ(lines[0].substr(24),
              "Unable to connect to host 'h', port '1'. | The server TLS fingerprint is invalid.");
    EXPECT_EQ(lines[1].substr(24), "PendingTimer. cancelChanges(): Server gone.");
    // Compares the whole set of permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace
} // namespace kastelo::api
