/*
 * Gives code deep inside a run access to state that lasts for one main call, without passing that
 * state down as arguments. Constructing a MainCall makes it the thread's current one, and the
 * static methods read and write whatever is current. Row lists, matrices and checked generators
 * are stored by one step and picked up by a later one, mostly after tests that no one else holds
 * or has altered them. With no call open, the static methods store nothing and their callers get a
 * fresh object, an empty result or their own argument back.
 */
#include "main_call.hpp"

#include "../module/buffer.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/ops.hpp"
#include "../module/pages.hpp"
#include "../module/standard.hpp"
#include "../module/trace.hpp"
#include "aann.hpp"

namespace qf {

namespace {

thread_local MainCall* current_call = nullptr;

}  // namespace

// Calls nest like a stack: each remembers the one it covers and the destructor puts that back, so
// they must end in reverse order of their start, on the same thread.
MainCall::MainCall() noexcept : previous_(current_call) { current_call = this; }

MainCall::~MainCall() { current_call = previous_; }

MainCall::RatesOnly::RatesOnly(MainCall& call, PyObject* aann, PyObject* checked_time_data) noexcept : call_(call) {
    // The grant is given only when the callee is this module's own aann, as another callable would
    // never take it and it could reach a later, unrelated call.
    call_.grant_ = is_function_over(aann, &aann_spec) ? Grant{true, checked_time_data} : Grant();
}

MainCall::RatesOnly::~RatesOnly() { call_.grant_ = Grant(); }

MainCall::Grant MainCall::take_grant() noexcept {
    if (!current_call) return Grant();
    const Grant grant = current_call->grant_;
    // Cleared on reading, so one grant serves a single taker.
    current_call->grant_ = Grant();
    return grant;
}

Ref MainCall::row_numbers(PyObject* row_count) {
    MainCall* open = current_call;
    // The kept list fits only an equal count: with 500 numbers kept, a request for 500 takes them
    // and leaves nothing behind, while one for 400 builds a new list and leaves them in place.
    if (open && open->kept_rows_ && exact_size(row_count) == PyList_GET_SIZE(open->kept_rows_.get())) {
        return std::move(open->kept_rows_);
    }
    return list_of(call(builtin::range, row_count));
}

void MainCall::hand_on(Ref yy, PyObject* sample) {
    MainCall* open = current_call;
    if (!open || !PyList_CheckExact(yy.get()) || !is_sole_reference(yy) || !is_standard_sample(sample)) return;
    open->kept_rows_ = std::move(yy);
}

RowChoiceScratch* MainCall::row_choice_scratch() noexcept {
    return current_call ? &current_call->row_choice_ : nullptr;
}

Ref MainCall::reused_matrix(int slot, Py_ssize_t rows, Py_ssize_t columns) {
    if (!current_call) return {};
    // Taken out of its slot before the checks, so a matrix that fails any of them is dropped, and
    // the slot stays empty until keep_matrix fills it again.
    Ref matrix = std::move(current_call->matrices_[slot]);
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || !matrix || !numpy->is_plain_array(matrix) || !is_unseen(matrix)) return {};
    // Its shape, type, flags or base may have been changed by whoever had it.
    Ref base = try_getattr(matrix, "base");
    if (base.get() != Py_None || dtype_kind(matrix) != 'f' || !has_native_byte_order(matrix)) {
        drop_ordinary_failure();
        return {};
    }
    BufferView view(matrix, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
    if (!view || view->ndim != 2 || view->itemsize != 8 || view->shape[0] != rows || view->shape[1] != columns) {
        return {};
    }
    return matrix;
}

void MainCall::keep_matrix(int slot, PyObject* matrix) {
    if (current_call) current_call->matrices_[slot] = Ref::borrow(matrix);
}

namespace {

// The whole pages of `array`'s data to the bank, when it is a plain array
// that owns its data, nobody else holds (`refs` references: the caller's
// and those it knows of) and nobody watches.
void keep_pages_of(PyObject* array, Py_ssize_t refs) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || !numpy->is_plain_array(array) || Py_REFCNT(array) != refs) return;
    const Py_ssize_t offset = Py_TYPE(array)->tp_weaklistoffset;
    // Weak references do not show in the reference count, so the array's own weak reference slot
    // is read as well.
    if (offset > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(array) + offset)) return;
    Ref base = try_getattr(array, "base");
    if (base.get() != Py_None) {
        drop_ordinary_failure();
        return;
    }
    if (!has_default_allocator(array)) return;
    BufferView view(array, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
    if (view && view->len > 0) pages::keep(view->buf, static_cast<size_t>(view->len));
}

}  // namespace

void MainCall::keep_pages(PyObject* data) {
    for (Ref& matrix : matrices_) {
        if (matrix) keep_pages_of(matrix, 1);
        matrix = Ref();
    }
    const NumpyRefs* numpy = numpy_refs();
    if (!data || !numpy || !numpy->is_plain_array(data) || Py_REFCNT(data) != 1) return;
    // data = array.T: the view holds the decoded array, and here this handle.
    Ref decoded = try_getattr(data, "base");
    if (!decoded) {
        drop_ordinary_failure();
        return;
    }
    if (decoded.get() != Py_None) keep_pages_of(decoded, 2);
}

KeptModelArrays* MainCall::model_arrays() noexcept { return current_call ? &current_call->model_arrays_ : nullptr; }

bool MainCall::words_checked(PyObject* generator) noexcept {
    if (!current_call) return false;
    for (const Ref& checked : current_call->checked_generators_) {
        if (checked.get() == generator) return true;
    }
    return false;
}

void MainCall::note_words_checked(PyObject* generator) {
    // Two generators are all the draws look at; a few more in case either
    // is replaced during the run.
    if (current_call && current_call->checked_generators_.size() < 4) {
        // The reference held here keeps the generator alive, so its address cannot pass to another
        // object and words_checked may compare pointers alone.
        current_call->checked_generators_.push_back(Ref::borrow(generator));
    }
}

PyObject* MainCall::put_off_time_data(Ref stand_in, std::function<Ref()> make) {
    stand_in_ = std::move(stand_in);
    make_time_data_ = std::move(make);
    return stand_in_.get();
}

Ref MainCall::time_data_for(PyObject* time_data) {
    MainCall* open = current_call;
    if (!open || !open->stand_in_ || time_data != open->stand_in_.get()) return Ref::borrow(time_data);
    // Made at the first request and then kept, so later requests share one object.
    if (!open->time_data_) open->time_data_ = open->make_time_data_();
    return Ref::borrow(open->time_data_);
}

}  // namespace qf
