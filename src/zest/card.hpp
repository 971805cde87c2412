#pragma once
// The card as the acquisition core uses it: the first card found, opened and
// configured, read into word buffers, its pending transfers ended, closed.
// Status codes of the device library become CardError values here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/errors.hpp"
#include "util/result.hpp"
#include "zest/zestsc3.hpp"

namespace vesk {

// A plain value; all copies share the one handle, and after close() through
// any copy every copy's handle is invalid (the library then refuses it).
struct Card {
    std::uint32_t card_id = 0;
    std::uint32_t serial_number = 0;
    zest::ZestSC3Handle handle = nullptr;

    // Registers zest_error_handler, enumerates, opens the first card.
    static Result<Card, CardError> open();
    // Loads the FPGA from the firmware file, then sets the transfer time-out.
    // On failure the card is closed and must not be used again.
    Status<CardError> configure(std::string_view firmware_path, std::uint32_t timeout_ms) const;
    // Fills words[0, count) from the card, word by word as they arrive; other
    // threads may read the words already filled (each is published with a
    // release store: an acquire load that sees a word non-zero sees all
    // before it). At most 1,073,741,823 words per call. `delivered` is set to
    // the whole words the card delivered, however the read ended: they are
    // in words[0, delivered), published.
    Status<CardError> read_data(std::uint32_t* words, std::size_t count, std::size_t& delivered) const;
    // Ends any transfer pending on the card (a read_data in another thread
    // then fails with Timeout). Bytes the card sent beyond the reads so far
    // are kept for the next read: one that starts after this call (its
    // reader had not yet seen the run end) goes on where the last one ended.
    Status<CardError> abort_transfers() const;
    Status<CardError> close() const;

    friend bool operator==(const Card&, const Card&) = default;
};

struct CardProbe {
    std::uint32_t card_id;
    std::uint32_t serial_number;
};

// The first card's identity, without opening anything for the caller.
Result<CardProbe, CardError> probe_card();

// The device library's error callback: an Error record with the target
// "vesk_lib::zest::card", except for a read that timed out (also how a read
// ended by abort_transfers looks).
void zest_error_handler(const char* function, const void* handle, std::uint32_t status, const char* message) noexcept;

// A zero-filled buffer of words for the card to write into. Its pages cost
// memory only once written, so a 2,097,152,000-byte buffer that the card fills
// only partly costs only that part.
class WordBuffer {
public:
    // Null when the memory cannot be had.
    static std::shared_ptr<WordBuffer> zeroed(std::size_t words) noexcept;
    ~WordBuffer();
    WordBuffer(const WordBuffer&) = delete;
    WordBuffer& operator=(const WordBuffer&) = delete;

    std::uint32_t* data() noexcept { return words_; }
    const std::uint32_t* data() const noexcept { return words_; }
    std::size_t size() const noexcept { return count_; }

private:
    WordBuffer(std::uint32_t* words, std::size_t count, std::size_t mapped) noexcept
        : words_(words), count_(count), mapped_(mapped) {}
    std::uint32_t* words_;
    std::size_t count_;
    std::size_t mapped_;  // bytes mapped; 0 for an empty buffer
};

}  // namespace vesk
