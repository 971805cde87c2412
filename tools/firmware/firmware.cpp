/*
 * Builds the bytes of a simulated card's firmware image and writes them to disk, and maps
 * requested firmware file names to the designs they stand for. make_image checks the options, then
 * appends the fixed preamble, four text sections, and a data section: a 4-byte length, the encoded
 * design text, then filler. write_image builds the whole image in memory first, so a bad design or
 * bad options never leave a file behind, and then writes it through a temporary name.
 * design_for_name only builds a design; it never touches a file.
 */
#include "firmware/firmware.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace vesk::firmware {

namespace {

// Bytes before the first section; none of them is a tag letter.
constexpr std::uint8_t PREAMBLE[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
// Used only when options.data_length is 0, and raised to the design text's size when that text is
// longer.
constexpr std::uint32_t DEFAULT_DATA_LENGTH = 2048;

// A section is the tag byte, a 2-byte big-endian length that counts the final 0, the text, then
// that 0. For example, "7a35tcpg236" (11 characters) gets the length bytes 0x00 0x0C.
void put_text_section(std::vector<std::uint8_t>& out, char tag, std::string_view text) {
    const std::size_t len = text.size() + 1;  // with the final 0
    out.push_back(static_cast<std::uint8_t>(tag));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> make_image(const sim::Design& design, const ImageOptions& options) {
    // Fifteen characters plus the final 0 make at most 16 bytes. An embedded 0 is rejected because
    // a reader that stops at the first 0 would see a shorter name.
    if (options.part_name.size() > 15 || options.part_name.find('\0') != std::string::npos)
        return Err(std::string("part name longer than 15 characters or holding a 0 byte"));
    const std::string text = sim::encode_design(design);
    // Example: a 300-byte design text with data_length 0 gives 2048, and a 3000-byte text gives
    // 3000. An explicit data_length of 100 against the 300-byte text is rejected just below.
    const std::uint32_t length = options.data_length != 0
                                     ? options.data_length
                                     : std::max<std::uint32_t>(DEFAULT_DATA_LENGTH, static_cast<std::uint32_t>(text.size()));
    if (length < text.size())
        return Err(fmt::format("data length {} is shorter than the design text ({} bytes)", length, text.size()));

    std::vector<std::uint8_t> out(std::begin(PREAMBLE), std::end(PREAMBLE));
    put_text_section(out, 'a', fmt::format("vesk_sim_{};UserID=0XFFFFFFFF", sim::kind_name(design.kind)));
    put_text_section(out, 'b', options.part_name);
    put_text_section(out, 'c', "2024/01/01");
    put_text_section(out, 'd', "00:00:00");
    out.push_back('e');
    // Big-endian, most significant byte first (shifts 24, 16, 8, 0). The 2-byte section lengths
    // above use the same order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), text.begin(), text.end());
    // Filler in place of configuration frames; never 0, so the card's zero-tail check sees only the tail.
    for (std::size_t i = text.size(); i < length; ++i) out.push_back(static_cast<std::uint8_t>(0xA5 ^ (i & 0x0F)));
    return out;
}

Status<std::string> write_image(const std::filesystem::path& path, const sim::Design& design,
                                const ImageOptions& options) {
    auto bytes = make_image(design, options);
    if (!bytes) return Err(bytes.error());
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        // A failed open is not checked on its own: the write then does nothing, and the stream
        // state tested after close reports the failure. Closing before the test makes sure
        // buffered bytes are flushed and checked.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        f.close();
        if (!f) return Err(fmt::format("cannot write {}", tmp.string()));
    }
    std::error_code ec;
    // On a failed rename the temporary file is removed and the target is left as it was. The
    // message does not carry the system error text.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return Err(fmt::format("cannot write {}", path.string()));
    }
    return ok_unit;
}

std::optional<sim::Design> design_for_name(std::string_view name) {
    // Every accepted name ends in ".vesk". A name that starts with "intensity_tracing" matches
    // whatever comes between that prefix and the extension.
    if (!name.ends_with(".vesk")) return std::nullopt;
    sim::Design d;
    if (name == "frequency_meter.vesk") {
        d.kind = sim::Design::Kind::FrequencyMeter;
        d.laser_mhz = 80.0;
        return d;
    }
    if (name == "channels_detection.vesk") {
        d.kind = sim::Design::Kind::ChannelsDetection;
        d.sma_levels = (1u << 0) | (1u << sim::INPUT_SYNC_IN);
        d.usb_waves = 1u << 1;
        return d;
    }
    if (name.starts_with("intensity_tracing")) {
        d.kind = sim::Design::Kind::IntensityTracing;
        d.laser_mhz = 40.0;
        d.rates_cps[0] = 100000;
        d.rates_cps[1] = 50000;
        return d;
    }
    constexpr std::string_view SPEC = "spectroscopy_";
    if (name.starts_with(SPEC)) {
        std::string_view rest = name.substr(SPEC.size());
        unsigned mhz = 0;
        // The number after the prefix is the laser frequency in MHz. For
        // "spectroscopy_40_ch3_100ps.vesk" this gives 40 and leaves "_ch3_100ps.vesk", channel 3;
        // the "_100ps" ending then moves it to channel 0. A missing number or 0 rejects the name,
        // while an unreadable or too-high channel quietly falls back to channel 0.
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), mhz);
        if (ec != std::errc() || mhz == 0) return std::nullopt;
        rest = rest.substr(static_cast<std::size_t>(p - rest.data()));
        unsigned channel = 0;
        if (rest.starts_with("_ch")) {
            auto [q, ec2] = std::from_chars(rest.data() + 3, rest.data() + rest.size(), channel);
            if (ec2 != std::errc() || channel > 7) channel = 0;
            (void)q;
        }
        d.kind = sim::Design::Kind::Spectroscopy;
        d.laser_mhz = mhz;
        d.pico = name.ends_with("_100ps.vesk");
        if (d.pico && channel > 1) channel = 0;  // 100 ps words carry channels 0 and 1 only
        // Only the chosen channel gets photons; every other rate keeps its default from the
        // design.
        d.rates_cps[channel] = 1e6;
        d.lifetime_ns = 4.0;
        return d;
    }
    return std::nullopt;
}

}  // namespace vesk::firmware
