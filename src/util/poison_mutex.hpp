#pragma once
// A mutex that remembers a holder that left abnormally (by an exception, or by
// an explicit mark). The mark is never cleared; each user decides what it means.
#include <atomic>
#include <exception>
#include <mutex>

namespace vesk {

// Base of exceptions that report an error to the caller on purpose (such as
// a Python exception already set): a lock released while one of them unwinds
// was not left broken, so it is not poisoned. Counted per thread while the
// exception object exists; such exceptions must not cross threads.
class ReportedFailure {
public:
    ReportedFailure() noexcept { ++in_flight_; }
    ReportedFailure(const ReportedFailure&) noexcept { ++in_flight_; }
    ReportedFailure& operator=(const ReportedFailure&) noexcept = default;
    ~ReportedFailure() { --in_flight_; }

    static int in_flight() noexcept { return in_flight_; }

private:
    static inline thread_local int in_flight_ = 0;
};

class PoisonMutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex; poisons it when released while an exception unwinds
// through the scope that took it, unless that exception is a ReportedFailure.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) { m_->lock(); }
    ~PoisonGuard() {
        if (m_ == nullptr) return;
        if (std::uncaught_exceptions() > exceptions_ && ReportedFailure::in_flight() == 0) m_->poison();
        m_->unlock();
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

    // Taken poisoned: the lock was left broken before we took it.
    bool poisoned() const noexcept { return m_->poisoned(); }
    void poison() noexcept { m_->poison(); }
    void unlock() {
        if (m_ != nullptr) {
            m_->unlock();
            m_ = nullptr;
        }
    }

private:
    PoisonMutex* m_;
    int exceptions_;
};

// The debug text of a broken lock: one fixed line for every poisoned lock.
inline constexpr const char* broken_lock_text = "PoisonError { .. }";

}  // namespace vesk
