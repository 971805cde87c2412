/*
 * Adapts the ZestSC3 device library into Card operations, turning every non-success status into a
 * CardError. Card::open and probe_card share one enumeration into an eight-slot table and use only
 * its first card. open registers zest_error_handler before enumerating, so library failures are
 * logged from then on. configure is expected on an opened card and closes the handle when it
 * fails. WordBuffer gives read_data zero-filled anonymous memory, which is unmapped when the last
 * shared owner drops it.
 */
#include "zest/card.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <fmt/format.h>
#include <sys/mman.h>

#include "util/log.hpp"

namespace vesk {

namespace {

constexpr std::string_view LOG_TARGET = "vesk_lib::zest::card";
// The library fills at most this many slots, but its count covers every card; only slot 0 is read
// here, so extra cards do no harm.
constexpr std::uint32_t ENUMERATION_SLOTS = 8;
// This is the largest word count whose byte count fits the library's 32-bit length: 4294967295 / 4
// = 1073741823 words, which is 4294967292 bytes.
constexpr std::size_t MAX_READ_WORDS = std::numeric_limits<std::uint32_t>::max() / 4;

CardError failed(CardStatus s) { return CardFailed{s}; }

struct Enumeration {
    std::uint32_t count = 0;
    std::array<std::uint32_t, ENUMERATION_SLOTS> card_ids{};
    std::array<std::uint32_t, ENUMERATION_SLOTS> serials{};
    std::array<std::uint32_t, ENUMERATION_SLOTS> fpga_types{};
};

CardStatus enumerate(Enumeration& e) {
    return zest::ZestSC3CountCards(&e.count, e.card_ids.data(), e.serials.data(), e.fpga_types.data(),
                                   ENUMERATION_SLOTS);
}

}  // namespace

Result<Card, CardError> Card::open() {
    if (const CardStatus st = zest::ZestSC3SetErrorCallback(zest_error_handler); st != CardStatus::Success)
        return Err(failed(st));
    Enumeration e;
    if (const CardStatus st = enumerate(e); st != CardStatus::Success) return Err(failed(st));
    // Finding no card is its own error, not a library status.
    if (e.count == 0) return Err(CardError{CardNotFound{}});
    Card card;
    if (const CardStatus st = zest::ZestSC3OpenCard(e.card_ids[0], &card.handle); st != CardStatus::Success)
        return Err(failed(st));
    // The identity is copied only after the open succeeded; a failed open returns no Card.
    card.card_id = e.card_ids[0];
    card.serial_number = e.serials[0];
    return card;
}

Status<CardError> Card::configure(std::string_view firmware_path, std::uint32_t timeout_ms) const {
    // The library takes a NUL-terminated path: one with a NUL inside names
    // another file, so it is refused as not found.
    CardStatus st = CardStatus::FileNotFound;
    if (firmware_path.find('\0') == std::string_view::npos) {
        try {
            const std::string path(firmware_path);
            st = zest::ZestSC3ConfigureFromFile(handle, path.c_str());
        } catch (const std::bad_alloc&) {
            // Copying the path into a std::string can fail to allocate.
            st = CardStatus::OutOfMemory;
        }
    }
    // The time-out is set only after the FPGA loaded. A failure of either step closes the handle,
    // which then fails in every copy of this Card.
    if (st == CardStatus::Success) st = zest::ZestSC3SetTimeOut(handle, timeout_ms);
    if (st != CardStatus::Success) {
        (void)zest::ZestSC3CloseCard(handle);
        // The close result is dropped, so the step that failed is the one reported.
        return Err(failed(st));
    }
    return ok_unit;
}

Status<CardError> Card::read_data(std::uint32_t* words, std::size_t count, std::size_t& delivered) const {
    delivered = 0;
    // Such a count is refused before any transfer, with delivered left at 0.
    if (count > MAX_READ_WORDS) return Err(failed(CardStatus::InternalError));
    const auto bytes = static_cast<std::uint32_t>(count * 4);
    const zest::TransferResult r = zest::ReadData(handle, words, bytes);
    // Only whole words count, even on failure: 4002 bytes moved gives 1000 words and drops the two
    // extra bytes. The min keeps delivered within count.
    delivered = std::min<std::size_t>(r.transferred / 4, count);
    if (r.status != CardStatus::Success) return Err(failed(r.status));
    return ok_unit;
}

Status<CardError> Card::abort_transfers() const {
    // This calls AbortPipes, not ResetPipes, so nothing the card already sent is flushed.
    if (const CardStatus st = zest::AbortPipes(handle); st != CardStatus::Success) return Err(failed(st));
    return ok_unit;
}

Status<CardError> Card::close() const {
    if (const CardStatus st = zest::ZestSC3CloseCard(handle); st != CardStatus::Success) return Err(failed(st));
    return ok_unit;
}

Result<CardProbe, CardError> probe_card() {
    Enumeration e;
    // No error callback is registered here; failures reach whatever callback was set before, if
    // any.
    if (const CardStatus st = enumerate(e); st != CardStatus::Success) return Err(failed(st));
    if (e.count == 0) return Err(CardError{CardNotFound{}});
    return CardProbe{e.card_ids[0], e.serials[0]};
}

void zest_error_handler(const char* function, const void*, std::uint32_t status, const char* message) noexcept {
    const std::string_view fn = function ? function : "";
    const auto st = static_cast<CardStatus>(status);
    // A read that ran out of time, or was ended by abort_transfers, is how a run ends.
    if (st == CardStatus::Timeout && fn == "ZestSC3ReadData") return;
    // Checked first so nothing is formatted while Error records are off.
    if (!log::enabled(log::Level::err)) return;
    // The handler is noexcept, so an exception from formatting or logging would end the process;
    // any such exception is swallowed.
    try {
        log::error(LOG_TARGET, fmt::format("Zest Error in {}: {}. {}", fn, code_text(st), message ? message : ""));
    } catch (...) {
    }
}

std::shared_ptr<WordBuffer> WordBuffer::zeroed(std::size_t words) noexcept {
    try {
        // An empty buffer maps nothing: data() is null and the destructor has nothing to unmap.
        if (words == 0) return std::shared_ptr<WordBuffer>(new WordBuffer(nullptr, 0, 0));
        // Ensures that words * 4 cannot overflow size_t.
        if (words > std::numeric_limits<std::size_t>::max() / 4) return nullptr;
        const std::size_t bytes = words * 4;
        // Anonymous pages read as zero and are backed only once written.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        // Large pages where the system offers them: far fewer faults while the
        // card fills the buffer; still only the regions written are backed.
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        // If allocation fails, the mapping is released here, because no WordBuffer owns it yet.
        auto* buffer = new (std::nothrow) WordBuffer(static_cast<std::uint32_t*>(p), words, bytes);
        if (buffer == nullptr) {
            ::munmap(p, bytes);
            return nullptr;
        }
        return std::shared_ptr<WordBuffer>(buffer);  // deletes `buffer` if it throws
    } catch (...) {
        // Any throw ends in null, as the declaration of zeroed states.
        return nullptr;
    }
}

WordBuffer::~WordBuffer() {
    // mapped_ is non-zero only for a buffer that zeroed created with mmap.
    if (mapped_ > 0) ::munmap(words_, mapped_);
}

}  // namespace vesk
