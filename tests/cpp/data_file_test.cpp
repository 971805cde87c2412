/*
 * Tests the JSON headers of the data files and the frame that carries them: a four-byte magic, the
 * header's byte length as four little-endian bytes, the header text, then the raw records. The
 * header tests fix member order, null for absent or non-finite values, and how doubles and map
 * keys are written. The frame tests round-trip through encode_frame or write_frame and
 * parse_frame, and check that a wrong magic, a truncated frame or a bad descriptor is rejected.
 */
#include "experiments/data_file.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

// Builds a header with every optional member set. channels_name is given out of order to show that
// keys come out in ascending numeric order, "2" before "10".
SpectroscopyFileHeader spectroscopy_header() {
    SpectroscopyFileHeader h;
    h.file_type = "spectroscopy";
    h.phasors_file = "/home/u/.veskara/data/spectroscopy-phasors_2024-01-02_03-04-05.bin";
    h.data_file = "/home/u/.veskara/data/spectroscopy_2024-01-02_03-04-05.bin";
    h.channels = {2, 10, 0};
    h.channels_name = std::map<std::uint32_t, std::string>{{10, "ten"}, {2, "two"}};
    h.bin_width_micros = 1000;
    h.acquisition_time_millis = 5000;
    h.laser_period_ns = 12.5;
    h.tau_ns = 4.0;
    h.harmonics = 3;
    return h;
}

TEST(DataFileHeader, SpectroscopyTextWithEveryMemberInOrder) {
    EXPECT_EQ(spectroscopy_header().to_json(),
              R"({"file_type":"spectroscopy",)"
              R"("phasors_file":"/home/u/.veskara/data/spectroscopy-phasors_2024-01-02_03-04-05.bin",)"
              R"("data_file":"/home/u/.veskara/data/spectroscopy_2024-01-02_03-04-05.bin",)"
              R"("channels":[2,10,0],"channels_name":{"2":"two","10":"ten"},)"
              R"("bin_width_micros":1000,"acquisition_time_millis":5000,)"
              R"("laser_period_ns":12.5,"tau_ns":4.0,"harmonics":3})");
}

// The unset optionals are written as null while channels gives [] and bin_width_micros gives 0, so
// those two are always present. The Windows path checks that backslashes and quotes are escaped.
TEST(DataFileHeader, SpectroscopyAbsentAndNonFiniteValuesAreNull) {
    SpectroscopyFileHeader h;
    h.file_type = "phasors";
    h.data_file = R"(C:\data "x".bin)";
    // 1.0 / 0.0 is +infinity, and times 1000 it stays infinite, so it must be written as null.
    h.laser_period_ns = (1.0 / 0.0) * 1000;  // laser frequency 0
    h.harmonics = 1;
    EXPECT_EQ(h.to_json(),
              R"({"file_type":"phasors","phasors_file":null,"data_file":"C:\\data \"x\".bin",)"
              R"("channels":[],"channels_name":null,"bin_width_micros":0,"acquisition_time_millis":null,)"
              R"("laser_period_ns":null,"tau_ns":null,"harmonics":1})");

    h.tau_ns = std::nan("");
    // A map that is present but empty is written as {}, not null.
    h.channels_name.emplace();  // present but empty
    const auto j = nlohmann::json::parse(h.to_json());
    EXPECT_TRUE(j["tau_ns"].is_null());
    EXPECT_TRUE(j["channels_name"].is_object());
    EXPECT_TRUE(j["channels_name"].empty());
}

// Whole periods keep a ".0" so they read back as floating point. 1000 / 78 is written with its
// full digits.
TEST(DataFileHeader, LaserPeriodsOfTheSnappedFrequencies) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"}, {25.0, "25.0"}, {50.0, "50.0"}, {100.0, "100.0"}, {(1.0 / 78) * 1000, "12.82051282051282"},
    };
    for (const auto& [period, text] : cases) {
        DataFileHeader h{"time_tagger_spectroscopy", {1}, period};
        EXPECT_EQ(h.to_json(),
                  std::string(R"({"file_type":"time_tagger_spectroscopy","channels":[1],"laser_period_ns":)") + text +
                      "}");
    }
}

// This header has no file_type. By default it writes an empty channel_names object, a null
// acquisition time and a period of 25.0.
TEST(DataFileHeader, IntensityTracingText) {
    IntensityTracingFileHeader h;
    h.channels = {0, 3};
    h.bin_width_micros = 10;
    EXPECT_EQ(h.to_json(),
              R"({"channels":[0,3],"channel_names":{},"bin_width_micros":10,)"
              R"("acquisition_time_millis":null,"laser_period_ns":25.0})");

    // Names come in the map's own order: compare as parsed JSON.
    h.channel_names = {{0, "a"}, {3, "b"}, {12, "c"}};
    // Zero is a present value, so the acquisition time becomes 0, not null.
    h.acquisition_time_millis = 0;
    const auto j = nlohmann::ordered_json::parse(h.to_json());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"channels", "channel_names", "bin_width_micros",
                                              "acquisition_time_millis", "laser_period_ns"}));
    // Plain nlohmann::json orders object keys, so this comparison ignores the order the names were
    // written in.
    EXPECT_EQ(nlohmann::json::parse(h.to_json())["channel_names"],
              (nlohmann::json{{"0", "a"}, {"3", "b"}, {"12", "c"}}));
    EXPECT_EQ(j["acquisition_time_millis"], 0);
}

TEST(DataFileFrame, LengthCountsBytesNotCharacters) {
    SpectroscopyFileHeader h = spectroscopy_header();
    // "ü" is 0xC3 0xBC in UTF-8, so the header has one more byte than characters. The length field
    // must count the bytes.
    h.channels_name = std::map<std::uint32_t, std::string>{{0, "Grün"}};  // ü is two bytes
    const std::string header = h.to_json();
    const std::string frame = encode_frame(magic::spectroscopy, header);

    ASSERT_EQ(frame.size(), 8 + header.size());
    EXPECT_EQ(frame.substr(0, 4), "SP01");
    // Rebuilds the length from bytes 4 to 7, lowest byte first.
    const auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(frame[4])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(frame[5])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(frame[6])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(frame[7])) << 24;
    EXPECT_EQ(len, header.size());
    EXPECT_NE(header.find("\"Gr\xC3\xBCn\""), std::string::npos);
}

TEST(DataFileFrame, WrittenFileReadsBackWithRecordsAfterTheHeader) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string header = DataFileHeader{"time_tagger_intensity", {0, 1}, 25.0}.to_json();
    ASSERT_TRUE(write_frame(fileno(f), magic::intensity_time_tagger, header).ok());
    const std::string records("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    ASSERT_EQ(std::fwrite(records.data(), 1, records.size(), f), records.size());
    // Flushes the stdio-buffered records to the file before it is read back.
    std::fflush(f);

    std::rewind(f);
    // The buffer is bigger than the expected file, so resizing to fread's count leaves exactly the
    // file's bytes.
    std::string bytes(64 + header.size(), '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);

    ASSERT_EQ(bytes.size(), 8 + header.size() + records.size());
    const auto frame = parse_frame(bytes, magic::intensity_time_tagger);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header, header);
    EXPECT_EQ(frame->records, records);
    EXPECT_EQ(nlohmann::json::parse(frame->header)["file_type"], "time_tagger_intensity");

    // The same bytes are not a file of any other kind.
    for (const Magic& m : {magic::spectroscopy, magic::phasors, magic::spectroscopy_time_tagger,
                           magic::intensity_tracing}) {
        EXPECT_FALSE(parse_frame(bytes, m).has_value()) << m.view();
    }
}

TEST(DataFileFrame, WriteToAClosedDescriptorFails) {
    // -1 is no open descriptor, so the write reports EBADF in the system category.
    const auto r = write_frame(-1, magic::intensity_tracing, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::error_code(EBADF, std::system_category()));
}

TEST(DataFileFrame, TruncatedFramesAreRejected) {
    const std::string whole = encode_frame(magic::intensity_tracing, R"({"channels":[]})");
    EXPECT_TRUE(parse_frame(whole, magic::intensity_tracing).has_value());
    // A frame that ends right after its header parses, with empty records.
    EXPECT_TRUE(parse_frame(whole, magic::intensity_tracing)->records.empty());
    // Cuts at 0 and 3 end inside the magic, 4 and 7 inside the length, and 8 before the header.
    // The cut at 20 ends inside the 15-byte header of the 23-byte frame.
    for (std::size_t cut : {0u, 3u, 4u, 7u, 8u, 20u}) {
        EXPECT_FALSE(parse_frame(whole.substr(0, cut), magic::intensity_tracing).has_value()) << cut;
    }
}

TEST(DataFileFrame, MagicsAreTheFiveKinds) {
    EXPECT_EQ(magic::spectroscopy.view(), "SP01");
    EXPECT_EQ(magic::phasors.view(), "SPF1");
    EXPECT_EQ(magic::spectroscopy_time_tagger.view(), "STT1");
    EXPECT_EQ(magic::intensity_tracing.view(), "IT02");
    EXPECT_EQ(magic::intensity_time_tagger.view(), "ITT1");
}

}  // namespace
}  // namespace vesk
