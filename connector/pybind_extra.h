// Bindings the Python package layer builds on, beside the module surface:
// aborting an upload, the store's object operations (stat, delete, copy, an
// empty put) and listing entries with their size and time. Kept apart from
// the surface's own bindings; registered into the same native module.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <vector>

class IDataObject;

// Registers the helpers (names begin with "_") on the native module.
void bind_extra(pybind11::module_& m);

// Lent bytes: a write object sends whole parts straight from an immutable
// bytes object, which it holds a reference to until they are sent.
// Null unless `obj` is a write object and `source` an exact bytes object.
class DataObjectWrite* lendable_writer(IDataObject& obj, pybind11::handle source);
// Writes `source` through `writer` without the interpreter lock (the
// caller released it and serialises the object's calls); the reference
// taken before, with the lock, is handed back in `*released` unless kept.
ssize_t write_bytes_unlocked(DataObjectWrite& writer, PyObject* source,
                             std::vector<void*>* released);
// The bytes a write object no longer holds, appended to `*released`; as
// above, without the lock and serialised with the object's calls.
void take_released_unlocked(IDataObject& obj, std::vector<void*>* released);
// With the interpreter lock: drops the references.
void drop_released(const std::vector<void*>& released);
