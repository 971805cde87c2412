#include "platform/mapped_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using testing::TempDir;

class OpenFile {
public:
    OpenFile(const std::string& path, std::size_t bytes) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        std::vector<unsigned char> content(bytes);
        for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<unsigned char>(i * 7 + i / 4096);
        EXPECT_EQ(::write(fd_, content.data(), bytes), static_cast<ssize_t>(bytes));
        content_ = std::move(content);
    }
    ~OpenFile() { ::close(fd_); }
    int fd() const { return fd_; }
    const std::vector<unsigned char>& content() const { return content_; }

private:
    int fd_ = -1;
    std::vector<unsigned char> content_;
};

// A mapping from a page offset reads the file's bytes there; offsets off a
// page and empty lengths give no mapping; a moved mapping stays one.
TEST(MappedFile, ReadsTheFilesBytesFromAPageOffset) {
    TempDir dir;
    const std::size_t page = MappedFile::page_size();
    OpenFile f((dir / "f.bin").string(), 5 * page + 100);
    MappedFile m(f.fd(), page, 4 * page + 100);
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(m.size(), 4 * page + 100);
    EXPECT_TRUE(m.populate(0, m.size()));
    EXPECT_EQ(std::memcmp(m.data(), f.content().data() + page, m.size()), 0);
    EXPECT_FALSE(m.shrunk());
    EXPECT_FALSE(m.populate(page, 4 * page));  // past the mapping
    MappedFile moved = std::move(m);
    EXPECT_FALSE(m.valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_EQ(moved.data()[0], f.content()[page]);

    EXPECT_FALSE(MappedFile(f.fd(), 100, page).valid());
    EXPECT_FALSE(MappedFile(f.fd(), 0, 0).valid());
    EXPECT_FALSE(MappedFile(-1, 0, page).valid());
}

// A file cut short under its mapping: its pages past the new end read as
// zeros, the mapping says it shrank, and making them present fails; the
// pages still in the file keep their bytes.
TEST(MappedFile, PagesPastTheEndOfAShrunkFileReadAsZeros) {
    TempDir dir;
    const std::size_t page = MappedFile::page_size();
    OpenFile f((dir / "f.bin").string(), 8 * page);
    MappedFile m(f.fd(), 0, 8 * page);
    ASSERT_TRUE(m.valid());
    ASSERT_TRUE(m.populate(0, 8 * page));
    ASSERT_EQ(::ftruncate(f.fd(), static_cast<off_t>(3 * page + 10)), 0);
    EXPECT_FALSE(m.populate(4 * page, page));
    // The bytes of the fourth page up to the new end are kept; the page
    // itself is still the file's (the rest of it reads as zeros, as the
    // system gives a file's last page).
    EXPECT_EQ(std::memcmp(m.data(), f.content().data(), 3 * page + 10), 0);
    EXPECT_FALSE(m.shrunk());
    volatile const std::uint8_t* p = m.data();
    std::uint32_t sum = 0;
    for (std::size_t i = 4 * page; i < 8 * page; ++i) sum += p[i];
    EXPECT_EQ(sum, 0u);
    EXPECT_TRUE(m.shrunk());
    // Other mappings are not touched by it.
    OpenFile g((dir / "g.bin").string(), 2 * page);
    MappedFile other(g.fd(), 0, 2 * page);
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(other.data()[page + 1], g.content()[page + 1]);
    EXPECT_FALSE(other.shrunk());
}

// How a SIGBUS ends a process without our handler: by the signal, or under
// AddressSanitizer by its report and exit status 1.
bool ended_by_bus_error(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// A SIGBUS that is not a read past a watched mapping's file ends the
// process as it would without the handler: one raised, and a fault in a
// mapping of the program's own.
TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::size_t page = MappedFile::page_size();
    OpenFile f((dir / "f.bin").string(), 2 * page);
    // Each child runs this test again up to its death: its folder goes at
    // once, the open file serving on.
    std::filesystem::remove_all(dir.path());
    MappedFile watched(f.fd(), 0, 2 * page);
    ASSERT_TRUE(watched.valid());
    EXPECT_EXIT(std::raise(SIGBUS), ended_by_bus_error, "");
    EXPECT_EXIT(
        {
            MappedFile again(f.fd(), 0, page);  // the handler in place in this process too
            void* own = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, f.fd(), 0);
            if (own == MAP_FAILED || ::ftruncate(f.fd(), 0) != 0) std::_Exit(3);
            std::_Exit(static_cast<volatile const std::uint8_t*>(own)[page] == 0 ? 5 : 6);  // not reached
        },
        ended_by_bus_error, "");
}

}  // namespace
}  // namespace vesk
