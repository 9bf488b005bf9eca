#include "core/ui/SettingsLink.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kastelo
{
namespace
{

ISettingsStore* g_store = nullptr;

std::string Lower(const std::string& s)
{
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::string TSectionValues::Key(const std::string& key)
{
    return Lower(key);
}

int64_t TSectionValues::ReadInteger(const std::string& key, int64_t def) const
{
    auto it = values_.find(Key(key));
    if (it == values_.end()) return def;
    const auto& v = it->second.second;
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    const auto& s = std::get<std::string>(v);
    int64_t out = def;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() ? out : def;
}

bool TSectionValues::ReadBool(const std::string& key, bool def) const
{
    auto it = values_.find(Key(key));
    if (it == values_.end()) return def;
    const auto& v = it->second.second;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return ReadInteger(key, def ? 1 : 0) != 0;
}

std::string TSectionValues::ReadString(const std::string& key, const std::string& def) const
{
    auto it = values_.find(Key(key));
    if (it == values_.end()) return def;
    const auto& v = it->second.second;
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    return std::to_string(std::get<int64_t>(v));
}

bool TMemorySettingsStore::LoadSection(const std::string& name, TSectionValues& values)
{
    auto it = sections_.find(Lower(name));
    if (it == sections_.end()) return false;
    values = it->second;
    return true;
}

void TMemorySettingsStore::StoreSection(const std::string& name, const TSectionValues& values)
{
    auto& target = sections_[Lower(name)];
    for (const auto& [k, entry] : values.Entries()) {
        (void)k;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int64_t>)
                    target.WriteInteger(entry.first, v);
                else if constexpr (std::is_same_v<V, bool>)
                    target.WriteBool(entry.first, v);
                else
                    target.WriteString(entry.first, v);
            },
            entry.second);
    }
}

bool TMemorySettingsStore::SectionExists(const std::string& name) const
{
    return sections_.count(Lower(name)) != 0;
}
TSectionValues& TMemorySettingsStore::Section(const std::string& name)
{
    return sections_[Lower(name)];
}

ISettingsStore& ProgramSettings()
{
    static TMemorySettingsStore memory;
    return g_store ? *g_store : memory;
}

void SetProgramSettings(ISettingsStore* store)
{
    g_store = store;
}

} // namespace kastelo
