#pragma once
// An output data file that gathers whole records in memory and writes them in
// large blocks. A write that fails (disk full, file-size limit) cuts the file
// back to the end of the last whole block (or, for files of fixed-size
// records, of the last whole record that reached it), so a reader never meets
// a torn record; the failure is reported once on standard error (unless the owner
// reports it itself) and the file is closed for the rest of the run, its
// record room given back. Records held in memory reach the file at the latest
// about a second after the last write, when the owner asks (flush_when_due).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "experiments/data_file.hpp"

namespace vesk {

// Room for records, made without touching it: a large buffer costs memory
// only for the pages records have been written to.
class RecordBuffer {
public:
    // False when the room cannot be had.
    bool reserve(std::size_t bytes);
    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }
    // Gives the pages records were written to back to the system; the room
    // stays (reading zeros). For a file given up while its run goes on.
    void discard() noexcept;

private:
    struct Release {
        std::size_t mapped;  // bytes of an anonymous mapping; 0 for new[]
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Release> bytes_{nullptr, Release{0}};
    std::size_t capacity_ = 0;
};

class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Whether a failed write prints its line or is left to the owner, who
    // reads error().
    enum class Failures : std::uint8_t { Printed, Silent };

    // Opens `path` for writing from its start, emptying it (made if missing).
    // `what` names the file in the failure line ("Error writing {what}
    // {path}: {reason}"); `capacity` bytes of record buffer are reserved at
    // once (untouched). False when it cannot be opened or the room cannot be
    // had (error() says why).
    bool create(std::string path, std::string_view what, std::size_t capacity,
                Failures failures = Failures::Printed);

    bool open() const noexcept { return fd_ >= 0; }
    bool failed() const noexcept { return failed_; }
    // Why the file could not be opened or written; empty otherwise.
    std::error_code error() const noexcept { return error_; }
    const std::string& path() const noexcept { return path_; }

    // Magic, length and header, written straight away. A header that cannot
    // be written leaves no file: the empty one is removed (with a line, when
    // failures are printed).
    void write_header(const Magic& magic, std::string_view header_json);
    // Bytes written straight away (after what is buffered).
    void write_bytes(std::string_view bytes);
    // Writes the buffered records and empties the buffer.
    void flush();
    // Flushes when records are buffered and the last write is FLUSH_INTERVAL
    // or more ago: a run's records reach the file as it goes, so a process
    // that is killed loses only about its last second. Cheap enough to call
    // for every piece of words a run processes.
    static constexpr std::chrono::seconds FLUSH_INTERVAL{1};
    void flush_when_due() {
        if (used != 0 && std::chrono::steady_clock::now() - flushed_at_ >= FLUSH_INTERVAL) flush();
    }
    // Every block written is whole records of this size: a failed write then
    // keeps the records of its block that reached the file, rather than
    // none (a block can be a gigabyte). 0, the default: whole blocks only.
    void keep_whole_records(std::size_t record_bytes) noexcept { record_bytes_ = record_bytes; }
    // The same for records of varying size: `length` gives the size of the
    // record that begins at the byte it is given.
    using RecordLength = std::function<std::size_t(const std::uint8_t* record)>;
    void keep_whole_records(RecordLength length) { record_length_ = std::move(length); }
    // Ends the file's use: nothing more is written.
    void close() noexcept;

    // The record buffer, for hot loops: records go to tail(), then `used`
    // is advanced; flush before it could overflow.
    RecordBuffer buffer;
    std::size_t used = 0;
    std::uint8_t* tail() noexcept { return buffer.data() + used; }

private:
    // `block` holds the records whose write failed (empty for a header).
    void fail(int error, std::string_view block = {});

    int fd_ = -1;
    bool failed_ = false;
    Failures failures_ = Failures::Printed;
    std::error_code error_;
    std::string path_;
    std::string what_;
    std::uint64_t written_ = 0;  // bytes that are whole in the file
    std::chrono::steady_clock::time_point flushed_at_{};  // the last write of records
    std::size_t record_bytes_ = 0;
    RecordLength record_length_;
};

}  // namespace vesk
