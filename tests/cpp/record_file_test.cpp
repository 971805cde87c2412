#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "experiments/record_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using testing::FileSizeLimit;
using testing::OutputCapture;
using testing::read_file;
using testing::TempDir;

void put_records(RecordFile& f, int count, char fill) {
    for (int i = 0; i < count; ++i) {
        std::memset(f.tail(), fill, 9);
        f.used += 9;
    }
}

TEST(RecordFile, AFailedWriteLeavesOnlyWholeBlocks) {
    TempDir dir("vesk-record-file");
    const std::string path = dir.file("data.bin");
    RecordFile f;
    ASSERT_TRUE(f.create(path, "intensity tracing file", 4096));
    f.write_header(magic::intensity_tracing, "{}");
    put_records(f, 10, 'a');
    f.flush();
    const std::string before = read_file(path);
    ASSERT_EQ(before.size(), 4u + 4u + 2u + 90u);

    OutputCapture capture;
    {
        // Room for part of the next block only.
        FileSizeLimit limit(before.size() + 40);
        put_records(f, 10, 'b');
        f.flush();
    }
    EXPECT_TRUE(f.failed());
    EXPECT_FALSE(f.open());
    EXPECT_EQ(read_file(path), before);
    const auto& err = capture.err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], "Error writing intensity tracing file " + path + ": " + std::strerror(EFBIG));

    // Nothing more is written, nor reported, once failed.
    put_records(f, 1, 'c');
    f.flush();
    EXPECT_EQ(read_file(path), before);
}

// A file of fixed-size records keeps those of the failed block that reached
// it whole (a spectroscopy block can hold a whole run's records).
TEST(RecordFile, WithFixedRecordsAFailedWriteKeepsTheWholeRecordsThatFit) {
    TempDir dir("vesk-record-file");
    const std::string path = dir.file("data.bin");
    RecordFile f;
    ASSERT_TRUE(f.create(path, "spectroscopy file", 4096));
    f.keep_whole_records(9);
    f.write_header(magic::spectroscopy, "{}");
    put_records(f, 10, 'a');
    f.flush();
    const std::string before = read_file(path);
    OutputCapture capture;
    {
        FileSizeLimit limit(before.size() + 40);  // 4 records and 4 bytes of the fifth
        put_records(f, 10, 'b');
        f.flush();
    }
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(read_file(path), before + std::string(36, 'b'));
    EXPECT_EQ(capture.err().size(), 1u);
}

// Records of varying size: each here starts with its own length.
TEST(RecordFile, WithVaryingRecordsAFailedWriteKeepsTheWholeRecordsThatFit) {
    TempDir dir("vesk-record-file");
    const std::string path = dir.file("data.bin");
    RecordFile f;
    ASSERT_TRUE(f.create(path, "intensity tracing file", 4096));
    f.keep_whole_records([](const std::uint8_t* record) { return std::size_t{record[0]}; });
    f.write_header(magic::intensity_tracing, "{}");
    const std::string before = read_file(path);
    std::string records;
    for (std::uint8_t len : {5, 9, 13, 9, 5}) records += std::string(1, static_cast<char>(len)) + std::string(len - 1, 'r');
    std::memcpy(f.tail(), records.data(), records.size());
    f.used += records.size();
    OutputCapture capture;
    {
        FileSizeLimit limit(before.size() + 5 + 9 + 13 + 4);  // the fourth record only in part
        f.flush();
    }
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(read_file(path), before + records.substr(0, 27));
    EXPECT_EQ(capture.err().size(), 1u);
}

TEST(RecordFile, AHeaderThatDoesNotFitLeavesAnEmptyFile) {
    TempDir dir("vesk-record-file");
    const std::string path = dir.file("tags.bin");
    RecordFile f;
    ASSERT_TRUE(f.create(path, "time tagger file", 64));
    OutputCapture capture;
    {
        FileSizeLimit limit(6);
        f.write_header(magic::intensity_time_tagger, R"({"file_type":"time_tagger_intensity"})");
    }
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(capture.err().size(), 1u);
}

// A file given up while its run goes on keeps none of the pages its records
// were written to (a spectroscopy buffer can hold a gigabyte).
TEST(RecordFile, AFailedFileGivesItsRecordRoomBack) {
    TempDir dir("vesk-record-file");
    const std::string path = dir.file("tags.bin");
    const std::size_t room = std::size_t{8} << 20;
    RecordFile f;
    ASSERT_TRUE(f.create(path, "time tagger file", room));
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto resident_pages = [&] {
        std::vector<unsigned char> v(room / static_cast<std::size_t>(page));
        EXPECT_EQ(::mincore(f.buffer.data(), room, v.data()), 0);
        return std::count_if(v.begin(), v.end(), [](unsigned char c) { return (c & 1) != 0; });
    };
    std::memset(f.tail(), 'a', room);
    f.used = room;
    ASSERT_EQ(resident_pages(), static_cast<long>(room / static_cast<std::size_t>(page)));
    OutputCapture capture;
    {
        FileSizeLimit limit(1000);
        f.flush();
    }
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(capture.err().size(), 1u);
    EXPECT_EQ(resident_pages(), 0);
    // The room itself stays usable.
    std::memset(f.tail(), 'b', 4096);
    EXPECT_EQ(f.buffer.data()[4095], 'b');
}

TEST(RecordFile, CannotCreateInAMissingFolder) {
    TempDir dir("vesk-record-file");
    RecordFile f;
    EXPECT_FALSE(f.create(dir.file("missing/data.bin"), "intensity tracing file", 64));
    EXPECT_FALSE(f.open());
}

}  // namespace
}  // namespace vesk
