#pragma once
// Read-only mappings of a regular file's pages, for reading a file without
// copying it. Should the file shrink under a mapping (another program
// truncates it), the pages past its new end read as zeros instead of ending
// the process with SIGBUS, and the mapping says so: the process keeps a
// handler for SIGBUS from the first mapping on, which passes every other
// SIGBUS to the handler that was there before it.
#include <cstddef>
#include <cstdint>

namespace vesk {

class MappedFile {
public:
    // The unit of offsets and lengths that a mapping starts at.
    static std::size_t page_size() noexcept;

    MappedFile() = default;
    // Maps `length` bytes of the open file `fd` from `offset` (a multiple of
    // page_size()). Not valid() when they cannot be mapped (or length is 0,
    // or every place for a watched mapping is taken).
    MappedFile(int fd, std::uint64_t offset, std::size_t length) noexcept;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool valid() const noexcept { return data_ != nullptr; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Makes the pages of [from, from + bytes) present now, reading the file
    // where they are not in memory yet, so that reading them later waits for
    // nothing. False when some of them lie past the file's end (it shrank).
    bool populate(std::size_t from, std::size_t bytes) const noexcept;
    // True once a page of the mapping was read past the file's end: from
    // that page on the mapping reads as zeros.
    bool shrunk() const noexcept;

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int watch_ = -1;  // its place among the watched mappings
};

}  // namespace vesk
