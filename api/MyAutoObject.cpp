/*
 * Provides what the automation objects share: standard errors, a log, the reference rule between
 * child and parent, and the register of unapplied item changes. A child holds one reference to its
 * parent while its own count is 2 or more. The register keeps one entry per changed item of a
 * list; Tick drops entries that have stood too long, cancels the item's changes and notes the loss
 * until TakeDiscarded reads it or the same item is added again.
 */
#include "api/MyAutoObject.h"

#include <algorithm>

#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileAppend.h"

namespace kastelo::api
{

namespace
{
std::function<void(const std::string&)>& LogHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::string& LogFile()
{
    static std::string file;
    return file;
}

} // namespace

void RaiseNotImplemented()
{
    throw EOleException(kNotImplementedMessage);
}
void RaiseNotAllowed()
{
    throw EOleException(kNotAllowedMessage);
}
void RaiseDetached()
{
    throw EOleException(kDetachedMessage);
}
void RaiseReadOnlyProperty()
{
    throw EOleException(kReadOnlyPropertyMessage);
}

void ApiLog(const std::string& Text)
{
    // The hook gets the text unchanged and also when no log file is named.
    if (LogHook()) LogHook()(Text);
    if (LogFile().empty()) return;
    // One line per message; line breaks inside a message are kept apart as " | ".
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Now()) + " " + Text;
    // A run of breaks becomes one mark: "a\r\nb" turns into "a | b". Moving on by 3 steps over the
    // mark just put in.
    for (size_t at = 0; (at = line.find_first_of("\r\n", at)) != std::string::npos;) {
        const size_t end = line.find_first_not_of("\r\n", at);
        line.replace(at, (end == std::string::npos ? line.size() : end) - at, " | ");
        at += 3;
    }
    AppendToFileLocked(LogFile(), line + "\n"); // a log that cannot be written is skipped
}

void SetApiLogFile(std::string FileName)
{
    LogFile() = std::move(FileName);
}

void SetApiLogHook(std::function<void(const std::string&)> Hook)
{
    LogHook() = std::move(Hook);
}

// ---------------------------------------------------------------------------------------------
TMyAutoObject::TMyAutoObject(std::string_view CoClassName) : TAutoObject(CoClassOf(CoClassName), kLibraryName)
{
}

TMyAutoObjectEx::TMyAutoObjectEx(std::string_view CoClassName, TMyAutoObject* Parent)
    : TMyAutoObject(CoClassName), parent_(Parent)
{
}

TMyAutoObjectEx::~TMyAutoObjectEx() = default;

void TMyAutoObjectEx::RefAdded(uint32_t NewCount)
{
    // Acts on the step from 1 to 2, and RefReleased on the step from 2 to 1, so a count going 1,
    // 2, 3, 2, 1 takes and gives back a single parent reference.
    if (NewCount == 2 && parent_) parent_->AddRef();
}

void TMyAutoObjectEx::RefReleased(uint32_t NewCount)
{
    if (NewCount == 1 && parent_) parent_->Release();
}

void TMyAutoObjectEx::SetParent(TMyAutoObject* NewParent)
{
    if (NewParent == parent_) return;
    TMyAutoObject* old = parent_;
    parent_ = NewParent;
    // The new parent first, so that an old parent that is also an ancestor of the new one stays.
    if (RefCount() > 1 && parent_) parent_->AddRef();
    // Below count 2 the object holds no reference to its parent, so a release here would take away
    // someone else's.
    if (RefCount() > 1 && old) old->Release();
}

TMyAutoObject* ObjectOfInterface(IUnknown* Interface)
{
    return dynamic_cast<TMyAutoObject*>(TAutoObject::FromDispatch(Interface));
}

// ---------------------------------------------------------------------------------------------
void TPendingItemList::Add(TMyAutoObject* List, TMyAutoObject* Item)
{
    const uint64_t now = GetTickCount64();
    // A new change of this item replaces what the timer took from it; a loss of another item of
    // the list still stands.
    discarded_.erase({List, Item});
    // A repeated change restarts the wait of the existing entry instead of adding a second one.
    const int i = IndexOf(List, Item);
    if (i >= 0) {
        entries_[static_cast<size_t>(i)]->Stamp = now;
        return;
    }
    entries_.push_back(std::make_unique<TPendingItem>(TPendingItem{Item, List, now}));
}

int TPendingItemList::IndexOf(TMyAutoObject* List, TMyAutoObject* Item) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->List.Get() == List && entries_[i]->Item.Get() == Item) return static_cast<int>(i);
    return -1;
}

std::pair<bool, std::vector<TMyAutoObject*>> TPendingItemList::ItemsOfList(TMyAutoObject* List) const
{
    std::vector<TMyAutoObject*> items;
    for (const auto& e : entries_)
        if (e->List.Get() == List) items.push_back(e->Item.Get());
    return {!items.empty(), items};
}

void TPendingItemList::Remove(TMyAutoObject* List, TMyAutoObject* Item,
                              const std::function<void(TMyAutoObject*)>& Callback)
{
    for (size_t i = 0; i < entries_.size();) {
        const auto& e = entries_[i];
        if (e->List.Get() != List || (Item && e->Item.Get() != Item)) {
            ++i;
            continue;
        }
        // Taking the entry out before the call keeps its item alive during the callback and lets
        // the callback change the register.
        std::unique_ptr<TPendingItem> gone = std::move(entries_[i]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        if (Callback) {
            Callback(gone->Item.Get());
            // The callback may have removed entries of other lists before this one.
            i = 0;
        }
    }
}

void TPendingItemList::Tick(uint64_t NowMs)
{
    // Runs from the end; a cancel may itself remove entries, so the index is clamped to the new
    // count after each step.
    int i = Count() - 1;
    while (i >= 0) {
        const TPendingItem& e = *entries_[static_cast<size_t>(i)];
        // With a stamp of 5000 an entry stays at 14999 and goes at 15000. The first test keeps the
        // unsigned difference from wrapping when the stamp is later than NowMs.
        if (NowMs >= e.Stamp && NowMs - e.Stamp >= ExpiryMs) {
            // The entry keeps both alive until the cancel has run.
            TComPtr<TMyAutoObject> item = e.Item;
            TComPtr<TMyAutoObject> list = e.List;
            void* p = nullptr;
            const bool isItem = Succeeded(item->QueryInterface(InterfaceOf("IIdItem").Iid, &p));
            if (p) static_cast<IUnknown*>(p)->Release();
            entries_.erase(entries_.begin() + i);
            // Noted before the cancel, so the loss stands even when cancelChanges throws.
            discarded_.insert({list.Get(), item.Get()});
            if (isItem) {
                try {
                    DispCall(*item.Get(), "cancelChanges");
                } catch (const std::exception& ex) {
                    ApiLog(Format(kPendingCancelLogPattern, {ex.what()}));
                }
            }
        }
        --i;
        i = std::min(i, Count() - 1);
    }
}

bool TPendingItemList::TakeDiscarded(TMyAutoObject* List)
{
    return ForgetList(List);
}

bool TPendingItemList::ForgetList(TMyAutoObject* List)
{
    // Pairs sort by list first, so the losses of one list lie side by side. Reading them erases
    // them, which is why TakeDiscarded answers true once. The list pointer is compared but not
    // followed; if a destroyed list were left in the set, a later list at the same address would
    // inherit its losses.
    auto from = discarded_.lower_bound({List, nullptr});
    auto to = from;
    while (to != discarded_.end() && to->first == List)
        ++to;
    const bool any = from != to;
    discarded_.erase(from, to);
    return any;
}

TPendingItemList& PendingItems()
{
    static TPendingItemList list;
    return list;
}

// ---------------------------------------------------------------------------------------------
int ParseEnumName(const std::string& Text, std::span<const TEnumName> Table)
{
    // " Allow " finds the entry "allow"; a table name that is not lower case would not be found.
    const std::string key = LowerCase(Trim(Text));
    for (const auto& e : Table)
        if (key == e.Name) return e.Value;
    throw EOleException(Format(kInvalidValuePattern, {Text}));
}

std::string EnumValueToName(int Value, std::span<const TEnumName> Table)
{
    for (const auto& e : Table)
        if (e.Value == Value) return e.Name;
    return "?";
}

} // namespace kastelo::api
