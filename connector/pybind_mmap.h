// What a memory-mapped object's read gives the host: a read-only
// memoryview of the mapping, no copy.
#pragma once

#include <pybind11/pybind11.h>
#include <stddef.h>

class DataObjectMmapRO;

// Registers the view's exporter type.
void bind_mmap_view(pybind11::module_& m);
// A memoryview of the next `count` bytes; it keeps the mapping alive while
// the host holds it, even past close(). Raises like every read.
pybind11::object mmap_read(DataObjectMmapRO& obj, size_t count);
