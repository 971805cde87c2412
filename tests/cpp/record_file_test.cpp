#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

TEST(RecordFile, CannotCreateInAMissingFolder) {
    TempDir dir("vesk-record-file");
    RecordFile f;
    EXPECT_FALSE(f.create(dir.file("missing/data.bin"), "intensity tracing file", 64));
    EXPECT_FALSE(f.open());
}

}  // namespace
}  // namespace vesk
