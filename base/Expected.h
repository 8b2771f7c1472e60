/*
 * Holds either a value at index 0 or an error at index 1 of one variant, so a function can return
 * a plain value or unexpected(e) and the caller tests the result before reading it.
 */
#pragma once

// A value or an error: the result type of operations that can fail (decoders, parsers, requests).

#include <cassert>
#include <utility>
#include <variant>

namespace tw {

template <typename E> struct Unexpected { E error; };

template <typename E> Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E> class Expected {
public:
    // Built by index, not by type, so T and E may be the same type.
    Expected(const T& value) : m_v(std::in_place_index<0>, value) {}
    Expected(T&& value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <typename G> Expected(Unexpected<G> u) : m_v(std::in_place_index<1>, std::move(u.error)) {}

    bool hasValue() const { return m_v.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    // Reading the side that is not held throws std::bad_variant_access, here and in error().
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const E& error() const { return std::get<1>(m_v); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> m_v;
};

} // namespace tw
