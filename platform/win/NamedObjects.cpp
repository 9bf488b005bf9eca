#include "platform/win/NamedObjects.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/rtl/Clock.h"
#include "platform/rtl/SysPaths.h"

namespace kastelo
{

namespace
{

constexpr uint32_t MutexMagic = 0x584D474Bu; // "KGMX"
constexpr uint32_t EventMagic = 0x3245474Bu; // "KGE2": the block with its sleeper count
constexpr int StaleRetries = 50;

struct TMutexBlock {
    uint32_t Magic;
    pthread_mutex_t Mutex;
};

// Bit 0: signalled; the bits above count the sets.
struct TEventBlock {
    uint32_t Magic;
    // Bit 0: set; the bits above count the sets, so that a waiter sees a set that a reset
    // followed at once.
    std::atomic<uint32_t> Word;
    // Threads in (or about to enter) a futex wait on Word: a set with none wakes nobody and
    // costs no system call. A waiter that died inside stays counted and costs only wake calls.
    std::atomic<uint32_t> Sleepers;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

std::string SafeName(const std::string& name)
{
    std::string n = name;
    for (const char* prefix : {"Global\\", "Local\\"})
        if (n.rfind(prefix, 0) == 0) n = n.substr(std::strlen(prefix));
    for (char& c : n)
        if (c == '\\' || c == '/' || c == '\0') c = '_';
    if (n.empty() || n == "." || n == ".." || n.size() > 200) throw EOSError(ERROR_INVALID_NAME);
    return n;
}

[[noreturn]] void RaiseErrno(int err)
{
    throw EOSError(OSErrorFromErrno(err));
}

bool SameFile(const std::string& path, const struct stat& st)
{
    struct stat now {
    };
    return ::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
}

uint64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000L);
}

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, timeout, nullptr, 0);
}

void InitMutex(void* memory, const void*)
{
    auto* b = static_cast<TMutexBlock*>(memory);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&b->Mutex, &a);
    pthread_mutexattr_destroy(&a);
    b->Magic = MutexMagic;
}

void InitEvent(void* memory, const void* arg)
{
    auto* b = static_cast<TEventBlock*>(memory);
    new (&b->Word) std::atomic<uint32_t>(arg && *static_cast<const bool*>(arg) ? 1u : 0u);
    new (&b->Sleepers) std::atomic<uint32_t>(0u);
    b->Magic = EventMagic;
}

} // namespace

std::string EOSError::SysErrorMessage(int code)
{
    switch (code) {
    case 0:
        return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified.";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA:
        return "The data is invalid.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
        return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS:
        return "Cannot create a file when that file already exists.";
    case ERROR_NOT_OWNER:
        return "Attempt to release mutex not owned by caller.";
    default:
        return "A device attached to the system is not functioning.";
    }
}

int OSErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    default:
        return ERROR_GEN_FAILURE;
    }
}

void CheckRuntimeFolder(const std::string& path)
{
    bool exists = false;
    try {
        exists = CheckPrivateFolder(path);
    } catch (const EPrivateFolderError&) {
        throw EOSError(ERROR_ACCESS_DENIED,
                       "The runtime folder " + path + " is not a private folder of this user.");
    }
    if (!exists) RaiseErrno(ENOENT);
}

std::string RuntimeFolder()
{
    std::string path;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg)
        path = std::string(xdg) + "/kastelo";
    else
        path = "/tmp/kastelo-runtime-" + std::to_string(::geteuid());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) RaiseErrno(errno);
    CheckRuntimeFolder(path);
    return path;
}

std::string TNamedObject::PathOf(const std::string& name, const char* kind)
{
    return RuntimeFolder() + "/" + SafeName(name) + "." + kind;
}

TNamedObject::~TNamedObject()
{
    if (mem_) ::munmap(mem_, size_);
    if (fd_ >= 0) {
        ::close(fd_); // drops the handle's lock (unless a forked copy still shares it)
        // The last handle takes the name with it, as the last close ends an object on Windows:
        // a fresh descriptor gets the exclusive lock only when no handle holds the object.
        if (!path_.empty()) {
            const int probe = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (probe >= 0) {
                struct stat st {
                };
                if (::flock(probe, LOCK_EX | LOCK_NB) == 0 && ::fstat(probe, &st) == 0 && SameFile(path_, st))
                    ::unlink(path_.c_str());
                ::close(probe);
            }
        }
    }
}

// Converts this handle's own lock: a forked process sharing the descriptor would count as this
// handle, which is why the destructor probes with a descriptor of its own instead.
void TNamedObject::UnlinkIfLast()
{
    if (fd_ < 0 || path_.empty()) return;
    struct stat st {
    };
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &st) == 0 && SameFile(path_, st)) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    ::flock(fd_, LOCK_SH); // this handle keeps holding the object
}

bool TNamedObject::Exists(const std::string& name, const char* kind)
{
    const std::string path = PathOf(name, kind);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A file nobody holds lets an exclusive lock through.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void TNamedObject::Attach(const std::string& name, const char* kind, size_t size, bool create,
                          void (*init)(void*, const void*), const void* arg)
{
    name_ = name;
    const std::string path = PathOf(name, kind);
    for (int attempt = 0; attempt < StaleRetries; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {
            };
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                (st.st_mode & 077) != 0) {
                ::close(fd);
                throw EOSError(ERROR_ACCESS_DENIED);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Stale: left by a process that ended. It counts as absent.
                if (SameFile(path, st)) ::unlink(path.c_str());
                ::close(fd);
                if (!create) throw EOSError(ERROR_FILE_NOT_FOUND);
                continue;
            }
            if (::flock(fd, LOCK_SH) != 0 || !SameFile(path, st) || ::fstat(fd, &st) != 0) {
                ::close(fd);
                continue; // replaced meanwhile
            }
            const size_t actual = static_cast<size_t>(st.st_size);
            if (actual == 0 || (size != 0 && actual != size)) {
                ::close(fd);
                throw EOSError(ERROR_INVALID_DATA);
            }
            void* mem = ::mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mem == MAP_FAILED) {
                const int err = errno;
                ::close(fd);
                RaiseErrno(err);
            }
            fd_ = fd;
            path_ = path;
            mem_ = mem;
            size_ = actual;
            existed_ = true;
            return;
        }
        if (errno != ENOENT) RaiseErrno(errno);
        if (!create) throw EOSError(ERROR_FILE_NOT_FOUND);
        if (size == 0) throw EOSError(ERROR_INVALID_PARAMETER);
        // A new object is set up under a temporary name and then linked in place, so that
        // nobody sees it half made or unlocked.
        std::string tmp = path + ".XXXXXX";
        fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) RaiseErrno(errno);
        void* mem = MAP_FAILED;
        if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_SH) != 0 ||
            ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            (mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
            const int err = errno;
            ::unlink(tmp.c_str());
            ::close(fd);
            RaiseErrno(err);
        }
        if (init) init(mem, arg);
        const int rc = ::link(tmp.c_str(), path.c_str());
        const int err = errno;
        ::unlink(tmp.c_str());
        if (rc != 0) {
            ::munmap(mem, size);
            ::close(fd);
            if (err == EEXIST) continue; // another process was first: open theirs
            RaiseErrno(err);
        }
        fd_ = fd;
        path_ = path;
        mem_ = mem;
        size_ = size;
        existed_ = false;
        return;
    }
    throw EOSError(ERROR_GEN_FAILURE);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TFileMapping> TFileMapping::Create(const std::string& name, size_t size,
                                                   const std::function<void(uint8_t*)>& init)
{
    std::unique_ptr<TFileMapping> m(new TFileMapping());
    void (*fill)(void*, const void*) = nullptr;
    if (init)
        fill = [](void* mem, const void* arg) {
            (*static_cast<const std::function<void(uint8_t*)>*>(arg))(static_cast<uint8_t*>(mem));
        };
    m->Attach(name, Kind, size, true, fill, &init);
    return m;
}

std::unique_ptr<TFileMapping> TFileMapping::Open(const std::string& name, size_t size)
{
    std::unique_ptr<TFileMapping> m(new TFileMapping());
    m->Attach(name, Kind, size, false, nullptr, nullptr);
    return m;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TNamedMutex> TNamedMutex::Create(const std::string& name, bool initialOwner)
{
    std::unique_ptr<TNamedMutex> m(new TNamedMutex());
    m->Attach(name, Kind, sizeof(TMutexBlock), true, InitMutex, &initialOwner);
    if (static_cast<TMutexBlock*>(m->Memory())->Magic != MutexMagic) throw EOSError(ERROR_INVALID_DATA);
    if (initialOwner) m->Wait(0); // as on Windows: an existing mutex is taken only when it is free
    return m;
}

std::unique_ptr<TNamedMutex> TNamedMutex::Open(const std::string& name)
{
    std::unique_ptr<TNamedMutex> m(new TNamedMutex());
    m->Attach(name, Kind, sizeof(TMutexBlock), false, nullptr, nullptr);
    if (static_cast<TMutexBlock*>(m->Memory())->Magic != MutexMagic) throw EOSError(ERROR_INVALID_DATA);
    return m;
}

namespace
{
// The calling thread's id, asked of the system once per thread (a forked child asks again).
thread_local long cachedTid = 0;
long CurrentTid()
{
    static const bool atFork = [] { return pthread_atfork(nullptr, nullptr, [] { cachedTid = 0; }) == 0; }();
    (void)atFork;
    if (cachedTid == 0) cachedTid = static_cast<long>(::gettid());
    return cachedTid;
}
} // namespace

TNamedMutex::~TNamedMutex()
{
    if (depth_ > 0 && Memory()) {
        if (ownerThread_ == CurrentTid()) {
            while (depth_ > 0 && Release()) {
            }
        } else {
            KeepMapped(); // the owner thread's robust list still points into it
        }
    }
}

TWaitResult TNamedMutex::Wait(uint32_t timeoutMs)
{
    auto* b = static_cast<TMutexBlock*>(Memory());
    int rc;
    if (timeoutMs == INFINITE) {
        rc = pthread_mutex_lock(&b->Mutex);
    } else {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += timeoutMs / 1000;
        ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(&b->Mutex, CLOCK_MONOTONIC, &ts);
    }
    if (rc == 0 || rc == EOWNERDEAD) {
        const long self = CurrentTid();
        if (ownerThread_ == self) {
            ++depth_;
        } else {
            ownerThread_ = self;
            depth_ = 1;
        }
    }
    switch (rc) {
    case 0:
        return wrSignaled;
    case EOWNERDEAD:
        pthread_mutex_consistent(&b->Mutex);
        return wrAbandoned;
    case ETIMEDOUT:
        return wrTimeout;
    default:
        return wrError;
    }
}

bool TNamedMutex::Release()
{
    if (pthread_mutex_unlock(&static_cast<TMutexBlock*>(Memory())->Mutex) != 0) return false;
    if (ownerThread_ == CurrentTid() && depth_ > 0 && --depth_ == 0) ownerThread_ = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TNamedEvent> TNamedEvent::Create(const std::string& name, bool initialState)
{
    std::unique_ptr<TNamedEvent> e(new TNamedEvent());
    e->Attach(name, Kind, sizeof(TEventBlock), true, InitEvent, &initialState);
    if (static_cast<TEventBlock*>(e->Memory())->Magic != EventMagic) throw EOSError(ERROR_INVALID_DATA);
    return e;
}

std::unique_ptr<TNamedEvent> TNamedEvent::Open(const std::string& name)
{
    std::unique_ptr<TNamedEvent> e(new TNamedEvent());
    e->Attach(name, Kind, sizeof(TEventBlock), false, nullptr, nullptr);
    if (static_cast<TEventBlock*>(e->Memory())->Magic != EventMagic) throw EOSError(ERROR_INVALID_DATA);
    return e;
}

void TNamedEvent::SetEvent()
{
    auto* b = static_cast<TEventBlock*>(Memory());
    auto& w = b->Word;
    uint32_t old = w.load();
    do {
        // Already set: every thread that slept on a reset value was woken by that set.
        if (old & 1u) return;
    } while (!w.compare_exchange_weak(old, (old + 2) | 1u));
    // Sequentially consistent against the waiter's count-then-load: either it is counted here,
    // or its load of Word sees this set and it does not sleep.
    if (b->Sleepers.load() != 0) Futex(&w, FUTEX_WAKE, INT_MAX, nullptr);
}

void TNamedEvent::ResetEvent()
{
    static_cast<TEventBlock*>(Memory())->Word.fetch_and(~1u);
}

bool TNamedEvent::IsSet() const
{
    return (static_cast<TEventBlock*>(Memory())->Word.load() & 1u) != 0;
}

void TNamedEvent::Pulse()
{
    auto* b = static_cast<TEventBlock*>(Memory());
    // The set count moves on and the state stays: a waiter that loaded Word before sees the
    // change (see Wait), one that loads it after tests its stop flag first.
    b->Word.fetch_add(2);
    if (b->Sleepers.load() != 0) Futex(&b->Word, FUTEX_WAKE, INT_MAX, nullptr);
}

TWaitResult TNamedEvent::Wait(uint32_t timeoutMs, const std::atomic<bool>* stop)
{
    const uint32_t start = Mark();
    if (start & 1u) return wrSignaled;
    if (stop && stop->load()) return wrSignaled;
    return WaitFrom(start, timeoutMs);
}

uint32_t TNamedEvent::Mark() const
{
    return static_cast<TEventBlock*>(Memory())->Word.load();
}

TWaitResult TNamedEvent::WaitSince(uint32_t mark, uint32_t timeoutMs)
{
    return WaitFrom(mark, timeoutMs);
}

TWaitResult TNamedEvent::WaitFrom(uint32_t start, uint32_t timeoutMs)
{
    auto* b = static_cast<TEventBlock*>(Memory());
    auto& w = b->Word;
    const uint64_t deadline = timeoutMs == INFINITE ? 0 : MonotonicMs() + timeoutMs;
    struct TCounted {
        std::atomic<uint32_t>& N;
        explicit TCounted(std::atomic<uint32_t>& n) : N(n) { N.fetch_add(1); }
        ~TCounted() { N.fetch_sub(1); }
    } counted{b->Sleepers};
    for (;;) {
        // Loaded after the count went up (see SetEvent).
        const uint32_t seen = w.load();
        // Any set since the wait began counts, even when a reset followed it at once.
        if ((seen & 1u) || (seen >> 1) != (start >> 1)) return wrSignaled;
        timespec ts{};
        const timespec* limit = nullptr;
        if (timeoutMs != INFINITE) {
            const uint64_t now = MonotonicMs();
            if (now >= deadline) return wrTimeout;
            const uint64_t left = deadline - now;
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            limit = &ts;
        }
        Futex(&w, FUTEX_WAIT, seen, limit);
    }
}

} // namespace kastelo
