// Running code with or without the interpreter lock.
#pragma once

#include <utility>

#include "python/binding/python.hpp"

namespace tonvik::py {

// Runs `body` with the interpreter lock released (it must not touch Python
// objects) and takes the lock back afterwards, also when `body` throws.
template <class F>
auto without_interpreter_lock(F&& body) -> decltype(body()) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } reacquire{PyEval_SaveThread()};
    return std::forward<F>(body)();
}

// Runs `body` holding the interpreter lock, from any thread (one the
// interpreter does not know included).
template <class F>
auto with_interpreter_lock(F&& body) -> decltype(body()) {
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{PyGILState_Ensure()};
    return std::forward<F>(body)();
}

}  // namespace tonvik::py
