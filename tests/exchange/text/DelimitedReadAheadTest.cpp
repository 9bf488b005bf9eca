// Batches of lines read ahead: what the reader's side adds comes back on the caller's side once
// sealed, line numbers and bytes read included, over a batch used again with fewer lines; a line
// too far from the batch's first for its entry is refused, not cut.
#include "exchange/text/DelimitedReadAhead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{
namespace
{

struct TAdded {
    std::vector<std::string> Values;
    TDelimitedMode Mode;
    int64_t Line, BytesRead;
};

void AddAll(TDelimitedLineBatch& B, const std::vector<TAdded>& Lines)
{
    for (const TAdded& l : Lines) {
        ASSERT_TRUE(B.Takes(l.Line, l.BytesRead)) << l.Line;
        const std::vector<std::string_view> v(l.Values.begin(), l.Values.end());
        B.Add(v, l.Mode, l.Line, l.BytesRead);
    }
}

void ExpectSealed(const TDelimitedLineBatch& B, const std::vector<TAdded>& Lines)
{
    ASSERT_EQ(B.Lines().size(), Lines.size());
    std::vector<std::string_view> values;
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        const TDelimitedLineBatch::TLine& l = B.Lines()[i];
        B.ValuesOf(l, values);
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), Lines[i].Values) << "line " << i;
        EXPECT_EQ(l.Mode, Lines[i].Mode) << "line " << i;
        EXPECT_EQ(B.LineOf(l), Lines[i].Line) << "line " << i;
        EXPECT_EQ(B.BytesReadOf(l), Lines[i].BytesRead) << "line " << i;
    }
}

TEST(DelimitedLineBatch, LinesComeBackOnceSealedAlsoWhenTheBatchIsUsedAgain)
{
    TDelimitedLineBatch b;
    std::vector<TAdded> first;
    const int64_t start = int64_t(1) << 40; // far into a file: the steps from it are what counts
    for (int i = 0; i < 700; ++i)
        first.push_back(
            {{"title " + std::to_string(i), std::string(std::size_t(i % 70), 'x'), "", "\xC3\xA9"},
             TDelimitedMode::Value,
             start + 2 * i,
             start * 3 + 111 * i});
    first.push_back({{"Folder\\Sub"}, TDelimitedMode::Folder, start + 1400, start * 3 + 80000});
    first.push_back({{}, TDelimitedMode::FieldName, start + 1401, start * 3 + 80001});
    AddAll(b, first);
    EXPECT_TRUE(b.Lines().empty()) << "nothing on the caller's side before Seal";
    b.Seal();
    ExpectSealed(b, first);

    // Used again for fewer, shorter lines: only they come back.
    b.Reset();
    EXPECT_EQ(b.LineCount(), 0u);
    const std::vector<TAdded> second = {{{"a", "b"}, TDelimitedMode::Value, 5, 10},
                                        {{"c"}, TDelimitedMode::Value, 6, 12}};
    AddAll(b, second);
    b.Seal();
    ExpectSealed(b, second);
}

TEST(DelimitedLineBatch, ALineTooFarFromTheFirstIsRefused)
{
    TDelimitedLineBatch b;
    const std::vector<std::string_view> v = {"x"};
    EXPECT_TRUE(b.Takes(INT64_MAX / 2, 0)) << "an empty batch takes any line";
    b.Add(v, TDelimitedMode::Value, 10, 1000);
    const int64_t far = int64_t(UINT32_MAX) + 1;
    EXPECT_TRUE(b.Takes(10 + far - 1, 1000 + far - 1));
    EXPECT_FALSE(b.Takes(10 + far, 1000)) << "lines";
    EXPECT_FALSE(b.Takes(10, 1000 + far)) << "bytes";
    EXPECT_FALSE(b.Takes(9, 1000)) << "a line before the first";
    EXPECT_THROW(b.Add(v, TDelimitedMode::Value, 10 + far, 1000), Exception);
    EXPECT_EQ(b.LineCount(), 1u) << "the refused line is not added";
    b.Seal();
    ExpectSealed(b, {{{"x"}, TDelimitedMode::Value, 10, 1000}});
}

} // namespace
} // namespace kastelo
