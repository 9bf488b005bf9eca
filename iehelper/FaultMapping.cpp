/*
 * Turns processor faults raised in this module's own code into C++ exceptions. InstallFaultHandler
 * records the module's executable address ranges and then takes over three signals. When a listed
 * fault comes from those ranges on a thread that has a frame entered, the handler notes its kind
 * in the innermost frame and jumps there; RaiseFromFaultFrame then unlinks the frame, gives back
 * integration locks and throws the matching exception. Other signals are passed on to the handler
 * that was there before. Frames form a stack per thread, so they must be left in reverse order of
 * entry.
 */
#include "iehelper/FaultMapping.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <ucontext.h>

#include "integration/IntegrationBase.h"

namespace kastelo
{

namespace
{

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr int kMaxRanges = 16;

struct TCodeRange {
    uintptr_t Start;
    uintptr_t End;
};

// Written before the handlers go in, read by them; no locks in the handler.
TCodeRange ownCode[kMaxRanges];
std::atomic<int> ownCodeCount{0};
// Same order as kSignals: SignalIndex gives the place of a signal in both.
struct sigaction previous[3];
std::atomic<bool> installed{false};
std::mutex installLock;
thread_local TFaultFrame* currentFrame = nullptr;

int SignalIndex(int Sig)
{
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == Sig) return i;
    return -1;
}

void* FaultingInstruction(void* Context)
{
    auto* uc = static_cast<ucontext_t*>(Context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#elif defined(__i386__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EIP]);
#else
    (void)uc;
    return nullptr;
#endif
}

void FaultToExceptionHandler(int Sig, siginfo_t* Info, void* Context);

int CollectRanges(dl_phdr_info* Info, size_t, void* Arg)
{
    const auto self = reinterpret_cast<uintptr_t>(Arg);
    int found = 0;
    TCodeRange ranges[kMaxRanges];
    for (int i = 0; i < Info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = Info->dlpi_phdr[i];
        // Only loaded segments with execute permission count; those beyond kMaxRanges are left
        // out, and faults in them are passed on.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || found == kMaxRanges) continue;
        ranges[found++] = {Info->dlpi_addr + ph.p_vaddr, Info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
    for (int i = 0; i < found; ++i) {
        if (self >= ranges[i].Start && self < ranges[i].End) {
            std::memcpy(ownCode, ranges, sizeof(TCodeRange) * static_cast<size_t>(found));
            // Stored after the ranges are copied, so a handler that reads the count finds that
            // many entries filled. Returning 1 then ends the walk over the loaded modules.
            ownCodeCount = found;
            return 1;
        }
    }
    return 0;
}

void Chain(int Sig, siginfo_t* Info, void* Context)
{
    const int i = SignalIndex(Sig);
    const struct sigaction& old = previous[i];
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction) {
        old.sa_sigaction(Sig, Info, Context);
        return;
    }
    // A signal sent by kill or raise (si_code 0 or below) does not come back by itself, as a
    // fault does when its instruction runs again.
    const bool sent = !Info || Info->si_code <= 0;
    if (old.sa_handler == SIG_IGN && sent) return; // ignored, as it was before us
    // An ignored signal that is a real fault lands here too: returning with our handler still in
    // place would run the same instruction and fault again without end.
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) {
        // The default action: the faulting instruction runs again and ends the process; a sent
        // signal is raised again, delivered with the default action once this handler returns.
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(Sig, &dfl, nullptr);
        if (sent) ::raise(Sig);
        return;
    }
    old.sa_handler(Sig);
}

void FaultToExceptionHandler(int Sig, siginfo_t* Info, void* Context)
{
    TFaultFrame* frame = currentFrame;
    const TFaultKind kind = FaultKindOf(Sig, Info ? Info->si_code : 0);
    // Only a listed fault of our own code, inside a guard, and raised by the processor (not
    // sent by kill or raise).
    if (frame && kind != fkNone && Info && Info->si_code > 0 && IsOwnCode(FaultingInstruction(Context))) {
        frame->Kind = kind;
        // No exception is thrown from inside the signal handler; the jump goes back to the guard
        // first, and RaiseFromFaultFrame throws from there.
        siglongjmp(frame->Jump, 1);
    }
    Chain(Sig, Info, Context);
}

} // namespace

// Codes have meaning only together with their signal: on Linux SEGV_MAPERR, BUS_ADRALN and
// FPE_INTDIV are all 1. Codes not listed give fkNone, which the handler passes on.
TFaultKind FaultKindOf(int Signal, int Code)
{
    switch (Signal) {
    case SIGSEGV:
        return Code == SEGV_MAPERR || Code == SEGV_ACCERR ? fkAccessViolation : fkNone;
    case SIGBUS:
        return Code == BUS_ADRALN || Code == BUS_ADRERR || Code == BUS_OBJERR ? fkAccessViolation : fkNone;
    case SIGFPE:
        switch (Code) {
        case FPE_FLTDIV:
            return fkZeroDivide;
        case FPE_FLTINV:
            return fkInvalidOp;
        case FPE_FLTOVF:
            return fkOverflow;
        case FPE_FLTUND:
            return fkUnderflow;
        case FPE_INTDIV:
            return fkDivByZero;
        case FPE_INTOVF:
            return fkIntOverflow;
        default:
            return fkNone;
        }
    default:
        return fkNone;
    }
}

const char* FaultMessage(TFaultKind Kind)
{
    switch (Kind) {
    case fkAccessViolation:
        return "Access violation";
    case fkZeroDivide:
        return "Divide by zero";
    case fkInvalidOp:
        return "Invalid operation";
    case fkOverflow:
        return "Float overflow";
    case fkUnderflow:
        return "Float underflow";
    case fkDivByZero:
        return "Divide by zero";
    case fkIntOverflow:
        return "Integer overflow";
    default:
        return "";
    }
}

void RaiseFault(TFaultKind Kind)
{
    const char* m = FaultMessage(Kind);
    switch (Kind) {
    case fkAccessViolation:
        throw EAccessViolation(m);
    case fkZeroDivide:
        throw EZeroDivide(m);
    case fkInvalidOp:
        throw EInvalidOp(m);
    case fkOverflow:
        throw EOverflow(m);
    case fkUnderflow:
        throw EUnderflow(m);
    case fkDivByZero:
        throw EDivByZero(m);
    case fkIntOverflow:
        throw EIntOverflow(m);
    default:
        throw EExternal("External exception");
    }
}

void InstallFaultHandler()
{
    std::lock_guard<std::mutex> g(installLock);
    // A second installation would save our own handler as the previous one, and Chain would then
    // call itself.
    if (installed) return;
    dl_iterate_phdr(CollectRanges, reinterpret_cast<void*>(&FaultToExceptionHandler));
    struct sigaction sa {
    };
    sa.sa_sigaction = FaultToExceptionHandler;
    // SA_ONSTACK lets the handler run on the thread's alternate stack where one is set, which a
    // fault from an exhausted stack needs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &sa, &previous[i]);
    installed = true;
}

void RemoveFaultHandler()
{
    std::lock_guard<std::mutex> g(installLock);
    if (!installed) return;
    for (int i = 0; i < 3; ++i) {
        struct sigaction now {
        };
        sigaction(kSignals[i], nullptr, &now);
        // A handler that came after ours stays; ours gives way to the one before it.
        if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == FaultToExceptionHandler)
            sigaction(kSignals[i], &previous[i], nullptr);
    }
    installed = false;
}

uintptr_t ModuleBaseOf(const void* Address)
{
    Dl_info info{};
    if (dladdr(Address, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Range ends are exclusive. Before the first InstallFaultHandler the count is 0 and the answer is
// false; after RemoveFaultHandler the ranges stay known.
bool IsOwnCode(const void* Address)
{
    const auto a = reinterpret_cast<uintptr_t>(Address);
    const int n = ownCodeCount.load();
    for (int i = 0; i < n; ++i)
        if (a >= ownCode[i].Start && a < ownCode[i].End) return true;
    return false;
}

void EnterFaultFrame(TFaultFrame& Frame)
{
    Frame.Prev = currentFrame;
    Frame.Kind = fkNone;
    // Kept so that RaiseFromFaultFrame can tell locks taken inside the guard from those held
    // before it.
    Frame.LockDepth = IntegrationLockDepth();
    currentFrame = &Frame;
}

void LeaveFaultFrame(TFaultFrame& Frame) noexcept
{
    currentFrame = Frame.Prev;
}

void RaiseFromFaultFrame(TFaultFrame& Frame)
{
    // Unlinked first, so a fault during the unlocks goes to the outer frame, not back to this one.
    LeaveFaultFrame(Frame);
    // The jump skipped the unlocks of the frames it left: give back what they held.
    for (int d = IntegrationLockDepth(); d > Frame.LockDepth; --d) {
        // With depth 1 on entry and 3 at the fault, the loop unlocks twice, for d = 3 and d = 2.
        try {
            UnlockIntegration();
        } catch (const Exception&) {
            break;
        }
    }
    RaiseFault(static_cast<TFaultKind>(Frame.Kind));
}

} // namespace kastelo
