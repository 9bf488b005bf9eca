#pragma once
#include <csetjmp>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/rtl/Exception.h"

namespace kastelo
{

// Errors that processor faults in our own code turn into.
class EExternal : public Exception
{
public:
    using Exception::Exception;
};
class EAccessViolation : public EExternal
{
public:
    using EExternal::EExternal;
};
class EMathError : public EExternal
{
public:
    using EExternal::EExternal;
};
class EZeroDivide : public EMathError
{
public:
    using EMathError::EMathError;
};
class EInvalidOp : public EMathError
{
public:
    using EMathError::EMathError;
};
class EOverflow : public EMathError
{
public:
    using EMathError::EMathError;
};
class EUnderflow : public EMathError
{
public:
    using EMathError::EMathError;
};
class EIntError : public EExternal
{
public:
    using EExternal::EExternal;
};
class EDivByZero : public EIntError
{
public:
    using EIntError::EIntError;
};
class EIntOverflow : public EIntError
{
public:
    using EIntError::EIntError;
};

enum TFaultKind : int {
    fkNone = 0,
    fkAccessViolation,
    fkZeroDivide,
    fkInvalidOp,
    fkOverflow,
    fkUnderflow,
    fkDivByZero,
    fkIntOverflow,
};

// The table row of a signal and its si_code; fkNone for a fault the table does not list.
TFaultKind FaultKindOf(int Signal, int Code);
// The row's message ("Access violation", ...).
const char* FaultMessage(TFaultKind Kind);
// Raises the row's error.
[[noreturn]] void RaiseFault(TFaultKind Kind);

// Handlers for SIGSEGV, SIGBUS and SIGFPE, kept for the library's life. They act only on a
// listed fault of an instruction inside this library's own code while a fault guard of that
// thread is active; every other fault goes on to the handler that was there before.
void InstallFaultHandler();
void RemoveFaultHandler();
// The load address of the module that holds Address; 0 when none does.
uintptr_t ModuleBaseOf(const void* Address);
// True when Address lies in an executable segment of this library.
bool IsOwnCode(const void* Address);

// A guarded entry point. The fault handler cannot throw (a signal handler is not a place to
// unwind from), so it jumps back to the guard, which releases the integration lock to the depth
// it had on entry and raises the mapped error there for the entry point's own error handling.
// Destructors of the frames between the guard and the fault do not run.
struct TFaultFrame {
    sigjmp_buf Jump;
    TFaultFrame* Prev = nullptr;
    volatile int Kind = fkNone;
    int LockDepth = 0;
};
void EnterFaultFrame(TFaultFrame& Frame);
void LeaveFaultFrame(TFaultFrame& Frame) noexcept;
// After the jump back: leaves the frame, restores the lock depth, raises the error.
[[noreturn]] void RaiseFromFaultFrame(TFaultFrame& Frame);

template <class F> void RunFaultGuarded(F&& Body)
{
    TFaultFrame frame;
    EnterFaultFrame(frame);
    if (sigsetjmp(frame.Jump, 1) != 0) RaiseFromFaultFrame(frame);
    try {
        std::forward<F>(Body)();
    } catch (...) {
        LeaveFaultFrame(frame);
        throw;
    }
    LeaveFaultFrame(frame);
}

} // namespace kastelo
