#pragma once

// Root of the polymorphic families: objects are released through their
// virtual destructor.
class Object {
public:
    virtual ~Object() = default;
};
