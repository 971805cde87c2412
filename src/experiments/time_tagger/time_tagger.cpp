#include "experiments/time_tagger/time_tagger.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "experiments/data_file.hpp"
#include "experiments/record_file.hpp"
#include "experiments/time_tag_encoder.hpp"
#include "util/utf8.hpp"

namespace vesk {

static_assert(std::endian::native == std::endian::little, "raw captures are read in place as little-endian words");

namespace {

constexpr std::uint32_t MAX_BIN_WIDTH_MICROS = 10'000'000;

std::error_code last_error() { return {errno, std::system_category()}; }

// What differs between the two conversions.
struct Conversion {
    std::string_view raw_word;         // in the capture's name
    const char* not_found;             // Init code when there is none
    std::string_view prefix;           // of the output's name, and its file_type
    Magic magic;
    TimeTagFormat format;
    TimeTaggerDecoding decoding;
};

// Refusals that come before any folder is touched.
Status<TimeTaggerError> check_arguments(std::span<const std::uint32_t> channels, std::uint32_t bin_width_micros) {
    if (bin_width_micros < 1 || bin_width_micros > MAX_BIN_WIDTH_MICROS) {
        return Err(ProcessError::init("BIN_WIDTH_OUT_OF_RANGE"));
    }
    // Each entry writes a record per photon of its channel: a long list of
    // repeats would turn a small capture into a file that fills the disk.
    if (auto refusal = channel_list_refusal(channels)) return Err(std::move(*refusal));
    return ok_unit;
}

class InputFile {
public:
    explicit InputFile(int fd) : fd_(fd) {}
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Only a regular file is read: a FIFO whose writer stays silent, or a link
// to /dev/zero, would hold the call for ever (and Ctrl-C with it). A folder
// passes, and its read fails with the system's error.
bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Looked at before it is opened (opening a device can act on it), and again
// once open, without waiting for a writer, in case the entry was replaced
// meanwhile; then read with blocking reads.
Result<int, TimeTaggerError> open_input(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !readable_kind(st.st_mode)) return Err(NotRegularFile{path});
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(last_error());
    if (::fstat(fd, &st) != 0) {
        const std::error_code e = last_error();
        ::close(fd);
        return Err(e);
    }
    if (!readable_kind(st.st_mode)) {
        ::close(fd);
        return Err(NotRegularFile{path});
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const std::error_code e = last_error();
        ::close(fd);
        return Err(e);
    }
    return fd;
}

// Blocks in flight between the decoder and the writer: enough that neither
// waits on the other's every block when a loaded machine is slow to wake it.
constexpr std::size_t OUTPUT_BLOCKS = 8;

// Writes blocks to the output on a thread of its own, in the order given,
// while the next blocks are being filled: the writes into the page cache cost
// as much as the decoding, and this way they overlap. A failed write leaves
// the file with the whole blocks before it and ends the writing; failed()
// tells.
class BlockWriter {
public:
    explicit BlockWriter(RecordFile& file) : file_(file), thread_([this] { run(); }) {}
    ~BlockWriter() { finish(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Hands a block over; returns once the block handed over OUTPUT_BLOCKS - 1
    // blocks before it is written, so that its bytes may be reused. The bytes
    // of the last OUTPUT_BLOCKS - 1 blocks handed over stay untouched until
    // finish().
    void write(const std::uint8_t* data, std::size_t size) {
        std::unique_lock lock(mutex_);
        queue_[handed_ % OUTPUT_BLOCKS] = {data, size};
        ++handed_;
        work_.notify_one();
        idle_.wait(lock, [&] { return written_ + OUTPUT_BLOCKS > handed_; });
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Waits for what was handed over, then ends the thread.
    void finish() {
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return written_ == handed_; });
            done_ = true;
            work_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return written_ < handed_ || done_; });
            if (written_ == handed_) return;
            const Block block = queue_[written_ % OUTPUT_BLOCKS];
            lock.unlock();
            // After a failure the rest is let go unwritten.
            if (!failed()) {
                try {
                    file_.write_bytes({reinterpret_cast<const char*>(block.data), block.size});
                    if (file_.failed()) failed_.store(true, std::memory_order_release);
                } catch (...) {
                    // Reporting a failed write can run out of memory; out of
                    // this thread it would end the process.
                    failed_.store(true, std::memory_order_release);
                }
            }
            lock.lock();
            ++written_;
            idle_.notify_all();
        }
    }

    RecordFile& file_;
    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::array<Block, OUTPUT_BLOCKS> queue_{};
    std::uint64_t handed_ = 0, written_ = 0;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: started once everything above is made
};

// Output blocks: far below the 16 MiB allowed, so that the blocks stay in
// cache between the encoder filling them and the writer copying them into the
// page cache. The file's bytes do not depend on the block size.
constexpr std::size_t OUTPUT_BLOCK_BYTES = std::size_t{1} << 20;
static_assert(OUTPUT_BLOCK_BYTES <= TIME_TAGGER_BUFFER_BYTES);

// Appends the records of words to the output buffer: whole words while their
// records surely fit; the word at the end of the buffer one record at a
// time, the buffer written whole when the next record would not fit. The
// writer's blocks take turns: one is filled while the others are written.
class RecordSink {
public:
    RecordSink(const TimeTagEncoder& encoder, RecordFile& file) : encoder_(encoder), writer_(file) {
        for (auto& b : buffers_) b.reset(new std::uint8_t[OUTPUT_BLOCK_BYTES]);
    }

    void put(std::span<const std::uint32_t> words) {
        constexpr std::size_t capacity = OUTPUT_BLOCK_BYTES;
        const std::size_t max_word = encoder_.max_word_bytes();
        while (!words.empty() && !writer_.failed()) {
            if (max_word <= capacity) {
                std::uint8_t* const base = buffers_[current_].get();
                std::uint8_t* out = base + used_;
                words = words.subspan(encoder_.encode(words, state_, out, base + (capacity - max_word)));
                used_ = static_cast<std::size_t>(out - base);
                if (words.empty()) return;
            }
            const std::size_t size = encoder_.record_bytes();
            encoder_.each_record(words.front(), state_, [&](const std::uint8_t* record) {
                if (used_ + size > capacity) flush();
                std::memcpy(buffers_[current_].get() + used_, record, size);
                used_ += size;
            });
            words = words.subspan(1);
        }
    }

    // Writes what is gathered, waits for every write; false when one failed.
    bool finish() {
        flush();
        writer_.finish();
        return !writer_.failed();
    }
    bool failed() const noexcept { return writer_.failed(); }

private:
    void flush() {
        if (used_ == 0) return;
        writer_.write(buffers_[current_].get(), used_);
        current_ = (current_ + 1) % OUTPUT_BLOCKS;
        used_ = 0;
    }

    const TimeTagEncoder& encoder_;
    std::unique_ptr<std::uint8_t[]> buffers_[OUTPUT_BLOCKS];
    unsigned current_ = 0;
    std::size_t used_ = 0;
    MacroTimeState state_;
    BlockWriter writer_;  // last: its thread ends before the buffers go
};

Result<std::string, TimeTaggerError> convert(std::span<const std::uint32_t> channels, std::uint32_t bin_width_micros,
                                             const Conversion& conv) {
    if (auto st = check_arguments(channels, bin_width_micros); !st) return Err(std::move(st).error());

    auto found = find_newest_raw_file(conv.raw_word);
    if (!found) return Err(std::move(found).error());
    if (!found->has_value()) return Err(ProcessError::init(conv.not_found));

    auto opened = open_input(**found);
    if (!opened) return Err(std::move(opened).error());
    const InputFile input(*opened);

    auto folder = user_subfolder("data");
    if (!folder) return Err(std::move(folder).error());
    auto path = create_dated_file(*folder, conv.prefix, "bin");
    if (!path) {
        // A file that cannot be made is the system's failure; a name that
        // cannot be a path is not.
        if (path.error().code) return Err(path.error().code);
        return Err(std::move(path).error());
    }

    RecordFile out;
    if (!out.create(*path, "time tagger file", 0, RecordFile::Failures::Silent)) {
        return Err(out.error());
    }
    DataFileHeader header;
    header.file_type = std::string(conv.prefix);
    header.channels.assign(channels.begin(), channels.end());
    header.laser_period_ns = conv.decoding.laser_period_ns;
    out.write_header(conv.magic, header.to_json());
    if (out.failed()) return Err(out.error());

    const TimeTagEncoder encoder(conv.decoding.layout, conv.decoding.laser_period_ns, channels, conv.format);
    out.keep_whole_records(encoder.record_bytes());
    RecordSink sink(encoder, out);
    // Bytes of a word that a read cut short wait at the front for the rest.
    std::vector<std::uint32_t> words(RAW_READ_BYTES / 4);
    auto* const bytes = reinterpret_cast<char*>(words.data());
    std::size_t carried = 0;
    for (;;) {
        ssize_t got;
        do {
            got = ::read(input.fd(), bytes + carried, RAW_READ_BYTES - carried);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const std::error_code e = last_error();
            (void)sink.finish();  // what was handed over is written
            return Err(e);
        }
        if (got == 0) break;  // an incomplete last word is dropped
        const std::size_t have = carried + static_cast<std::size_t>(got);
        const std::size_t whole = have / 4;
        sink.put(std::span<const std::uint32_t>(words.data(), whole));
        if (sink.failed()) {
            (void)sink.finish();
            return Err(out.error());
        }
        carried = have % 4;
        std::memmove(bytes, bytes + whole * 4, carried);
    }
    if (!sink.finish()) return Err(out.error());
    return std::move(path).value();
}

}  // namespace

std::string TimeTaggerError::display_text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ProcessError>) {
                return e.code_text();
            } else if constexpr (std::is_same_v<E, std::error_code>) {
                return e.message();
            } else if constexpr (std::is_same_v<E, NotRegularFile>) {
                return "Not a regular file: " + e.path;
            } else {
                return e.message;
            }
        },
        value_);
}

Result<std::optional<std::string>, TimeTaggerError> find_newest_raw_file(std::string_view word) {
    auto folder = user_subfolder("bin");
    if (!folder) return Err(std::move(folder).error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), &::closedir);
    if (!dir) return Err(last_error());
    std::optional<std::string> newest;
    timespec newest_time{};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return Err(last_error());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (utf8_lossy(name).find(word) == std::string::npos) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
        const timespec t = st.st_mtim;
        // Equal times: the later entry wins.
        const bool newer = !newest || t.tv_sec > newest_time.tv_sec ||
                           (t.tv_sec == newest_time.tv_sec && t.tv_nsec >= newest_time.tv_nsec);
        if (newer) {
            newest = join_path(*folder, name);
            newest_time = t;
        }
    }
    return newest;
}

TimeTaggerDecoding intensity_time_tagger_decoding() {
    return {layout_for(nearest_laser_frequency(40.0), false), 25.0};
}

TimeTaggerDecoding spectroscopy_time_tagger_decoding(std::span<const std::uint32_t> enabled_channels,
                                                     double frequency_mhz) {
    const auto is = [&](std::initializer_list<std::uint32_t> list) {
        return std::equal(enabled_channels.begin(), enabled_channels.end(), list.begin(), list.end());
    };
    const bool pico = (is({0}) || is({1}) || is({0, 1})) && (frequency_mhz == 80.0 || frequency_mhz == 40.0);
    return {layout_for(nearest_laser_frequency(frequency_mhz), pico), (1.0 / frequency_mhz) * 1000.0};
}

Result<std::string, TimeTaggerError> process_intensity_time_tagger(std::span<const std::uint32_t> enabled_channels,
                                                                   std::uint32_t bin_width_micros) {
    const Conversion conv{"intensity",
                          "NO_INTENSITY_TRACING_FILE_FOUND",
                          "time_tagger_intensity",
                          magic::intensity_time_tagger,
                          TimeTagFormat::Combined,
                          intensity_time_tagger_decoding()};
    return convert(enabled_channels, bin_width_micros, conv);
}

Result<std::string, TimeTaggerError> process_spectroscopy_time_tagger(
    std::span<const std::uint32_t> enabled_channels, double frequency_mhz, std::uint32_t bin_width_micros) {
    const Conversion conv{"spectroscopy",
                          "NO_SPECTROSCOPY_FILE_FOUND",
                          "time_tagger_spectroscopy",
                          magic::spectroscopy_time_tagger,
                          TimeTagFormat::Split,
                          spectroscopy_time_tagger_decoding(enabled_channels, frequency_mhz)};
    return convert(enabled_channels, bin_width_micros, conv);
}

}  // namespace vesk
