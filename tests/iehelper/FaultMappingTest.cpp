#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "iehelper/FaultMapping.h"
#include "integration/IntegrationBase.h"
#include "tests/integration/IntegrationTestUtil.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

// Faults of our own code; the sanitizers must not catch them first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteToBadAddress()
{
    int* volatile p = reinterpret_cast<int*>(0x10);
    *p = 1;
}

volatile int divisionSink;

__attribute__((noinline, no_sanitize("address", "undefined"))) void DivideByZero()
{
    volatile int zero = 0;
    volatile int one = 1;
    divisionSink = one / zero;
}

// A fault inside another module (the C library).
void FaultInLibc()
{
    void* (*volatile set)(void*, int, size_t) = std::memset;
    set(reinterpret_cast<void*>(0x10), 0, 64);
}

// Runs Body in a child with the handler installed; 0 = the body's check passed.
int Child(const std::function<int()>& Body)
{
    return RunChild([&] {
        InstallFaultHandler();
        return Body();
    });
}

TEST(FaultMapping, Table)
{
    struct Case {
        int Signal;
        int Code;
        TFaultKind Kind;
        const char* Message;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, fkAccessViolation, "Access violation"},
        {SIGSEGV, SEGV_ACCERR, fkAccessViolation, "Access violation"},
        {SIGBUS, BUS_ADRERR, fkAccessViolation, "Access violation"},
        {SIGFPE, FPE_FLTDIV, fkZeroDivide, "Divide by zero"},
        {SIGFPE, FPE_FLTINV, fkInvalidOp, "Invalid operation"},
        {SIGFPE, FPE_FLTOVF, fkOverflow, "Float overflow"},
        {SIGFPE, FPE_FLTUND, fkUnderflow, "Float underflow"},
        {SIGFPE, FPE_INTDIV, fkDivByZero, "Divide by zero"},
        {SIGFPE, FPE_INTOVF, fkIntOverflow, "Integer overflow"},
        {SIGFPE, FPE_FLTRES, fkNone, ""},
        {SIGSEGV, SI_USER, fkNone, ""},
        {SIGTRAP, TRAP_BRKPT, fkNone, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FaultKindOf(c.Signal, c.Code), c.Kind) << c.Signal << "/" << c.Code;
        EXPECT_STREQ(FaultMessage(c.Kind), c.Message);
    }
    EXPECT_THROW(RaiseFault(fkDivByZero), EDivByZero);
    EXPECT_THROW(RaiseFault(fkZeroDivide), EZeroDivide);
    EXPECT_THROW(RaiseFault(fkIntOverflow), EIntError);
}

TEST(FaultMapping, OwnCodeAndOtherModules)
{
    InstallFaultHandler();
    EXPECT_TRUE(IsOwnCode(reinterpret_cast<const void*>(&WriteToBadAddress)));
    EXPECT_TRUE(IsOwnCode(reinterpret_cast<const void*>(&InstallFaultHandler)));
    EXPECT_FALSE(IsOwnCode(reinterpret_cast<const void*>(&::write)));
    EXPECT_NE(ModuleBaseOf(reinterpret_cast<const void*>(&::write)), 0u);
    EXPECT_NE(ModuleBaseOf(reinterpret_cast<const void*>(&::write)),
              ModuleBaseOf(reinterpret_cast<const void*>(&InstallFaultHandler)));
    EXPECT_EQ(ModuleBaseOf(reinterpret_cast<const void*>(0x10)), 0u);
    RemoveFaultHandler();
}

TEST(FaultMapping, AccessViolationOfOurCodeReachesTheEntryPointsTrap)
{
    EXPECT_EQ(Child([] {
                  std::string caught;
                  try {
                      RunFaultGuarded([] { WriteToBadAddress(); });
                  } catch (const EAccessViolation& e) {
                      caught = "Invoke: " + std::string(e.what());
                  }
                  if (caught != "Invoke: Access violation") return 1;
                  // The process lives on, and a second fault is handled the same way.
                  try {
                      RunFaultGuarded([] { DivideByZero(); });
                  } catch (const EDivByZero& e) {
                      return std::string(e.what()) == "Divide by zero" ? 0 : 2;
                  }
                  return 3;
              }),
              0);
}

TEST(FaultMapping, TheLockHeldAtTheFaultIsGivenBack)
{
    TIntegrationEnv env;
    InitIntegration(false);
    EXPECT_EQ(Child([] {
                  try {
                      RunFaultGuarded([] {
                          MapIntegrationData();
                          LockIntegration(true); // twice: the mutex is recursive
                          WriteToBadAddress();
                      });
                  } catch (const EAccessViolation&) {
                      return IntegrationLockDepth() == 0 ? 0 : 1;
                  }
                  return 2;
              }),
              0);
    // Another process can lock at once: the child gave it back before it ended.
    EXPECT_TRUE(LockIntegration(false, 0));
    UnlockIntegration();
}

TEST(FaultMapping, FaultsThatAreNotOursAreLeftAlone)
{
    // Each child returns 0 only when it lived on; the previous handler (the sanitizer's, or the
    // default action) ends it instead.
    // In another module:
    EXPECT_NE(Child([] {
                  try {
                      RunFaultGuarded([] { FaultInLibc(); });
                  } catch (const Exception&) {
                      return 0;
                  }
                  return 0;
              }),
              0);
    // Our code, but no guard is active.
    EXPECT_NE(Child([] {
                  WriteToBadAddress();
                  return 0;
              }),
              0);
    // A signal sent by a process is no fault of ours.
    EXPECT_NE(Child([] {
                  try {
                      RunFaultGuarded([] { ::raise(SIGSEGV); });
                  } catch (const Exception&) {
                      return 0;
                  }
                  return 0;
              }),
              0);
    // Without the handler nothing is turned into an error.
    EXPECT_NE(RunChild([] {
                  InstallFaultHandler();
                  RemoveFaultHandler();
                  try {
                      RunFaultGuarded([] { WriteToBadAddress(); });
                  } catch (const Exception&) {
                      return 0;
                  }
                  return 0;
              }),
              0);
}

TEST(FaultMapping, ASentSignalThatWasIgnoredStaysIgnored)
{
    // Ignored before the handler went in: a sent SIGSEGV changes nothing, and a fault of our own
    // code is still turned into an error afterwards.
    EXPECT_EQ(RunChild([] {
                  std::signal(SIGSEGV, SIG_IGN);
                  InstallFaultHandler();
                  ::raise(SIGSEGV);
                  try {
                      RunFaultGuarded([] { WriteToBadAddress(); });
                  } catch (const EAccessViolation&) {
                      return 0;
                  }
                  return 1;
              }),
              0);
}

} // namespace
