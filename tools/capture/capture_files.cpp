// Captures and fake-mode configurations written to files (capture.hpp),
// each through a temporary name renamed into place once whole.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "capture/capture.hpp"

namespace vesk::capture {

namespace {

// Reads errno when called, so it must run right after the failing call, before anything else can
// change errno.
std::string errno_text(const std::filesystem::path& path, const char* what) {
    return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(errno));
}

// Little-endian bytes of a word, whatever the machine.
void put_le(unsigned char* out, std::uint32_t w) {
    // Shifts pick the bytes by value, so the byte order does not depend on the host. For example,
    // 0x12345678 becomes 78 56 34 12.
    out[0] = static_cast<unsigned char>(w);
    out[1] = static_cast<unsigned char>(w >> 8);
    out[2] = static_cast<unsigned char>(w >> 16);
    out[3] = static_cast<unsigned char>(w >> 24);
}

// Writes through a temporary name, renamed into place once whole.
class AtomicFile {
public:
    // The temporary file sits beside the target (the target path plus ".tmp"), so the rename stays
    // within one directory.
    explicit AtomicFile(std::filesystem::path path)
        : path_(std::move(path)), tmp_(path_.string() + ".tmp") {}
    // f_ is non-null only between a successful open and commit. An early error return therefore
    // closes and deletes the partial temporary file and leaves the target untouched.
    ~AtomicFile() {
        if (f_) {
            std::fclose(f_);
            std::error_code ec;
            std::filesystem::remove(tmp_, ec);
        }
    }
    // Copying is deleted because two copies would both close the same FILE and remove the same
    // temporary file.
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    Status<std::string> open() {
        f_ = std::fopen(tmp_.c_str(), "wb");
        if (!f_) return Err(errno_text(tmp_, "create"));
        return ok_unit;
    }
    // Needs a successful open first, since f_ must not be null. A short fwrite counts as failure.
    Status<std::string> write(const void* data, std::size_t n) {
        if (n != 0 && std::fwrite(data, 1, n, f_) != n) return Err(errno_text(tmp_, "write"));
        return ok_unit;
    }
    // Converts through a 64 KiB stack buffer, 16384 words per fwrite, so any span length uses the
    // same memory. For example, 40000 words are written as 16384, 16384 and 7232.
    Status<std::string> write_words(std::span<const std::uint32_t> words) {
        unsigned char buf[1 << 16];
        while (!words.empty()) {
            const std::size_t n = std::min(words.size(), sizeof buf / 4);
            for (std::size_t i = 0; i < n; ++i) put_le(buf + 4 * i, words[i]);
            if (auto s = write(buf, 4 * n); !s) return s;
            words = words.subspan(n);
        }
        return ok_unit;
    }
    // f_ is cleared first so the destructor does nothing afterwards, whatever the outcome. fclose
    // flushes buffered bytes, so its failure is reported as a write error; the message is taken
    // before remove can change errno.
    Status<std::string> commit() {
        std::FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) {
            auto e = errno_text(tmp_, "write");
            std::error_code ec;
            std::filesystem::remove(tmp_, ec);
            return Err(std::move(e));
        }
        std::error_code ec;
        std::filesystem::rename(tmp_, path_, ec);
        if (ec) {
            std::filesystem::remove(tmp_, ec);
            return Err(fmt::format("cannot rename {} to {}: {}", tmp_.string(), path_.string(),
                                   ec.message()));
        }
        return ok_unit;
    }

private:
    std::filesystem::path path_;
    std::filesystem::path tmp_;
    std::FILE* f_ = nullptr;
};

}  // namespace

Status<std::string> write_words(const std::filesystem::path& path,
                                std::span<const std::uint32_t> words) {
    AtomicFile f(path);
    if (auto s = f.open(); !s) return s;
    if (auto s = f.write_words(words); !s) return s;
    return f.commit();
}

Status<std::string> write_capture(const std::filesystem::path& path, const CaptureModel& model,
                                  CaptureTruth* truth) {
    // Checked before building the stream because the fill loop below would never end for an
    // endless stream.
    if (std::isinf(model.duration_ns))
        return Err(std::string("an endless stream cannot be written to a file"));
    auto stream = CaptureStream::create(model);
    if (!stream) return Err(std::move(stream).error());
    AtomicFile f(path);
    if (auto s = f.open(); !s) return s;
    // A 1 MiB heap buffer (2^18 words). The loop stops on the first short fill; a stream whose
    // length is an exact multiple ends with a fill of 0 words, which writes nothing.
    std::vector<std::uint32_t> piece(1 << 18);
    for (;;) {
        const std::size_t got = stream->fill(piece);
        if (auto s = f.write_words(std::span(piece).first(got)); !s) return s;
        if (got < piece.size()) break;
    }
    if (auto s = f.commit(); !s) return s;
    // Truth is copied only after a successful commit, so on any failure the caller's truth is left
    // as it was.
    if (truth) *truth = stream->truth();
    return ok_unit;
}

Status<std::string> write_fake_config(const std::filesystem::path& config_path,
                                      const std::filesystem::path& capture_path) {
    // The path text exactly as given, with no line end added.
    const std::string content = capture_path.string();
    AtomicFile f(config_path);
    if (auto s = f.open(); !s) return s;
    if (auto s = f.write(content.data(), content.size()); !s) return s;
    return f.commit();
}

}  // namespace vesk::capture
