/*
 * Declares the method entries of the module functions so that the function table in module.cpp can
 * take their addresses; each one is defined in the source file of its function.
 */
#pragma once
// The method entries of the module functions (defined beside their bodies).
#include "binding/py.hpp"

namespace vesk::py {

extern PyMethodDef str_sum_def;
extern PyMethodDef set_fake_def;
extern PyMethodDef get_version_def;
extern PyMethodDef request_fcs_stop_def;
extern PyMethodDef reset_fcs_stop_def;
extern PyMethodDef request_stop_def;
extern PyMethodDef start_intensity_tracing_def;
extern PyMethodDef start_spectroscopy_def;
extern PyMethodDef get_spectroscopy_firmware_def;
extern PyMethodDef read_from_queue_def;
extern PyMethodDef pull_from_queue_def;
extern PyMethodDef check_card_def;
extern PyMethodDef detect_laser_frequency_def;
extern PyMethodDef detect_channels_connections_def;
extern PyMethodDef fluorescence_correlation_spectroscopy_def;
extern PyMethodDef average_fluorescence_correlation_spectroscopy_def;
extern PyMethodDef spectroscopy_time_tagger_def;
extern PyMethodDef intensity_time_tagger_def;

}  // namespace vesk::py
