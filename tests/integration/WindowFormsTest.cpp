// The ids of fields without an accessible name: the same window gives the same ids on screens of
// different scaling.
#include <gtest/gtest.h>

#include "integration/WindowForms.h"

namespace kastelo
{
namespace
{

TEST(WindowFormsTest, AnUnnamedFieldIsNamedByItsRoleAndItsPositionAt96Dpi)
{
    struct {
        int32_t Left, Top;
        int Dpi;
        const char* Id;
    } cases[] = {
        {10, 20, 96, "text:8.20"},   {15, 23, 96, "text:12.20"}, {20, 40, 192, "text:8.20"},
        {30, 60, 144, "text:20.40"}, {10, 20, 0, "text:8.20"},   {-6, 3, 96, "text:-4.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnnamedFieldId("text", c.Left, c.Top, c.Dpi), c.Id)
            << c.Left << "," << c.Top << "@" << c.Dpi;
}

} // namespace
} // namespace kastelo
