#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace vesk {
namespace {

class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> seen;  // "target|level|text"

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        seen.push_back(fmt::format("{}|{}|{}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   static_cast<int>(msg.level),
                                   std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}
};

TEST(Log, RecordsCarryTheirTargetAndReachOnlyAttachedSinksAtTheirLevel) {
    EXPECT_FALSE(log::enabled(log::Level::err));  // no sink: records go nowhere
    log::error("a::b", "dropped");

    auto warn_sink = std::make_shared<CollectingSink>();
    auto all_sink = std::make_shared<CollectingSink>();
    log::attach_sink(warn_sink, log::Level::warn);
    EXPECT_FALSE(log::enabled(log::Level::info));
    log::attach_sink(all_sink);
    EXPECT_TRUE(log::enabled(log::Level::trace));

    log::info("vesk_lib::process::card_process", "Starting reader thread");
    log::error("vesk_lib::other", "Broken {}");  // braces are text, not a format
    log::detach_sink(all_sink);
    log::detach_sink(warn_sink);
    log::error("a::b", "dropped again");
    EXPECT_FALSE(log::enabled(log::Level::err));

    const int info = static_cast<int>(log::Level::info), err = static_cast<int>(log::Level::err);
    EXPECT_EQ(all_sink->seen, (std::vector<std::string>{
                                  fmt::format("vesk_lib::process::card_process|{}|Starting reader thread", info),
                                  fmt::format("vesk_lib::other|{}|Broken {{}}", err),
                              }));
    EXPECT_EQ(warn_sink->seen, (std::vector<std::string>{fmt::format("vesk_lib::other|{}|Broken {{}}", err)}));
}

}  // namespace
}  // namespace vesk
