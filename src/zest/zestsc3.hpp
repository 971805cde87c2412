#pragma once
// The ZestSC3 device library: finds the cards on the USB bus, opens one,
// reads its identity bytes, moves data over its bulk pipes in pieces bounded
// by a time-out, and loads its FPGA (zest/bitstream.hpp). It keeps the shape
// of a C library: every function returns a status, outputs go through the
// caller's pointers, a card is named by an opaque handle, and every failure of
// a public function is also reported once to the registered error callback.
//
// Functions never throw. A handle is checked against the library's own table
// of open cards before anything is read through it, so a closed or made-up
// handle is refused with IllegalHandle.
#include <cstdint>
#include <string_view>

#include "common/errors.hpp"

namespace vesk::zest {

// Opaque; values are never reused, so a closed card's handle stays invalid.
using ZestSC3Handle = void*;

// (function name, handle value, status, message text). The handle value is
// the handle for functions that take one, the address of the caller's
// handle output for ZestSC3OpenCard, null for ZestSC3CountCards.
using ZestSC3ErrorCallback = void (*)(const char* function, const void* handle, std::uint32_t status,
                                      const char* message);

inline constexpr std::string_view ZEST_INTERFACE_CLASS = "{E2A894A2-F58E-44CD-A30D-488F6E80821F}";
inline constexpr std::uint32_t DEVICE_HANDLE_MAGIC = 0xFEEDFAC0;
inline constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 10000;
inline constexpr std::uint32_t MAX_PIECE_BYTES = 16 * 1024 * 1024;

inline constexpr std::uint8_t PIPE_DATA_IN = 0x82;
inline constexpr std::uint8_t PIPE_DATA_OUT = 0x02;
inline constexpr std::uint8_t PIPE_AUX_IN = 0x83;
inline constexpr std::uint8_t PIPE_CONFIG_OUT = 0x03;

inline constexpr std::uint8_t REQUEST_TYPE_VENDOR_IN = 0xC0;
inline constexpr std::uint8_t REQ_BEGIN_CONFIG = 0xD0;
inline constexpr std::uint8_t REQ_CONFIG_STATUS = 0xD1;
inline constexpr std::uint8_t REQ_READ_BYTE = 0xD5;

inline constexpr std::uint32_t ADDR_FPGA_TYPE = 0x3FFF4;
inline constexpr std::uint32_t ADDR_CARD_ID = 0x3FFF8;
inline constexpr std::uint32_t ADDR_SERIAL = 0x3FFFC;

CardStatus ZestSC3SetErrorCallback(ZestSC3ErrorCallback callback) noexcept;

// Enumerates the cards that can be opened. Each output may be null; the
// arrays receive at most `capacity` entries (the count still counts all).
CardStatus ZestSC3CountCards(std::uint32_t* count, std::uint32_t* card_ids, std::uint32_t* serial_numbers,
                             std::uint32_t* fpga_types, std::uint32_t capacity) noexcept;

// Opens the card with this card ID; the handle's time-out is 10000 ms.
CardStatus ZestSC3OpenCard(std::uint32_t card_id, ZestSC3Handle* handle) noexcept;

// Sets the time-out of every later transfer on the handle (0 is taken as 1 ms).
CardStatus ZestSC3SetTimeOut(ZestSC3Handle handle, std::uint32_t milliseconds) noexcept;

// Reads exactly `length` bytes from pipe 0x82 into `buffer`.
CardStatus ZestSC3ReadData(ZestSC3Handle handle, void* buffer, std::uint32_t length) noexcept;

CardStatus ZestSC3CloseCard(ZestSC3Handle handle) noexcept;

// Loads the FPGA from a bitstream file (zest/bitstream.cpp).
CardStatus ZestSC3ConfigureFromFile(ZestSC3Handle handle, const char* path) noexcept;

// ---- below the public functions; they report nothing to the callback ----

// Aborts pipes 0x82, 0x02, 0x83, 0x03, then flushes 0x82 and 0x83. A read
// pending on the handle in another thread then ends at once.
CardStatus ResetPipes(ZestSC3Handle handle) noexcept;
// The same aborts without the flushes: bytes the card sent beyond the reads
// so far stay for the next read, which gets them first.
CardStatus AbortPipes(ZestSC3Handle handle) noexcept;

struct TransferResult {
    CardStatus status;
    std::uint32_t transferred;  // bytes moved, the failing piece's included
};

// ZestSC3ReadData (its failures reported under that name), telling also the
// bytes it moved however it ended.
TransferResult ReadData(ZestSC3Handle handle, void* buffer, std::uint32_t length) noexcept;

// Moves `length` bytes through a pipe: selector 0x82/0x83 (bulk in), 2/3
// (bulk out) or 0x81 (interrupt in), in pieces of at most 16 MiB, each
// bounded by the handle's time-out.
TransferResult PipeTransfer(ZestSC3Handle handle, std::uint8_t selector, void* buffer, std::uint32_t length) noexcept;

// A vendor control transfer from the card (request type 0xC0).
CardStatus VendorRequest(ZestSC3Handle handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         std::uint8_t* reply, std::uint16_t length) noexcept;

// True while `handle` names an open card.
bool is_valid_handle(ZestSC3Handle handle) noexcept;

// Reports a failure of a public function to the callback, when one is set.
void report_error(const char* function, const void* handle, CardStatus status) noexcept;

}  // namespace vesk::zest
