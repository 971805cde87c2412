// Time-tagger conversion of page-cached raw captures of at least 1 GiB, beside
// its peers measured in turns in the same run: a plain read of the same input
// in the same pieces, and a plain write of as many bytes as the conversion
// wrote, to the same folder. Captures (40 MHz layout):
//   dense   8 channels at 4,000,000 photons/s each, markers: a record per word
//   sparse  the same stream with a photon flag on one word in 16 only
// each converted by intensity_time_tagger's conversion (all 8 channels), the
// dense one also by the spectroscopy conversion at 40 MHz (17-byte records).
//
//   build/release/bench/time_tagger_bench [--gib 1.0] [--repeats 3] [--dir /tmp]
//
// Files go to a temporary folder (the conversion's home folder), removed at
// the end; each output is removed after it is timed.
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

// Each timed step starts with no dirty pages of earlier steps waiting to be
// written back.
double seconds_of(const std::function<void()>& f) {
    ::sync();
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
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

// Writes the dense and the sparse capture in one pass over the generator.
void make_captures(const fs::path& dense, const fs::path& sparse, double gib) {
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
    const int fd_dense = ::open(dense.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int fd_sparse = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_dense < 0 || fd_sparse < 0) die("cannot create the captures");
    // Photon flags and markers: what the sparse stream keeps on one word in 16.
    const vesk::FrequencyBits& bits = vesk::frequency_bits(m.layout);
    std::uint32_t flags = (1u << bits.pixel_bit) | (1u << bits.line_bit) | (1u << bits.frame_bit);
    for (std::uint32_t c = 0; c < 8; ++c) flags |= vesk::photon_mask(bits, c);
    std::vector<std::uint32_t> piece(1 << 20);
    for (std::size_t done = 0; done < words;) {
        const std::size_t n = std::min(piece.size(), words - done);
        stream->fill(std::span(piece).first(n));
        write_whole(fd_dense, reinterpret_cast<const char*>(piece.data()), n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            if ((done + i) % 16 != 0) piece[i] &= ~flags;
        }
        write_whole(fd_sparse, reinterpret_cast<const char*>(piece.data()), n * 4);
        done += n;
    }
    ::close(fd_dense);
    ::close(fd_sparse);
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

struct Rates {
    double convert = 1e30, read = 1e30, write = 1e30;  // best seconds
    std::uint64_t in_bytes = 0, out_bytes = 0;
};

// One capture as the newest raw file of the bin folder, converted and
// compared, in turns, `repeats` times.
Rates measure(const fs::path& capture, const fs::path& bin, const fs::path& data, bool spectroscopy,
              int repeats) {
    const std::vector<std::uint32_t> channels{0, 1, 2, 3, 4, 5, 6, 7};
    const fs::path raw = bin / (spectroscopy ? "spectroscopy_bench.bin" : "intensity-tracing_bench.bin");
    fs::rename(capture, raw);
    Rates r;
    r.in_bytes = fs::file_size(raw);
    plain_read(raw);  // into the page cache
    for (int i = 0; i < repeats; ++i) {
        std::string out;
        r.convert = std::min(r.convert, seconds_of([&] {
            auto done = spectroscopy ? vesk::process_spectroscopy_time_tagger(channels, 40.0, 1000)
                                     : vesk::process_intensity_time_tagger(channels, 1000);
            if (!done.ok()) die("conversion: " + done.error().display_text());
            out = std::move(done).value();
        }));
        r.out_bytes = fs::file_size(out);
        fs::remove(out);
        r.read = std::min(r.read, seconds_of([&] { plain_read(raw); }));
        const fs::path peer = data / "plain_write.bin";
        r.write = std::min(r.write, seconds_of([&] { plain_write(peer, r.out_bytes); }));
        fs::remove(peer);
    }
    fs::rename(raw, capture);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 1.0;
    int repeats = 3;
    std::string dir = fs::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--gib" && i + 1 < argc) {
            gib = std::atof(argv[++i]);
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::printf("usage: time_tagger_bench [--gib 1.0] [--repeats 3] [--dir FOLDER]\n");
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

    const fs::path dense = home / "dense.bin", sparse = home / "sparse.bin";
    std::printf("generating two captures of %.2f GiB in %s\n", gib, home.c_str());
    std::fflush(stdout);
    make_captures(dense, sparse, gib);

    struct Case {
        const char* name;
        fs::path capture;
        bool spectroscopy;
    };
    const Case cases[] = {{"intensity dense", dense, false},
                          {"intensity sparse", sparse, false},
                          {"spectroscopy dense", dense, true}};
    std::printf("\n%-20s %10s %10s | %10s %10s | %12s %8s\n", "conversion", "in MB/s", "out MB/s", "read MB/s",
                "write MB/s", "read+write s", "ratio");
    double dense_in = 0, dense_ratio = 0;
    for (const Case& c : cases) {
        const Rates r = measure(c.capture, bin, data, c.spectroscopy, repeats);
        const double in = r.in_bytes / r.convert / 1e6, out = r.out_bytes / r.convert / 1e6;
        const double peers = r.read + r.write;
        std::printf("%-20s %10.0f %10.0f | %10.0f %10.0f | %12.3f %8.2f\n", c.name, in, out,
                    r.in_bytes / r.read / 1e6, r.out_bytes / r.write / 1e6, peers, r.convert / peers);
        if (std::string_view(c.name) == "intensity dense") {
            dense_in = in;
            dense_ratio = r.convert / peers;
        }
    }
    std::printf("\nratio: conversion time / (plain read + plain write of the same bytes), best of %d\n", repeats);
    std::printf("goal on the dense capture: at least 1000 MB/s of input (%.0f: %s), ratio at most 1.5 (%.2f: %s)\n",
                dense_in, dense_in >= 1000 ? "met" : "NOT met", dense_ratio, dense_ratio <= 1.5 ? "met" : "NOT met");
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
