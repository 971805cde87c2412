// vesk-usb-mock-run CARDS -- COMMAND [ARG...]
// Runs COMMAND with the simulated cards CARDS (the VESK_SIM_CARDS syntax)
// exposed as emulated USB devices, so that the module in COMMAND reaches them
// through libusb. Itself run under umockdev-wrapper: the devices are served
// from this process while COMMAND runs; its exit status is COMMAND's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulation/cards_from_environment.hpp"
#include "simulation/sim_card.hpp"
#include "support/usb_mock.hpp"

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: %s CARDS -- COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    std::string error;
    auto cards = vesk::sim::parse_cards(argv[1], &error);
    if (!cards) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 2;
    }
    vesk::testing::UsbMock* mock = vesk::testing::UsbMock::instance();
    if (mock == nullptr) {
        std::fprintf(stderr, "%s: run it under umockdev-wrapper\n", argv[0]);
        return 2;
    }
    vesk::sim::set_card_bus(mock);
    for (auto& c : *cards) vesk::sim::SimCard::attach(std::move(c));
    unsetenv("VESK_SIM_CARDS");  // the command finds the cards on the bus only
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    std::fflush(nullptr);
    // The emulated devices' threads are left to the process's end.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
