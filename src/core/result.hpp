// Result<T, E>: a value or an error, never an exception. The engine's errors
// are values so that they can cross threads and the Python boundary intact.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace tonvik {

class Error;

// Wraps an error so that Result<T, E> can be built from it unambiguously,
// even when T and E are the same type.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class E2>
        requires std::is_constructible_v<E, E2&&>
    Result(Failure<E2>&& f) : v_(std::in_place_index<1>, std::move(f.error)) {}
    template <class E2>
        requires std::is_constructible_v<E, const E2&>
    Result(const Failure<E2>& f) : v_(std::in_place_index<1>, f.error) {}
    // An error converts implicitly when it cannot be mistaken for a value.
    template <class E2>
        requires(std::is_same_v<std::decay_t<E2>, E> && !std::is_constructible_v<T, E2 &&>)
    Result(E2&& e) : v_(std::in_place_index<1>, std::forward<E2>(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
    // Rvalue access returns by value, so `for (x : *make())` cannot dangle.
    T value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
    E error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>: success, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class E2>
        requires std::is_constructible_v<E, E2&&>
    Result(Failure<E2>&& f) : e_(std::move(f.error)) {}
    template <class E2>
        requires std::is_constructible_v<E, const E2&>
    Result(const Failure<E2>& f) : e_(f.error) {}
    template <class E2>
        requires std::is_same_v<std::decay_t<E2>, E>
    Result(E2&& e) : e_(std::forward<E2>(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace tonvik
