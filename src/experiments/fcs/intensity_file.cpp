#include "experiments/fcs/intensity_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "experiments/data_file.hpp"
#include "platform/memory.hpp"
#include "util/tbb_work.hpp"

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
            read_ += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    const char* data() const { return buffer_.get() + pos_; }
    void skip(std::size_t n) { pos_ += n; }
    std::size_t available() const { return end_ - pos_; }
    int error() const { return error_; }
    // Where data() lies in the file.
    std::uint64_t offset() const { return read_ - (end_ - pos_); }
    // Reading goes on from `offset`.
    bool seek(std::uint64_t offset) {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
            error_ = errno;
            return false;
        }
        pos_ = end_ = 0;
        read_ = offset;
        return true;
    }

    // Exactly n bytes from `offset` into `out`, apart from the reading in
    // order; false when the file ends first.
    bool read_at(std::uint64_t offset, char* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error_ = errno;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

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
    std::uint64_t read_ = 0;  // bytes read from the file up to end_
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

// The series of the kept slots, made at their final length up front and
// filled as records come.
class SlotSeries {
public:
    // Bins are zeroed this many at a time ahead of the writes.
    static constexpr std::uint64_t STEP = 4096;
    // Pages are made present on other threads up to this many bins ahead of
    // the writes: a page's first touch costs more than reading its share of
    // the file, and spread over other cores it hides behind the reading.
    // Only pages of the series are touched: none lies beyond their length.
    static constexpr std::uint64_t AHEAD = std::uint64_t{1} << 18;

    // Throws std::bad_alloc when the series cannot be had.
    // `threads`: the most that make its pages present (0: as many as the machine has).
    SlotSeries(std::size_t slots, std::uint64_t bins, std::size_t threads)
        : series_(slots),
          data_(slots),
          bins_(bins),
          populating_arena_(threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads)) {
        for (auto& s : series_) s.reserve(static_cast<std::size_t>(bins));
    }
    ~SlotSeries() { settle(); }
    SlotSeries(const SlotSeries&) = delete;
    SlotSeries& operator=(const SlotSeries&) = delete;

    // Sets bin k (below the length) of every slot to `values`.
    void put(std::uint64_t k, const std::uint64_t* values) {
        if (k >= room_) make_room(std::min(bins_, std::max(k + 1, room_ + STEP)));
        for (std::size_t s = 0; s < data_.size(); ++s) data_[s][k] = values[s];
    }

    std::vector<std::vector<std::uint64_t>> take() {
        settle();
        for (auto& s : series_) s.resize(static_cast<std::size_t>(bins_));
        return std::move(series_);
    }

private:
    // Every series `bins` long (within its capacity: nothing moves), the new bins zero.
    void make_room(std::uint64_t bins) {
        for (std::size_t s = 0; s < series_.size(); ++s) {
            series_[s].resize(static_cast<std::size_t>(bins), 0);
            data_[s] = series_[s].data();
        }
        room_ = bins;
        populate_ahead();
    }

    // The next pages of the series, when the writes come near them.
    void populate_ahead() noexcept {
        if (prefaulted_ >= bins_ || room_ + AHEAD <= prefaulted_) return;
        const std::uint64_t from = std::max(prefaulted_, room_);
        const std::uint64_t to = std::min(bins_, from + 2 * AHEAD);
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
    std::uint64_t bins_;            // the length of every series
    std::uint64_t room_ = 0;        // bins every series has
    std::uint64_t prefaulted_ = 0;  // bins made present
    // The pages are made present in an arena of this reader's own: waiting
    // for them, it runs nothing else (not a long task of a correlation), and
    // no other reader runs its tasks.
    tbb::task_arena populating_arena_;
    tbb::task_group populating_;
    bool populating_now_ = false;  // tasks started since the last wait
};

// The widths of the records of a file with `slots` count slots.
struct RecordLayout {
    std::array<std::size_t, 256> count_bytes{};  // bytes of counts after each mask
    std::size_t widest = 9;

    explicit RecordLayout(std::size_t slots) {
        // 4 bytes per slot whose bit (slot mod 8) is set.
        std::array<std::size_t, 8> slots_per_bit{};
        for (std::size_t s = 0; s < slots; ++s) ++slots_per_bit[s % 8];
        for (std::size_t mask = 0; mask < 256; ++mask) {
            for (std::size_t b = 0; b < 8; ++b) count_bytes[mask] += (mask >> b & 1) ? 4 * slots_per_bit[b] : 0;
        }
        widest = 9 + count_bytes[255];
    }

    // The next whole record ready at in.data(), and its width; 0 when the
    // file ends (or a read fails) before one.
    std::size_t next(Reader& in) const {
        if (!in.ensure(9)) return 0;
        const std::size_t width = 9 + count_bytes[static_cast<unsigned char>(in.data()[8])];
        return in.ensure(width) ? width : 0;
    }
};

// The span of the records that count: the end record (the last one, when
// its counts are all zero) does not.
struct RecordSpan {
    std::uint64_t records = 0;
    std::uint64_t first = 0, last = 0;  // bins of the first record and of the last that counts
    std::uint64_t end = 0;              // where the last record that counts ends in the file
};

std::uint64_t record_bin(const char* record, double bin_ns) {
    return saturating_u64(std::floor(load_le<double>(record) / bin_ns));
}

// The whole records from the reader's place on, by their widths alone (a
// mask byte each, so the walk costs little beside the reading): how many,
// where the last two begin and where the last ends.
struct RecordWalk {
    std::uint64_t count = 0;
    std::uint64_t last = 0, before_last = 0;
    std::uint64_t end = 0;
    bool stopped = false;  // a stop ended it before the end of the file
};

bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

FcsError stopped(const std::string& path) { return {FcsError::Kind::Stopped, fmt::format("Reading {} stopped", path)}; }

RecordWalk walk_records(Reader& in, const RecordLayout& layout, const std::atomic<bool>* stop) {
    RecordWalk walk;
    walk.end = in.offset();
    while (layout.next(in) != 0) {
        // Looked at once per buffer of the reader.
        if (stop_requested(stop)) {
            walk.stopped = true;
            break;
        }
        const char* p = in.data();
        const std::size_t ready = in.available();
        const std::uint64_t origin = in.offset();
        std::size_t at = 0;
        std::size_t last = 0, before_last = 0;
        std::uint64_t count = 0;
        // The record at `at` has this mask and width.
        unsigned char mask = static_cast<unsigned char>(p[8]);
        std::size_t width = 9 + layout.count_bytes[mask];
        for (;;) {
            // Records mostly repeat the mask of the one before: four at a
            // time while the next four do, without waiting for each mask
            // before the next can be found.
            while (4 * width + 9 <= ready - at && static_cast<unsigned char>(p[at + width + 8]) == mask &&
                   static_cast<unsigned char>(p[at + 2 * width + 8]) == mask &&
                   static_cast<unsigned char>(p[at + 3 * width + 8]) == mask &&
                   static_cast<unsigned char>(p[at + 4 * width + 8]) == mask) {
                before_last = at + 2 * width;
                last = at + 3 * width;
                count += 4;
                at += 4 * width;
            }
            if (width > ready - at) break;
            before_last = last;
            last = at;
            ++count;
            at += width;
            if (at + 9 > ready) break;
            mask = static_cast<unsigned char>(p[at + 8]);
            width = 9 + layout.count_bytes[mask];
        }
        // At least one record was whole here (next() made sure of it).
        walk.before_last = count > 1 ? origin + before_last : walk.last;
        walk.last = origin + last;
        walk.count += count;
        in.skip(at);
        walk.end = in.offset();
    }
    return walk;
}

// The record at `offset`: its bin, and whether any of its counts is not zero.
Result<std::pair<std::uint64_t, bool>, FcsError> record_at(Reader& in, std::uint64_t offset, const RecordLayout& layout,
                                                           double bin_ns, const std::string& path) {
    std::vector<char> record(9);
    const auto failed = [&] {
        return in.error() ? os_error(in.error(), fmt::format("Cannot read {}", path))
                          : FcsError{FcsError::Kind::Io, fmt::format("{} became shorter while it was read", path)};
    };
    if (!in.read_at(offset, record.data(), 9)) return Err(failed());
    record.resize(9 + layout.count_bytes[static_cast<unsigned char>(record[8])]);
    if (!in.read_at(offset + 9, record.data() + 9, record.size() - 9)) return Err(failed());
    const bool counts = std::any_of(record.begin() + 9, record.end(), [](char c) { return c != 0; });
    return std::pair{record_bin(record.data(), bin_ns), counts};
}

Result<RecordSpan, FcsError> scan_records(Reader& in, const RecordLayout& layout, double bin_ns,
                                          const std::string& path, const std::atomic<bool>* stop) {
    const std::uint64_t start = in.offset();
    const RecordWalk walk = walk_records(in, layout, stop);
    if (walk.stopped) return Err(stopped(path));
    RecordSpan span;
    if (walk.count == 0) return span;
    auto first = record_at(in, start, layout, bin_ns, path);
    if (!first) return Err(std::move(first).error());
    auto last = record_at(in, walk.last, layout, bin_ns, path);
    if (!last) return Err(std::move(last).error());
    span.first = first->first;
    if (last->second) {
        span.records = walk.count;
        span.last = last->first;
        span.end = walk.end;
    } else if (walk.count > 1) {
        // The end record: the one before it is the last that counts.
        auto before_last = record_at(in, walk.before_last, layout, bin_ns, path);
        if (!before_last) return Err(std::move(before_last).error());
        span.records = walk.count - 1;
        span.last = before_last->first;
        span.end = walk.last;
    }
    return span;
}

FcsError not_enough_memory(const std::string& path, double need, const ReadLimits& limits) {
    constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
    return {FcsError::Kind::Invalid,
            fmt::format("Not enough memory for {}: its series{} would need {:.0f} bytes ({:.1f} GiB), and {} bytes "
                        "({:.1f} GiB) are available{}{}",
                        path, limits.work ? " and their correlation" : "", need, need / GIB, limits.available,
                        static_cast<double>(limits.available) / GIB, limits.where.empty() ? "" : " ", limits.where)};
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

namespace {

// The read itself: its series are made present by TBB tasks (SlotSeries).
Result<ChannelSeries, FcsError> read_series(const std::string& path, const ReadLimits& limits) {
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
        if (std::uint64_t{len} > limits.available / 16) {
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
    // Lags are counted in bins: on bins of another width every lag would be
    // labelled wrongly.
    const std::uint64_t file_bin_us = bin_width ? bin_width->get<std::uint64_t>() : 1000;
    if (limits.bin_width && file_bin_us != *limits.bin_width) {
        return Err(FcsError{FcsError::Kind::Invalid,
                            fmt::format("{} was recorded with a bin width of {} us{}, not the {} us asked for", path,
                                        file_bin_us, bin_width ? "" : " (its header gives none)", *limits.bin_width)});
    }
    // Slots beyond the channel numbers are read past, never kept.
    const std::vector<std::uint8_t> numbers = channel_numbers(*channels);
    const std::size_t kept = std::min(slots, numbers.size());
    if (kept == 0) return out;

    const RecordLayout layout(slots);
    if (layout.widest > Reader::CAPACITY) {
        return Err(FcsError{FcsError::Kind::Invalid, fmt::format("Too many channels in the header of {}", path)});
    }
    // Whole records only: one that the file ends inside is left out. A read
    // error among the records ends the reading like the end of the file.
    auto scanned = scan_records(in, layout, bin_ns, path, limits.stop);
    if (!scanned) return Err(std::move(scanned).error());
    const RecordSpan& span = *scanned;
    std::vector<std::vector<std::uint64_t>> made;
    if (span.records == 0) {
        made.assign(kept, {});
    } else {
        if (span.last < span.first) {
            return Err(FcsError{FcsError::Kind::Invalid,
                                fmt::format("The record times of {} go backwards: its last bin is before its first",
                                            path)});
        }
        SeriesShape shape;
        shape.bins = span.last - span.first == UINT64_MAX ? UINT64_MAX : span.last - span.first + 1;
        shape.channels.assign(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(kept));
        const double need = static_cast<double>(shape.bins) * static_cast<double>(kept) * sizeof(std::uint64_t) +
                            (limits.work ? limits.work(shape) : 0.0);
        if (need > static_cast<double>(limits.available)) return Err(not_enough_memory(path, need, limits));
        std::size_t threads = 0;
        if (limits.prepare) {
            auto prepared = limits.prepare(shape);
            if (!prepared) return Err(std::move(prepared).error());
            threads = *prepared;
        }
        std::optional<SlotSeries> series;
        try {
            series.emplace(kept, shape.bins, threads);
        } catch (const std::exception&) {
            return Err(not_enough_memory(path, need, limits));
        }
        // Again, now into the series: the records that counted, and no more
        // (a file still being written has grown meanwhile).
        if (!in.seek(header_end)) return Err(os_error(in.error(), fmt::format("Cannot read {}", path)));
        std::vector<std::uint64_t> values(kept);
        std::uint64_t records = 0;
        for (std::size_t width; in.offset() < span.end && (width = layout.next(in)) != 0;) {
            if (++records % 65536 == 0 && stop_requested(limits.stop)) return Err(stopped(path));
            const char* p = in.data();
            const std::uint64_t bin = record_bin(p, bin_ns);
            const auto mask = static_cast<unsigned char>(p[8]);
            const char* counts = p + 9;
            for (std::size_t s = 0; s < kept; ++s) {
                std::uint64_t v = 0;
                if (mask >> (s % 8) & 1) {
                    v = load_le<std::uint32_t>(counts);
                    counts += 4;
                }
                values[s] = v;
            }
            in.skip(width);
            // A record before the first bin goes into it; one beyond the last
            // (only where times went backwards on the way) is left out.
            const std::uint64_t k = bin >= span.first ? bin - span.first : 0;
            if (k < shape.bins) series->put(k, values.data());
        }
        made = series->take();
    }
    for (std::size_t s = 0; s < kept; ++s) out[numbers[s]].push_back(std::move(made[s]));
    return out;
}

}  // namespace

Result<ChannelSeries, FcsError> read_intensity_file(const std::string& path, const ReadLimits& limits) {
    return tbb_work([&] { return read_series(path, limits); });
}

}  // namespace vesk::fcs
