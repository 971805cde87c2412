#pragma once
// The words the experiment benchmarks run on: 8 channels at 2 to 9 million
// photons per second each (decays of 1 to 4.5 ns), pixel markers every 10 us,
// line markers every 1 ms and frame markers every 100 ms; about 45 words per
// microsecond of macro time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/capture.hpp"

namespace vesk::bench {

inline std::vector<std::uint32_t> busy_words(Layout layout, double irf_sigma_ns, std::size_t count) {
    capture::CaptureModel m;
    m.layout = layout;
    for (std::size_t c = 0; c < 8; ++c) {
        m.channels[c].rate_cps = 2e6 + 1e6 * static_cast<double>(c);
        m.channels[c].micro = capture::MicroTimeModel::decay(1.0 + 0.5 * static_cast<double>(c), irf_sigma_ns);
    }
    m.pixel_period_ns = 10'000.0;
    m.line_period_ns = 1'000'000.0;
    m.frame_period_ns = 100'000'000.0;
    m.duration_ns = 1e15;  // endless in practice; cut at `count`
    m.seed = 42;
    auto stream = capture::CaptureStream::create(m);
    if (!stream.ok()) {
        std::fprintf(stderr, "capture model: %s\n", stream.error().c_str());
        std::exit(1);
    }
    std::vector<std::uint32_t> w(count);
    w.resize(stream->fill(w));
    return w;
}

}  // namespace vesk::bench
