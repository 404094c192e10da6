// Exclusive use of an object for the length of one method call. Methods run
// with the interpreter lock held, so a second call can only arrive while
// the first runs Python code (re-entrancy, or another thread getting the
// lock meanwhile); it is refused instead of seeing half-changed state.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

class InUseFlag {
public:
    bool in_use = false;
};

class ExclusiveUse {
public:
    // Check `acquired()`: when false, RuntimeError "tonvik.X object is already
    // in use" is set (`type_name` "tonvik.X").
    ExclusiveUse(InUseFlag& flag, const char* type_name) : flag_(flag) {
        if (flag_.in_use) {
            PyErr_Format(PyExc_RuntimeError, "%s object is already in use", type_name);
            return;
        }
        flag_.in_use = true;
        acquired_ = true;
    }
    ~ExclusiveUse() {
        if (acquired_) flag_.in_use = false;
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    bool acquired() const { return acquired_; }

private:
    InUseFlag& flag_;
    bool acquired_ = false;
};

}  // namespace tonvik::py
