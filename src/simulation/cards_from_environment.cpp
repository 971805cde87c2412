/*
 * Turns the text of the VESK_SIM_CARDS variable into simulated cards. parse_cards splits the text
 * into entries and settings and fills one CardOptions per entry. attach_from_environment reads the
 * variable once per process, parses it, and attaches cards only when the whole text parsed, so a
 * malformed value attaches no card and prints the parse error instead.
 */
#include "simulation/cards_from_environment.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "simulation/setting_text.hpp"

namespace vesk::sim {

using setting_text::parse_number;
using setting_text::split;
using setting_text::trim;

std::optional<std::vector<CardOptions>> parse_cards(std::string_view text, std::string* error) {
    // Every parse failure goes through here: the message is stored only when the caller passed a
    // string for it, and the whole list is dropped, so one bad setting also discards the cards
    // parsed before it.
    auto fail = [&](std::string msg) -> std::optional<std::vector<CardOptions>> {
        if (error) *error = std::move(msg);
        return std::nullopt;
    };
    std::vector<CardOptions> cards;
    for (std::string_view entry : split(text, ';')) {
        entry = trim(entry);
        // Empty entries, such as the one after a trailing ';', are skipped and take no position:
        // "card;;card" gives card ids 1 and 2.
        if (entry.empty()) continue;
        CardOptions c;
        // The default id is the card's position among the kept entries, counted from 1; a card_id
        // setting later in the same entry replaces it.
        c.card_id = static_cast<std::uint32_t>(cards.size() + 1);
        bool serial_given = false;
        for (std::string_view item : split(entry, ',')) {
            item = trim(item);
            // A bare "card" item is only a placeholder, so an entry of just "card" is a card with
            // every default.
            if (item.empty() || item == "card") continue;
            const std::size_t eq = item.find('=');
            const std::string_view key = trim(item.substr(0, eq));
            // Without '=' the key is the whole item and the value empty; has_value keeps "held"
            // apart from "held=", which has an empty value and so fails the held check.
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1));
            const bool has_value = eq != std::string_view::npos;
            bool ok = true;
            // A numeric setting fails when '=' is missing or the value is not wholly one number of
            // the target's type, so an out-of-range value such as refuse=256 for a byte fails as
            // well.
            auto number = [&](auto& out) { ok = has_value && parse_number(value, out); };
            if (key == "card_id") {
                number(c.card_id);
            } else if (key == "serial") {
                number(c.serial_number);
                // Recorded so the default serial below does not replace one given in the entry.
                serial_given = true;
            } else if (key == "fpga") {
                number(c.fpga_type);
            } else if (key == "held") {
                ok = !has_value;
                c.held = true;
            } else if (key == "stall_after") {
                std::uint64_t v = 0;
                number(v);
                c.stall_after_words = v;
            } else if (key == "fail_after") {
                std::uint64_t v = 0;
                number(v);
                c.fail_after_bytes = v;
            } else if (key == "refuse") {
                std::uint8_t v = 0;
                number(v);
                // Each refuse setting adds one more refused request code; repeated settings
                // accumulate.
                c.refused_requests.push_back(v);
            } else if (key == "begin_reply") {
                number(c.begin_reply);
            } else if (key == "status_reply") {
                std::uint8_t v = 0;
                number(v);
                c.status_reply = v;
            } else if (key == "no_pipe") {
                std::uint8_t v = 0;
                number(v);
                // Removes every pipe with that id, including one an earlier extra_ setting in the
                // same entry added, so the order of settings matters; an id with no pipe removes
                // nothing.
                std::erase_if(c.pipes, [&](const usb::PipeInfo& p) { return p.id == v; });
            } else if (key == "extra_bulk_pipe") {
                ok = !has_value;
                c.pipes.push_back({usb::PipeType::Bulk, 0x84});
            } else if (key == "extra_interrupt_pipe") {
                ok = !has_value;
                c.pipes.push_back({usb::PipeType::Interrupt, 0x85});
            } else if (key == "rate") {
                number(c.words_per_second);
                // The `ok &&` keeps a failed parse from being hidden by the range check that
                // follows it.
                ok = ok && c.words_per_second >= 0;
            } else {
                return fail(fmt::format("unknown setting \"{}\"", key));
            }
            if (!ok) return fail(fmt::format("bad setting \"{}\"", item));
        }
        // The default uses the final card_id: the second kept entry with no serial gets 1002, and
        // with card_id=7 it gets 1007.
        if (!serial_given) c.serial_number = 1000 + c.card_id;
        cards.push_back(std::move(c));
    }
    return cards;
}

void attach_from_environment() {
    static std::once_flag once;
    // The once_flag turns every later call into a no-op, even when the first call found no
    // variable or a bad value.
    std::call_once(once, [] {
        try {
            const auto text = env::get("VESK_SIM_CARDS");
            // An unset variable attaches nothing and prints nothing.
            if (!text) return;
            std::string error;
            auto cards = parse_cards(*text, &error);
            if (!cards) {
                console::err_line(fmt::format("VESK_SIM_CARDS not used: {}", error));
                return;
            }
            // Cards attach only after the whole text has parsed, so a bad later entry never leaves
            // the earlier ones attached.
            for (CardOptions& c : *cards) SimCard::attach(std::move(c));
        } catch (const std::exception&) {
            // Nothing attached: the bus stays empty.
        }
    });
}

}  // namespace vesk::sim
