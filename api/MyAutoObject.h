#pragma once
// Bases of every object the automation server hands out, the register of unapplied item
// changes with its timer, and the routines all object classes share.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/TypeLib.h"
#include "platform/ole/OleAuto.h"

namespace kastelo::api
{

inline constexpr const char* kNotImplementedMessage = "This feature is not implemented.";
inline constexpr const char* kNotAllowedMessage = "This operation is not allowed.";
inline constexpr const char* kDetachedMessage = "This object is detached. You need to reacquire it.";
inline constexpr const char* kReadOnlyPropertyMessage = "This property is read only.";
inline constexpr const char* kInvalidValuePattern = "Invalid value \"%s\".";
inline constexpr const char* kPendingCancelLogPattern = "PendingTimer. cancelChanges(): %s.";
// Raised by an apply after the timer discarded unapplied changes of the list (see TPendingItemList).
inline constexpr const char* kChangesDiscardedMessage =
    "Unapplied changes were discarded after 10 seconds without applyChanges. Make the changes again.";

[[noreturn]] void RaiseNotImplemented();
[[noreturn]] void RaiseNotAllowed();
[[noreturn]] void RaiseDetached();
[[noreturn]] void RaiseReadOnlyProperty();

// The program's log: a line with the local time and the text, appended to the log file once the
// program named it (SetApiLogFile; the file is made owner-only). Only failure texts go in, never a
// value a script passed. A test may watch what is handed to it.
void ApiLog(const std::string& Text);
void SetApiLogFile(std::string FileName);
void SetApiLogHook(std::function<void(const std::string&)> Hook);

class TMyAutoObject : public TAutoObject
{
public:
    explicit TMyAutoObject(std::string_view CoClassName);
    // A list forgets a destroyed item here.
    virtual void ItemDestroyed(TMyAutoObject* Item) { (void)Item; }
};

// An object with a plain pointer to the object above it: while anyone but the parent's cache
// holds it (count 2 and more) it holds a reference to the parent.
class TMyAutoObjectEx : public TMyAutoObject
{
public:
    explicit TMyAutoObjectEx(std::string_view CoClassName, TMyAutoObject* Parent = nullptr);
    TMyAutoObject* Parent() const noexcept { return parent_; }
    void SetParent(TMyAutoObject* NewParent);

protected:
    ~TMyAutoObjectEx() override;
    void RefAdded(uint32_t NewCount) override;
    void RefReleased(uint32_t NewCount) override;
    // The destructor of a list drops Parent without a release (its reference ended at count 1).
    void DropParent() noexcept { parent_ = nullptr; }

private:
    TMyAutoObject* parent_ = nullptr;
};

// The object behind an interface pointer when this server made it, else null.
TMyAutoObject* ObjectOfInterface(IUnknown* Interface);

// Entries of unapplied item changes. Each entry holds counted references to its item and list.
struct TPendingItem {
    TComPtr<TMyAutoObject> Item;
    TComPtr<TMyAutoObject> List;
    uint64_t Stamp; // monotonic milliseconds of the last change
};

class TPendingItemList
{
public:
    static constexpr uint64_t ExpiryMs = 10000;
    static constexpr uint32_t TimerIntervalMs = 2000;

    void Add(TMyAutoObject* List, TMyAutoObject* Item);
    int IndexOf(TMyAutoObject* List, TMyAutoObject* Item) const;
    // None (nullopt-like: false in the pair) when the list has no entry.
    std::pair<bool, std::vector<TMyAutoObject*>> ItemsOfList(TMyAutoObject* List) const;
    void Remove(TMyAutoObject* List, TMyAutoObject* Item = nullptr,
                const std::function<void(TMyAutoObject*)>& Callback = nullptr);
    int Count() const { return static_cast<int>(entries_.size()); }
    const TPendingItem& operator[](int Index) const { return *entries_[static_cast<size_t>(Index)]; }

    // One tick of the timer at the given monotonic time: entries at least ExpiryMs old are
    // removed and their item's cancelChanges runs. The lists of those entries are remembered as
    // having lost changes (TakeDiscarded).
    void Tick(uint64_t NowMs);
    // True once after the timer discarded changes of an item of the list, unless that same item
    // was changed again since (a change of another item does not make up for the loss).
    bool TakeDiscarded(TMyAutoObject* List);
    // Forgets a destroyed list (true when it had lost changes). The loss of an item that a script
    // released still stands for its list.
    bool ForgetList(TMyAutoObject* List);

private:
    std::vector<std::unique_ptr<TPendingItem>> entries_;
    // {list, item} of every item whose changes the timer discarded.
    std::set<std::pair<TMyAutoObject*, TMyAutoObject*>> discarded_;
};

// The process's register (created with the program's hidden main object, freed with it).
TPendingItemList& PendingItems();

// Enumerated property names: {lower-case name, value}.
struct TEnumName {
    const char* Name;
    int Value;
};
int ParseEnumName(const std::string& Text, std::span<const TEnumName> Table);
std::string EnumValueToName(int Value, std::span<const TEnumName> Table);

} // namespace kastelo::api
