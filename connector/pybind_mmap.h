// What a memory-mapped object's read gives the host: a read-only
// memoryview of the mapping, no copy.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

class IBuffer;

// Registers the view's exporter type.
void bind_mmap_view(pybind11::module_& m);
// A memoryview of `buf` (a view of the mapping, released here); `pin` keeps
// the mapping alive while the host holds the view, even past close().
pybind11::object mmap_view(std::shared_ptr<void> pin, IBuffer* buf);
