#include "experiments/fcs/intensity_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "experiments/data_file.hpp"
#include "platform/memory.hpp"

namespace vesk::fcs {

namespace {

using json = nlohmann::json;

FcsError ended_early(const std::string& path) {
    return {FcsError::Kind::Io, fmt::format("Unexpected end of file in the header of {}", path)};
}

// A file read front to back through one large buffer.
class Reader {
public:
    static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

    explicit Reader(int fd) : fd_(fd), buffer_(new char[CAPACITY]) {}
    ~Reader() { ::close(fd_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // At least `n` bytes (n <= CAPACITY) ready at data(); false at the end
    // of the file or on a read error (then error() is set).
    bool ensure(std::size_t n) {
        while (end_ - pos_ < n) {
            if (pos_ > 0) {
                std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
                end_ -= pos_;
                pos_ = 0;
            }
            const ssize_t got = ::read(fd_, buffer_.get() + end_, CAPACITY - end_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error_ = errno;
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
        }
        return true;
    }
    const char* data() const { return buffer_.get() + pos_; }
    void skip(std::size_t n) { pos_ += n; }
    std::size_t available() const { return end_ - pos_; }
    int error() const { return error_; }

    // Exactly n bytes into `out` (any n), false when the file ends first.
    bool read_exact(char* out, std::size_t n) {
        while (n > 0) {
            if (!ensure(1)) return false;
            const std::size_t take = std::min(n, available());
            std::memcpy(out, data(), take);
            skip(take);
            out += take;
            n -= take;
        }
        return true;
    }

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    int error_ = 0;
};

template <class T>
T load_le(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // little-endian machine
    return v;
}

bool non_negative_integer(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t saturating_u64(double x) {
    if (!(x > 0)) return 0;  // negative, zero or NaN
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// The series of every slot, grown as records come.
class SlotSeries {
public:
    // Bins are grown this many at a time.
    static constexpr std::uint64_t STEP = 4096;
    // Pages of the reservation are made present on other threads up to this
    // many bins ahead of the writes: a page's first touch costs more than
    // reading its share of the file, and spread over other cores it hides
    // behind the reading.
    static constexpr std::uint64_t AHEAD = std::uint64_t{1} << 18;

    SlotSeries(std::size_t slots, std::uint64_t memory_limit)
        : series_(slots), data_(slots), limit_bins_(memory_limit / 8 / std::max<std::size_t>(slots, 1)) {}
    ~SlotSeries() { settle(); }
    SlotSeries(const SlotSeries&) = delete;
    SlotSeries& operator=(const SlotSeries&) = delete;

    // Bins at or beyond this are refused.
    std::uint64_t limit_bins() const { return limit_bins_; }

    // Capacity for `bins` bins (not touched until used); only a hint.
    void reserve(std::uint64_t bins) {
        try {
            for (auto& s : series_) s.reserve(static_cast<std::size_t>(std::min(bins, limit_bins_)));
        } catch (const std::bad_alloc&) {
        }
        reserved_ = std::numeric_limits<std::uint64_t>::max();
        for (const auto& s : series_) reserved_ = std::min<std::uint64_t>(reserved_, s.capacity());
    }

    // Sets bin k (below limit_bins) of every slot to `values`, or to zero
    // when there are none; false when memory runs out.
    bool put(std::uint64_t k, const std::uint64_t* values) {
        if (k >= length_) {
            if (k >= room_ && !make_room(grown_room(k))) return false;
            length_ = k + 1;
        }
        for (std::size_t s = 0; s < data_.size(); ++s) data_[s][k] = values ? values[s] : 0;
        return true;
    }

    // Bins 0 … n - 1 only (n never above the length reached).
    std::vector<std::vector<std::uint64_t>> take(std::uint64_t n) {
        settle();
        const auto keep = static_cast<std::size_t>(std::min(n, length_));
        // Only what was touched is memory; capacity beyond it is not worth
        // the copy that giving it back takes (a run stopped early reserves
        // for the acquisition time it did not reach).
        const std::uint64_t touched = std::max(room_, prefaulted_);
        for (auto& s : series_) {
            s.resize(keep);
            if (touched - keep > keep / 3) s.shrink_to_fit();
        }
        return std::move(series_);
    }

private:
    // Room for bin k: a step more, but never a step past the reservation
    // while k lies within it (growing past it would copy every series).
    std::uint64_t grown_room(std::uint64_t k) const {
        std::uint64_t bins = std::max(k + 1, room_ + STEP);
        if (k < reserved_) bins = std::min(bins, reserved_);
        return std::min(bins, limit_bins_);
    }

    // Every series `bins` long, the new bins zero.
    bool make_room(std::uint64_t bins) {
        // Beyond the reservation the series move: nothing may still work on their pages.
        if (bins > reserved_) settle();
        try {
            for (std::size_t s = 0; s < series_.size(); ++s) {
                series_[s].resize(static_cast<std::size_t>(bins), 0);
                data_[s] = series_[s].data();
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        room_ = bins;
        if (bins <= reserved_) populate_ahead();
        return true;
    }

    // The next pages of the reservation, when the writes come near them.
    void populate_ahead() noexcept {
        if (prefaulted_ >= reserved_ || room_ + AHEAD <= prefaulted_) return;
        const std::uint64_t from = std::max(prefaulted_, room_);
        const std::uint64_t to = std::min(reserved_, from + 2 * AHEAD);
        populating_now_ = true;
        try {
            populating_arena_.execute([&] {
                for (std::uint64_t* const base : data_) {
                    populating_.run([=] { memory::populate_for_writing(base + from, (to - from) * sizeof *base); });
                }
            });
            prefaulted_ = to;
        } catch (...) {
            // Only a hint: the writes fault the pages in themselves.
        }
    }

    void settle() noexcept {
        if (!populating_now_) return;
        try {
            populating_arena_.execute([&] { populating_.wait(); });
        } catch (...) {
        }
        populating_now_ = false;
    }

    std::vector<std::vector<std::uint64_t>> series_;
    std::vector<std::uint64_t*> data_;
    std::uint64_t limit_bins_;
    std::uint64_t reserved_ = 0;  // bins every series has capacity for
    std::uint64_t room_ = 0;    // bins every series has
    std::uint64_t length_ = 0;  // bins up to the last one written
    std::uint64_t prefaulted_ = 0;  // bins of the reservation made present
    // The pages are made present in an arena of this reader's own: waiting
    // for them, it runs nothing else (not a long task of a correlation), and
    // no other reader runs its tasks.
    tbb::task_arena populating_arena_;
    tbb::task_group populating_;
    bool populating_now_ = false;  // tasks started since the last wait
};

FcsError too_long(const std::string& path) {
    return {FcsError::Kind::Invalid,
            fmt::format("The records of {} span more bins than memory can hold", path)};
}

}  // namespace

FcsError os_error(int error, const std::string& what) {
    return {error == ENOENT ? FcsError::Kind::NotFound : FcsError::Kind::Io,
            fmt::format("{}: {}", what, std::generic_category().message(error))};
}

std::uint64_t default_series_memory_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::uint64_t{1} << 32;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

Result<OpenedFile, FcsError> open_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(os_error(errno, fmt::format("Cannot open {}", path)));
    struct stat st;
    std::optional<FcsError> refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = os_error(errno, fmt::format("Cannot read {}", path));
    } else if (S_ISDIR(st.st_mode)) {
        refusal = os_error(EISDIR, fmt::format("Cannot read {}", path));
    } else if (!S_ISREG(st.st_mode)) {
        refusal = FcsError{FcsError::Kind::Io, fmt::format("Not a regular file: {}", path)};
    }
    if (refusal) {
        ::close(fd);
        return Err(std::move(*refusal));
    }
    return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

Result<ChannelSeries, FcsError> read_intensity_file(const std::string& path, std::uint64_t memory_limit) {
    auto opened = open_regular_file(path);
    if (!opened) return Err(std::move(opened).error());
    Reader in(opened->fd);
    const std::uint64_t file_size = opened->size;

    // Frame: "IT02", the header length and the header; any other first four
    // bytes mean no header, the records following at once.
    char magic[4];
    if (!in.read_exact(magic, 4)) return Err(in.error() ? os_error(in.error(), path) : ended_early(path));
    json header = json::object();
    std::uint64_t header_end = 4;
    if (std::string_view(magic, 4) == vesk::magic::intensity_tracing.view()) {
        char len_bytes[4];
        if (!in.read_exact(len_bytes, 4)) return Err(in.error() ? os_error(in.error(), path) : ended_early(path));
        const auto len = load_le<std::uint32_t>(len_bytes);
        // A length past the end of the file fails without a buffer of that size.
        if (std::uint64_t{len} > file_size - std::min<std::uint64_t>(file_size, 8)) return Err(ended_early(path));
        // Parsed, a header takes up to some 16 bytes per byte of text ("0," is a value).
        if (std::uint64_t{len} > memory_limit / 16) {
            return Err(FcsError{FcsError::Kind::Invalid, fmt::format("The header of {} is too large", path)});
        }
        header_end = 8 + std::uint64_t{len};
        std::string text(len, '\0');
        if (!in.read_exact(text.data(), len)) return Err(in.error() ? os_error(in.error(), path) : ended_early(path));
        try {
            header = json::parse(text);
        } catch (const json::exception& e) {
            return Err(FcsError{FcsError::Kind::Json, e.what()});
        }
    }

    const json* channels = nullptr;
    const json* bin_width = nullptr;
    if (header.is_object()) {
        if (auto it = header.find("channels"); it != header.end() && it->is_array()) channels = &*it;
        if (auto it = header.find("bin_width_micros"); it != header.end() && non_negative_integer(*it)) bin_width = &*it;
    }
    const std::size_t slots = channels ? channels->size() : 0;
    const double bin_ns = bin_width ? bin_width->get<double>() * 1000.0 : 1'000'000.0;
    ChannelSeries out;
    if (slots == 0) return out;  // nothing to count into

    // Bytes of counts that follow each mask: 4 per slot whose bit (slot mod 8) is set.
    std::array<std::size_t, 8> slots_per_bit{};
    for (std::size_t s = 0; s < slots; ++s) ++slots_per_bit[s % 8];
    std::array<std::size_t, 256> count_bytes{};
    for (std::size_t mask = 0; mask < 256; ++mask) {
        for (std::size_t b = 0; b < 8; ++b) count_bytes[mask] += (mask >> b & 1) ? 4 * slots_per_bit[b] : 0;
    }
    const std::size_t widest = 9 + count_bytes[255];
    if (widest > Reader::CAPACITY) {
        return Err(FcsError{FcsError::Kind::Invalid, fmt::format("Too many channels in the header of {}", path)});
    }

    SlotSeries series(slots, memory_limit);
    // Every record but the end record holds a count, so at most one bin per
    // 13 bytes of records where every bin has one; a header's acquisition
    // time gives the bins exactly (of a run that was not stopped early).
    std::uint64_t bins_hint = (file_size - std::min<std::uint64_t>(file_size, header_end)) / 13 + 1;
    if (header.is_object()) {
        if (auto it = header.find("acquisition_time_millis"); it != header.end() && non_negative_integer(*it)) {
            bins_hint = std::min(bins_hint, saturating_u64(it->get<double>() * 1'000'000.0 / bin_ns) + 2);
        }
    }
    series.reserve(bins_hint);
    std::vector<std::uint64_t> values(slots);
    bool any = false;
    std::uint64_t first = 0, last = 0;
    std::uint64_t records = 0;  // whole records, less one held back
    // A record whose counts are all zero is held back until another follows:
    // the last one is the end record, which does not count, and the bins up
    // to it (perhaps far beyond the others) are never made.
    std::optional<std::uint64_t> held_back;  // its bin
    const auto put = [&](std::uint64_t bin, const std::uint64_t* counts) {
        const std::uint64_t k = bin >= first ? bin - first : 0;
        last = bin;
        ++records;
        return k < series.limit_bins() && series.put(k, counts);
    };
    // Whole records only: one that the file ends inside is left out. A read
    // error among the records ends the reading like the end of the file.
    while (in.ensure(9) && in.ensure(9 + count_bytes[static_cast<unsigned char>(in.data()[8])])) {
        const char* p = in.data();
        const double time = load_le<double>(p);
        const auto mask = static_cast<unsigned char>(p[8]);
        const char* counts = p + 9;
        bool all_zero = true;
        for (std::size_t s = 0; s < slots; ++s) {
            std::uint64_t v = 0;
            if (mask >> (s % 8) & 1) {
                v = load_le<std::uint32_t>(counts);
                counts += 4;
            }
            values[s] = v;
            all_zero = all_zero && v == 0;
        }
        in.skip(9 + count_bytes[mask]);

        const std::uint64_t bin = saturating_u64(std::floor(time / bin_ns));
        if (!any) {
            first = bin;
            any = true;
        }
        if (held_back && !put(*held_back, nullptr)) return Err(too_long(path));
        held_back.reset();
        if (all_zero) {
            held_back = bin;
        } else if (!put(bin, values.data())) {
            return Err(too_long(path));
        }
    }
    std::vector<std::vector<std::uint64_t>> made;
    if (records == 0) {
        made.assign(slots, {});
    } else {
        if (last < first) {
            return Err(FcsError{FcsError::Kind::Invalid,
                                fmt::format("The record times of {} go backwards: its last bin is before its first",
                                            path)});
        }
        made = series.take(last - first + 1);
    }

    const std::vector<std::uint8_t> numbers = channel_numbers(*channels);
    for (std::size_t s = 0; s < slots && s < numbers.size(); ++s) out[numbers[s]].push_back(std::move(made[s]));
    return out;
}

}  // namespace vesk::fcs
