/*
 * Checks that a log record reaches only the sinks attached when it is logged, each filtered by the
 * level it was attached with, and that a sink stores each record as target, the level's integer
 * value and the text joined by bars. enabled(level) reports whether any attached sink would take
 * that level.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

TEST(Log, RecordsCarryTheirTargetAndReachOnlyAttachedSinksAtTheirLevel) {
    EXPECT_FALSE(log::enabled(log::Level::err));  // no sink: records go nowhere
    log::error("a::b", "dropped");

    auto warn_sink = std::make_shared<testing::CollectingSink>();
    auto all_sink = std::make_shared<testing::CollectingSink>();
    // Attached at warn, this sink takes the error record below but not the info one.
    log::attach_sink(warn_sink, log::Level::warn);
    EXPECT_FALSE(log::enabled(log::Level::info));
    // With no level given, the sink takes every level down to trace.
    log::attach_sink(all_sink);
    EXPECT_TRUE(log::enabled(log::Level::trace));

    log::info("vesk_lib::process::card_process", "Starting reader thread");
    log::error("vesk_lib::other", "Broken {}");  // braces are text, not a format
    log::detach_sink(all_sink);
    log::detach_sink(warn_sink);
    log::error("a::b", "dropped again");
    EXPECT_FALSE(log::enabled(log::Level::err));

    const int info = static_cast<int>(log::Level::info), err = static_cast<int>(log::Level::err);
    // In fmt::format, "{{}}" yields a literal "{}", so the expected line holds the braces as
    // logged.
    EXPECT_EQ(all_sink->lines(), (std::vector<std::string>{
                                     fmt::format("vesk_lib::process::card_process|{}|Starting reader thread", info),
                                     fmt::format("vesk_lib::other|{}|Broken {{}}", err),
                                 }));
    EXPECT_EQ(warn_sink->lines(), (std::vector<std::string>{fmt::format("vesk_lib::other|{}|Broken {{}}", err)}));
}

}  // namespace
}  // namespace vesk
