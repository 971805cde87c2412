#pragma once
// Log records with a level and a target, through spdlog. One logger per target,
// made on first use. Nothing is recorded until a sink is attached (the module
// installs none); tests attach one to see the records.
//
//   vesk::log::info("vesk_lib::process::card_process", "Starting reader thread");
#include <memory>
#include <string_view>

#include <spdlog/common.h>

namespace vesk::log {

using Level = spdlog::level::level_enum;

// True when a record of this level would reach a sink; lets callers skip
// building an expensive text.
bool enabled(Level level) noexcept;

// Never throws: a logging failure is not the caller's failure.
void write(Level level, std::string_view target, std::string_view text) noexcept;

inline void trace(std::string_view target, std::string_view text) noexcept { write(Level::trace, target, text); }
inline void debug(std::string_view target, std::string_view text) noexcept { write(Level::debug, target, text); }
inline void info(std::string_view target, std::string_view text) noexcept { write(Level::info, target, text); }
inline void warn(std::string_view target, std::string_view text) noexcept { write(Level::warn, target, text); }
inline void error(std::string_view target, std::string_view text) noexcept { write(Level::err, target, text); }

// Records of every target at `level` and above go to `sink` as well. The
// logger name of each record is its target.
void attach_sink(spdlog::sink_ptr sink, Level level = Level::trace);
void detach_sink(const spdlog::sink_ptr& sink);

}  // namespace vesk::log
