// Iterators hand data objects to the host one at a time; a null result ends
// the iteration.
#pragma once

#include <stdint.h>

#include "connector/object.h"

class IDataObjectIterator : public Object {
public:
    // Prepares and starts background work: 0, or a negative value.
    virtual int init() = 0;
    // The next object, owned by the caller, or null at the end.
    virtual IDataObject* next() = 0;
    // Hands an object to the iterator's queue; iterators without one ignore it.
    virtual void push(IDataObject* obj) {}

    bool include_errors = false;
    uint64_t size = 0;  // objects it will produce, where known
};
