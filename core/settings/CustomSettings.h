#pragma once
#include "core/settings/SettingsSection.h"
#include "platform/rtl/Exception.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastelo
{

// Errors of the settings stores.
class ESettingsError : public Exception
{
public:
    using Exception::Exception;
};

enum TCacheType { ctNone, ctRead, ctReadWrite };

// A tree of named sections addressed by backslash-separated paths, relative to the root unless
// they start with a backslash; one working section (Section) on which all value operations act,
// and an optional write-back cache. Back-ends implement ReadSection, WriteSection and GetTree
// (they receive full section paths). Destroying a store does not flush its cache.
class TCustomSettings
{
public:
    static constexpr const char* kErrLoadSection = "Unable to load section '%s'";
    static constexpr const char* kErrSaveSection = "Unable to save section '%s'";
    static constexpr const char* kErrDeleteSection = "Can't delete section '%s'";
    static constexpr const char* kErrNotImplemented = "Method '%s' is not implemented.";

    TCustomSettings();
    virtual ~TCustomSettings();
    TCustomSettings(const TCustomSettings&) = delete;
    TCustomSettings& operator=(const TCustomSettings&) = delete;

    TCacheType CacheType() const { return cacheType_; }
    void SetCacheType(TCacheType Type) { cacheType_ = Type; }
    const std::string& RootPath() const { return root_; }
    const std::string& CurrentSectionName() const { return currentName_; }
    bool Invalid() const { return invalid_; }
    TSettingsSection& Section() { return *section_; }
    const TSettingsSection& Section() const { return *section_; }

    // Cache operations and back-end operations, in this order of the original slot layout.
    virtual bool LoadCachedSection(const std::string& Path);
    virtual bool CacheSection(const std::string& Path);
    virtual void WriteSection(const std::string& Path) = 0;
    // Fills the working section; true when the section exists.
    virtual bool ReadSection(const std::string& Path) = 0;
    virtual void SetRootPath(const std::string& Path);
    // Makes the section at Path the working section; true when it exists. "" re-opens the
    // current section.
    virtual bool OpenSection(const std::string& Path);
    virtual void SaveCurrentSection();
    virtual void SaveSection(const std::string& Path);
    virtual void FlushCache();
    // DeleteLevel, DeleteSection, GetTree, RenameSection, CopyTree and MoveTree take full
    // section paths (FullPath gives one).
    virtual void DeleteLevel(const std::string& Path);
    virtual void DeleteSection(const std::string& Path);
    virtual void GetTree(const std::string& Path, TStringList& Strings, bool OneLevel) = 0;
    virtual void RenameSection(const std::string& Source, const std::string& NewPath);
    virtual void CopyTree(const std::string& Source, const std::string& DestFolder,
                          const std::string& NewName = {});
    virtual void MoveTree(const std::string& Source, const std::string& DestFolder,
                          const std::string& NewName = {});

    // Values by value path: a section path, a backslash and an item name, or an item name alone
    // (the current section). Writes become durable when the section is saved.
    Variant ReadValue(const std::string& ValuePath);
    Variant ReadValueDef(const std::string& ValuePath, const Variant& Default);
    void WriteValue(const std::string& ValuePath, const Variant& Value);
    void DeleteValue(const std::string& ValuePath);
    // Opens the section part of ValuePath (its result ignored) and gives the item name.
    std::string OpenValuePath(const std::string& ValuePath);
    // Opens Path, copies Source into the working section (keeping the opened State) and saves.
    void StoreSection(const TSettingsSection& Source, const std::string& Path);

    // Path arithmetic. Each ".." removes one name from Base ("..x" keeps the "x").
    static std::string ExpandPath(const std::string& Base, const std::string& Path);
    // Splits at the last backslash: the folder keeps it.
    static std::pair<std::string, std::string> SplitPath(const std::string& Path);
    std::string FullPath(const std::string& Path) const;
    std::string CurrentPath() const;

    // Cached copies, in cache order (for inspection).
    int CachedCount() const { return static_cast<int>(cache_.size()); }
    const std::string& CachedPath(int Index) const { return cache_[static_cast<size_t>(Index)].first; }
    const TSettingsSection& CachedSection(int Index) const
    {
        return *cache_[static_cast<size_t>(Index)].second;
    }
    TSettingsSection* FindCached(const std::string& Path) const;
    // Frees every cached copy without writing it; the store becomes Invalid.
    void ClearCache();

protected:
    // "<cause>\r" + Pattern with Path, or Pattern alone; the result is an ESettingsError.
    [[noreturn]] static void RaiseWrapped(const char* Pattern, const std::string& Path);
    [[noreturn]] static void RaiseNotImplemented(const char* Method);
    static std::string FormatPath(const char* Pattern, const std::string& Path);
    void SetInvalid() { invalid_ = true; }
    // Writes the working section under Path through the back-end (items present) or deletes it
    // (empty, State missing).
    void WriteOrDelete(const std::string& Path);

private:
    static bool InTree(const std::string& Path, const std::string& Tree);
    void EmptyCopy(TSettingsSection& S, const std::string& Path);

    TCacheType cacheType_ = ctNone;
    std::string root_;
    std::string currentName_;
    std::unique_ptr<TSettingsSection> section_;
    std::vector<std::pair<std::string, std::unique_ptr<TSettingsSection>>> cache_;
    bool invalid_ = true;
};

} // namespace kastelo
