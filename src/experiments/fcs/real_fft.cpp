#include "experiments/fcs/real_fft.hpp"
#include "util/tbb_work.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numbers>

#include <emmintrin.h>
#include <fftw3.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

namespace vesk::fcs {

namespace {

// FFTW's planner is one per process: plans are made and destroyed under this
// lock (and FFTW's own, for other users of the library in the process).
std::mutex& planner_lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// Live plans by length; an entry whose plan has gone is made again.
std::map<std::size_t, std::weak_ptr<const CorrelationFft>>& live_plans() {
    static auto* const plans = new std::map<std::size_t, std::weak_ptr<const CorrelationFft>>;
    return *plans;
}

// e^(-2 pi i k / length) for k = first, first + step, …, count of them, as
// (re, im); in long double, so that the double math library's variants play
// no part in the bits.
std::vector<double> twiddles(std::size_t count, std::size_t step, std::size_t length) {
    std::vector<double> out(2 * count);
    const long double turn = 2 * std::numbers::pi_v<long double> / static_cast<long double>(length);
    for (std::size_t i = 0; i < count; ++i) {
        const long double angle = turn * static_cast<long double>(i * step);
        out[2 * i] = static_cast<double>(std::cos(angle));
        out[2 * i + 1] = static_cast<double>(-std::sin(angle));
    }
    return out;
}

// The divisor of m (a 2·3·5-smooth number) nearest below its square root.
std::size_t column_length(std::size_t m) {
    if (m < FOUR_STEP_POINTS) return 1;
    std::size_t best = 1;
    for (std::size_t p5 = 1; m % p5 == 0 && p5 * p5 <= m; p5 *= 5) {
        for (std::size_t p3 = p5; m % p3 == 0 && p3 * p3 <= m; p3 *= 3) {
            for (std::size_t d = p3; m % d == 0 && d * d <= m; d *= 2) best = std::max(best, d);
        }
    }
    return best;
}

// Columns transformed together: the chunk and its transforms (out of place)
// stay within 2 MiB, a core's own cache here (with 2 MiB for each, 10^7
// values on 8 threads took some 1.15 times as long, alternated on a loaded
// machine), and each row of a chunk is a run of up to 512 bytes (with the
// transforms in place, a run of 256 was measured some 3% slower; one of 1 KiB
// no faster). At most a 64th of the columns, so that the scratch of 8 threads
// stays within an eighth of a buffer.
std::size_t chunk_of(std::size_t n1, std::size_t n2) {
    const std::size_t fit = std::min((std::size_t{1} << 20) / (16 * n1), n2 / 64);
    return std::min(n2, std::clamp<std::size_t>(fit, 2, 32));
}

// Buffers of at least this size are written past the caches in the forward
// column step.
constexpr std::size_t STREAMED_BYTES = std::size_t{64} << 20;

// Rows fetched ahead in the column steps.
constexpr std::size_t PREFETCH_ROWS = 8;

fftw_complex* as_complex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

// The spectra X_k and X_(m-k) of the real series from Z_k = z and Z_(m-k) =
// z2 of its complex view, with w = e^(-2 pi i k / L): X_k = E + w O and
// X_(m-k) = conj(E - w O), E = (Z_k + conj Z_(m-k)) / 2, O = -i (Z_k - conj
// Z_(m-k)) / 2.
struct Pair {
    double r, i, r2, i2;
};
inline Pair split(const double* z, const double* z2, double wr, double wi) {
    const double er = (z[0] + z2[0]) * 0.5, ei = (z[1] - z2[1]) * 0.5;
    const double orr = (z[1] + z2[1]) * 0.5, oi = (z2[0] - z[0]) * 0.5;
    const double tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
    return {er + tr, ei + ti, er - tr, ti - ei};
}

}  // namespace

std::size_t fast_fft_length(std::size_t n) {
    const std::size_t half_min = n / 2 + n % 2;
    constexpr std::size_t LIMIT = std::numeric_limits<std::size_t>::max() / 10;
    std::size_t best = std::numeric_limits<std::size_t>::max() / 2;
    // Every 2^a 3^b 5^c, up to the first at or above half_min.
    for (std::size_t p5 = 1; p5 < best; p5 = p5 <= LIMIT ? p5 * 5 : best) {
        for (std::size_t p3 = p5; p3 < best; p3 = p3 <= LIMIT ? p3 * 3 : best) {
            std::size_t v = p3;
            while (v < half_min && v <= LIMIT) v *= 2;
            if (v >= half_min && v < best) best = v;
        }
    }
    return 2 * best;
}

bool plan_text_allocates(std::string_view text) {
    for (const std::string_view solver : {"buffered", "generic", "rader", "bluestein"}) {
        if (text.find(solver) != std::string_view::npos) return true;
    }
    // "dft-directbuf/66-64-x32": a scratch of 66 x 64 complex values, on the
    // stack below 64 KiB and from FFTW's allocator from there on.
    constexpr std::string_view DIRECTBUF = "directbuf/";
    for (std::size_t at = text.find(DIRECTBUF); at != std::string_view::npos; at = text.find(DIRECTBUF, at + 1)) {
        std::string_view rest = text.substr(at + DIRECTBUF.size());
        std::size_t first = 0, second = 0;
        const auto [dash, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
        if (e1 != std::errc() || dash == rest.data() + rest.size() || *dash != '-') return true;
        const auto [end, e2] = std::from_chars(dash + 1, rest.data() + rest.size(), second);
        if (e2 != std::errc()) return true;
        if (first > (std::size_t{1} << 20) || second > (std::size_t{1} << 20) || first * second * 16 >= 65536) {
            return true;
        }
    }
    return false;
}

void FftRelease::operator()(double* p) const noexcept {
    if (mapped_bytes > 0) {
        ::munmap(p, mapped_bytes);
    } else {
        fftw_free(p);
    }
}

FftBuffer fft_buffer(std::size_t length) {
    length = std::max<std::size_t>(length, 2);
    if (length > std::numeric_limits<std::size_t>::max() / 16) throw std::bad_alloc();
    const std::size_t bytes = length * sizeof(double);
    constexpr std::size_t MAPPED_BYTES = std::size_t{4} << 20;
    if (bytes >= MAPPED_BYTES) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        return FftBuffer(static_cast<double*>(p), FftRelease{bytes});
    }
    auto* p = fftw_alloc_real(length);
    if (p == nullptr) throw std::bad_alloc();
    return FftBuffer(p);
}

struct CorrelationFft::Plans {
    fftw_plan column_forward = nullptr, column_backward = nullptr, row_forward = nullptr, row_backward = nullptr;
    std::size_t scratch_doubles = 0;
};

CorrelationFft::CorrelationFft(std::size_t length, std::size_t n1, std::size_t n2)
    : length_(length),
      n1_(n1),
      n2_(n2),
      chunk_(chunk_of(n1, n2)),
      row_stride_((n2 + 3) / 4 * 4),
      plans_(std::make_unique<Plans>()),
      fine_(twiddles(FINE, 1, length)),
      coarse_(twiddles(length / FINE + 1, FINE, length)) {}

namespace {

// Where a column chunk's transforms go in the scratch: after the chunk, on a
// 64-byte boundary. Out of place: in place, FFTW's plans without buffers
// transpose and were some 1.6 times slower than with (which allocate).
std::size_t column_output_of(std::size_t n1, std::size_t chunk) { return (2 * chunk * n1 + 7) / 8 * 8; }

// A column chunk with its transforms, and the four rows of a row group with
// their two twiddle rows, share one scratch.
std::size_t scratch_doubles_of(std::size_t n1, std::size_t chunk, std::size_t row_stride) {
    return std::max(column_output_of(n1, chunk) + 2 * chunk * n1, 12 * row_stride);
}

// Estimates only (no timing, no scratch touched), and no solver that
// allocates buffers when it runs: FFTW's allocator ends the process when it
// fails, and a run must never reach it after its memory was checked.
constexpr unsigned PLAN_FLAGS = FFTW_ESTIMATE | FFTW_NO_BUFFERING;

}  // namespace

CorrelationFft::Footprint CorrelationFft::footprint(std::size_t length) {
    const std::size_t m = length / 2;
    const std::size_t n1 = std::max<std::size_t>(column_length(m), 1);
    const std::size_t n2 = m / n1;
    Footprint f;
    f.tables = sizeof(double) * 2 * (FINE + length / FINE + 1);
    f.scratch = sizeof(double) * std::max<std::size_t>(scratch_doubles_of(n1, chunk_of(n1, n2), (n2 + 3) / 4 * 4), 2);
    return f;
}

std::shared_ptr<const CorrelationFft> CorrelationFft::of_length(std::size_t length) {
    std::lock_guard lock(planner_lock());
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
    auto& live = live_plans();
    if (auto it = live.find(length); it != live.end()) {
        if (auto held = it->second.lock()) return held;
    }
    const std::size_t m = length / 2;
    const std::size_t n1 = column_length(m);
    const std::size_t n2 = m / std::max<std::size_t>(n1, 1);
    constexpr auto INT_MAX_SIZE = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (m == 0 || length % 2 != 0 || n2 > INT_MAX_SIZE) throw std::bad_alloc();
    std::shared_ptr<CorrelationFft> made(new CorrelationFft(length, n1, n2));
    Plans& p = *made->plans_;
    // Rows of the scratch start on 64-byte boundaries, so every row has the
    // plan's alignment.
    p.scratch_doubles = scratch_doubles_of(n1, made->chunk_, made->row_stride_);
    // Planning by estimate does not touch the scratch; it only needs its alignment.
    FftBuffer probe = fft_buffer(p.scratch_doubles);
    fftw_complex* z = as_complex(probe.get());
    fftw_complex* zo = as_complex(probe.get() + column_output_of(n1, made->chunk_));
    const int cn = static_cast<int>(n1), rn = static_cast<int>(n2), howmany = static_cast<int>(made->chunk_);
    p.column_forward = fftw_plan_many_dft(1, &cn, howmany, z, nullptr, 1, cn, zo, nullptr, 1, cn, FFTW_FORWARD,
                                          PLAN_FLAGS);
    p.column_backward = fftw_plan_many_dft(1, &cn, howmany, z, nullptr, 1, cn, zo, nullptr, 1, cn, FFTW_BACKWARD,
                                           PLAN_FLAGS);
    p.row_forward = fftw_plan_dft_1d(rn, z, z, FFTW_FORWARD, PLAN_FLAGS);
    p.row_backward = fftw_plan_dft_1d(rn, z, z, FFTW_BACKWARD, PLAN_FLAGS);
    if (!p.column_forward || !p.column_backward || !p.row_forward || !p.row_backward) throw std::bad_alloc();
    for (fftw_plan plan : {p.column_forward, p.column_backward, p.row_forward, p.row_backward}) {
        char* text = fftw_sprint_plan(plan);
        if (text == nullptr) throw std::bad_alloc();
        const bool allocates = plan_text_allocates(text);
        std::free(text);
        made->allocates_when_run_ = made->allocates_when_run_ || allocates;
    }
    live[length] = made;
    // Forget plans that have gone meanwhile.
    for (auto it = live.begin(); it != live.end();) {
        it = it->second.expired() ? live.erase(it) : std::next(it);
    }
    return made;
}

std::shared_ptr<const CorrelationFft> CorrelationFft::for_series(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / 8) throw std::bad_alloc();
    const std::size_t first = fast_fft_length(2 * n);
    // The length chosen for each first length, for the life of the process.
    static std::mutex* const choices_lock = new std::mutex;
    static auto* const choices = new std::map<std::size_t, std::size_t>;
    {
        std::lock_guard lock(*choices_lock);
        if (const auto it = choices->find(first); it != choices->end()) return of_length(it->second);
    }
    // Lengths lie a few percent apart: the next few cost little more memory
    // than the first (the run's estimate allows for it).
    constexpr int TRIES = 8;
    std::shared_ptr<const CorrelationFft> fft = of_length(first);
    std::size_t length = first;
    for (int k = 1; k < TRIES && fft->allocates_when_run(); ++k) {
        length = fast_fft_length(length + 1);
        auto next = of_length(length);
        if (!next->allocates_when_run()) fft = std::move(next);
    }
    std::lock_guard lock(*choices_lock);
    choices->emplace(first, fft->length());
    return fft;
}

CorrelationFft::~CorrelationFft() {
    std::lock_guard lock(planner_lock());
    for (fftw_plan plan : {plans_->column_forward, plans_->column_backward, plans_->row_forward, plans_->row_backward}) {
        if (plan != nullptr) fftw_destroy_plan(plan);
    }
}

namespace {

// One scratch per thread for the length of one call.
using Scratch = tbb::enumerable_thread_specific<FftBuffer>;

}  // namespace

void CorrelationFft::forward(std::span<const std::uint64_t> s, std::size_t n, double mean, double* buffer) const {
    const std::size_t n1 = n1_, n2 = n2_, chunk = chunk_;
    const std::size_t chunks = (n2 + chunk - 1) / chunk;
    n = std::min(n, s.size());
    const bool stream = length_ * sizeof(double) >= STREAMED_BYTES;
    tbb_work([&] {
        Scratch scratch([&] { return fft_buffer(plans_->scratch_doubles); });
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& r) {
            double* z = scratch.local().get();
            for (std::size_t q = r.begin(); q < r.end(); ++q) {
                const std::size_t c0 = q * chunk, cn = std::min(chunk, n2 - c0);
                // Column c of the chunk, entry j1: z at j = n2 j1 + c0 + c, that is
                // the values 2j and 2j + 1 of the centred series.
                for (std::size_t j1 = 0; j1 < n1; ++j1) {
                    const std::size_t first = 2 * (n2 * j1 + c0);
                    // Rows lie far apart: fetch the ones ahead, as no prefetcher would.
                    if (const std::size_t ahead = first + 2 * n2 * PREFETCH_ROWS; ahead < n) {
                        for (std::size_t b = 0; b < 2 * chunk; b += 8) __builtin_prefetch(s.data() + ahead + b);
                    }
                    for (std::size_t c = 0; c < chunk; ++c) {
                        const std::size_t i = first + 2 * c;
                        const bool used = c < cn;
                        z[2 * (c * n1 + j1)] = used && i < n ? static_cast<double>(s[i]) - mean : 0.0;
                        z[2 * (c * n1 + j1) + 1] = used && i + 1 < n ? static_cast<double>(s[i + 1]) - mean : 0.0;
                    }
                }
                double* const zo = z + column_output_of(n1, chunk);
                fftw_execute_dft(plans_->column_forward, as_complex(z), as_complex(zo));
                // Into row k1 (its twiddle comes with the row step). Into a large
                // buffer past the caches (its rows are read back only after every
                // chunk is done), so that its lines are not read in first.
                for (std::size_t k1 = 0; k1 < n1; ++k1) {
                    double* out = buffer + 2 * (k1 * n2 + c0);
                    if (!stream && k1 + PREFETCH_ROWS < n1) {
                        for (std::size_t b = 0; b < 2 * cn; b += 8) __builtin_prefetch(out + 2 * n2 * PREFETCH_ROWS + b, 1);
                    }
                    for (std::size_t c = 0; c < cn; ++c) {
                        const double re = zo[2 * (c * n1 + k1)], im = zo[2 * (c * n1 + k1) + 1];
                        if (stream) {
                            _mm_stream_pd(out + 2 * c, _mm_set_pd(im, re));
                        } else {
                            out[2 * c] = re;
                            out[2 * c + 1] = im;
                        }
                    }
                }
            }
            if (stream) _mm_sfence();
        }, tbb::simple_partitioner());
    });
    // The row transforms follow in correlate, each row with its partner row.
}

void CorrelationFft::correlate(const double* a, double* b) const {
    const std::size_t groups = n1_ / 2 + 1;
    tbb_work([&] {
        Scratch scratch([&] { return fft_buffer(plans_->scratch_doubles); });
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, 1), [&](const auto& r) {
            double* z = scratch.local().get();
            for (std::size_t k1 = r.begin(); k1 < r.end(); ++k1) correlate_rows(a, b, k1, z);
        }, tbb::simple_partitioner());
    });
}

// Rows k1 and k1' = N1 - k1 (mod N1) hold the partners Z_(m-k) of each other's
// Z_k: (k1, k2) with (k1', N2 - 1 - k2), and within row 0 (k2 with N2 - k2
// mod N2) and row N1/2 (k2 with N2 - 1 - k2) each row with itself. Both rows
// of a and b get the column step's twiddle and their row transforms, the products of their real spectra
// P_k = conj(X_k) Y_k are formed pair by pair, and the pairs are folded into
// V_k = (P_k + P_(k+m)) + i e^(2 pi i k / L) (P_k - P_(k+m)), P_(k+m) = conj
// P_(m-k), whose inverse of m points is L times the correlation at 2j (real
// part) and 2j + 1 (imaginary part). The inverse row transforms and their
// twiddle follow; the column step is in values_at.
void CorrelationFft::correlate_rows(const double* a, double* b, std::size_t k1, double* scratch) const {
    const std::size_t n1 = n1_, n2 = n2_;
    const std::size_t k1p = (n1 - k1) % n1;
    const bool two_rows = k1p != k1;
    const bool same = a == b;
    double* rb0 = scratch;
    double* rb1 = scratch + 2 * row_stride_;
    double* ra0 = same ? rb0 : scratch + 4 * row_stride_;
    double* ra1 = same ? rb1 : scratch + 6 * row_stride_;
    // The twiddles e^(-2 pi i j2 k / m) of the rows, for the forward and the
    // inverse (conjugate) row steps.
    double* tw0 = scratch + 8 * row_stride_;
    double* tw1 = scratch + 10 * row_stride_;
    const auto twiddles_of = [&](double* tw, std::size_t k) {
        for (std::size_t j2 = 0; j2 < n2; ++j2) twiddle(2 * j2 * k, tw[2 * j2], tw[2 * j2 + 1]);
    };
    twiddles_of(tw0, k1);
    if (two_rows) twiddles_of(tw1, k1p);
    const auto load = [&](double* row, const double* from, std::size_t k, const double* tw) {
        const double* in = from + 2 * k * n2;
        for (std::size_t j2 = 0; j2 < n2; ++j2) {
            const double zr = in[2 * j2], zi = in[2 * j2 + 1], wr = tw[2 * j2], wi = tw[2 * j2 + 1];
            row[2 * j2] = zr * wr - zi * wi;
            row[2 * j2 + 1] = zr * wi + zi * wr;
        }
        fftw_execute_dft(plans_->row_forward, as_complex(row), as_complex(row));
    };
    load(rb0, b, k1, tw0);
    if (two_rows) load(rb1, b, k1p, tw1);
    if (!same) {
        load(ra0, a, k1, tw0);
        if (two_rows) load(ra1, a, k1p, tw1);
    }
    // The pair at (row0, k2) and (row1, k2p), k = k1 + N1 k2.
    const auto fold = [&](double* row0, std::size_t k2, double* row1, std::size_t k2p, const double* xa0,
                          const double* xa1) {
        const std::size_t k = k1 + n1 * k2;
        double wr, wi;
        twiddle(k, wr, wi);
        const Pair x = split(xa0 + 2 * k2, xa1 + 2 * k2p, wr, wi);
        const Pair y = split(row0 + 2 * k2, row1 + 2 * k2p, wr, wi);
        const double pr = x.r * y.r + x.i * y.i, pi = x.r * y.i - x.i * y.r;
        const double p2r = x.r2 * y.r2 + x.i2 * y.i2, p2i = x.r2 * y.i2 - x.i2 * y.r2;
        const double sr = pr + p2r, si = pi - p2i;
        const double dr = pr - p2r, di = pi + p2i;
        // Q = i conj(w) D; V_k = S + Q, V_(m-k) = conj(S - Q).
        const double qr = wi * dr - wr * di, qi = wr * dr + wi * di;
        row0[2 * k2] = sr + qr;
        row0[2 * k2 + 1] = si + qi;
        row1[2 * k2p] = sr - qr;
        row1[2 * k2p + 1] = qi - si;
    };
    if (two_rows) {
        for (std::size_t k2 = 0; k2 < n2; ++k2) fold(rb0, k2, rb1, n2 - 1 - k2, ra0, ra1);
    } else {
        for (std::size_t k2 = 0; k2 < n2; ++k2) {
            const std::size_t k2p = k1 == 0 ? (n2 - k2) % n2 : n2 - 1 - k2;
            if (k2 < k2p) {
                fold(rb0, k2, rb0, k2p, ra0, ra0);
            } else if (k2 == k2p) {
                double* y = rb0 + 2 * k2;
                const double* x = ra0 + 2 * k2;
                if (k1 == 0 && k2 == 0) {
                    // k = 0: X_0 and X_m are real.
                    const double p0 = (x[0] + x[1]) * (y[0] + y[1]);
                    const double pm = (x[0] - x[1]) * (y[0] - y[1]);
                    y[0] = p0 + pm;
                    y[1] = p0 - pm;
                } else {
                    // k = m/2: X_k = conj Z_k, and V_k = 2 conj P_k.
                    const double pr = x[0] * y[0] + x[1] * y[1], pi = x[1] * y[0] - x[0] * y[1];
                    y[0] = 2 * pr;
                    y[1] = -2 * pi;
                }
            }
        }
    }
    // Inverse along the rows, times e^(2 pi i j2 k1 / m), back into b.
    const auto store = [&](double* row, std::size_t k, const double* tw) {
        fftw_execute_dft(plans_->row_backward, as_complex(row), as_complex(row));
        double* out = b + 2 * k * n2;
        for (std::size_t j2 = 0; j2 < n2; ++j2) {
            const double zr = row[2 * j2], zi = row[2 * j2 + 1], wr = tw[2 * j2], wi = tw[2 * j2 + 1];
            out[2 * j2] = zr * wr + zi * wi;
            out[2 * j2 + 1] = zi * wr - zr * wi;
        }
    };
    store(rb0, k1, tw0);
    if (two_rows) store(rb1, k1p, tw1);
}

std::vector<double> CorrelationFft::values_at(const double* b, std::span<const std::size_t> at) const {
    const std::size_t n1 = n1_, n2 = n2_, chunk = chunk_;
    std::vector<double> out(at.size(), 0.0);
    // Entries by the chunk of columns that holds them.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (chunk, entry)
    order.reserve(at.size());
    for (std::size_t e = 0; e < at.size(); ++e) {
        if (at[e] < length_) order.emplace_back((at[e] / 2) % n2 / chunk, e);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::size_t> starts;  // of each chunk's entries in `order`
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || order[i].first != order[i - 1].first) starts.push_back(i);
    }
    starts.push_back(order.size());
    tbb_work([&] {
        Scratch scratch([&] { return fft_buffer(plans_->scratch_doubles); });
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, starts.size() - 1, 1), [&](const auto& r) {
            double* z = scratch.local().get();
            for (std::size_t g = r.begin(); g < r.end(); ++g) {
                const std::size_t c0 = order[starts[g]].first * chunk, cn = std::min(chunk, n2 - c0);
                for (std::size_t k1 = 0; k1 < n1; ++k1) {
                    const double* row = b + 2 * (k1 * n2 + c0);
                    if (k1 + PREFETCH_ROWS < n1) {
                        for (std::size_t d = 0; d < 2 * cn; d += 8) __builtin_prefetch(row + 2 * n2 * PREFETCH_ROWS + d);
                    }
                    for (std::size_t c = 0; c < chunk; ++c) {
                        z[2 * (c * n1 + k1)] = c < cn ? row[2 * c] : 0.0;
                        z[2 * (c * n1 + k1) + 1] = c < cn ? row[2 * c + 1] : 0.0;
                    }
                }
                double* const zo = z + column_output_of(n1, chunk);
                fftw_execute_dft(plans_->column_backward, as_complex(z), as_complex(zo));
                for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
                    const std::size_t e = order[i].second;
                    const std::size_t j = at[e] / 2, j1 = j / n2, c = j % n2 - c0;
                    out[e] = zo[2 * (c * n1 + j1) + at[e] % 2];
                }
            }
        }, tbb::simple_partitioner());
    });
    return out;
}

}  // namespace vesk::fcs
