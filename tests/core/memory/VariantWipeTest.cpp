// Release-time wiping of the Variant: the equivalent of the hooks on the release functions of OLE
// strings, variants and safe arrays. Two probes: the wiping-storage release hook (every block the
// Variant gives back is overwritten), and a global operator delete that scans each freed block
// for a marker secret, which finds copies left behind anywhere, also in temporaries.
#include "platform/ole/Variant.h"
#include "tests/support/WipeProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>

namespace
{

// Longer than any short-string buffer, so that every copy lives on the heap.
constexpr std::string_view kSecret8 = "Marker-Secret-8f3b2a91";
constexpr std::u16string_view kSecret16 = u"Marker-Secret-8f3b2a91";

std::atomic<bool> gScanning{false};
std::atomic<int> gLeftBehind{0};

bool Contains(const void* P, std::size_t Size, const void* Needle, std::size_t NeedleSize)
{
    return Size >= NeedleSize && memmem(P, Size, Needle, NeedleSize) != nullptr;
}

void Scan(void* P) noexcept
{
    if (P == nullptr || !gScanning.load(std::memory_order_relaxed)) return;
    std::size_t n = malloc_usable_size(P);
    if (Contains(P, n, kSecret8.data(), kSecret8.size()) ||
        Contains(P, n, kSecret16.data(), kSecret16.size() * sizeof(char16_t)))
        gLeftBehind.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void* operator new(std::size_t Size)
{
    void* p = std::malloc(Size ? Size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* P) noexcept
{
    Scan(P);
    std::free(P);
}
void operator delete(void* P, std::size_t) noexcept
{
    Scan(P);
    std::free(P);
}

namespace kastelo::test
{
namespace
{

using std::string_view_literals::operator""sv;

constexpr std::size_t kTextHeader = sizeof(std::size_t);

// Counts freed heap blocks that still hold the marker while it lives.
class TLeftBehind
{
public:
    TLeftBehind()
    {
        gLeftBehind = 0;
        gScanning = true;
    }
    ~TLeftBehind() { gScanning = false; }
    int Count() const { return gLeftBehind.load(); }
};

TEST(VariantWipe, ScannerFindsAnUnwipedCopy)
{
    // The scanner itself: a plain std::string with the marker is found when it is freed.
    TLeftBehind scan;
    {
        std::string plain(kSecret8);
    }
    EXPECT_EQ(scan.Count(), 1);
}

TEST(VariantWipe, TextLeavesNoCopyBehind)
{
    TLeftBehind scan;
    TWipeProbe probe;
    {
        Variant a(kSecret8);  // UTF-8 in, UTF-16 inside
        Variant b(kSecret16); // UTF-16
        Variant c = Variant::FromAnsi(kSecret8);
        Variant d = a; // copies
        Variant e;
        e = c;
        Variant f = std::move(d);
        a = Variant(int32_t(1)); // reassignment releases the old text
        b.Clear();
    }
    EXPECT_EQ(scan.Count(), 0);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret16.size() * 2), 3u); // a, b, and d moved to f
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret8.size()), 2u);      // c, e
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantWipe, ConversionsBetweenTextTypesLeaveNoCopyBehind)
{
    TLeftBehind scan;
    {
        Variant wide(kSecret16);
        Variant ansi = VarAsType(wide, varString);
        Variant back = VarAsType(ansi, varOleStr);
        EXPECT_EQ(back, wide);
        Variant arr = VarArrayCreate({0, 1}, varOleStr);
        arr.PutElement({0}, ansi); // converted to the element type
        arr.PutElement({1}, Variant(kSecret8));
    }
    EXPECT_EQ(scan.Count(), 0);
}

TEST(VariantWipe, ByteArraysAreWipedOnReleaseGrowthAndShrink)
{
    TLeftBehind scan;
    TWipeProbe probe;
    {
        Variant bytes = VarByteArrayOf(kSecret8);
        Variant copy = bytes;
        VarArrayRedim(copy, 999); // growth moves the storage: the old block is wiped
        const uint8_t* p = bytes.ArrayData().data();
        VarArrayRedim(bytes, 5);
        for (std::size_t i = 6; i < kSecret8.size(); ++i)
            EXPECT_EQ(p[i], kWipeByte) << i;
        SecureBytes out = VarToBytes(copy);
        EXPECT_EQ(out.size(), 1000u);
    }
    EXPECT_EQ(scan.Count(), 0);
    EXPECT_GE(probe.CountOfSize(kSecret8.size()), 2u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantWipe, EveryElementOfADestroyedArrayIsWiped)
{
    TLeftBehind scan;
    TWipeProbe probe;
    {
        Variant strings = VarArrayCreate({0, 3}, varOleStr);
        for (int32_t i = 0; i < 4; ++i)
            strings.PutElement({i}, Variant(kSecret16));
        Variant variants = VarArrayOf({Variant(kSecret16), Variant::FromAnsi(kSecret8), strings,
                                       VarByteArrayOf(kSecret8), Variant(int32_t(7))});
        Variant grid = VarArrayCreate({0, 1, 0, 2}, varVariant); // two dimensions
        for (int32_t i = 0; i < 2; ++i)
            for (int32_t j = 0; j < 3; ++j)
                grid.PutElement({i, j}, Variant(kSecret16));
        probe.Reset(); // count the destruction only
    }
    EXPECT_EQ(scan.Count(), 0);
    // 4 + 1 + 4 (the copy inside variants) + 6 wide texts, one ansi text.
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret16.size() * 2), 15u);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret8.size()), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantWipe, ElementsDroppedByAShrinkOrAReplacementAreWiped)
{
    Variant grid = VarArrayCreate({0, 1, 0, 2}, varOleStr);
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t j = 0; j < 3; ++j)
            grid.PutElement({i, j}, Variant(kSecret16));
    Variant list = VarArrayOf({Variant(u"keep"), Variant(kSecret16), Variant::FromAnsi(kSecret8)});
    TLeftBehind scan;
    TWipeProbe probe;
    VarArrayRedim(grid, 0); // last dimension 3 -> 1: four texts dropped
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret16.size() * 2), 4u);
    EXPECT_EQ(grid.ElementCount(), 2u);
    probe.Reset();
    VarArrayRedim(list, 0);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret16.size() * 2), 1u);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret8.size()), 1u);
    probe.Reset();
    grid.PutElement({0, 0}, Variant(u"other")); // replacing an element releases the old text
    EXPECT_EQ(probe.CountOfSize(kTextHeader + kSecret16.size() * 2), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
    EXPECT_EQ(VarToStr(list.GetElement({0})), "keep");
    grid.Clear();
    EXPECT_EQ(scan.Count(), 0);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

} // namespace
} // namespace kastelo::test
