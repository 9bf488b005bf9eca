#pragma once
#include <functional>

namespace kastelo
{

// An exclusive advisory lock (flock) on a file or folder, held for the object's life, waited for
// when another holds it. Opening: the open(2) flags (O_CLOEXEC is added; a created file gets mode
// 0600). A failure calls Fail with true while opening, false while locking, and errno; Fail throws.
class TFileLock
{
public:
    using TFail = std::function<void(bool Opening, int Error)>;
    TFileLock(const char* Path, int Flags, const TFail& Fail);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace kastelo
