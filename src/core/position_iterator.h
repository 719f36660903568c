// A forward iterator over a container that answers its elements by position (`container[at]`), for
// the flat records that hand out views instead of keeping objects: what it yields is a value made on
// each dereference. Any thread, as the container allows.
#pragma once

#include <cstddef>

namespace velmora {

template <class Container, class Value> struct PositionIterator {
    const Container* container = nullptr;
    std::size_t at = 0;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    Value operator*() const { return (*container)[at]; }
    PositionIterator& operator++() {
        ++at;
        return *this;
    }
    PositionIterator operator++(int) {
        PositionIterator was = *this;
        ++at;
        return was;
    }
    bool operator==(const PositionIterator& other) const { return at == other.at; }
};

} // namespace velmora
