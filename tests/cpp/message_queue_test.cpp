/*
 * Checks MessageQueue as a thread-safe FIFO of variant messages. pop never blocks: it gives an
 * empty optional when nothing is queued. push stores the queue's own copy, so a message keeps its
 * contents after the caller's value changes. Under four producers and three consumers, nothing is
 * lost or duplicated, and each producer's messages keep their order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/message_queue.hpp"

namespace vesk {
namespace {

TEST(MessageQueue, EmptyPopReturnsNothingThenPushedMessage) {
    MessageQueue q;
    EXPECT_FALSE(q.pop().has_value());
    q.push(LaserFrequency{12.5, 80.0});
    auto m = q.pop();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::get<LaserFrequency>(*m), (LaserFrequency{12.5, 80.0}));
    EXPECT_FALSE(q.pop().has_value());
}

TEST(MessageQueue, MessagesOwnTheirListsAndKeepOrder) {
    MessageQueue q;
    SpectroscopyUpdate u{std::vector<std::uint32_t>(256, 7), 100.0, 3};
    q.push(u);
    q.push(End{});
    u.histogram[0] = 99;  // the queued copy is the queue's own
    EXPECT_EQ(std::get<SpectroscopyUpdate>(*q.pop()).histogram[0], 7u);
    EXPECT_TRUE(std::holds_alternative<End>(*q.pop()));
}

// Each producer pushes increasing numbers; with several consumers popping at
// once, every message arrives exactly once, and each consumer sees every
// producer's messages in push order.
TEST(MessageQueue, ManyProducersManyConsumersNothingLostOrReordered) {
    MessageQueue q;
    constexpr int producers = 4, consumers = 3, per = 20000;
    std::atomic<int> done_producers{0};
    // Each consumer records (producer, sequence) pairs from the messages it pops: producer index
    // in counts[0], sequence in time_ns.
    std::vector<std::vector<std::pair<int, int>>> seen(consumers);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
        ts.emplace_back([&, p] {
            for (int i = 0; i < per; ++i) {
                IntensityUpdate u;
                u.counts[0] = static_cast<std::uint32_t>(p);
                u.time_ns = i;
                q.push(u);
            }
            done_producers.fetch_add(1);
        });
    for (int c = 0; c < consumers; ++c)
        ts.emplace_back([&, c] {
            for (;;) {
                auto m = q.pop();
                // An empty pop alone does not end a consumer: a producer may still be pushing.
                if (!m) {
                    if (done_producers.load() == producers) {
                        // A push can land between the empty pop and reading the counter, so one
                        // more pop is needed once all producers are done. Only an empty result
                        // then means the queue is drained.
                        m = q.pop();
                        if (!m) break;
                    } else {
                        std::this_thread::yield();
                        continue;
                    }
                }
                const auto& u = std::get<IntensityUpdate>(*m);
                seen[c].emplace_back(static_cast<int>(u.counts[0]), static_cast<int>(u.time_ns));
            }
        });
    for (auto& t : ts) t.join();
    std::vector<int> count(producers, 0);
    for (const auto& s : seen) {
        // Order is checked per consumer: sequences from one producer must rise within each
        // consumer's list.
        std::vector<int> last(producers, -1);
        for (auto [p, i] : s) {
            EXPECT_GT(i, last[p]);
            last[p] = i;
            ++count[p];
        }
    }
    // Summed over all consumers, each producer's count must equal per: a lost message lowers it
    // and a duplicate raises it.
    for (int p = 0; p < producers; ++p) EXPECT_EQ(count[p], per);
}

// A message pushed (by any thread) before another comes out first.
TEST(MessageQueue, FifoAcrossProducers) {
    MessageQueue q;
    std::thread a([&] { q.push(LaserFrequency{1, 1}); });
    // Joining before starting the second thread makes the first push happen before the second.
    a.join();
    std::thread b([&] { q.push(End{}); });
    b.join();
    EXPECT_TRUE(std::holds_alternative<LaserFrequency>(*q.pop()));
    EXPECT_TRUE(std::holds_alternative<End>(*q.pop()));
}

}  // namespace
}  // namespace vesk
