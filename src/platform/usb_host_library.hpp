#pragma once
// libusb-1.0's functions, looked up by name in the library loaded with
// dlopen on first use (never linked: the module imports without it).
#include <sys/types.h>

#include <cstdint>

#include <libusb.h>

namespace vesk::usb::host {

struct Api {
    int (*init)(libusb_context**);
    void (*exit)(libusb_context*);
    ssize_t (*get_device_list)(libusb_context*, libusb_device***);
    void (*free_device_list)(libusb_device**, int);
    int (*get_device_descriptor)(libusb_device*, libusb_device_descriptor*);
    int (*get_active_config_descriptor)(libusb_device*, libusb_config_descriptor**);
    void (*free_config_descriptor)(libusb_config_descriptor*);
    std::uint8_t (*get_bus_number)(libusb_device*);
    std::uint8_t (*get_device_address)(libusb_device*);
    libusb_device* (*get_device)(libusb_device_handle*);
    int (*wrap_sys_device)(libusb_context*, intptr_t, libusb_device_handle**);
    void (*close)(libusb_device_handle*);
    int (*claim_interface)(libusb_device_handle*, int);
    int (*clear_halt)(libusb_device_handle*, unsigned char);
    int (*release_interface)(libusb_device_handle*, int);
    int (*control_transfer)(libusb_device_handle*, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                            unsigned char*, std::uint16_t, unsigned int);
    libusb_transfer* (*alloc_transfer)(int);
    void (*free_transfer)(libusb_transfer*);
    int (*submit_transfer)(libusb_transfer*);
    int (*cancel_transfer)(libusb_transfer*);
    int (*handle_events_timeout_completed)(libusb_context*, timeval*, int*);
    void (*interrupt_event_handler)(libusb_context*);
};

// The functions, loaded on the first call; null while the library cannot be
// loaded (tried again at the next call). Kept for the life of the process.
const Api* api();

}  // namespace vesk::usb::host
