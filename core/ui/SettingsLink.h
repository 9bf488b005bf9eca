#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace kastelo
{

// The values of one settings section as windows keep them (keys compared without regard to case).
class TSectionValues
{
public:
    using TValue = std::variant<int64_t, bool, std::string>;

    bool ValueExists(const std::string& key) const { return values_.count(Key(key)) != 0; }
    int64_t ReadInteger(const std::string& key, int64_t def) const;
    bool ReadBool(const std::string& key, bool def) const;
    std::string ReadString(const std::string& key, const std::string& def) const;
    void WriteInteger(const std::string& key, int64_t value) { Put(key, value); }
    void WriteBool(const std::string& key, bool value) { Put(key, value); }
    void WriteString(const std::string& key, const std::string& value) { Put(key, value); }
    void DeleteValue(const std::string& key) { values_.erase(Key(key)); }
    void Clear() { values_.clear(); }
    bool Empty() const { return values_.empty(); }
    // Entries by lower-case key, with the key as first written.
    const std::map<std::string, std::pair<std::string, TValue>>& Entries() const { return values_; }

private:
    static std::string Key(const std::string& key);
    void Put(const std::string& key, TValue value) { values_[Key(key)] = {key, std::move(value)}; }
    std::map<std::string, std::pair<std::string, TValue>> values_;
};

// The settings store as the windows use it: whole sections are read and stored.
class ISettingsStore
{
public:
    virtual ~ISettingsStore() = default;
    // Copies the section into Values; false (Values untouched) when the section does not exist.
    virtual bool LoadSection(const std::string& name, TSectionValues& values) = 0;
    // Writes every value of the section.
    virtual void StoreSection(const std::string& name, const TSectionValues& values) = 0;
};

// A store in memory: the default until the program binds its own, and the tests' store.
class TMemorySettingsStore : public ISettingsStore
{
public:
    bool LoadSection(const std::string& name, TSectionValues& values) override;
    void StoreSection(const std::string& name, const TSectionValues& values) override;
    bool SectionExists(const std::string& name) const;
    TSectionValues& Section(const std::string& name);

private:
    std::map<std::string, TSectionValues> sections_;
};

// The program's settings store (the data module's); a memory store until one is installed.
ISettingsStore& ProgramSettings();
// Installs the store (nullptr restores the memory store); the caller keeps ownership.
void SetProgramSettings(ISettingsStore* store);

} // namespace kastelo
