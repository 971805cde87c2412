// FFTW ends the process when its allocator fails, so a correlation must never
// reach it once its memory was checked: the transforms it runs allocate
// nothing. This program counts FFTW's allocations (memalign, which FFTW's
// allocator calls, replaced here by one that counts while asked to) during
// whole transforms of lengths whose first plans would allocate.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "experiments/fcs/real_fft.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t bytes);
namespace {
bool counting = false;
const std::set<std::size_t>* expected_sizes = nullptr;  // the module's own buffers
std::size_t others = 0;
}  // namespace
extern "C" void* memalign(std::size_t alignment, std::size_t bytes) {
    if (counting && expected_sizes->count(bytes) == 0) ++others;
    return __libc_memalign(alignment, bytes);
}
#endif

namespace vesk::fcs {
namespace {

TEST(FftAllocation, PlanTextsThatAllocate) {
    const std::pair<std::string, bool> cases[] = {
        {"(dft-ct-dit/32\n  (dftw-direct-32/16 \"t3fv_32_avx\")\n  (dft-directbuf/66-64-x32 \"n2fv_64_avx\"))", true},
        {"(dft-vrank>=1-x15/1\n  (dft-ct-dit/8 (dft-directbuf/10-5-x8 \"n1fv_5_avx\")))", false},
        {"(dft-directbuf/14-10-x8 \"n1fv_10_avx\")", false},
        {"(dft-buffered-256-x4/4-6 (dft-vrank>=1-x4/1 (dft-nop)))", true},
        {"(dft-generic-97)", true},
        {"(dft-rader-101/is=2 (dft-nop))", true},
        {"(dft-bluestein-103/96)", true},
        {"(dft-ct-dit/8 (dftw-direct-8/12 \"t3bv_8_avx\") (dft-indirect-before (dft-direct-8-x8 \"n1bv_8_avx\")))", false},
        {"(dft-directbuf/garbled)", true},
    };
    for (const auto& [text, allocates] : cases) EXPECT_EQ(plan_text_allocates(text), allocates) << text;
}

// Series lengths whose first transform length plans radix-64 codelets with a
// heap scratch (as do many: 2^21, 2 x 10^6 and 10^7 values among them): the
// length taken instead is a little longer, and its transforms allocate nothing.
TEST(FftAllocation, TheTransformsOfACorrelationAllocateNothing) {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    for (const std::size_t n : {2048u, 36864u, 2'000'000u, 2'097'152u, 10'000'000u}) {
        const auto first = CorrelationFft::of_length(fast_fft_length(2 * n));
        EXPECT_TRUE(first->allocates_when_run()) << n;
        const auto fft = CorrelationFft::for_series(n);
        const std::size_t length = fft->length();
        EXPECT_FALSE(fft->allocates_when_run()) << n;
        EXPECT_GE(length, 2 * n);
        EXPECT_LE(static_cast<double>(length), 1.06 * static_cast<double>(fast_fft_length(2 * n)));
        EXPECT_EQ(CorrelationFft::for_series(n)->length(), length);  // chosen once
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const std::vector<std::uint64_t> series(n, 3);
        const std::vector<std::size_t> at{0, 1, 2};
        for (const auto* plan : {first.get(), fft.get()}) {
            FftBuffer b = fft_buffer(plan->length());
            const std::set<std::size_t> sizes{CorrelationFft::footprint(plan->length()).scratch,
                                              plan->length() * sizeof(double)};
            expected_sizes = &sizes;
            others = 0;
            counting = true;
            plan->forward(series, n, 2.0, b.get());
            plan->correlate(b.get(), b.get());
            (void)plan->values_at(b.get(), at);
            counting = false;
            // The first length shows that FFTW's allocations are seen.
            if (plan == first.get()) {
                EXPECT_GT(others, 0u) << n;
            } else {
                EXPECT_EQ(others, 0u) << n;
            }
        }
#endif
    }
}

}  // namespace
}  // namespace vesk::fcs
