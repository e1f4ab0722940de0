// The cleaning reply's body, read for line 169 when `requests.get` is
// requests' own.
//
// requests.get reads the body before it returns, ten kilobytes a call
// through four layers of Python; for a reply of months of samples that is
// a visible share of a test, and its time limit bounds each wait for the
// next bytes, so a service that trickles its reply holds main for as long
// as it trickles.  Here the request is made with stream=True, which stops
// requests after the head, and the body is then read through urllib3's
// own reader (the reads requests' loop makes, so the same errors in the
// same words) as fast as the socket gives it, within one limit for the
// whole body: the read limit of the time limit setting, counted from the
// head's arrival.  A body read past it fails as a read that timed out.
// The body is handed back to the response as requests stores it, so
// `response.content` and `response.text` read as they would have.
#pragma once

#include <cstddef>
#include <memory>

#include "../module/handle.hpp"
#include "reply_decoder.hpp"

namespace qf {

// A large body, read into pages of the module's own rather than into the
// bytes object requests would keep: the decoder may hand those pages back
// as it converts the samples, and the bytes object is made only if
// something is to read the response's content (hand_over_body).
class ReplyText final : public TextPages {
public:
    // Room for `size` bytes; null when the pages cannot be had.
    static std::unique_ptr<ReplyText> make(size_t size) noexcept;
    ~ReplyText();
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;

    const char* data() const noexcept { return base_; }
    size_t size() const noexcept { return size_; }
    char* room() noexcept { return base_; }

    void give_back(const char* begin, const char* end) noexcept override;
    char* writable(const char* at) noexcept override { return base_ + (at - base_); }
    void lose() noexcept override { lost_ = true; }
    bool lost() const noexcept { return lost_; }

private:
    ReplyText(char* base, size_t size, size_t mapped) noexcept : base_(base), size_(size), mapped_(mapped) {}

    char* base_;
    size_t size_;
    size_t mapped_;
    size_t given_from_ = 0, given_to_ = 0;  // the pages handed back, as offsets
    bool lost_ = false;
};

// `get` is requests' own get (and the session and adapter it uses are
// requests' own): stream=True only defers the body read.
bool is_standard_requests_get(PyObject* get);

// Reads the body of a response made by requests' own get with stream=True
// as requests.get would have read it, raising what it would have raised.
// `timeout` is the time limit passed to get.  A body that says how long it
// is, and is large, comes back as a ReplyText, and the response's content
// is then left to hand_over_body; any other is put into `response` here.
std::unique_ptr<ReplyText> read_reply_body(PyObject* response, PyObject* timeout);

// The body put into `response` as requests stores a body it has read.
// Raises SystemError if its text was handed back and could not be written
// again.
void hand_over_body(PyObject* response, std::unique_ptr<ReplyText> text);

}  // namespace qf
