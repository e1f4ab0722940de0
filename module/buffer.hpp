// Exported buffers (PEP 3118) of numpy arrays, held for the life of a view.
#pragma once

#include <cstdint>
#include <type_traits>

#include "handle.hpp"
#include "trace.hpp"

namespace qf {

class BufferView {
public:
    // What a refused export does: raise (PyFailure), or, for the shortcuts
    // that fall back to the statements, leave the view empty with an
    // ordinary failure dropped (see drop_ordinary_failure).
    enum class OnRefusal { raise, fall_back };

    BufferView(PyObject* o, int flags, OnRefusal refusal = OnRefusal::raise) {
        held_ = PyObject_GetBuffer(o, &view_, flags) == 0;
        if (held_) return;
        if (refusal == OnRefusal::raise) fail();
        drop_ordinary_failure();
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    explicit operator bool() const { return held_; }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

    template <class T>
    T* as() const {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_;
    bool held_;
};

// The exported items are C `T`s as this machine stores them: the format
// names an 8-byte integer in native byte order, size and alignment ("q",
// "l", or either after "@"; numpy writes "=q" for an unaligned array and
// ">q" or "<q" for a foreign byte order), and every item sits at an address
// aligned for T.
template <class T>
bool holds_native(const Py_buffer& view) {
    static_assert(sizeof(T) == 8 && std::is_integral<T>::value && std::is_signed<T>::value,
                  "only the 8-byte signed integer is described here");
    if (view.itemsize != sizeof(T) || !view.format) return false;
    const char* f = view.format;
    if (*f == '@') ++f;
    const bool native_code = (f[0] == 'q' || (f[0] == 'l' && sizeof(long) == 8)) && f[1] == 0;
    if (!native_code || reinterpret_cast<uintptr_t>(view.buf) % alignof(T) != 0) return false;
    for (int d = 0; d < view.ndim; ++d) {
        if (view.strides && view.strides[d] % static_cast<Py_ssize_t>(alignof(T)) != 0) return false;
    }
    return true;
}

}  // namespace qf
