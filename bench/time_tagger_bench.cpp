// Time-tagger conversion of page-cached raw captures of at least 1 GiB, beside
// its peers timed in the same rounds: a plain read of the same input in the
// same pieces, and a plain write of as many bytes as the conversion wrote, to
// the same folder. Captures (40 MHz layout):
//   dense   8 channels at 4,000,000 photons/s each, markers: a record per word
//   sparse  the same stream with a photon flag on one word in 16 only
// each converted by intensity_time_tagger's conversion (all 8 channels), the
// dense one also by the spectroscopy conversion at 40 MHz (17-byte records).
//
// After one untimed warm-up round, the conversion goes first in half of the
// rounds and after its peers in the others. Every step starts with no dirty
// pages waiting, and every written file is put on disk, dropped from the page
// cache and removed after its step, the same way for the conversion and the
// plain write; each timed write follows an untimed plain write of the same
// size, let go the same way. Each round gives two ratios of the conversion's time against
// the plain read plus the plain write: until the calls return (the output in
// the page cache), and until the output is on disk (fdatasync, for both
// writers). The first is what the decoding costs, but the kernel throttles a
// writer of gigabytes by how fast the disk took the previous step's bytes, a
// state no step can reset, so it swings by several times with the order; the
// second pays the disk for every byte in both and is the steadier one. Prints
// the median and the range of each over the rounds.
//
//   build/release/bench/time_tagger_bench [--gib 1.0] [--rounds 6] [--dir /tmp]
//
// Files go to a temporary folder (the conversion's home folder), removed at
// the end; one capture is on disk at a time, and each output is removed after
// it is timed.
#include <stdlib.h>  // mkdtemp, setenv

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "capture/capture.hpp"
#include "experiments/time_tagger/time_tagger.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t WRITE_BLOCK = vesk::TIME_TAGGER_BUFFER_BYTES;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "time_tagger_bench: %s\n", what.c_str());
    std::exit(1);
}

// A written file's pages are put on disk and dropped, then the file is
// removed, untimed and the same way after the conversion and the plain write.
void let_go(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path.string());
    if (::fdatasync(fd) != 0) die(std::string("fdatasync: ") + std::strerror(errno));
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    fs::remove(path);
    ::sync();
}

// A step's seconds until it returns (its output in the page cache) and until
// its output is on disk.
struct StepTimes {
    double cached = 0, on_disk = 0;
};

// Times `f`, which returns the file it wrote (or none), from a state with no
// dirty pages of earlier steps waiting; the written file is let go after.
StepTimes time_step(const std::function<fs::path()>& f) {
    ::sync();
    const auto t0 = Clock::now();
    const fs::path written = f();
    const auto t1 = Clock::now();
    if (!written.empty()) {
        const int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) die("cannot put " + written.string() + " on disk");
        ::close(fd);
    }
    const auto t2 = Clock::now();
    if (!written.empty()) let_go(written);
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t0).count()};
}

void write_whole(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            die(std::string("write: ") + std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Writes the dense capture, or the sparse one made from the same stream.
void make_capture(const fs::path& path, double gib, bool sparse) {
    vesk::capture::CaptureModel m;
    m.layout = vesk::Layout::Mhz40;
    for (std::size_t c = 0; c < 8; ++c) {
        m.channels[c].rate_cps = 4e6;
        m.channels[c].micro = vesk::capture::MicroTimeModel::decay(1.0 + 0.5 * static_cast<double>(c));
    }
    m.pixel_period_ns = 10'000.0;
    m.line_period_ns = 1'000'000.0;
    m.frame_period_ns = 100'000'000.0;
    m.duration_ns = INFINITY;
    m.seed = 7;
    auto stream = vesk::capture::CaptureStream::create(m);
    if (!stream.ok()) die("capture model: " + stream.error());
    const auto words = static_cast<std::size_t>(std::ceil(gib * 1073741824.0 / 4.0));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path.string());
    // Photon flags and markers: what the sparse stream keeps on one word in 16.
    const vesk::FrequencyBits& bits = vesk::frequency_bits(m.layout);
    std::uint32_t flags = (1u << bits.pixel_bit) | (1u << bits.line_bit) | (1u << bits.frame_bit);
    for (std::uint32_t c = 0; c < 8; ++c) flags |= vesk::photon_mask(bits, c);
    std::vector<std::uint32_t> piece(1 << 20);
    for (std::size_t done = 0; done < words;) {
        const std::size_t n = std::min(piece.size(), words - done);
        stream->fill(std::span(piece).first(n));
        if (sparse) {
            for (std::size_t i = 0; i < n; ++i) {
                if ((done + i) % 16 != 0) piece[i] &= ~flags;
            }
        }
        write_whole(fd, reinterpret_cast<const char*>(piece.data()), n * 4);
        done += n;
    }
    ::close(fd);
}

void plain_read(const fs::path& path) {
    std::vector<char> buf(vesk::RAW_READ_BYTES);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path.string());
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) die(std::string("read: ") + std::strerror(errno));
        if (got == 0) break;
    }
    ::close(fd);
}

void plain_write(const fs::path& path, std::uint64_t bytes) {
    std::vector<char> buf(WRITE_BLOCK, 'x');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path.string());
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
        write_whole(fd, buf.data(), n);
        done += n;
    }
    ::close(fd);
}

struct Spread {
    double median, low, high;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Spread spread_of(const std::vector<double>& v) {
    return {median_of(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

struct Ratios {
    Spread cached, on_disk;
    double in_mb_s, out_mb_s, read_mb_s, write_mb_s;  // of the median times in the page cache
};

// One capture as the newest raw file of the bin folder, converted and
// compared in `rounds` rounds after a warm-up.
Ratios measure(const fs::path& capture, const fs::path& bin, const fs::path& data, bool spectroscopy,
               int rounds) {
    const std::vector<std::uint32_t> channels{0, 1, 2, 3, 4, 5, 6, 7};
    const fs::path raw = bin / (spectroscopy ? "spectroscopy_bench.bin" : "intensity-tracing_bench.bin");
    fs::rename(capture, raw);
    const std::uint64_t in_bytes = fs::file_size(raw);
    std::uint64_t out_bytes = 0;
    plain_read(raw);  // into the page cache
    // Before each timed write, untimed: a plain write of the output's size,
    // put on disk and removed. The disk's state then no longer depends on
    // which step came before: a plain write that followed the removal of a
    // conversion's output ran 3 to 4 times slower than one that followed a
    // plain write's, even on disk.
    const auto prime = [&] {
        if (out_bytes == 0) return;
        const fs::path primer = data / "primer.bin";
        plain_write(primer, out_bytes);
        let_go(primer);
    };
    const auto convert = [&] {
        prime();
        return time_step([&] {
            auto done = spectroscopy ? vesk::process_spectroscopy_time_tagger(channels, 40.0, 1000)
                                     : vesk::process_intensity_time_tagger(channels, 1000);
            if (!done.ok()) die("conversion: " + done.error().display_text());
            const fs::path out = std::move(done).value();
            out_bytes = fs::file_size(out);
            return out;
        });
    };
    const auto peers = [&](StepTimes& read, StepTimes& write) {
        read = time_step([&] {
            plain_read(raw);
            return fs::path();
        });
        prime();
        write = time_step([&] {
            const fs::path peer = data / "plain_write.bin";
            plain_write(peer, out_bytes);
            return peer;
        });
    };
    std::vector<double> cached, on_disk, conv_s, read_s, write_s;
    for (int r = 0; r <= rounds; ++r) {  // round 0: warm-up
        StepTimes c, read, write;
        if (r % 2 == 0) {
            c = convert();
            peers(read, write);
        } else {
            if (out_bytes == 0) (void)convert();  // the peer write needs the output's size
            peers(read, write);
            c = convert();
        }
        std::printf("  %s%s round %d (conversion %s): conversion %.3f s (%.3f s to disk), read %.3f s, "
                    "write %.3f s (%.3f s to disk)\n",
                    spectroscopy ? "spectroscopy" : "intensity", r == 0 ? " warm-up" : "", r,
                    r % 2 == 0 ? "first" : "last", c.cached, c.on_disk, read.cached, write.cached, write.on_disk);
        std::fflush(stdout);
        if (r == 0) continue;
        cached.push_back(c.cached / (read.cached + write.cached));
        on_disk.push_back(c.on_disk / (read.cached + write.on_disk));
        conv_s.push_back(c.cached);
        read_s.push_back(read.cached);
        write_s.push_back(write.cached);
    }
    fs::rename(raw, capture);
    const double c = median_of(conv_s);
    return {spread_of(cached),
            spread_of(on_disk),
            in_bytes / c / 1e6,
            out_bytes / c / 1e6,
            in_bytes / median_of(read_s) / 1e6,
            out_bytes / median_of(write_s) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 1.0;
    int rounds = 6;
    std::string dir = fs::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--gib" && i + 1 < argc) {
            gib = std::atof(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::printf("usage: time_tagger_bench [--gib 1.0] [--rounds 6] [--dir FOLDER]\n");
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    std::string tmpl = (fs::path(dir) / "time_tagger_bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder in " + dir);
    const fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    const fs::path bin = home / ".veskara" / "bin";
    const fs::path data = home / ".veskara" / "data";
    fs::create_directories(bin);
    fs::create_directories(data);

    struct Case {
        const char* name;
        bool sparse;
        bool spectroscopy;
    };
    const Case cases[] = {{"intensity dense", false, false},
                          {"spectroscopy dense", false, true},
                          {"intensity sparse", true, false}};
    std::printf("captures of %.2f GiB in %s; %d rounds after a warm-up, the conversion first in half of them\n",
                gib, home.c_str(), rounds);
    std::printf("\n%-20s %8s %8s | %8s %8s | %23s | %23s\n", "conversion", "in MB/s", "out MB/s", "read MB/s",
                "write MB/s", "page cache: median (range)", "on disk: median (range)");
    std::fflush(stdout);
    const fs::path capture = home / "capture.bin";
    bool made_sparse = false, made = false;
    Ratios dense{};
    for (const Case& c : cases) {
        if (!made || made_sparse != c.sparse) {
            make_capture(capture, gib, c.sparse);
            made = true;
            made_sparse = c.sparse;
        }
        const Ratios r = measure(capture, bin, data, c.spectroscopy, rounds);
        std::printf("%-20s %8.0f %8.0f | %8.0f %8.0f | %10.2f (%.2f-%.2f) | %10.2f (%.2f-%.2f)\n", c.name, r.in_mb_s,
                    r.out_mb_s, r.read_mb_s, r.write_mb_s, r.cached.median, r.cached.low, r.cached.high,
                    r.on_disk.median, r.on_disk.low, r.on_disk.high);
        std::fflush(stdout);
        if (std::string_view(c.name) == "intensity dense") dense = r;
    }
    std::printf("\nratio per round: conversion time / (plain read + plain write of the same bytes); page cache: "
                "until the call returns;\non disk: until its output is on disk (fdatasync), the plain write's "
                "too; rates of the median page-cache times\n");
    std::printf("goal on the dense capture: ratio at most 1.3 (median %.2f in the page cache: %s; %.2f on disk: "
                "%s)\n",
                dense.cached.median, dense.cached.median <= 1.3 ? "met" : "NOT met", dense.on_disk.median,
                dense.on_disk.median <= 1.3 ? "met" : "NOT met");
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
