// The card's live read path through libusb (an emulated card, umockdev, that
// sends packets of 512 bytes, or 1024 with --super, as a device does),
// beside the same read from the registry's simulated card, in the same run:
// both cards run the same design and are read as the card reader reads
// (Card::read_data into a fresh zero-page buffer), in turns, each first in
// half of the rounds. The emulated device's own cost (its ioctls and copies
// through umockdev's socket) dominates; the ratio shows the order of what the
// libusb path costs, and that it adds no copy beyond its staging one.
//
//   umockdev-wrapper build/release/bench/usb_path_bench [--rounds 8] [--mib 64] [--super]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/firmware.hpp"
#include "simulation/sim_card.hpp"
#include "support/usb_mock.hpp"
#include "zest/card.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double read_seconds(const vesk::Card& card, std::size_t words) {
    auto buffer = vesk::WordBuffer::zeroed(words);
    if (!buffer) return -1;
    const auto t0 = Clock::now();
    std::size_t delivered = 0;
    if (!card.read_data(buffer->data(), words, delivered).ok()) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return buffer->data()[words - 1] != 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 8;
    std::size_t mib = 64;
    bool super = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: umockdev-wrapper %s [--rounds N] [--mib M] [--super]\n"
                        "Reads M MiB in turns from a simulated card directly and through libusb from an\n"
                        "emulated one sending packets of 512 bytes (1024 with --super).\n",
                        argv[0]);
            return 0;
        }
        if (std::strcmp(argv[i], "--super") == 0) super = true;
        if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(2, std::atoi(argv[++i]));
        else if (i + 1 < argc && std::strcmp(argv[i], "--mib") == 0)
            mib = std::max<std::size_t>(4, std::strtoul(argv[++i], nullptr, 10));
    }
    vesk::testing::UsbMock* mock = vesk::testing::UsbMock::instance();
    if (mock == nullptr) {
        std::fprintf(stderr, "run it under umockdev-wrapper\n");
        return 2;
    }
    // A frequency meter streams at memory speed from its first word.
    vesk::sim::Design design;
    design.kind = vesk::sim::Design::Kind::FrequencyMeter;
    const auto fw = std::filesystem::temp_directory_path() / "vesk-usb-path-bench.vesk";
    if (!vesk::firmware::write_image(fw, design).ok()) return 2;

    vesk::sim::SimCard::attach();  // the registry's, listed first: opened first
    vesk::sim::set_card_bus(mock);
    mock->set_speed(super ? vesk::testing::UsbMock::Speed::Super : vesk::testing::UsbMock::Speed::High);
    vesk::sim::SimCard::attach();  // on the emulated bus
    auto registry = vesk::Card::open();
    auto host = vesk::Card::open();  // the first is held now: this is the libusb one
    if (!registry || !host || !registry->configure(fw.string(), 120000).ok() ||
        !host->configure(fw.string(), 120000).ok()) {
        std::fprintf(stderr, "cannot open and configure both cards\n");
        return 2;
    }
    const std::size_t words = mib * (std::size_t{1} << 18);
    (void)read_seconds(*registry, words);  // warm both paths once
    (void)read_seconds(*host, words);

    std::vector<double> ratios, reg_rate, usb_rate;
    for (int r = 0; r < rounds; ++r) {
        double reg, usb;
        if (r % 2 == 0) {
            reg = read_seconds(*registry, words);
            usb = read_seconds(*host, words);
        } else {
            usb = read_seconds(*host, words);
            reg = read_seconds(*registry, words);
        }
        if (reg <= 0 || usb <= 0) {
            std::fprintf(stderr, "a read failed\n");
            return 1;
        }
        ratios.push_back(usb / reg);
        reg_rate.push_back(static_cast<double>(words * 4) / reg / 1e6);
        usb_rate.push_back(static_cast<double>(words * 4) / usb / 1e6);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto range = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
    std::printf("reads of %zu MiB, %d rounds, in turns; packets of %d bytes\n", mib, rounds, super ? 1024 : 512);
    std::printf("registry path  MB/s: median %.0f (range %.0f to %.0f)\n", median(reg_rate), *range(reg_rate).first,
                *range(reg_rate).second);
    std::printf("libusb path    MB/s: median %.0f (range %.0f to %.0f)\n", median(usb_rate), *range(usb_rate).first,
                *range(usb_rate).second);
    std::printf("time ratio libusb / registry: median %.2f (range %.2f to %.2f)\n", median(ratios),
                *range(ratios).first, *range(ratios).second);
    if (mock->overflows() != 0) std::printf("overflows: %u\n", mock->overflows());
    (void)registry->close();
    (void)host->close();
    std::fflush(stdout);
    std::_Exit(0);  // the emulated bus's threads are left to the process's end
}
