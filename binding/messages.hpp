#pragma once
// Queue messages as Python values.
#include "binding/py.hpp"
#include "common/experiment_message.hpp"

namespace vesk::py {

// The tuple that pull_from_queue returns for a message; empty for the kinds it
// drops (channel detections).
//   IntensityUpdate     ((time_ns,), (c0, ..., c7))
//   SpectroscopyUpdate  ((channel,), (time_ns,), (b0, ..., b255))
//   End                 ("end",)
//   LaserFrequency      (period_ns, frequency_mhz)
//   PhasorPoints        (("sp_phasors",), (channel,), (harmonic,), ((g0, s0), ...))
PyRef message_to_tuple(const ExperimentMessage& message);

// The counts of an intensity update as a new list, for the read_from_queue callback.
PyRef counts_list(const IntensityUpdate& update);

}  // namespace vesk::py
