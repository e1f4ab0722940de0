// Straight from the cleaning reply's JSON text to the arrays of lines 171-172.
//
// The statements decode the whole body into Python objects and then build
// arrays from the lists; for a reply of months of samples that is most of a
// test's time and several times the reply's size in memory.  This decoder
// reads the text once, checks it against the JSON grammar, and writes the
// numbers and time stamps straight into numpy arrays, reproducing the dtype
// numpy would infer.  It handles only the plain shapes a cleaning service
// sends; for anything else (NaN tokens, integers beyond int64, booleans,
// nulls, ragged or empty sample lists, mixed time stamps, repeated keys,
// escapes it would have to guess at, invalid UTF-8 where it matters, deep
// nesting, or text that is not JSON at all) it declines, and the statements
// run instead, so every error stays the standard library's own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "../module/handle.hpp"
#include "../module/trace.hpp"
#include "../module/standard.hpp"

namespace qf {

// Time stamps that are all plain strings (no escapes), kept as their JSON
// text: the time array made only when something is to read it.
struct PendingTimes {
    std::string text;  // the value of "TimeData", as scanned
    Py_ssize_t count = 0;
    Py_ssize_t width = 0;  // code points per cell

    // np.array(list(content["TimeData"])), the very array the decoder would
    // have made.
    Ref make(const NumpyRefs& numpy) const;
};

// The pages of a reply text that the decoder may hand back to the system
// while it converts the samples (see SampleText in reply_decoder.cpp).
class TextPages {
public:
    // [begin, end) of the text is not read again unless written first: the
    // whole pages inside it may go.
    virtual void give_back(const char* begin, const char* end) noexcept = 0;
    // The text at `at`, to write it again.
    virtual char* writable(const char* at) noexcept = 0;
    // What was handed back could not be written again: the text is lost.
    virtual void lose() noexcept = 0;
    // How much text is converted between two hand-backs.
    virtual size_t give_back_step() const noexcept { return size_t{1} << 20; }

protected:
    ~TextPages() = default;
};

struct DecodedReply {
    Ref content;     // {"BeforeCleanSamNum": ..., "AfterCleanSamNum": ...}, those present
    Ref data;        // np.array(list(content["ClearData"])).T
    Ref time_array;  // np.array(list(content["TimeData"])), before its reshape
    // Instead of time_array, when the stamps may stay unread (see below).
    std::shared_ptr<const PendingTimes> pending_times;

    // False when declined: the statements must decode the reply.
    explicit operator bool() const noexcept { return bool(data); }
};

// The decoded reply, or an empty one when the statements must decode it.
// Raises (PyFailure) only what is not its to drop (see shortcut), at the
// line of the statement whose work it was doing: 170 for the document and
// the counts, 171 for the sample matrix, 172 for the time array.  `loads`
// (the standard library's json.loads) turns the two sample counts into
// Python values.  With `stamps_unread` (nobody is known to read the time
// array yet) time stamps of plain strings are kept as pending_times rather
// than made into the array; a decline is decided before that, so it is the
// same either way.  With `pages`, the text of the samples may be handed
// back as they are converted; a decline writes it again first, so the text
// reads as it came whenever the decoder has not decoded it.
DecodedReply decode_reply(Frame& f, const char* text, size_t size, const NumpyRefs& numpy, PyObject* loads,
                          bool stamps_unread, TextPages* pages = nullptr);

}  // namespace qf
