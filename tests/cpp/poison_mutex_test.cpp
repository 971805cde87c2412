/*
 * Checks when a PoisonGuard marks its PoisonMutex poisoned: only when an exception other than a
 * ReportedFailure unwinds through a guard that still holds the lock. A ReportedFailure, an
 * exception already in flight when the guard is taken, and a guard unlocked before the throw all
 * leave the mark clear. Once set, the mark stays, and the mutex can still be locked.
 */
#include "util/poison_mutex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Reported : ReportedFailure {};
struct Broken : std::runtime_error {
    Broken() : std::runtime_error("broken") {}
};

// Throws E from a scope that holds the guard and swallows it, so only the guard's destructor sees
// the unwinding.
template <class E>
void throw_while_held(PoisonMutex& m) {
    try {
        PoisonGuard g(m);
        throw E{};
    } catch (const E&) {
    }
}

TEST(PoisonMutex, OnlyBreakageUnwindingThroughTheHolderPoisons) {
    PoisonMutex m;
    { PoisonGuard g(m); }
    EXPECT_FALSE(m.poisoned());

    throw_while_held<Reported>(m);
    EXPECT_FALSE(m.poisoned()) << "an error reported on purpose leaves the lock whole";
    EXPECT_EQ(ReportedFailure::in_flight(), 0);

    // A plain runtime error is unexpected breakage, so leaving the held lock through it sets the
    // mark.
    throw_while_held<Broken>(m);
    EXPECT_TRUE(m.poisoned());

    // Still usable, and the mark stays.
    PoisonGuard g(m);
    EXPECT_TRUE(g.poisoned());
}

TEST(PoisonMutex, ExceptionAlreadyInFlightWhenTakenDoesNotCount) {
    // A lock taken and released inside a handler (or a destructor during
    // unwinding) was not left broken.
    PoisonMutex m;
    try {
        throw std::runtime_error("before");
    } catch (const std::runtime_error&) {
        // This guard is taken and dropped inside the handler while the caught exception is still
        // active, so it must not poison.
        PoisonGuard g(m);
    }
    struct TakesLockWhileUnwinding {
        PoisonMutex& m;
        // Runs during the unwinding of the throw below, so the guard sees an exception that began
        // before it was taken.
        ~TakesLockWhileUnwinding() { PoisonGuard g(m); }
    };
    try {
        TakesLockWhileUnwinding t{m};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
}

TEST(PoisonMutex, UnlockedEarlyGuardDoesNotPoison) {
    PoisonMutex m;
    try {
        PoisonGuard g(m);
        // After the early release the guard holds nothing when the exception passes. try_lock
        // below also shows that the mutex was left unlocked.
        g.unlock();
        throw std::runtime_error("after release");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
}  // namespace vesk
