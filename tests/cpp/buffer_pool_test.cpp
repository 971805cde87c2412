// The pool of card buffers, the raw capture file and the no-data rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "process/buffer_pool.hpp"
#include "process/raw_capture.hpp"
#include "process/run_threads.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = BufferPool::Put::Outcome;
using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;

BufferPool::Buffer put(BufferPool& pool, std::size_t expected_slot) {
    auto p = pool.put_new(4);
    EXPECT_EQ(p.outcome, Outcome::Done);
    EXPECT_EQ(p.slot, expected_slot);
    return p.buffer;
}

// Takes the buffer the processing thread would take next, and releases it.
BufferPool::Buffer take_and_release(BufferPool& pool) {
    auto t = pool.take();
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(pool.take(), t);  // taking leaves it in its slot
    EXPECT_TRUE(pool.release(t.get()));
    return t;
}

TEST(BufferPool, NewBuffersAreZeroAndGoIntoTheLowestEmptySlot) {
    BufferPool pool;
    EXPECT_EQ(pool.take(), nullptr);
    auto a = put(pool, 0);
    auto b = put(pool, 1);
    auto c = put(pool, 2);
    ASSERT_EQ(a->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a->data()[i], 0u);
    EXPECT_TRUE(pool.release(b.get()));
    EXPECT_FALSE(pool.release(b.get()));  // no slot holds it any more
    auto d = put(pool, 1);
    EXPECT_EQ(pool.filled(), 3u);
    pool.empty_all();
    EXPECT_EQ(pool.filled(), 0u);
    EXPECT_EQ(pool.take(), nullptr);
    EXPECT_FALSE(pool.release(a.get()));
    EXPECT_EQ(a.use_count(), 1);  // the slots let go of their shares
}

// The processing thread works on the buffer in slot 0 while the card reader
// fills slots 1 and 2; slot 0, once released, takes a newer buffer. Buffers
// must still come out in the order the card filled them, or the words of a
// run are handed over out of order.
TEST(BufferPool, TakeFollowsFillOrderNotSlotNumbers) {
    BufferPool pool;
    auto a = put(pool, 0);
    auto b = put(pool, 1);
    auto c = put(pool, 2);
    EXPECT_EQ(take_and_release(pool), a);
    auto d = put(pool, 0);
    EXPECT_EQ(take_and_release(pool), b);
    auto e = put(pool, 1);
    EXPECT_EQ(take_and_release(pool), c);
    EXPECT_EQ(take_and_release(pool), d);
    EXPECT_EQ(take_and_release(pool), e);
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(BufferPool, FullPoolAndFailedAllocationMakeNoBuffer) {
    BufferPool pool;
    std::vector<BufferPool::Buffer> held;
    for (std::size_t i = 0; i < BufferPool::BUFFER_POOL_SLOTS; ++i) held.push_back(put(pool, i));
    auto full = pool.put_new(4);
    EXPECT_EQ(full.outcome, Outcome::Full);
    EXPECT_EQ(full.buffer, nullptr);

    pool.empty_all();
    // More bytes than the address space holds.
    auto huge = pool.put_new(std::numeric_limits<std::size_t>::max() / 2);
    EXPECT_EQ(huge.outcome, Outcome::NoMemory);
    EXPECT_EQ(pool.filled(), 0u);
    put(pool, 0);
}

// A recycled buffer comes back, as it is, for the next put of its size; one of
// another size, or one held when the pool is emptied, is let go.
TEST(BufferPool, RecycledBufferIsReusedForTheSameSizeOnly) {
    BufferPool pool;
    auto a = put(pool, 0);
    EXPECT_FALSE(pool.recycle(nullptr));
    EXPECT_TRUE(pool.recycle(a.get()));
    EXPECT_EQ(pool.filled(), 0u);
    EXPECT_FALSE(pool.recycle(a.get()));  // no slot holds it any more
    EXPECT_EQ(a.use_count(), 2);         // kept for reuse

    auto other = pool.put_new(8);  // another size: a new buffer
    ASSERT_EQ(other.outcome, Outcome::Done);
    EXPECT_NE(other.buffer, a);
    auto again = put(pool, 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(pool.take(), other.buffer);  // still in the order put

    EXPECT_TRUE(pool.recycle(again.get()));
    pool.empty_all();
    EXPECT_EQ(a.use_count(), 2);  // `a` and `again`: the pool let go
}

TEST(NoDataLimit, EndsOnceMoreThanSixtyWholeSecondsHavePassed) {
    const RunTimings t;
    const std::pair<std::chrono::nanoseconds, bool> cases[] = {
        {0s, false}, {59s, false}, {60s, false}, {60999ms, false}, {61s, true}, {61001ms, true}, {3600s, true},
    };
    for (const auto& [elapsed, expired] : cases) EXPECT_EQ(t.no_data_expired(elapsed), expired) << elapsed.count();

    RunTimings short_limit;
    short_limit.no_data_unit = 100ms;
    short_limit.no_data_limit_units = 3;
    EXPECT_FALSE(short_limit.no_data_expired(399ms));
    EXPECT_TRUE(short_limit.no_data_expired(400ms));
}

// The file is made when missing, or taken when the caller made it empty for
// the run; either way it receives the words as they lie in memory.
TEST(RawCapture, WritesLittleEndianWordsToANewOrEmptyFile) {
    TempDir dir;
    std::ofstream(dir / "reserved.bin");
    for (const char* name : {"new.bin", "reserved.bin"}) {
        const auto path = dir / name;
        auto raw = RawCapture::create(path.string());
        ASSERT_TRUE(raw.ok()) << name;
        const std::uint32_t words[] = {0x04030201, 0xDDCCBBAA};
        ASSERT_TRUE(raw->append(words).ok());
        ASSERT_TRUE(raw->append(std::span<const std::uint32_t>(words, 1)).ok());
        EXPECT_EQ(read_file(path), std::string("\x01\x02\x03\x04\xAA\xBB\xCC\xDD\x01\x02\x03\x04", 12));
    }
}

TEST(RawCapture, CreationFailuresGiveTheSystemMessage) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "missing" / "raw.bin").string(), "No such file or directory"},
        {(dir / "folder").string(), "Is a directory"},
        {std::string("raw\0.bin", 8), "Invalid argument"},
        {(dir / "earlier.bin").string(), "File exists"},  // another run's words: left as they are
    };
    std::ofstream(dir / "earlier.bin") << "an earlier run's words";
    for (const auto& [path, error] : cases) {
        auto raw = RawCapture::create(path);
        ASSERT_FALSE(raw.ok()) << path;
        EXPECT_EQ(raw.error(), error);
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(read_file(dir / "earlier.bin"), "an earlier run's words");
}

// A write that runs out of room (here the file-size limit, as a full disk
// would) leaves the file holding only the whole chunks before it.
TEST(RawCapture, FailedWriteCutsTheFileBackToWholeChunks) {
    TempDir dir;
    const auto path = dir / "raw.bin";
    auto raw = RawCapture::create(path.string());
    ASSERT_TRUE(raw.ok());
    std::vector<std::uint32_t> chunk(10, 0x11111111);

    auto limit = std::make_unique<FileSizeLimit>(40 + 6);  // room for one chunk and part of the next
    const auto first = raw->append(chunk);
    const auto second = raw->append(chunk);
    limit.reset();

    EXPECT_TRUE(first.ok());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "File too large");
    EXPECT_EQ(fs::file_size(path), 40u);
    // Later chunks go on after the whole ones.
    ASSERT_TRUE(raw->append(std::span<const std::uint32_t>(chunk.data(), 1)).ok());
    EXPECT_EQ(fs::file_size(path), 44u);
}

}  // namespace
}  // namespace vesk
