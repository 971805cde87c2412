/*
 * Implements the session that each start runs inside. begin refuses a poisoned lock or an active
 * process, and reserve creates each output file and records it. hand_over drops a file from that
 * record, and the destructor removes whatever is still recorded and still empty.
 */
#include "binding/start_session.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/user_folders.hpp"
#include "platform/console.hpp"

namespace vesk::py {

StartSession::~StartSession() {
    std::string removed;
    for (const std::string& path : reserved_) {
        // Only what is still as the reservation left it: empty.
        struct stat st{};
        // A file that is gone, is not a regular file or has bytes in it is left alone; only a
        // successful unlink adds the path to the printed list.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
            ::unlink(path.c_str()) == 0) {
            removed += (removed.empty() ? "" : ", ") + path;
        }
    }
    // An unused name of a run that started (fake mode's raw capture) goes silently.
    if (!started_ && !removed.empty()) {
        // A destructor must not let an exception out, so any failure while writing the console
        // line is swallowed here.
        try {
            console::out_line("Empty files of the failed start removed: " + removed);
        } catch (...) {
            // The files are gone; only the line could not be made.
        }
    }
}

Status<StartFailure> StartSession::begin() {
    if (auto text = lock_.refuse_if_poisoned()) return Err(StartFailure{StartFailure::Kind::Runtime, std::move(*text)});
    if (lock_.process().is_active()) {
        return Err(fail_step("Error starting experiment",
                             ProcessError(ProcessErrorKind::ProcessAlreadyRunning).debug_text()));
    }
    return ok_unit;
}

Result<std::string, StartFailure> StartSession::reserve(std::string_view prefix, std::string_view sub,
                                                        std::string_view extension) {
    auto path = create_user_file(prefix, sub, extension);
    if (!path.ok()) return Err(StartFailure{StartFailure::Kind::Runtime, std::move(path).error().message});
    // The path is recorded only after the file exists, so the destructor only looks at files this
    // session created.
    reserved_.push_back(path.value());
    return std::move(path).value();
}

void StartSession::hand_over(const std::optional<std::string>& path) {
    // Erases every copy of the path; an empty optional or a path never reserved changes nothing.
    if (path) std::erase(reserved_, *path);
}

StartFailure StartSession::fail_step(std::string_view step, std::string text) {
    console::out_line(fmt::format("{}: {}", step, text));
    return StartFailure{StartFailure::Kind::Runtime, std::move(text)};
}

}  // namespace vesk::py
