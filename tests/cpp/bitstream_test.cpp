// Bitstream files: reading the tagged sections, the zero tail, and loading
// the image into a simulated card.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim_bus.hpp"
#include "zest/bitstream.hpp"

namespace vesk {
namespace {

using namespace vesk::zest;
using sim::SimCard;
using testing::SimBus;
using Bytes = std::vector<std::uint8_t>;

// ---- a small writer for hand-made files ----
Bytes section(char tag, const std::string& content, std::size_t length_bytes = 2) {
    // The layout is a tag byte, then the content length in big-endian over length_bytes bytes,
    // then the content. For example, section('b', "ab") gives 'b', 0x00, 0x02, 'a', 'b'.
    Bytes b{static_cast<std::uint8_t>(tag)};
    // i counts down from length_bytes - 1 to 0, so the most significant byte is written first.
    for (std::size_t i = length_bytes; i-- > 0;) b.push_back(static_cast<std::uint8_t>(content.size() >> (8 * i)));
    for (char c : content) b.push_back(static_cast<std::uint8_t>(c));
    return b;
}
// The caller includes the terminating zero byte; the section rules test shows both its presence
// and its length matter.
Bytes part(const std::string& name_with_nul) { return section('b', name_with_nul); }
// 'e' sections use a 4-byte length. The 0x5A fill keeps data bytes apart from the zero tail in the
// padding test.
Bytes data(std::size_t n, std::uint8_t fill = 0x5A) { return section('e', std::string(n, static_cast<char>(fill)), 4); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The "7a35t" in this name is what makes the loader accept the part and report part_type 1.
const std::string NAME = std::string("7a35tcpg236") + '\0';

class Bitstream : public SimBus {
protected:
    // The file is written into the fixture's folder, and the image is dropped unless the caller
    // passes somewhere to keep it.
    CardStatus load(const Bytes& file, std::unique_ptr<ConfigImage>* image = nullptr) {
        std::unique_ptr<ConfigImage> local;
        return LoadBitstreamFile(write_file("f.bit", file).c_str(), image ? image : &local);
    }
};

// The padded length is length + 1024 rounded up to a multiple of 1024. For example, 1023 gives
// 2047, which rounds up to 2048, and 1,000,000 gives 1,001,024, which rounds up to 1,001,472.
TEST_F(Bitstream, DataIsPaddedWithAtLeast1024ZeroBytesToAMultipleOf1024) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> table{
        {0, 1024}, {1, 2048}, {1023, 2048}, {1024, 2048}, {1025, 3072}, {1'000'000, 1'001'472}};
    for (const auto& [length, padded] : table) {
        SCOPED_TRACE(length);
        EXPECT_EQ(padded_length(length), padded);
        std::unique_ptr<ConfigImage> image;
        ASSERT_EQ(load(cat({part(NAME), data(length)}), &image), CardStatus::Success);
        EXPECT_EQ(image->data_length, length);
        EXPECT_EQ(image->part_type, 1u);
        // The data bytes keep their fill, and every byte from data_length up to the padded length
        // is zero.
        EXPECT_EQ(std::count(image->data.get(), image->data.get() + length, 0x5A), length);
        EXPECT_EQ(std::count(image->data.get() + length, image->data.get() + padded, 0), padded - length);
    }
}

TEST_F(Bitstream, SectionRulesDecideWhetherAFileIsAccepted) {
    struct Case {
        const char* what;
        Bytes file;
        CardStatus expected;
    };
    // "7a35t" sits inside this name, not at its start, which is still accepted.
    const std::string xilinx = std::string("xc7a35tcsg324") + '\0';
    const std::vector<Case> cases{
        {"name containing 7a35t in its middle", cat({part(std::string("ab7a35tcdefgh") + '\0'), data(4)}),
         CardStatus::Success},
        {"preamble of other bytes, any section order", cat({{0x00, 0x09, 0x0F, 0xF0}, data(4), part(xilinx)}),
         CardStatus::Success},
        {"name without a known part", cat({part(std::string("6slx150") + '\0'), data(4)}), CardStatus::InvalidPartType},
        {"empty name", cat({part(std::string(1, '\0')), data(4)}), CardStatus::InvalidPartType},
        {"name section of 16 bytes", cat({part(std::string("7a35t") + std::string(10, 'x') + '\0'), data(4)}),
         CardStatus::Success},
        {"name section of 17 bytes", cat({part(std::string("7a35t") + std::string(11, 'x') + '\0'), data(4)}),
         CardStatus::IllegalFile},
        {"name section of 0 bytes", cat({part(""), data(4)}), CardStatus::IllegalFile},
        {"0 byte as the last byte of an 'a' text", cat({section('a', std::string("design") + '\0'), part(NAME), data(4)}),
         CardStatus::Success},
        {"0 byte inside an 'a' text", cat({section('a', std::string("des\0ign", 7)), part(NAME), data(4)}),
         CardStatus::IllegalFile},
        {"0 byte inside a 'd' text", cat({section('d', std::string("0\0:00", 5)), part(NAME), data(4)}),
         CardStatus::IllegalFile},
        {"data without a part name", data(4), CardStatus::IllegalFile},
        {"part name without data", part(NAME), CardStatus::IllegalFile},
        {"empty file", {}, CardStatus::IllegalFile},
        {"data longer than the whole file", cat({part(NAME), {'e', 0, 0, 0x10, 0}, Bytes(100, 1)}),
         CardStatus::IllegalFile},
        {"data cut short by the end of the file", cat({part(NAME), {'e', 0, 0, 0, 50}, Bytes(20, 1)}),
         CardStatus::IllegalFile},
        {"'a' length larger than the file", cat({{'a', 0xFF, 0xFF}, Bytes(10, 'x')}), CardStatus::IllegalFile},
        {"nothing after both sections is read", cat({part(NAME), data(4), {'a', 0xFF, 0xFF, 'x', 0, 'y'}}),
         CardStatus::Success},
        {"a later name replaces an earlier one", cat({part(NAME), part(std::string("spartan") + '\0'), data(4)}),
         CardStatus::InvalidPartType},
    };
    // The cases show that a name section may be at most 16 bytes including its zero and must not
    // be empty. A zero byte may end an 'a' or 'd' text but not occur inside one. Bytes after the
    // name and data sections are ignored, and a later name replaces an earlier one.
    for (const Case& c : cases) EXPECT_EQ(load(c.file), c.expected) << c.what;
}

TEST_F(Bitstream, APartNameIsReadAsALineAndItsUnreadBytesAreScannedAsTags) {
    // "7a35t\n" ends the name; the section's remaining bytes ("e" and a 4-byte
    // length) are read as an 'e' section of their own.
    Bytes file = cat({section('b', std::string("7a35t\ne") + std::string("\0\0\0\x02", 4)), Bytes{'X', 'Y'}});
    std::unique_ptr<ConfigImage> image;
    // The 4-byte length inside the name section says 2, so exactly the 'X' and 'Y' that follow
    // become the data.
    ASSERT_EQ(load(file, &image), CardStatus::Success);
    EXPECT_EQ(image->data_length, 2u);
    EXPECT_EQ(image->data[0], 'X');
}

TEST_F(Bitstream, PathsThatAreNotRegularFilesAreRefusedWithoutReading) {
    std::unique_ptr<ConfigImage> image;
    // A null path or a null output pointer is refused before the file system is touched.
    EXPECT_EQ(LoadBitstreamFile(nullptr, &image), CardStatus::NullParameter);
    EXPECT_EQ(LoadBitstreamFile((dir_ / "none.bit").c_str(), nullptr), CardStatus::NullParameter);
    EXPECT_EQ(LoadBitstreamFile((dir_ / "none.bit").c_str(), &image), CardStatus::FileNotFound);
    // A directory, a character device and a FIFO are all refused as FileError; the FIFO case would
    // block on open if it were read.
    EXPECT_EQ(LoadBitstreamFile(dir_.path().c_str(), &image), CardStatus::FileError);
    EXPECT_EQ(LoadBitstreamFile("/dev/zero", &image), CardStatus::FileError);
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(LoadBitstreamFile(fifo.c_str(), &image), CardStatus::FileError);  // no writer: would block forever
    // Every call was refused, so the output pointer was never set.
    EXPECT_EQ(image, nullptr);
}

TEST_F(Bitstream, AMillionByteImageIsSentWholeWithItsTailAndConfiguresTheCard) {
    auto card = SimCard::attach();
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    // The records from opening are cleared, so only the configuration's requests and transfers are
    // counted.
    card->clear_records();
    const auto path = firmware(frequency_meter(), {.data_length = 1'000'000});
    ASSERT_EQ(ZestSC3ConfigureFromFile(h, path.c_str()), CardStatus::Success);

    const auto req = card->requests();
    // Configuration uses exactly two vendor requests: one to begin and one to read the status.
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].request, REQ_BEGIN_CONFIG);
    EXPECT_EQ(req[0].value, 0x4800);
    EXPECT_EQ(req[0].index, 0x000F);
    EXPECT_EQ(req[1].request, REQ_CONFIG_STATUS);
    const auto t = card->transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].pipe, 0x03);
    // The whole padded image (1,000,000 data bytes plus the tail) goes out in a single transfer on
    // pipe 0x03.
    EXPECT_EQ(t[0].length, 1'001'472u);
    EXPECT_EQ(card->image_bytes_received(), 1'001'472u);
    ASSERT_TRUE(card->design());
    EXPECT_EQ(card->design()->kind, sim::Design::Kind::FrequencyMeter);
    // A successful configuration reports no callback.
    EXPECT_TRUE(callbacks().empty());
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(Bitstream, TheCardsRepliesDecideTheOutcome) {
    struct Case {
        const char* what;
        sim::CardOptions options;
        CardStatus expected;
    };
    const std::vector<Case> cases{
        {"status reply 1", {.status_reply = 1}, CardStatus::Timeout},
        {"status reply 2", {.status_reply = 2}, CardStatus::InternalError},
        {"begin refused with reply 1", {.begin_reply = 1}, CardStatus::Timeout},
        {"begin request cannot be sent", {.refused_requests = {REQ_BEGIN_CONFIG}}, CardStatus::InternalError},
        {"status request cannot be sent", {.refused_requests = {REQ_CONFIG_STATUS}}, CardStatus::InternalError},
        {"no configuration pipe to abort", {.pipes = {}}, CardStatus::InternalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a clean bus and an empty callback list, so exactly one callback
        // per case can be counted.
        usb::detach_all();
        clear_callbacks();
        sim::CardOptions opts = c.options;
        std::vector<usb::PipeInfo> pipes = opts.pipes;
        // An empty pipe list marks the case that loses a pipe. The card is still attached with the
        // default pipes, so opening succeeds.
        if (pipes.empty()) opts.pipes = sim::CardOptions::default_pipes();
        auto card = SimCard::attach(opts);
        ZestSC3Handle h = nullptr;
        ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
        if (pipes.empty()) {
            // The pipe disappears after opening (the device was reconfigured).
            opts.pipes.erase(opts.pipes.begin() + 3);
            card->set_options(opts);
        }
        EXPECT_EQ(ZestSC3ConfigureFromFile(h, firmware(frequency_meter()).c_str()), c.expected);
        // Each failed configuration reports exactly one callback, naming the function, the handle
        // and the returned status.
        ASSERT_EQ(callbacks().size(), 1u);
        EXPECT_EQ(callbacks()[0].function, "ZestSC3ConfigureFromFile");
        EXPECT_EQ(callbacks()[0].handle, h);
        EXPECT_EQ(callbacks()[0].status, static_cast<std::uint32_t>(c.expected));
        EXPECT_FALSE(card->design());
        // A failed configuration leaves the card open, so closing it still succeeds.
        EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);  // the library leaves the card open
    }
}

TEST_F(Bitstream, TheFileIsCheckedBeforeTheHandle) {
    const auto bad_file = write_file("bad.bit", data(4));
    const auto good_file = firmware(frequency_meter());
    int not_a_card = 0;
    // The bad file is reported even though the handle is not a card, which shows the file is read
    // before the handle is checked.
    EXPECT_EQ(ZestSC3ConfigureFromFile(&not_a_card, bad_file.c_str()), CardStatus::IllegalFile);
    EXPECT_EQ(ZestSC3ConfigureFromFile(&not_a_card, good_file.c_str()), CardStatus::IllegalHandle);
    EXPECT_EQ(ZestSC3ConfigureFromFile(&not_a_card, nullptr), CardStatus::NullParameter);
    const auto cb = callbacks();
    ASSERT_EQ(cb.size(), 3u);
    for (const auto& r : cb) {
        EXPECT_EQ(r.function, "ZestSC3ConfigureFromFile");
        EXPECT_EQ(r.handle, &not_a_card);
    }
    // Only the first callback's message is checked: the one for a file of an unknown format.
    EXPECT_EQ(cb[0].message, "File format is not recognised");
}

TEST_F(Bitstream, AnImageThatIsMissingOrReleasedIsRefused) {
    SimCard::attach();
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    EXPECT_EQ(ConfigureFromImage(h, nullptr), CardStatus::IllegalImageHandle);
    ConfigImage released;
    // A zeroed magic marks an image that has been released.
    released.magic = 0;
    EXPECT_EQ(ConfigureFromImage(h, &released), CardStatus::IllegalImageHandle);
    // A null handle together with a released image gives IllegalHandle, so the handle is checked
    // before the image.
    EXPECT_EQ(ConfigureFromImage(nullptr, &released), CardStatus::IllegalHandle);
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(Bitstream, ImagesOfTheFirmwareMakerLoadAndNameTheirDesign) {
    using Kind = sim::Design::Kind;
    struct Case {
        const char* name;
        Kind kind;
        double mhz;
        bool pico;
        int photon_channel;  // -1: none
    };
    for (const Case& c : {Case{"frequency_meter.vesk", Kind::FrequencyMeter, 80, false, -1},
                          Case{"channels_detection.vesk", Kind::ChannelsDetection, 40, false, -1},
                          Case{"intensity_tracing_sma.vesk", Kind::IntensityTracing, 40, false, 0},
                          Case{"spectroscopy_20_ch2_1_sy0.vesk", Kind::Spectroscopy, 20, false, 2},
                          Case{"spectroscopy_80_ch1_0_sy1_100ps.vesk", Kind::Spectroscopy, 80, true, 1},
                          Case{"spectroscopy_40_ch6_0_sy1_100ps.vesk", Kind::Spectroscopy, 40, true, 0}}) {
        SCOPED_TRACE(c.name);
        // The design is chosen from the file name alone: the stem names the kind, the number gives
        // the laser MHz and a "_100ps" suffix sets pico.
        const auto design = firmware::design_for_name(c.name);
        ASSERT_TRUE(design);
        EXPECT_EQ(design->kind, c.kind);
        EXPECT_EQ(design->laser_mhz, c.mhz);
        EXPECT_EQ(design->pico, c.pico);
        if (c.photon_channel >= 0) {
            EXPECT_GT(design->rates_cps[c.photon_channel], 0);
        }

        std::unique_ptr<ConfigImage> image;
        ASSERT_EQ(LoadBitstreamFile(firmware(*design).c_str(), &image), CardStatus::Success);
        EXPECT_EQ(image->part_type, 1u);
        // Every image made here has 2048 data bytes, and decoding them gives back the same design.
        EXPECT_EQ(image->data_length, 2048u);
        EXPECT_EQ(sim::decode_design({image->data.get(), image->data_length}), design);
    }
    // Names outside the known set, and the known stem with another extension, give no design.
    EXPECT_FALSE(firmware::design_for_name("other.vesk"));
    EXPECT_FALSE(firmware::design_for_name("frequency_meter.bit"));
    EXPECT_FALSE(firmware::make_image(frequency_meter(), {.part_name = "xc7a35tcsg324-1L"}).ok());  // 16 characters
    EXPECT_FALSE(firmware::make_image(frequency_meter(), {.data_length = 10}).ok());
}

}  // namespace
}  // namespace vesk
