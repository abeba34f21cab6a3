// Bindings the Python package layer builds on, beside the module surface:
// aborting an upload, the store's object operations (stat, delete, copy, an
// empty put) and listing entries with their size and time. Kept apart from
// the surface's own bindings; registered into the same native module.
#pragma once

#include <pybind11/pybind11.h>

// Registers the helpers (names begin with "_") on the native module.
void bind_extra(pybind11::module_& m);
