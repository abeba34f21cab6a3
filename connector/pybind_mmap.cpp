#include "connector/pybind_mmap.h"

#include <memory>

#include "connector/allocator.h"

namespace py = pybind11;

namespace {

// Exports a stretch of the mapping; holding the pin keeps the mapping and
// the threads that fill it alive.
struct MmapView {
    std::shared_ptr<void> pin;
    char* data;
    size_t size;
};

void release_view(IBuffer* buf) {
    if (buf->release() != 0) {
        delete buf;
    }
}

}  // namespace

void bind_mmap_view(py::module_& m) {
    py::class_<MmapView>(m, "MmapView", py::buffer_protocol()).def_buffer([](MmapView& v) {
        return py::buffer_info(v.data, 1, py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(v.size)}, {1}, true);
    });
}

py::object mmap_view(std::shared_ptr<void> pin, IBuffer* buf) {
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> holder(buf, release_view);
    if (buf->data() == nullptr) {
        return py::memoryview(py::bytes());
    }
    return py::memoryview(py::cast(MmapView{std::move(pin), buf->data(), buf->size()}));
}
