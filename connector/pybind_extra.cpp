// Helpers for the Python package layer (python/vxs_connector): the module
// surface stays as it is, and what the package adds on top reaches the
// store client through these functions.
#include "connector/pybind_extra.h"

namespace py = pybind11;

void bind_extra(py::module_& m) { (void)m; }
