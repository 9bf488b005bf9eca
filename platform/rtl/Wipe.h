#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastelo
{

// The byte released memory is overwritten with.
inline constexpr uint8_t kWipeByte = 0x55;

// Overwrites Size bytes at P with Value; never optimised away. P may be null when Size is 0.
void SecureFill(void* P, std::size_t Size, uint8_t Value) noexcept;

// Overwrites Size bytes at P with kWipeByte (SecureFill).
void WipeMemory(void* P, std::size_t Size) noexcept;

// Overwrites with kWipeByte, reports the block to the release hook, then frees it with
// ::operator delete. P may be null.
void WipeAndFree(void* P, std::size_t Size) noexcept;

// Grows Buffer, of Capacity bytes whose first Used are kept, to at least Need bytes (at least
// doubling); the old storage is wiped whole before it goes. Capacity becomes the new size.
void GrowWiped(std::unique_ptr<char[]>& Buffer, std::size_t& Capacity, std::size_t Used, std::size_t Need);

// Release hook (tests): called with every block that wiping storage gives back, after it was
// overwritten and before it is freed, on the releasing thread. Installing nullptr removes it.
using TWipeReleaseHook = void (*)(const void* P, std::size_t Size);
void SetWipeReleaseHook(TWipeReleaseHook Hook) noexcept;
// Calls the installed hook, if any (used by every wiping release path).
void NotifyWipeRelease(const void* P, std::size_t Size) noexcept;

// Allocator for standard containers: every block is overwritten with kWipeByte on release.
template <class T> struct WipeAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    WipeAllocator() noexcept = default;
    template <class U> WipeAllocator(const WipeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { WipeAndFree(p, n * sizeof(T)); }

    template <class U> bool operator==(const WipeAllocator<U>&) const noexcept { return true; }
};

// Byte buffer whose storage is wiped on release (destruction, reallocation by growth).
// Shrinking with resize keeps the old bytes past size() until release: call WipeTail or use
// SecureResize when that matters.
using SecureBytes = std::vector<uint8_t, WipeAllocator<uint8_t>>;

// Shrinks or grows B; bytes dropped by a shrink are wiped at once.
void SecureResize(SecureBytes& B, std::size_t NewSize);

// A string whose storage is wiped on release, including the inline (short-string) buffer on
// destruction and on the moved-from side of a move. Assignment of a shorter value wipes the
// part of the buffer that it no longer uses.
template <class CharT>
class BasicSecureString : public std::basic_string<CharT, std::char_traits<CharT>, WipeAllocator<CharT>>
{
public:
    using Base = std::basic_string<CharT, std::char_traits<CharT>, WipeAllocator<CharT>>;
    using Base::Base;

    BasicSecureString() noexcept = default;
    BasicSecureString(const BasicSecureString& Other) : Base(Other) {}
    BasicSecureString(BasicSecureString&& Other) noexcept : Base(std::move(static_cast<Base&>(Other)))
    {
        Other.WipeBuffer();
    }
    BasicSecureString(const Base& Other) : Base(Other) {}
    BasicSecureString(Base&& Other) noexcept : Base(std::move(Other)) {}
    explicit BasicSecureString(std::basic_string_view<CharT> View) : Base(View.data(), View.size()) {}
    explicit BasicSecureString(const std::basic_string<CharT>& S) : Base(S.data(), S.size()) {}

    ~BasicSecureString()
    {
        // No terminator needed any more: the whole buffer gets the wipe byte.
        Base::clear();
        WipeMemory(Base::data(), Base::capacity() * sizeof(CharT));
    }

    BasicSecureString& operator=(const BasicSecureString& Other)
    {
        if (this != &Other) {
            WipeBuffer();
            Base::assign(Other.data(), Other.size());
        }
        return *this;
    }
    BasicSecureString& operator=(BasicSecureString&& Other) noexcept
    {
        if (this != &Other) {
            WipeBuffer();
            Base::operator=(std::move(static_cast<Base&>(Other)));
            Other.WipeBuffer();
        }
        return *this;
    }
    BasicSecureString& operator=(std::basic_string_view<CharT> View)
    {
        WipeBuffer();
        Base::assign(View.data(), View.size());
        return *this;
    }
    BasicSecureString& operator=(const CharT* S) { return *this = std::basic_string_view<CharT>(S); }

    // Overwrites the whole buffer (up to capacity) with kWipeByte and empties the string.
    void WipeBuffer() noexcept
    {
        CharT* p = Base::data();
        std::size_t n = Base::capacity();
        WipeMemory(p, n * sizeof(CharT));
        // Length 0, terminator in place; the rest of the buffer keeps the wipe byte.
        Base::clear();
    }

    // A plain (non-wiping) copy, for handing to code that needs std::basic_string.
    std::basic_string<CharT> Plain() const { return std::basic_string<CharT>(Base::data(), Base::size()); }
    std::basic_string_view<CharT> View() const noexcept
    {
        return std::basic_string_view<CharT>(Base::data(), Base::size());
    }
};

using SecureString = BasicSecureString<char>;         // UTF-8
using SecureWideString = BasicSecureString<char16_t>; // UTF-16

// Overwrites the characters of an ordinary string (its whole buffer) and empties it.
template <class CharT, class Traits, class Alloc>
void WipeString(std::basic_string<CharT, Traits, Alloc>& S) noexcept
{
    WipeMemory(S.data(), S.capacity() * sizeof(CharT));
    S.clear();
}

// Overwrites the elements of a vector of trivially copyable values and empties it.
template <class T, class Alloc> void WipeVector(std::vector<T, Alloc>& V) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>);
    WipeMemory(V.data(), V.capacity() * sizeof(T));
    V.clear();
}

} // namespace kastelo
