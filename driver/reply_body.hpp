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

#include "../module/handle.hpp"

namespace qf {

// `get` is requests' own get (and the session and adapter it uses are
// requests' own): stream=True only defers the body read.
bool is_standard_requests_get(PyObject* get);

// Reads the body of a response made by requests' own get with stream=True
// into `response`, as requests.get would have read it, raising what it
// would have raised.  `timeout` is the time limit passed to get.
void read_reply_body(PyObject* response, PyObject* timeout);

}  // namespace qf
