#include "core/settings/StringListEx.h"

#include "platform/win/CaseFold.h"

namespace kastelo {

// FoldCase keeps the byte length of every character, so prefixes can be compared by length.
int TStringListEx::IndexOfNameEx(std::string_view Name) const
{
    const std::string folded = FoldCase(Name);
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = Get(i);
        if (s.size() > Name.size() && s[Name.size()] == '=' && FoldCase(std::string_view(s).substr(0, Name.size())) == folded)
            return i;
    }
    return -1;
}

int TStringListEx::IndexOfText(std::string_view Text) const
{
    const std::string folded = FoldCase(Text);
    for (int i = 0; i < Count(); ++i)
        if (Get(i).size() == Text.size() && FoldCase(Get(i)) == folded) return i;
    return -1;
}

} // namespace kastelo
