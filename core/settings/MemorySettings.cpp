/*
 * Holds sections in a map from case-folded path to items, so nothing outlives the object. Reads
 * and writes copy items between the map and the working section, and both record the base and
 * State as a file-backed store would.
 */
#include "core/settings/MemorySettings.h"

#include "platform/win/CaseFold.h"

namespace kastelo
{

void TMemorySettings::WriteSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    auto& entry = sections_[FoldCase(Path)];
    // Later writes with other casing keep the first spelling, which GetTree reports.
    if (entry.first.empty()) entry.first = Path;
    entry.second.clear();
    for (int i = 0; i < s.Count(); ++i)
        entry.second.push_back(s[i]);
    s.State = kSectionExists;
    s.SetBase(Path);
}

bool TMemorySettings::ReadSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    const auto it = sections_.find(FoldCase(Path));
    s.BeginUpdate();
    s.Clear();
    if (it != sections_.end())
        for (const std::string& item : it->second.second)
            s.Add(item);
    s.EndUpdate();
    // An entry without items still counts as existing; only an absent one is missing.
    if (it == sections_.end()) {
        s.State = kSectionMissing;
        s.SetBaseEmpty(Path);
        return false;
    }
    s.State = kSectionExists;
    s.SetBase(Path);
    return true;
}

void TMemorySettings::DeleteSection(const std::string& Path)
{
    TCustomSettings::DeleteSection(Path);
    sections_.erase(FoldCase(Path));
}

void TMemorySettings::GetTree(const std::string& Path, TStringList& Strings, bool OneLevel)
{
    const std::string prefix = FoldCase(Path + "\\");
    Strings.BeginUpdate();
    Strings.Clear();
    // Matching uses the folded keys, so names come out sorted by folded path.
    for (const auto& [folded, entry] : sections_) {
        if (folded.size() <= prefix.size() || folded.compare(0, prefix.size(), prefix) != 0) continue;
        if (OneLevel && folded.find('\\', prefix.size()) != std::string::npos) continue;
        Strings.Add(entry.first);
    }
    Strings.EndUpdate();
}

} // namespace kastelo
