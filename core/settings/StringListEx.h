#pragma once
#include "platform/rtl/Classes.h"

#include <string_view>

namespace kastelo
{

// A string list with two look-ups that ignore letter case.
class TStringListEx : public TStringList
{
public:
    // Index of the first item whose text begins with Name directly followed by "=", or -1.
    int IndexOfNameEx(std::string_view Name) const;
    // Index of the first item equal to Text, or -1.
    int IndexOfText(std::string_view Text) const;
};

} // namespace kastelo
