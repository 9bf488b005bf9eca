#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

namespace kastelo::test
{

// Records every block that wiping storage releases while the probe lives (one probe at a time):
// its size and whether all its bytes held the wipe byte at release.
class TWipeProbe
{
public:
    struct Block {
        std::size_t Size;
        bool Wiped;
    };

    TWipeProbe();
    ~TWipeProbe();
    TWipeProbe(const TWipeProbe&) = delete;
    TWipeProbe& operator=(const TWipeProbe&) = delete;

    std::vector<Block> Blocks() const;
    // Number of released blocks of exactly Size bytes, and how many of them were not wiped.
    std::size_t CountOfSize(std::size_t Size) const;
    std::size_t Unwiped() const;
    void Reset();

private:
    static void Hook(const void* P, std::size_t Size);
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};

} // namespace kastelo::test
