#include "core/settings/StringListEx.h"

#include "platform/win/CaseFold.h"

namespace kastelo
{

// FoldCase keeps the byte length of every character, so prefixes can be compared by length.
int TStringListEx::IndexOfNameEx(std::string_view Name) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = Get(i);
        if (s.size() > Name.size() && s[Name.size()] == '=' &&
            SameTextFolded(std::string_view(s).substr(0, Name.size()), Name))
            return i;
    }
    return -1;
}

int TStringListEx::IndexOfText(std::string_view Text) const
{
    for (int i = 0; i < Count(); ++i)
        if (SameTextFolded(Get(i), Text)) return i;
    return -1;
}

} // namespace kastelo
