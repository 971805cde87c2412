// Opens one USB device node as an unprivileged user, as a user without the
// udev rule would: exit 0 when the node was refused. A fresh process, so the
// bus emulation's locks are not inherited from a threaded parent.
#include <unistd.h>

#include "platform/usb_host.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (getuid() == 0 && setuid(65534) != 0) return 3;
    return vesk::usb::host::open(argv[1]) == nullptr ? 0 : 4;
}
