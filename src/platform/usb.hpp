#pragma once
// The USB services the ZestSC3 device library stands on, in the shape it uses
// them: list the device interfaces of a class, open one exclusively, query its
// pipes, set pipe time-outs, vendor control transfers, bulk transfers bounded
// by a time-out, abort and flush a pipe (also from another thread), close.
//
// Two kinds of devices are listed: whatever has been attached to the registry
// below (simulated cards, simulation/sim_card.hpp, attached by tests directly
// or through the environment), then the machine's own USB devices whose
// interface has the shape the caller asks for (usb_host.hpp, over libusb).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::usb {

enum class PipeType : std::uint8_t { Control, Isochronous, Bulk, Interrupt };

struct PipeInfo {
    PipeType type;
    std::uint8_t id;  // endpoint address; bit 7 set for card-to-host pipes
};

struct SetupPacket {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
};

// How a transfer ended, in the terms of an overlapped operation.
enum class Outcome : std::uint8_t {
    Done,          // completed; `bytes` moved
    StartFailed,   // refused when it was started
    WaitTimedOut,  // not complete within the caller's wait; the device has let go of the buffer
    Failed,        // completed with `error` after `bytes`
};

enum class IoError : std::uint8_t {
    None,
    Timeout,  // the pipe's own transfer time-out expired
    Pending,  // the operation was reported still pending
    Aborted,  // the pipe was aborted while the transfer was pending
    Device,   // the device failed the transfer
};

struct Completion {
    Outcome outcome = Outcome::Done;
    IoError error = IoError::None;
    std::uint32_t bytes = 0;
};

// One opened device interface. Closing it is destroying it. Calls on one
// device may come from several threads: an abort or flush may overlap a
// pending transfer, and ends it.
class Device {
public:
    virtual ~Device() = default;

    virtual bool initialize() = 0;      // claim the USB interface
    virtual void free_interface() = 0;  // release it again
    // Endpoints of alternate setting 0; nullopt when the query fails.
    virtual std::optional<std::uint8_t> endpoint_count() = 0;
    virtual std::optional<PipeInfo> query_pipe(std::uint8_t endpoint_index) = 0;
    virtual bool set_pipe_timeout(std::uint8_t pipe, std::uint32_t milliseconds) = 0;

    // A control transfer from the device; `reply` holds setup.length bytes.
    // Waits at most `wait_ms`.
    virtual Completion control_in(const SetupPacket& setup, std::uint8_t* reply, std::uint32_t wait_ms) = 0;
    // Bulk or interrupt transfers of one piece. A read may hand words to the
    // buffer progressively: each 4-byte aligned word is published with a
    // release store, so a thread that sees a word non-zero (acquire load)
    // also sees every word before it. Bytes a device sends beyond `length`
    // are kept for the pipe's next read, which gets them first.
    virtual Completion read_pipe(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                                 std::uint32_t wait_ms) = 0;
    virtual Completion write_pipe(std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t wait_ms) = 0;
    virtual bool abort_pipe(std::uint8_t pipe) = 0;
    // Drops the bytes kept for the pipe's next read.
    virtual bool flush_pipe(std::uint8_t pipe) = 0;
};

// What an interface must offer to be listed among the host's devices: its
// number and alternate setting, these bulk endpoints and at least one
// interrupt endpoint (other endpoints may be there too).
struct InterfaceShape {
    std::uint8_t interface_number = 0;
    std::uint8_t alternate_setting = 0;
    std::vector<std::uint8_t> bulk_endpoints;
    bool interrupt_endpoint = true;
};

// How reading an interface's detail record goes wrong, if it does.
enum class DetailFault : std::uint8_t {
    None,
    SizeQuery,  // even the query for the record's size fails
    Record,     // the size is known, the record itself cannot be read
};

// Something attached to the bus.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string_view interface_class() const = 0;
    virtual DetailFault detail_fault() const { return DetailFault::None; }
    // Opens for reading and writing without sharing; null while the device is
    // held open (by anyone, this process included).
    virtual std::unique_ptr<Device> open() = 0;
};

// The registry of attached devices. Enumeration order is attach order.
// Returns the device path under which the backend can be opened.
std::string attach(std::shared_ptr<Backend> backend);
void detach(const Backend* backend);
void detach_all();

// Faults of the platform's USB stack as a whole.
struct PlatformFaults {
    bool setup_library_missing = false;   // device enumeration service cannot be loaded
    bool winusb_missing = false;          // the USB transfer service cannot be loaded
    bool class_list_unavailable = false;  // no device list can be made for any class
    bool libusb_missing = false;          // the host's USB library cannot be loaded
};
void set_platform_faults(const PlatformFaults& faults);
PlatformFaults platform_faults();

// Loading the two services; false while they are unavailable: faults set
// above, or no libusb on the machine and nothing attached to the registry.
bool load_setup_library();
bool load_winusb();

// A snapshot of the device interfaces of one class, in the shape of the
// enumeration service: walk it by index until NoMoreItems.
class InterfaceList {
public:
    enum class Step : std::uint8_t { Ok, NoMoreItems, SizeQueryFailed, RecordFailed };
    struct Entry {
        Step step;
        std::string path;  // set when step is Ok
    };
    Entry detail(std::size_t index) const;

private:
    friend std::optional<InterfaceList> class_interfaces(std::string_view interface_class,
                                                         const InterfaceShape* host_shape);
    struct Item {
        std::string path;
        DetailFault fault;
    };
    std::vector<Item> items_;
};

// nullopt when no device list can be made. The registry's devices of the class
// come first, then (when `host_shape` is given) the host's devices of that shape.
std::optional<InterfaceList> class_interfaces(std::string_view interface_class,
                                              const InterfaceShape* host_shape = nullptr);

// Opens the device at `path`; null when nothing is attached there any more or
// it is held open.
std::unique_ptr<Device> open_path(const std::string& path);

}  // namespace vesk::usb
