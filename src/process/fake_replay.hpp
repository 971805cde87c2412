#pragma once
// Fake mode: an experiment driven from a raw capture file instead of a card.
#include <cstdint>
#include <string>

#include "process/card_process.hpp"
#include "common/experiment.hpp"
#include "common/message_queue.hpp"
#include "util/result.hpp"

namespace vesk {

// The longest path the system opens (PATH_MAX less its terminating NUL).
inline constexpr std::uint64_t FAKE_CONFIG_MAX_BYTES = 4095;

// The whole content of the fake configuration file, exactly as stored (it
// names the capture file; nothing is trimmed). The error is a message text.
// Only regular files are read: a FIFO or device here would block the caller,
// which holds the process lock. A file of more than FAKE_CONFIG_MAX_BYTES is
// refused unread, with its size.
Result<std::string, std::string> read_fake_config(const std::string& path);

struct FakeReaderInputs {
    std::string capture_path;
    SharedExperiment experiment;  // the only handle; let go when the reader ends
    SharedQueue queue;
    SharedFlag stop_requested;
    SharedFlag active;
};

// Body of the fake reader thread: replays the capture file through the
// experiment, then clears `active` and calls the experiment's stop. The end
// sequence runs whatever the experiment throws; the exception is rethrown
// afterwards for the thread's owner to report.
void run_fake_reader(FakeReaderInputs in);

}  // namespace vesk
