#pragma once
// The per-user folder ".veskara" in the home folder, its sub-folders
// ("firmwares", "bin", "data") and file names dated with the local time.
// Paths are returned as text with "/" separators. Only create_dated_file
// creates the file it names, and it never opens one that exists.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"
#include "util/result.hpp"

namespace vesk {

inline constexpr std::string_view USER_FOLDER_NAME = ".veskara";

// A per-user folder that cannot be created, or a home folder that is not
// valid text. The binding raises RuntimeError with `message` (after its own
// prefix where the function has one); background jobs report it and go on.
struct FolderError {
    std::string message;
    // The system's error when a call of the operating system failed.
    std::error_code code{};
    friend bool operator==(const FolderError&, const FolderError&) = default;
};

// $HOME when set and not empty, else the password database's home of the
// current user, else nothing.
std::optional<std::string> home_folder();

// `a` and `b` with one "/" between them, unless `a` is empty or already ends
// in "/".
std::string join_path(std::string_view a, std::string_view b);

// home_folder() (or "." without one) joined with ".veskara"; created with its
// missing parents when nothing exists there.
Result<std::string, FolderError> user_folder();

// user_folder() joined with `name`; created with its missing parents when
// nothing exists there. Something that exists (even a file) is returned as is.
Result<std::string, FolderError> user_subfolder(std::string_view name);

// "{prefix}_{local time as %Y-%m-%d_%H-%M-%S}.{extension}". One-second
// resolution: two calls within the same second give the same name.
std::string timestamped_file_name(std::string_view prefix, std::string_view extension);

// user_subfolder(sub) joined with timestamped_file_name(prefix, extension);
// the time is read after the folder exists.
Result<std::string, FolderError> user_file_path(std::string_view prefix, std::string_view sub,
                                                std::string_view extension);

// A new, empty file in `folder` named "{prefix}_{local time}.{extension}", or,
// when something of that name exists, "{prefix}_{local time}_2.{extension}",
// "_3" and so on. Created exclusively, so a file written earlier within the
// same second is never truncated or removed; the caller opens the returned
// path for writing (it is the caller's to remove again if it goes unused).
Result<std::string, FolderError> create_dated_file(std::string_view folder, std::string_view prefix,
                                                   std::string_view extension);

// Writes `bytes` to a hidden temporary file in `folder`, then gives it the
// name create_dated_file would choose ("{prefix}_{local time}.{extension}",
// else "_2", "_3" and so on), never replacing a file: a reader never meets
// the file half-written, and nothing written earlier within the same second
// is lost. Returns the path, or the failure's text (nothing is left behind).
Result<std::string, std::string> write_dated_file(std::string_view folder, std::string_view prefix,
                                                  std::string_view extension, std::string_view bytes);

// Gives the file at `from` the name `to` unless something has that name
// (then EEXIST): 0 or the system's error number.
int rename_exclusive(const std::string& from, const std::string& to);

// create_dated_file in user_subfolder(sub).
Result<std::string, FolderError> create_user_file(std::string_view prefix, std::string_view sub,
                                                  std::string_view extension);

// Creates every missing folder of `path`, one component at a time from its
// beginning ("/" for an absolute path, the current folder for a relative
// one). Folders made before a failure stay.
Status<FirmwareError> create_folders(std::string_view path);

}  // namespace vesk
