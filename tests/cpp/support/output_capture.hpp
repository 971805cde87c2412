#pragma once
// The lines a test's code writes on descriptors 1 and 2 (every line of the
// system goes there) while the capture is alive. Test failures printed
// meanwhile are captured too, so read the lines before asserting on them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vesk::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class OutputCapture {
public:
    // StdoutOnly leaves descriptor 2 alone.
    enum class Streams { Both, StdoutOnly };

    explicit OutputCapture(Streams streams = Streams::Both) : stderr_(streams == Streams::Both) {
        ::testing::internal::CaptureStdout();
        if (stderr_) ::testing::internal::CaptureStderr();
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // The first call of either ends the capture.
    const std::vector<std::string>& out() { return finish(), out_; }
    const std::vector<std::string>& err() { return finish(), err_; }

private:
    void finish() {
        if (done_) return;
        done_ = true;
        out_ = lines_of(::testing::internal::GetCapturedStdout());
        if (stderr_) err_ = lines_of(::testing::internal::GetCapturedStderr());
    }
    bool stderr_;
    bool done_ = false;
    std::vector<std::string> out_, err_;
};

}  // namespace vesk::testing
