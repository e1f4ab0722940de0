// What one call of main shares with the aann calls it makes on its thread.
//
// main opens a `MainCall` for its whole run; the module's own aann, called
// through the interpreter, finds it as the current call of main on the
// thread.  It carries what nothing else may see:
//
//   - the row-number list of line 44, list(range(R)), kept between the
//     scenarios.  A large test draws its rows from 200,000 row numbers per
//     scenario, and making that many int objects anew each time is a visible
//     share of its run.  The list is handed on only when nothing but the
//     standard library's random.sample has seen it, which neither keeps nor
//     changes its population.
//
//   - the grant to leave the time-stamp list of line 78 unmade.  main reads
//     three rates of each scenario result and drops the rest; while a
//     `RatesOnly` is open over this module's own aann, the next call entering
//     that aann takes the grant (so a call made from inside the detection
//     routine still gets a whole result) and leaves the list unmade wherever
//     making it could not fail: listing tens of thousands of stamps per
//     scenario that nobody reads is a visible share of a large test.  Such a
//     result holds None under "time_stamp".
//
//   - the generators whose words have been found in their own memory:
//     numpy's global bit generator where its capsule points (draws.cpp)
//     and the random module's hidden instance (sample_rows.cpp).  Reading
//     and writing them there instead of through their state methods saves
//     the dicts, arrays and tuples of 625 ints of every scenario, and the
//     check that the two agree is made once per call of main.
//
//   - the scratch vectors of the row choice (sample_rows.cpp), so that a
//     large test does not take fresh pages for them in every scenario; up
//     to a bound, beyond which they are let go after each use.
//
//   - the magnitudes and the fault sample of the last scenario (draws.cpp),
//     whose memory the next scenario writes its own into when nothing but
//     this call holds them any more.
//
//   - the model's arrays of lines 58-61, as private copies (model_arrays.hpp).
//
//   - at its end, the pages of the large arrays that die with it, for the
//     page bank (module/pages.hpp) to give the next large test.
//
//   - the time matrix of line 172, put off.  When main's aann is this
//     module's own, the stamps are only ever passed to it, and under the
//     grant it never reads their cells; the matrix (four bytes a character,
//     several times the stamps' text) is then made only if something is to
//     read it after all: an aann that is no longer this module's, or a row
//     choice the shortcuts leave to numpy.  Until then main passes a stand-in
//     of the same type, shape and dtype whose every cell is one cell's memory.
//
// A main called from inside the detection routine opens its own MainCall;
// the outer one is current again when it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../module/handle.hpp"
#include "model_arrays.hpp"

namespace qf {

// Random.sample's pool of row numbers and its bitmap of rows taken.
struct RowChoiceScratch {
    std::vector<int64_t> pool;
    std::vector<uint64_t> seen;
    // Vectors up to this many bytes are kept between the scenarios.
    static constexpr size_t kept_bytes = size_t{64} << 20;
    void trim() {
        if (pool.capacity() * sizeof(int64_t) > kept_bytes) std::vector<int64_t>().swap(pool);
        if (seen.capacity() * sizeof(uint64_t) > kept_bytes) std::vector<uint64_t>().swap(seen);
    }
};

class MainCall {
public:
    MainCall() noexcept;
    ~MainCall();
    MainCall(const MainCall&) = delete;
    MainCall& operator=(const MainCall&) = delete;

    struct Grant {
        bool granted = false;
        // A time matrix whose text cells are known to hold code points only
        // (none past U+10FFFF), so that the stamps need not be looked at to
        // know that listing them would succeed.  Borrowed, for an identity
        // test only.
        PyObject* checked_time_data = nullptr;
    };

    // main's call of `aann` (line 191): grants the call entering this
    // module's aann next, when `aann` is that function.
    class RatesOnly {
    public:
        RatesOnly(MainCall& call, PyObject* aann, PyObject* checked_time_data) noexcept;
        ~RatesOnly();
        RatesOnly(const RatesOnly&) = delete;
        RatesOnly& operator=(const RatesOnly&) = delete;

    private:
        MainCall& call_;
    };

    // --- for aann, about the current call of main on this thread --------------

    // The grant of the call now entering aann, if any; takes it.
    static Grant take_grant() noexcept;

    // list(range(row_count)): the kept list when it fits, else a new one.
    static Ref row_numbers(PyObject* row_count);

    // `yy` went only to `sample`; keep it for the next scenario when `sample`
    // is the standard library's and nobody else holds the list.
    static void hand_on(Ref yy, PyObject* sample);

    // Whether `generator`'s words were checked against its state during the
    // current call of main; and the note that they were.
    static bool words_checked(PyObject* generator) noexcept;
    static void note_words_checked(PyObject* generator);

    // The row choice's scratch of the current call of main; null outside one.
    static RowChoiceScratch* row_choice_scratch() noexcept;

    // The matrix kept in `slot` (0 or 1) when it is (rows, columns) of
    // float64 and nobody else can reach it, for the caller to fill anew;
    // else empty, the kept one let go.
    static Ref reused_matrix(int slot, Py_ssize_t rows, Py_ssize_t columns);
    // `matrix` kept in `slot`, when a call of main is open.
    static void keep_matrix(int slot, PyObject* matrix);

    // At the end of a call of main: the pages of the sample matrix `data`
    // (main's transposed view of the decoded array) and of the last
    // scenario's matrices to the page bank (module/pages.hpp), each where
    // nothing but this call can reach it any more, as it is about to be
    // freed.  May raise only what drop_ordinary_failure lets through.
    void keep_pages(PyObject* data);

    // The model arrays kept in the current call of main; null outside one.
    static KeptModelArrays* model_arrays() noexcept;

    // Puts off the time matrix: `stand_in` goes where it would, `make` makes
    // it.  Returns the stand-in.
    PyObject* put_off_time_data(Ref stand_in, std::function<Ref()> make);

    // The time matrix `time_data` stands for: the matrix itself, made now if
    // need be, when it is the stand-in of the current call; else itself.
    static Ref time_data_for(PyObject* time_data);

private:
    MainCall* previous_;
    Ref kept_rows_;
    std::vector<Ref> checked_generators_;
    KeptModelArrays model_arrays_;
    RowChoiceScratch row_choice_;
    Ref matrices_[2];
    Grant grant_;
    Ref stand_in_, time_data_;
    std::function<Ref()> make_time_data_;
};

}  // namespace qf
