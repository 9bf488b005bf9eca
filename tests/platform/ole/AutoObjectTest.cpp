// The automation core through late-bound calls as a script makes them: GetIDsOfNames in any case,
// Invoke with method, property get and put, default member, enumeration and automation errors.
#include <gtest/gtest.h>

#include <map>

#include "platform/ole/OleAuto.h"

namespace kastelo
{
namespace
{

// TBag::DoInvoke switches on these ids, so a new row here needs a case there. The two label rows
// share id 202 and differ only in kind. The items row carries DISPID_VALUE, which makes it the
// default member.
const TInterfaceInfo IBag{
    "IBag",
    {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}},
    nullptr,
    "Dispatch interface for Bag",
    {
        {"count", TMemberKind::PropertyGet, 201, {}, TAutoType::Integer},
        {"label", TMemberKind::PropertyGet, 202, {}, TAutoType::Text},
        {"label", TMemberKind::PropertyPut, 202, {{"", TAutoType::Text}}},
        {"add", TMemberKind::Method, 203, {{"text", TAutoType::Text}}, TAutoType::Integer},
        {"fail", TMemberKind::Method, 204, {{"code", TAutoType::Integer}}},
        {"_NewEnum", TMemberKind::PropertyGet, DISPID_NEWENUM, {}, TAutoType::Unknown},
        {"items",
         TMemberKind::PropertyGet,
         DISPID_VALUE,
         {{"index", TAutoType::Variant}},
         TAutoType::Variant},
    }};
// The link to IBag lets names such as count resolve on an object whose class names only IBigBag.
const TInterfaceInfo IBigBag{"IBigBag",
                             {0x11111112, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}},
                             &IBag,
                             "Dispatch interface for BigBag",
                             {{"capacity", TMemberKind::PropertyGet, 301, {}, TAutoType::Integer}}};
const TCoClassInfo BigBag{
    "BigBag", {0x11111113, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}}, &IBigBag, "BigBag", true};

// Each instance owns its list and at_, the index of the next item to hand out, so changes to the
// bag or to another enumerator cannot disturb a running enumeration.
class TEnum : public IEnumVARIANT, public TCountedObject
{
public:
    explicit TEnum(std::vector<std::string> Items, size_t At = 0) : items_(std::move(Items)), at_(At) {}
    HRESULT QueryInterface(const TOleGuid& Iid, void** Object) override
    {
        if (Iid == IID_IUnknown || Iid == IID_IEnumVARIANT) {
            *Object = static_cast<IEnumVARIANT*>(this);
            // The caller gets a counted reference and has to release it.
            AddRef();
            return S_OK;
        }
        *Object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return DoAddRef(); }
    uint32_t Release() override { return DoRelease(); }
    // Copies items from at_ onward and advances past them. With one item left and Count 2, one
    // slot is filled, Fetched becomes 1 and S_FALSE reports the short batch.
    HRESULT Next(uint32_t Count, Variant* Slots, uint32_t* Fetched) override
    {
        if (!Slots) return E_INVALIDARG;
        uint32_t n = 0;
        for (; n < Count && at_ < items_.size(); ++n)
            Slots[n] = Variant(items_[at_++]);
        // Fetched is optional; a short batch still shows in the result.
        if (Fetched) *Fetched = n;
        return n < Count ? S_FALSE : S_OK;
    }
    HRESULT Skip(uint32_t Count) override
    {
        // The position may pass the end, and Next then finds nothing. Landing exactly on the end
        // is still S_OK; only going beyond it gives S_FALSE.
        at_ += Count;
        return at_ > items_.size() ? S_FALSE : S_OK;
    }
    HRESULT Reset() override
    {
        at_ = 0;
        return S_OK;
    }
    // The copy continues from the current position, not from the start, and leaves with one
    // reference that belongs to the caller.
    HRESULT Clone(IEnumVARIANT** E) override
    {
        *E = new TEnum(items_, at_);
        (*E)->AddRef();
        return S_OK;
    }

private:
    std::vector<std::string> items_;
    size_t at_;
};

// Items and Label are public so that a test can prepare or inspect the state without going through
// Invoke.
class TBag : public TAutoObject
{
public:
    TBag() : TAutoObject(BigBag, "Test_Lib") {}
    std::vector<std::string> Items;
    std::string Label;

protected:
    // Args[0] is read without a size check, so the argument count has to be verified against the
    // type table before control gets here. The call of add without arguments below pins that down.
    Variant DoInvoke(const TTypeMember& M, std::span<const Variant> Args) override
    {
        switch (M.DispId) {
        case 201:
            return Variant(static_cast<int32_t>(Items.size()));
        case 202:
            // Get and put of label arrive under the same id, so the kind has to decide.
            if (M.Kind == TMemberKind::PropertyPut) {
                Label = VarToStr(Args[0]);
                return {};
            }
            return Variant(Label);
        case 203:
            Items.push_back(VarToStr(Args[0]));
            return Variant(static_cast<int32_t>(Items.size()));
        case 204:
            // Code 0 raises an exception without a code and other values one that carries it,
            // which covers both ways of filling TExcepInfo. Both branches throw, so control never
            // falls into the next case.
            if (VarToInt(Args[0]) == 0) throw Exception("Plain failure.");
            throw EOleException("Coded failure.", VarToInt(Args[0]));
        case DISPID_NEWENUM:
            // The enumerator receives a copy of Items as they are now; additions made later do not
            // show up in it.
            return Variant::FromUnknown(static_cast<IEnumVARIANT*>(new TEnum(Items)));
        case DISPID_VALUE:
            // A bad index ends in the exception of at(). A negative one does too, because -1
            // becomes a huge size_t.
            return Variant(Items.at(static_cast<size_t>(VarToInt(Args[0]))));
        case 301:
            return Variant(int32_t(10));
        }
        return {};
    }
};

// gtest builds a new fixture for each test, so every one begins with an empty bag.
struct BagFixture : ::testing::Test {
    TComPtr<TBag> bag{new TBag};
};

TEST_F(BagFixture, NamesInAnyCaseAndMembersOfTheBaseInterface)
{
    for (const char* name : {"count", "COUNT", "Count", "cOuNt"})
        EXPECT_EQ(DispIdOfName(*bag.Get(), name), 201);
    EXPECT_EQ(DispIdOfName(*bag.Get(), "Capacity"), 301);
    std::vector<TDispId> ids;
    // The first name is the member and the next one a parameter of it, so "Text" yields position 0
    // within add, not a member id.
    const std::string names[] = {"ADD", "Text"};
    EXPECT_EQ(bag->GetIDsOfNames(names, ids), S_OK);
    EXPECT_EQ(ids, (std::vector<TDispId>{203, 0}));
    const std::string unknown[] = {"nothing"};
    EXPECT_EQ(bag->GetIDsOfNames(unknown, ids), DISP_E_UNKNOWNNAME);
}

TEST_F(BagFixture, PropertyGetPutMethodAndDefaultMember)
{
    DispPut(*bag.Get(), "Label", Variant("first"));
    EXPECT_EQ(VarToStr(DispGet(*bag.Get(), "label")), "first");
    EXPECT_EQ(VarToInt(DispCall(*bag.Get(), "add", {Variant("a")})), 1);
    // Scripting hosts send method and get together; an integer argument becomes text.
    EXPECT_EQ(VarToInt(DispInvoke(*bag.Get(), "Add", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                  {Variant(int32_t(7))})),
              2);
    EXPECT_EQ(bag->Items[1], "7");
    Variant r;
    // Index 1 is the second item, the "7" added just before. The call uses DISPID_VALUE, so no
    // name is looked up.
    const Variant index[] = {Variant(int32_t(1))};
    ASSERT_EQ(bag->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET | DISPATCH_METHOD, index, &r, nullptr), S_OK);
    EXPECT_EQ(VarToStr(r), "7");
    EXPECT_EQ(VarToInt(DispGet(*bag.Get(), "capacity")), 10);
}

TEST_F(BagFixture, WrongCallsAreRefusedWithDispatchCodes)
{
    Variant r;
    // No table has id 999, while 203 exists but declares one parameter. The two mistakes must give
    // different codes.
    EXPECT_EQ(bag->Invoke(999, DISPATCH_METHOD, {}, &r, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(bag->Invoke(203, DISPATCH_METHOD, {}, &r, nullptr), DISP_E_BADPARAMCOUNT);
    // count has no put.
    const Variant v[] = {Variant(int32_t(1))};
    EXPECT_EQ(bag->Invoke(201, DISPATCH_PROPERTYPUT, v, &r, nullptr), DISP_E_MEMBERNOTFOUND);
}

// Exceptions thrown in DoInvoke must not leave Invoke; they come back as DISP_E_EXCEPTION with the
// details in TExcepInfo.
TEST_F(BagFixture, ErrorsCarryDescriptionSourceAndCode)
{
    struct Case {
        int Code;
        // The plain exception has no code and is reported as E_UNEXPECTED; the coded one keeps its
        // own value.
        HRESULT Expected;
        const char* Text;
    } cases[] = {{0, E_UNEXPECTED, "Plain failure."}, {int(0x80070005), int(0x80070005), "Coded failure."}};
    for (const auto& c : cases) {
        TExcepInfo e;
        const Variant arg[] = {Variant(int32_t(c.Code))};
        EXPECT_EQ(bag->Invoke(204, DISPATCH_METHOD, arg, nullptr, &e), DISP_E_EXCEPTION);
        EXPECT_EQ(e.Code, c.Expected);
        EXPECT_EQ(e.Description, c.Text);
        // The source joins the library name given by the TBag constructor and the class name from
        // BigBag with a dot.
        EXPECT_EQ(e.Source, "Test_Lib.BigBag");
    }
}

TEST_F(BagFixture, EnumerationAndIndependentClones)
{
    bag->Items = {"x", "y", "z"};
    std::vector<std::string> seen;
    for (const Variant& v : DispEnumerate(*bag.Get()))
        seen.push_back(VarToStr(v));
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));

    Variant e = DispGet(*bag.Get(), "_NewEnum");
    void* p = nullptr;
    ASSERT_EQ(e.ObjectRef()->QueryInterface(IID_IEnumVARIANT, &p), S_OK);
    // QueryInterface has already added the reference that this pointer will own, hence Adopt.
    auto en = TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
    Variant slots[2];
    uint32_t fetched = 0;
    // Taking "x" first puts the position at 1, so a clone that restarted from the beginning would
    // be noticed.
    EXPECT_EQ(en->Next(1, slots, &fetched), S_OK);
    IEnumVARIANT* c = nullptr;
    en->Clone(&c);
    auto clone = TComPtr<IEnumVARIANT>::Adopt(c);
    // The original uses up "y" and "z" here, yet the clone must still deliver both.
    EXPECT_EQ(en->Next(2, slots, &fetched), S_OK);
    EXPECT_EQ(VarToStr(slots[1]), "z");
    EXPECT_EQ(clone->Next(2, slots, &fetched), S_OK);
    EXPECT_EQ(VarToStr(slots[0]), "y") << "the clone kept its own position";
    EXPECT_EQ(clone->Next(2, slots, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // The null check comes before the position is looked at, so this is an argument error even
    // though the list is used up.
    EXPECT_EQ(en->Next(1, nullptr, &fetched), E_INVALIDARG);
}

TEST(AutoObject, QueryInterfaceFollowsTheInterfaceTree)
{
    TComPtr<TBag> bag(new TBag);
    for (const TOleGuid& iid : {IID_IUnknown, IID_IDispatch, IBag.Iid, IBigBag.Iid}) {
        void* p = nullptr;
        EXPECT_EQ(bag->QueryInterface(iid, &p), S_OK);
        // Own and inherited interfaces must all lead to the same IDispatch pointer.
        EXPECT_EQ(p, static_cast<IDispatch*>(bag.Get()));
        // Each successful query added a reference. Without this release the count of 1 expected
        // below would not hold.
        static_cast<IUnknown*>(p)->Release();
    }
    void* p = nullptr;
    EXPECT_EQ(bag->QueryInterface(IID_IEnumVARIANT, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(bag->RefCount(), 1u);
    EXPECT_EQ(TAutoObject::FromDispatch(bag.Get()), bag.Get());
    // This object lives on the stack. The reference taken next keeps balanced AddRef and Release
    // calls from bringing the count to zero, where a counted object is destroyed.
    TEnum other({});
    other.AddRef();
    EXPECT_EQ(TAutoObject::FromDispatch(&other), nullptr) << "an object of another family";
}

TEST(AutoObject, VariantsHoldCountedReferences)
{
    // A raw pointer with one manual reference, so that every further count comes from a variant.
    auto* bag = new TBag;
    bag->AddRef();
    {
        Variant a = Variant::FromDispatch(bag);
        EXPECT_EQ(bag->RefCount(), 2u);
        Variant b = a;
        EXPECT_EQ(bag->RefCount(), 3u);
        EXPECT_TRUE(a == b);
        // The move hands the reference of b to c, so the count stays at 3. Overwriting c with a
        // number then gives that reference up.
        Variant c = std::move(b);
        EXPECT_EQ(bag->RefCount(), 3u);
        c = Variant(int32_t(1));
        EXPECT_EQ(bag->RefCount(), 2u);
        EXPECT_EQ(VarToDispatch(a), bag);
        // No text is derived from an object, not even through its default member.
        EXPECT_THROW(VarToStr(a), Exception);
    }
    EXPECT_EQ(bag->RefCount(), 1u);
    // Other counted objects may be alive in the process, so only the difference is checked.
    const int64_t before = TCountedObject::LiveObjects();
    bag->Release();
    EXPECT_EQ(TCountedObject::LiveObjects(), before - 1);
    EXPECT_EQ(Variant::FromDispatch(nullptr).ObjectRef(), nullptr);
}

TEST(AutoObject, GuidRegistryForm)
{
    // The eight trailing bytes print as a group of two and a group of six: 0102, then
    // 030405060708.
    const std::string text = GuidToRegString(IBag.Iid);
    EXPECT_EQ(text, "{11111111-2222-3333-0102-030405060708}");
    TOleGuid back;
    ASSERT_TRUE(RegStringToGuid(text, back));
    EXPECT_EQ(back, IBag.Iid);
    // The first group is one digit short here, and the next text ends in G, which is no hex digit.
    EXPECT_FALSE(RegStringToGuid("{1111111-2222-3333-0102-030405060708}", back));
    EXPECT_FALSE(RegStringToGuid("{11111111-2222-3333-0102-03040506070G}", back));
}

} // namespace
} // namespace kastelo
