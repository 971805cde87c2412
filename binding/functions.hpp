#pragma once
// The method entries of the module functions (defined beside their bodies).
#include "binding/py.hpp"

namespace vesk::py {

extern PyMethodDef str_sum_def;
extern PyMethodDef set_fake_def;
extern PyMethodDef get_version_def;
extern PyMethodDef request_fcs_stop_def;
extern PyMethodDef reset_fcs_stop_def;

}  // namespace vesk::py
