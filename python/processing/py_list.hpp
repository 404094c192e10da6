// A new Python list made from a C++ range, one converted element per item.
#pragma once

#include <iterator>

#include "python/binding/ref.hpp"

namespace tonvik::py {

// `convert(item)` returns a new reference or a null Ref with an error set;
// the first failure makes the whole list fail. Items are passed as lvalues
// of the range, so a converter may move out of a range it owns.
template <class Range, class Convert>
Ref to_py_list(Range&& items, Convert&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return list;
    Py_ssize_t index = 0;
    for (auto&& item : items) {
        Ref obj = convert(item);
        if (!obj) return Ref();
        // PyList_SetItem steals the reference, also when it fails.
        if (PyList_SetItem(list.get(), index++, obj.release()) < 0) return Ref();
    }
    return list;
}

}  // namespace tonvik::py
