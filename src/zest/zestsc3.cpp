/*
 * Implements the ZestSC3 functions on top of the usb layer, keeping each open card in a
 * mutex-guarded table that maps counter-made handle values to shared DeviceRecords. Calls that use
 * a card look up its handle with find and hold their own shared copy of the record. A close in
 * another thread therefore removes the handle from the table while a running transfer keeps the
 * device alive until it returns. Enumeration opens each candidate interface, reads its card ID,
 * serial and FPGA type through vendor requests, and either lists the card or, in open mode,
 * registers the matching one. Public functions send failures through reported and report_error to
 * the callback.
 */
#include "zest/zestsc3.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "zest/zestsc3_internal.hpp"

namespace vesk::zest {

namespace detail {

namespace {

// A platform service loaded on first use; the flag is set only once loading
// succeeded, and a failed load is tried again at the next use.
struct Service {
    explicit Service(bool (*f)()) : load(f) {}
    // Serialises load attempts, so the loader never runs in two threads at once.
    std::mutex m;
    // Read without the lock on the fast path of ensure.
    std::atomic<bool> loaded{false};
    bool (*load)();
};

// Never destroyed: threads may use the card while the process exits.
Service& setup_service() {
    static Service* s = new Service(usb::load_setup_library);
    return *s;
}
Service& winusb_service() {
    static Service* s = new Service(usb::load_winusb);
    return *s;
}

bool ensure(Service& s) noexcept {
    // The acquire pairs with the release store below, so a thread that sees true also sees what
    // load() set up.
    if (s.loaded.load(std::memory_order_acquire)) return true;
    std::lock_guard lk(s.m);
    // Checked again under the lock, because another thread may have finished loading while this
    // one waited.
    if (s.loaded.load(std::memory_order_relaxed)) return true;
    // On failure the flag stays false, so the next call tries again.
    if (!s.load()) return false;
    s.loaded.store(true, std::memory_order_release);
    return true;
}

// Open cards by handle value. Values come from a counter and are never
// reused; they do not point anywhere.
struct HandleTable {
    std::mutex m;
    std::unordered_map<std::uintptr_t, std::shared_ptr<DeviceRecord>> open;
    std::uintptr_t next = 1;
};

HandleTable& handles() {
    static HandleTable* t = new HandleTable;  // never destroyed: threads may outlive statics
    return *t;
}

constexpr std::uintptr_t HANDLE_TAG = 0x5C30000000000000ull;

ZestSC3Handle register_record(std::shared_ptr<DeviceRecord> rec) {
    HandleTable& t = handles();
    std::lock_guard lk(t.m);
    // The counter is shifted four bits and ORed with the tag: next = 1 gives HANDLE_TAG | 0x10 and
    // next = 2 gives HANDLE_TAG | 0x20, so the low four bits are always zero.
    const std::uintptr_t value = HANDLE_TAG | (t.next++ << 4);
    t.open.emplace(value, std::move(rec));
    return reinterpret_cast<ZestSC3Handle>(value);
}

std::shared_ptr<DeviceRecord> take_record(ZestSC3Handle handle) noexcept {
    HandleTable& t = handles();
    std::lock_guard lk(t.m);
    auto it = t.open.find(reinterpret_cast<std::uintptr_t>(handle));
    // An unknown or already closed handle yields null, so a second close fails.
    if (it == t.open.end()) return nullptr;
    auto rec = std::move(it->second);
    t.open.erase(it);
    return rec;
}

}  // namespace

DeviceRecord::~DeviceRecord() {
    // The interface is freed only if initialize succeeded; resetting the device then closes it,
    // and magic is cleared last.
    if (device && interface_initialized) device->free_interface();
    device.reset();
    magic = 0;
}

std::shared_ptr<DeviceRecord> find(ZestSC3Handle handle) noexcept {
    // Null is refused before the lock is taken.
    if (handle == nullptr) return nullptr;
    HandleTable& t = handles();
    std::lock_guard lk(t.m);
    auto it = t.open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.open.end() || it->second->magic != DEVICE_HANDLE_MAGIC) return nullptr;
    // Returns a shared copy, so the caller keeps the record alive even if another thread closes
    // the handle in the meantime.
    return it->second;
}

bool ensure_winusb() noexcept { return ensure(winusb_service()); }

void unload_services_for_tests() noexcept {
    // Only the flags are cleared; the next ensure runs the loader again.
    setup_service().loaded.store(false);
    winusb_service().loaded.store(false);
}

namespace {

// How an overlapped operation that did not simply succeed ends.
CardStatus failure_status(const usb::Completion& c, std::uint32_t requested) {
    // Outcomes other than Failed map directly; a Failed outcome is refined by its error code
    // below.
    switch (c.outcome) {
        case usb::Outcome::Done: return CardStatus::Success;
        case usb::Outcome::StartFailed: return CardStatus::InternalError;
        case usb::Outcome::WaitTimedOut: return CardStatus::Timeout;
        case usb::Outcome::Failed: break;
    }
    switch (c.error) {
        case usb::IoError::Timeout: return CardStatus::Timeout;
        case usb::IoError::Pending: return CardStatus::InternalError;
        // For any other error, a short transfer counts as a time-out and a full one as an internal
        // error: asking for 512 bytes and getting 100 gives Timeout.
        default: return c.bytes != requested ? CardStatus::Timeout : CardStatus::InternalError;
    }
}

}  // namespace

CardStatus vendor_request(DeviceRecord& rec, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::uint8_t* reply, std::uint16_t length) noexcept {
    if (!ensure_winusb()) return CardStatus::InternalError;
    const usb::SetupPacket setup{REQUEST_TYPE_VENDOR_IN, request, value, index, length};
    // The record's time-out is read at each request, so a later ZestSC3SetTimeOut applies to the
    // next one.
    const usb::Completion c = rec.device->control_in(setup, reply, rec.timeout_ms.load(std::memory_order_relaxed));
    return failure_status(c, length);
}

TransferResult pipe_transfer(DeviceRecord& rec, std::uint8_t selector, void* buffer, std::uint32_t length) noexcept {
    std::uint8_t pipe = 0;
    // The four bulk selectors name their own pipes, and 0x81 stands for the interrupt pipe whose
    // id open_device_path stored in pipes[4]. Any other selector is refused before any I/O.
    switch (selector) {
        case 0x82:
        case 0x83:
        case 0x02:
        case 0x03: pipe = selector; break;
        case 0x81: pipe = rec.pipes[4]; break;
        default: return {CardStatus::InternalError, 0};
    }
    // Bit 7 of the selector gives the direction, so 0x81 is a read.
    const bool read = (selector & 0x80) != 0;
    if (!ensure_winusb()) return {CardStatus::InternalError, 0};

    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t transferred = 0;
    // As a do-while, a zero-length call still makes one zero-byte request; if that request
    // completes, the call ends with Success and 0 bytes.
    do {
        // A 40 MiB read goes as pieces of 16, 16 and 8 MiB.
        const std::uint32_t piece = std::min(length - transferred, MAX_PIECE_BYTES);
        // The time-out is re-read for each piece, so a change made in another thread applies from
        // the next piece.
        const std::uint32_t wait = rec.timeout_ms.load(std::memory_order_relaxed);
        const usb::Completion c = read ? rec.device->read_pipe(pipe, bytes + transferred, piece, wait)
                                       : rec.device->write_pipe(pipe, bytes + transferred, piece, wait);
        if (c.outcome != usb::Outcome::Done) {
            // Only a Failed completion counts bytes of the failing piece, clamped to the piece;
            // other outcomes count none of it.
            const std::uint32_t n = c.outcome == usb::Outcome::Failed ? std::min(c.bytes, piece) : 0;
            return {failure_status(c, piece), transferred + n};
        }
        // A piece that moves nothing would be asked for again forever.
        if (c.bytes == 0 && piece > 0) return {CardStatus::Timeout, transferred};
        // Clamped so a completion that reports more than was asked cannot push transferred past
        // length.
        transferred += std::min(c.bytes, piece);
    } while (transferred < length);
    return {CardStatus::Success, transferred};
}

CardStatus abort_pipes(DeviceRecord& rec) noexcept {
    if (!ensure_winusb()) return CardStatus::InternalError;
    // Stops at the first pipe that fails to abort; the interrupt pipe is not aborted here.
    for (std::uint8_t pipe : {PIPE_DATA_IN, PIPE_DATA_OUT, PIPE_AUX_IN, PIPE_CONFIG_OUT})
        if (!rec.device->abort_pipe(pipe)) return CardStatus::InternalError;
    return CardStatus::Success;
}

CardStatus reset_pipes(DeviceRecord& rec) noexcept {
    // Aborting first ends pending reads before the two in-pipes are flushed, and the flush drops
    // what the card already sent on them.
    if (const CardStatus st = abort_pipes(rec); st != CardStatus::Success) return st;
    for (std::uint8_t pipe : {PIPE_DATA_IN, PIPE_AUX_IN})
        if (!rec.device->flush_pipe(pipe)) return CardStatus::InternalError;
    return CardStatus::Success;
}

namespace {

// Written and read from any thread; null means failures go unreported.
std::atomic<ZestSC3ErrorCallback> error_callback{nullptr};

struct Opened {
    CardStatus status;
    std::shared_ptr<DeviceRecord> record;
};

Opened open_device_path(const std::string& path) noexcept {
    if (!ensure_winusb()) return {CardStatus::InternalError, nullptr};
    std::unique_ptr<usb::Device> device;
    try {
        // An exception from open_path is treated like a path that could not be opened, giving
        // FileNotFound.
        device = usb::open_path(path);
    } catch (...) {
    }
    if (!device) return {CardStatus::FileNotFound, nullptr};
    std::shared_ptr<DeviceRecord> rec;
    try {
        rec = std::make_shared<DeviceRecord>();
    } catch (...) {
        return {CardStatus::OutOfMemory, nullptr};  // the device closes with `device`
    }
    rec->device = std::move(device);

    // From here the record frees the interface and closes the device on failure.
    if (!rec->device->initialize()) return {CardStatus::InternalError, nullptr};
    rec->interface_initialized = true;
    const auto endpoints = rec->device->endpoint_count();
    if (!endpoints) return {CardStatus::InternalError, nullptr};
    // A bulk pipe counts only if its id is among the first four entries of pipes, while each
    // interrupt pipe counts and has its id stored in pipes[4]. Exactly five are needed, so a
    // second interrupt pipe or a bulk id seen twice also refuses the device.
    int recognised = 0;
    for (std::uint8_t i = 0; i < *endpoints; ++i) {
        const auto pipe = rec->device->query_pipe(i);
        if (!pipe) return {CardStatus::InternalError, nullptr};
        if (pipe->type == usb::PipeType::Bulk) {
            const auto known = std::find(rec->pipes.begin(), rec->pipes.begin() + 4, pipe->id);
            if (known == rec->pipes.begin() + 4) continue;
            (void)rec->device->set_pipe_timeout(pipe->id, rec->timeout_ms.load());
            ++recognised;
        } else if (pipe->type == usb::PipeType::Interrupt) {
            rec->pipes[4] = pipe->id;
            ++recognised;
        }
    }
    // Returning without the record destroys it, which frees the interface and closes the device.
    if (recognised != 5) return {CardStatus::InternalError, nullptr};
    return {CardStatus::Success, std::move(rec)};
}

// One identity byte: read-byte request, reply byte 1 must be 0.
CardStatus read_byte(DeviceRecord& rec, std::uint32_t address, std::uint8_t& out) noexcept {
    std::array<std::uint8_t, 3> reply{};
    // The address is split: the low 16 bits go in value and bits 16 and 17 go in the high byte of
    // index. ADDR_CARD_ID 0x3FFF8 gives value 0xFFF8 and index 0x0300.
    const CardStatus st = vendor_request(rec, REQ_READ_BYTE, static_cast<std::uint16_t>(address & 0xFFFF),
                                         static_cast<std::uint16_t>(((address >> 16) & 3u) << 8), reply.data(), 3);
    if (st != CardStatus::Success) return st;
    if (reply[1] != 0) return CardStatus::InternalError;
    out = reply[2];
    return CardStatus::Success;
}

// Big-endian: the byte at the lowest address is the most significant.
CardStatus read_u32(DeviceRecord& rec, std::uint32_t address, std::uint32_t& out) noexcept {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t b = 0;
        // Makes four separate requests at ascending addresses; on any failure out is left
        // unchanged. Bytes 0x12, 0x34, 0x56 and 0x78 give 0x12345678.
        if (const CardStatus st = read_byte(rec, address + i, b); st != CardStatus::Success) return st;
        v = (v << 8) | b;
    }
    out = v;
    return CardStatus::Success;
}

// Holds the caller's outputs; each pointer may be null.
struct CountOutputs {
    std::uint32_t* count;
    std::uint32_t* card_ids;
    std::uint32_t* serials;
    std::uint32_t* fpga_types;
    std::uint32_t capacity;
};

// Count mode when `open_out` is null, else open mode for `wanted_id`.
CardStatus enumerate_cards(const CountOutputs* outs, std::uint32_t wanted_id, ZestSC3Handle* open_out) noexcept {
    const bool open_mode = open_out != nullptr;
    // Listing interfaces needs the setup service; WinUSB is ensured later, when each interface is
    // opened.
    if (!ensure(setup_service())) return CardStatus::InternalError;
    std::optional<usb::InterfaceList> list;
    try {
        // On the host's bus a card is known by the interface it opens with.
        static const usb::InterfaceShape shape{0, 0, {PIPE_DATA_IN, PIPE_DATA_OUT, PIPE_AUX_IN, PIPE_CONFIG_OUT}, true};
        list = usb::class_interfaces(ZEST_INTERFACE_CLASS, &shape);
    } catch (...) {
    }
    std::uint32_t found = 0;
    auto finish = [&]() {
        // In open mode, reaching the end means no card had the wanted ID.
        if (open_mode) return CardStatus::IllegalCardId;
        // The count is written only after the whole list was walked.
        if (outs->count) *outs->count = found;
        return CardStatus::Success;
    };
    // A failed or throwing listing is treated as an empty bus: count 0 in count mode,
    // IllegalCardId in open mode.
    if (!list) return finish();

    // Walks the entries by index until the list reports no more. A broken entry is skipped, but a
    // failed size query ends the whole enumeration.
    for (std::size_t i = 0;; ++i) {
        usb::InterfaceList::Entry entry;
        try {
            entry = list->detail(i);
        } catch (...) {
            return CardStatus::InternalError;
        }
        if (entry.step == usb::InterfaceList::Step::NoMoreItems) return finish();
        if (entry.step == usb::InterfaceList::Step::SizeQueryFailed) return CardStatus::InternalError;
        if (entry.step == usb::InterfaceList::Step::RecordFailed) continue;

        Opened opened = open_device_path(entry.path);
        // An interface that cannot be opened is skipped, not reported.
        if (opened.status != CardStatus::Success) continue;
        DeviceRecord& rec = *opened.record;
        std::uint32_t card_id = 0, serial = 0;
        std::uint8_t fpga = 0;
        if (read_u32(rec, ADDR_CARD_ID, card_id) != CardStatus::Success ||
            read_u32(rec, ADDR_SERIAL, serial) != CardStatus::Success ||
            read_byte(rec, ADDR_FPGA_TYPE, fpga) != CardStatus::Success)
            continue;  // the record closes the device

        // The first card with the wanted ID is registered and the walk ends, so cards after it are
        // never opened.
        if (open_mode && card_id == wanted_id) {
            try {
                *open_out = register_record(std::move(opened.record));
            } catch (...) {
                // register_record can throw while the table grows; the record then dies here and
                // closes the device.
                return CardStatus::OutOfMemory;
            }
            return CardStatus::Success;
        }
        // In count mode, each opened record is destroyed at the end of its iteration, so no card
        // stays open.
        if (!open_mode) {
            // Cards beyond capacity are counted but not stored: with capacity 8 and 10 cards,
            // slots 0 to 7 are filled and the count is 10.
            if (found < outs->capacity) {
                if (outs->card_ids) outs->card_ids[found] = card_id;
                if (outs->serials) outs->serials[found] = serial;
                if (outs->fpga_types) outs->fpga_types[found] = fpga;
            }
            ++found;
        }
    }
}

}  // namespace

}  // namespace detail

using detail::DeviceRecord;

void report_error(const char* function, const void* handle, CardStatus status) noexcept {
    const ZestSC3ErrorCallback cb = detail::error_callback.load(std::memory_order_acquire);
    if (cb == nullptr) return;
    // Zero-filled and given at most 127 characters, so the message stays NUL-terminated however
    // long the text is.
    std::array<char, 128> message{};
    const std::string_view text = message_text(status);
    std::copy_n(text.data(), std::min(text.size(), message.size() - 1), message.data());
    cb(function, handle, static_cast<std::uint32_t>(status), message.data());
}

namespace {

CardStatus reported(const char* function, const void* handle, CardStatus status) noexcept {
    // Success passes through without being reported.
    if (status != CardStatus::Success) report_error(function, handle, status);
    return status;
}

}  // namespace

bool is_valid_handle(ZestSC3Handle handle) noexcept { return detail::find(handle) != nullptr; }

CardStatus ZestSC3SetErrorCallback(ZestSC3ErrorCallback callback) noexcept {
    // The release pairs with the acquire in report_error; storing null turns reporting off.
    detail::error_callback.store(callback, std::memory_order_release);
    return CardStatus::Success;
}

CardStatus ZestSC3CountCards(std::uint32_t* count, std::uint32_t* card_ids, std::uint32_t* serial_numbers,
                             std::uint32_t* fpga_types, std::uint32_t capacity) noexcept {
    const detail::CountOutputs outs{count, card_ids, serial_numbers, fpga_types, capacity};
    // Count mode, where the ID argument is unused.
    return reported("ZestSC3CountCards", nullptr, detail::enumerate_cards(&outs, 0, nullptr));
}

CardStatus ZestSC3OpenCard(std::uint32_t card_id, ZestSC3Handle* handle) noexcept {
    // With no output pointer, the handle value passed to the callback is null.
    if (handle == nullptr) return reported("ZestSC3OpenCard", handle, CardStatus::NullParameter);
    ZestSC3Handle opened = nullptr;
    const CardStatus st = detail::enumerate_cards(nullptr, card_id, &opened);
    // Failures are reported with the address of the caller's output as the handle value.
    if (st != CardStatus::Success) return reported("ZestSC3OpenCard", handle, st);
    // A status request is sent on the new handle; its reply and result are dropped, so it cannot
    // fail the open.
    if (auto rec = detail::find(opened)) {
        std::array<std::uint8_t, 2> reply{};
        (void)detail::vendor_request(*rec, REQ_CONFIG_STATUS, 0, 0, reply.data(), 2);
    }
    *handle = opened;
    return CardStatus::Success;
}

CardStatus ZestSC3SetTimeOut(ZestSC3Handle handle, std::uint32_t milliseconds) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return reported("ZestSC3SetTimeOut", handle, CardStatus::IllegalHandle);
    if (!detail::ensure_winusb()) return reported("ZestSC3SetTimeout", handle, CardStatus::InternalError);
    // A value of 0 becomes 1 ms; every other value is kept.
    const std::uint32_t ms = std::max<std::uint32_t>(milliseconds, 1);
    rec->timeout_ms.store(ms, std::memory_order_relaxed);
    // Sets the data-in, data-out and interrupt pipes; the aux and config pipes keep the time-out
    // set at open. pipe_transfer waits with the stored value for every pipe. Failures here are
    // ignored.
    for (std::uint8_t pipe : {PIPE_DATA_IN, PIPE_DATA_OUT, rec->pipes[4]}) (void)rec->device->set_pipe_timeout(pipe, ms);
    return CardStatus::Success;
}

CardStatus ZestSC3ReadData(ZestSC3Handle handle, void* buffer, std::uint32_t length) noexcept {
    // Returns only the status; the byte count from ReadData is dropped, and failures were already
    // reported there.
    return ReadData(handle, buffer, length).status;
}

CardStatus ZestSC3CloseCard(ZestSC3Handle handle) noexcept {
    // The record is removed from the table first, so no later find succeeds. Threads already
    // holding the record keep using it until they drop it.
    auto rec = detail::take_record(handle);
    if (!rec) return reported("ZestSC3CloseCard", handle, CardStatus::IllegalHandle);
    rec->magic = 0;
    return CardStatus::Success;  // freed and closed with the last holder of the record
}

CardStatus ResetPipes(ZestSC3Handle handle) noexcept {
    auto rec = detail::find(handle);
    // Unlike the public functions, an unknown handle is not reported here.
    if (!rec) return CardStatus::IllegalHandle;
    return detail::reset_pipes(*rec);
}

CardStatus AbortPipes(ZestSC3Handle handle) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return CardStatus::IllegalHandle;
    return detail::abort_pipes(*rec);
}

TransferResult ReadData(ZestSC3Handle handle, void* buffer, std::uint32_t length) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return {reported("ZestSC3ReadData", handle, CardStatus::IllegalHandle), 0};
    // A null buffer is allowed only for a zero-length read.
    if (buffer == nullptr && length > 0) return {reported("ZestSC3ReadData", handle, CardStatus::NullParameter), 0};
    const TransferResult r = detail::pipe_transfer(*rec, PIPE_DATA_IN, buffer, length);
    // Success passes through unreported; the byte count is returned either way.
    return {reported("ZestSC3ReadData", handle, r.status), r.transferred};
}

TransferResult PipeTransfer(ZestSC3Handle handle, std::uint8_t selector, void* buffer, std::uint32_t length) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return {CardStatus::IllegalHandle, 0};
    return detail::pipe_transfer(*rec, selector, buffer, length);
}

CardStatus VendorRequest(ZestSC3Handle handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         std::uint8_t* reply, std::uint16_t length) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return CardStatus::IllegalHandle;
    return detail::vendor_request(*rec, request, value, index, reply, length);
}

}  // namespace vesk::zest
