#include "platform/mapped_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace vesk {

namespace {

// The mappings the SIGBUS handler looks at. A handler may read them at any
// moment, so each place is a pair of atomics, claimed and cleared whole.
struct Watch {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shrunk{false};
};
constexpr std::size_t WATCHES = 16;
std::array<Watch, WATCHES> watches;

std::mutex handler_mutex;
struct sigaction previous_action;  // what SIGBUS did before our handler

void pass_on(int sig, siginfo_t* info, void* context) {
    if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
        if (previous_action.sa_sigaction != nullptr) previous_action.sa_sigaction(sig, info, context);
        return;
    }
    if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
        // The fault comes back when the handler returns, now with the
        // default action: the process ends as it would have without us.
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
        if (info == nullptr || info->si_code <= 0) ::raise(sig);  // sent, not a fault: deliver it
        return;
    }
    previous_action.sa_handler(sig);
}

// A read past the end of a watched mapping's file: the rest of the mapping
// becomes zero pages and the mapping is marked; the read is then made again
// and finds zeros. Anything else goes to the handler before ours.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const auto page = static_cast<std::uintptr_t>(MappedFile::page_size());
        for (Watch& w : watches) {
            const std::uintptr_t begin = w.begin.load(std::memory_order_acquire);
            const std::uintptr_t end = w.end.load(std::memory_order_acquire);
            if (begin == 0 || at < begin || at >= end) continue;
            const std::uintptr_t from = at & ~(page - 1);
            void* zeros = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED) break;
            w.shrunk.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
    }
    errno = saved_errno;
    pass_on(sig, info, context);
}

// Puts our handler in place unless it is there already (another one may
// have taken its place since, which ours then passes on to).
void ensure_handler() {
    std::lock_guard lock(handler_mutex);
    struct sigaction current{};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_sigbus) return;
    struct sigaction ours{};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    previous_action = current;
    ::sigaction(SIGBUS, &ours, nullptr);
}

int claim_watch(std::uintptr_t begin, std::uintptr_t end) noexcept {
    for (std::size_t i = 0; i < WATCHES; ++i) {
        bool expected = false;
        if (!watches[i].taken.compare_exchange_strong(expected, true)) continue;
        watches[i].shrunk.store(false, std::memory_order_relaxed);
        watches[i].end.store(end, std::memory_order_release);
        watches[i].begin.store(begin, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void clear_watch(int i) noexcept {
    watches[static_cast<std::size_t>(i)].begin.store(0, std::memory_order_release);
    watches[static_cast<std::size_t>(i)].end.store(0, std::memory_order_release);
    watches[static_cast<std::size_t>(i)].taken.store(false, std::memory_order_release);
}

}  // namespace

std::size_t MappedFile::page_size() noexcept {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

MappedFile::MappedFile(int fd, std::uint64_t offset, std::size_t length) noexcept {
    if (length == 0 || offset % page_size() != 0) return;
    try {
        ensure_handler();
    } catch (...) {
        return;  // the lock could not be taken: no mapping
    }
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    watch_ = claim_watch(begin, begin + length);
    if (watch_ < 0) {
        ::munmap(p, length);
        return;
    }
    data_ = static_cast<std::uint8_t*>(p);
    size_ = length;
    (void)::madvise(p, length, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      watch_(std::exchange(other.watch_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        watch_ = std::exchange(other.watch_, -1);
    }
    return *this;
}

void MappedFile::release() noexcept {
    if (data_ == nullptr) return;
    // No longer watched before the pages go: a fault there now is not ours.
    clear_watch(watch_);
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    watch_ = -1;
}

bool MappedFile::populate(std::size_t from, std::size_t bytes) const noexcept {
    if (data_ == nullptr || from > size_ || bytes > size_ - from) return false;
    const std::size_t page = page_size();
    const std::size_t first = from & ~(page - 1);
    const std::size_t last = std::min(size_, (from + bytes + page - 1) & ~(page - 1));
    for (;;) {
        if (::madvise(data_ + first, last - first, MADV_POPULATE_READ) == 0) return !shrunk();
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EINVAL) {
            // A kernel without it: read ahead as the system does anyway.
            (void)::madvise(data_ + first, last - first, MADV_WILLNEED);
            return !shrunk();
        }
        return false;  // EFAULT: past the end of the file
    }
}

bool MappedFile::shrunk() const noexcept {
    return watch_ >= 0 && watches[static_cast<std::size_t>(watch_)].shrunk.load(std::memory_order_acquire);
}

}  // namespace vesk
