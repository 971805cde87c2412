#pragma once
// Simulated cards described by the environment variable VESK_SIM_CARDS, for
// Python tests and the demo, which cannot attach cards directly.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/sim_card.hpp"

namespace vesk::sim {

// Attaches the cards that VESK_SIM_CARDS describes, once per process (later
// calls do nothing). Cards are separated by ';', settings by ','. Settings:
// card_id=N, serial=N, fpga=N, held, stall_after=WORDS, fail_after=BYTES,
// refuse=CODE (repeatable), begin_reply=N, status_reply=N, no_pipe=ID,
// extra_bulk_pipe, extra_interrupt_pipe, rate=WORDS_PER_SECOND. Numbers are
// decimal or 0x-hex. An entry of just "card" is a card with the defaults:
// card_id = its position from 1, serial = 1000 + card_id. A variable that
// cannot be read attaches nothing and prints one line on standard error.
void attach_from_environment();

// Parses a VESK_SIM_CARDS value; nullopt with `error` set when malformed.
std::optional<std::vector<CardOptions>> parse_cards(std::string_view text, std::string* error);

}  // namespace vesk::sim
