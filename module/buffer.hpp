// Exported buffers (PEP 3118) of numpy arrays, held for the life of a view.
#pragma once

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

}  // namespace qf
