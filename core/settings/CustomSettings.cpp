/*
 * Keeps one working section in step with a path and an optional cache, while subclasses move its
 * items to and from real storage. OpenSection looks in memory first and calls ReadSection only on
 * a miss; value calls then act on the working section, and SaveSection writes through or, with
 * ctReadWrite, leaves the write to FlushCache. While invalid_ is set, the working section is not
 * taken to belong to the current path, so it is neither reused nor cached. Callers therefore open,
 * edit, save and, with ctReadWrite, flush, in that order.
 */
#include "core/settings/CustomSettings.h"

#include "platform/win/CaseFold.h"

namespace kastelo
{
namespace
{

std::string JoinFolder(const std::string& Folder, const std::string& Name)
{
    if (Folder.empty()) return Name;
    if (Folder.back() == '\\') return Folder + Name;
    return Folder + "\\" + Name;
}

} // namespace

TCustomSettings::TCustomSettings() : section_(std::make_unique<TSettingsSection>()) {}

TCustomSettings::~TCustomSettings() = default;

std::string TCustomSettings::FormatPath(const char* Pattern, const std::string& Path)
{
    std::string s(Pattern);
    const size_t p = s.find("%s");
    // Plain replacement of the first "%s", not printf formatting, so a percent sign in Path comes
    // through unchanged.
    if (p != std::string::npos) s.replace(p, 2, Path);
    return s;
}

// Call this only inside a catch handler: the bare throw below re-raises the exception in flight to
// learn its type, and with none in flight the program terminates.
void TCustomSettings::RaiseWrapped(const char* Pattern, const std::string& Path)
{
    const std::string text = FormatPath(Pattern, Path);
    try {
        throw;
    } catch (const Exception& e) {
        throw ESettingsError(e.Message() + "\r" + text);
    } catch (const std::exception& e) {
        throw ESettingsError(std::string(e.what()) + "\r" + text);
    } catch (...) {
        throw ESettingsError(text);
    }
}

void TCustomSettings::RaiseNotImplemented(const char* Method)
{
    throw ESettingsError(FormatPath(kErrNotImplemented, Method));
}

std::string TCustomSettings::ExpandPath(const std::string& Base, const std::string& Path)
{
    std::string base = Base;
    if (!base.empty() && base.back() != '\\') base += '\\';
    std::string result;
    if (Path.empty() || Path == ".") {
        result = base;
    } else if (Path.front() == '\\') {
        result = Path;
    } else if (Path.compare(0, 2, ".\\") == 0) {
        result = base + Path.substr(2);
    } else if (Path.compare(0, 2, "..") == 0) {
        // With Base "A\B" and Path "..\C", the loop cuts base to "A" and rest to "C", giving
        // "A\C". Climbing past the first name leaves base empty, which then becomes "\", so "A"
        // with "..\C" gives "\C".
        std::string rest = Path;
        if (!base.empty()) base.pop_back();
        while (rest.compare(0, 2, "..") == 0) {
            rest.erase(0, rest.size() > 2 && rest[2] == '\\' ? 3 : 2);
            const size_t bs = base.rfind('\\');
            base = bs == std::string::npos ? std::string() : base.substr(0, bs);
        }
        base = base.empty() ? std::string("\\") : base + "\\";
        result = base + rest;
    } else {
        result = base + Path;
    }
    // Full paths carry no trailing backslash, which the path comparisons rely on; a lone "\" is
    // kept as the top of the tree.
    if (result.size() > 1 && result.back() == '\\') result.pop_back();
    return result;
}

std::pair<std::string, std::string> TCustomSettings::SplitPath(const std::string& Path)
{
    const size_t bs = Path.rfind('\\');
    if (bs == std::string::npos) return {std::string(), Path};
    return {Path.substr(0, bs + 1), Path.substr(bs + 1)};
}

std::string TCustomSettings::FullPath(const std::string& Path) const
{
    return ExpandPath(root_, Path.empty() ? currentName_ : Path);
}

std::string TCustomSettings::CurrentPath() const
{
    return ExpandPath(root_, currentName_);
}

TSettingsSection* TCustomSettings::FindCached(const std::string& Path) const
{
    for (const auto& [path, copy] : cache_)
        if (SameTextFolded(path, Path)) return copy.get();
    return nullptr;
}

void TCustomSettings::ClearCache()
{
    cache_.clear();
    // Otherwise re-opening the current path would keep the working section instead of reading the
    // back-end.
    invalid_ = true;
}

bool TCustomSettings::InTree(const std::string& Path, const std::string& Tree)
{
    if (Path.size() < Tree.size()) return false;
    if (!SameTextFolded(std::string_view(Path).substr(0, Tree.size()), Tree)) return false;
    // The character after the prefix must be a backslash: "A\B\C" lies in "A\B", but "A\Bc" does
    // not.
    return Path.size() == Tree.size() || Path[Tree.size()] == '\\';
}

bool TCustomSettings::LoadCachedSection(const std::string& Path)
{
    if (cacheType_ == ctNone) return false;
    if (!invalid_) {
        const std::string current = CurrentPath();
        // Nothing is copied here, so unsaved edits stay in the working section.
        if (SameTextFolded(Path, current)) return true;
        // The working section goes into the cache first, saved or not.
        CacheSection(current);
    }
    if (const TSettingsSection* copy = FindCached(Path)) {
        section_->Assign(*copy);
        return true;
    }
    return false;
}

bool TCustomSettings::CacheSection(const std::string& Path)
{
    // Contents that belong to no known path, or that a failed read left behind, must not replace a
    // good copy.
    if (invalid_ || section_->State == kSectionReadFailed) return false;
    TSettingsSection* copy = FindCached(Path);
    if (!copy) {
        cache_.emplace_back(Path, std::make_unique<TSettingsSection>());
        copy = cache_.back().second.get();
    }
    copy->Assign(*section_);
    return true;
}

void TCustomSettings::SetRootPath(const std::string& Path)
{
    root_ = ExpandPath(root_, Path);
    if (!root_.empty() && root_.back() != '\\') root_ += '\\';
    // The section name was relative to the old root, so it cannot be carried over.
    currentName_.clear();
    invalid_ = true;
}

bool TCustomSettings::OpenSection(const std::string& Path)
{
    try {
        if (!Path.empty()) section_->ForgetListItem();
        const std::string target = FullPath(Path);
        const std::string current = CurrentPath();
        bool exists;
        // The second test matters with ctNone, where LoadCachedSection gives false at once:
        // re-opening the current section then keeps its unsaved edits instead of reading over
        // them.
        if (LoadCachedSection(target) || (!invalid_ && SameTextFolded(target, current))) {
            // Known from memory: missing only when the back-end lacked it and nothing was written.
            exists = section_->State != kSectionMissing || section_->Count() > 0;
        } else {
            try {
                exists = ReadSection(target);
            } catch (...) {
                RaiseWrapped(kErrLoadSection, target);
            }
            section_->Modified = false;
        }
        // Reached only after a successful load, so a failed open leaves the previous name current.
        if (!Path.empty()) currentName_ = Path;
        invalid_ = false;
        return exists;
    } catch (...) {
        // Nothing half-read is ever written back, and the working section no longer reflects
        // the current path.
        section_->State = kSectionReadFailed;
        invalid_ = true;
        throw;
    }
}

void TCustomSettings::SaveCurrentSection()
{
    SaveSection(std::string());
}

void TCustomSettings::WriteOrDelete(const std::string& Path)
{
    if (section_->Count() > 0) {
        WriteSection(Path);
    } else {
        DeleteSection(Path);
        // DeleteSection resets the working section only when Path is the current path; a save
        // under another path or a flush needs it done here.
        section_->State = kSectionMissing;
        section_->SetBaseEmpty(Path);
    }
}

void TCustomSettings::SaveSection(const std::string& Path)
{
    // A failed read leaves partial contents, and saving them could wipe good stored items.
    if (section_->State == kSectionReadFailed) return;
    const std::string target = FullPath(Path);
    const std::string current = CurrentPath();
    if (!SameTextFolded(target, current)) {
        const TSettingsSection* copy = FindCached(target);
        // Saving under another path starts a new section there, unless a cached copy shows that it
        // already exists.
        if (!copy || copy->State != kSectionExists) section_->State = kSectionNew;
    }
    // FlushCache skips copies without Pending, so it is set before CacheSection makes the copy.
    // Edits cached merely because another section was opened are not thereby marked as saved.
    section_->Pending = true;
    if (cacheType_ != ctNone) CacheSection(target);
    if (cacheType_ != ctReadWrite && section_->Modified) {
        try {
            WriteOrDelete(target);
        } catch (...) {
            RaiseWrapped(kErrSaveSection, target);
        }
        // Cleared only after the write succeeded, so a save repeated after an error tries again.
        section_->Modified = false;
    }
    if (!Path.empty()) currentName_ = Path;
    invalid_ = false;
}

void TCustomSettings::FlushCache()
{
    // The loop below uses the working section as a carrier for each copy, so on return or
    // exception alike it no longer matches the current path. The destructor covers both exits.
    struct InvalidAtEnd {
        bool& flag;
        ~InvalidAtEnd() { flag = true; }
    } atEnd{invalid_};
    for (size_t i = 0; i < cache_.size(); ++i) {
        TSettingsSection* copy = cache_[i].second.get();
        // Edits must have gone through SaveSection to be written here. The first failure ends the
        // loop, and the copies not yet reached keep Pending for the next flush.
        if (!copy->Modified || !copy->Pending || copy->State == kSectionReadFailed) continue;
        const std::string path = cache_[i].first;
        section_->Assign(*copy);
        try {
            WriteOrDelete(path);
        } catch (...) {
            RaiseWrapped(kErrSaveSection, path);
        }
        // Looked up again by path, because the virtual back-end calls may have changed the cache.
        if (TSettingsSection* again = FindCached(path)) {
            again->Pending = false;
            again->State = kSectionExists;
            again->CopyBase(*section_);
        }
    }
}

// An emptied copy stays in the cache as missing, so with caching on a later OpenSection can answer
// false without a new read.
void TCustomSettings::EmptyCopy(TSettingsSection& S, const std::string& Path)
{
    S.Clear();
    S.State = kSectionMissing;
    S.Modified = false;
    S.Pending = false;
    S.SetBaseEmpty(Path);
}

void TCustomSettings::DeleteSection(const std::string& Path)
{
    if (TSettingsSection* copy = FindCached(Path)) EmptyCopy(*copy, Path);
    if (SameTextFolded(Path, CurrentPath())) EmptyCopy(*section_, Path);
}

void TCustomSettings::DeleteLevel(const std::string& Path)
{
    for (auto& [path, copy] : cache_)
        if (InTree(path, Path)) EmptyCopy(*copy, path);
    const std::string current = CurrentPath();
    if (InTree(current, Path)) EmptyCopy(*section_, current);
}

void TCustomSettings::RenameSection(const std::string& Source, const std::string& NewPath)
{
    // SplitPath leaves the backslash on the folder, and JoinFolder accepts it: "X\Y" becomes "X\"
    // and "Y", then "X\Y" again.
    const auto [folder, name] = SplitPath(NewPath);
    MoveTree(Source, folder, name);
}

void TCustomSettings::CopyTree(const std::string& Source, const std::string& DestFolder,
                               const std::string& NewName)
{
    if (cacheType_ == ctNone) return;
    const std::string dest = JoinFolder(DestFolder, NewName.empty() ? SplitPath(Source).second : NewName);
    if (InTree(CurrentPath(), dest)) invalid_ = true;
    // Copies under the destination describe what was there before, so they are dropped and the
    // next open reads the back-end. Copying "A\B" to folder "X" without a new name drops "X\B" and
    // all below it.
    std::erase_if(cache_, [&](const auto& e) { return InTree(e.first, dest); });
}

void TCustomSettings::MoveTree(const std::string& Source, const std::string& DestFolder,
                               const std::string& NewName)
{
    if (cacheType_ == ctNone) return;
    const std::string dest = JoinFolder(DestFolder, NewName.empty() ? SplitPath(Source).second : NewName);
    if (InTree(CurrentPath(), Source)) invalid_ = true;
    std::erase_if(cache_, [&](const auto& e) { return InTree(e.first, dest); });
    // The copies move with their tree, unsaved edits included: for "A\B" moved to "X\B", "A\B\C"
    // becomes "X\B\C". The destination was emptied first so that no path appears twice.
    for (auto& [path, copy] : cache_)
        if (InTree(path, Source)) path = dest + path.substr(Source.size());
}

std::string TCustomSettings::OpenValuePath(const std::string& ValuePath)
{
    auto [folder, name] = SplitPath(ValuePath);
    // "\Port" gives the folder "\", which must stay: an empty folder would mean the current
    // section instead of the top one.
    if (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
    OpenSection(folder);
    return name;
}

// Reading also moves the current section: after "A\Port", a bare "Host" is looked up in "A".
Variant TCustomSettings::ReadValue(const std::string& ValuePath)
{
    const std::string name = OpenValuePath(ValuePath);
    return section_->ReadValue(name);
}

Variant TCustomSettings::ReadValueDef(const std::string& ValuePath, const Variant& Default)
{
    const std::string name = OpenValuePath(ValuePath);
    return section_->ReadValueDef(name, Default);
}

void TCustomSettings::WriteValue(const std::string& ValuePath, const Variant& Value)
{
    const std::string name = OpenValuePath(ValuePath);
    section_->WriteValue(name, Value);
}

void TCustomSettings::DeleteValue(const std::string& ValuePath)
{
    const std::string name = OpenValuePath(ValuePath);
    section_->DeleteValue(name);
}

void TCustomSettings::StoreSection(const TSettingsSection& Source, const std::string& Path)
{
    OpenSection(Path);
    // Assign brings over the State of Source, which says nothing about whether the section at Path
    // exists.
    const uint8_t state = section_->State;
    section_->Assign(Source);
    section_->State = state;
    SaveCurrentSection();
}

} // namespace kastelo
