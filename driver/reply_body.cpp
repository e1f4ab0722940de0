#include "reply_body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "../module/compat.hpp"
#include "../module/constants.hpp"
#include "../module/ops.hpp"
#include "../module/pages.hpp"
#include "../module/standard.hpp"
#include "../module/trace.hpp"
#include "keys.hpp"

namespace qf {

namespace {

// Bytes asked of each read.  A read hands back what the socket holds, up to
// this, so that the time limit is looked at between any two waits.
constexpr Py_ssize_t read_size = Py_ssize_t{1} << 20;

// The read limit of a time limit as requests takes it (seconds for both
// limits, or a (connect, read) tuple): a positive finite number of seconds,
// or 0 for none (None, or a form only requests and urllib3 interpret).
double read_limit(PyObject* timeout) {
    PyObject* read = timeout;
    if (PyTuple_CheckExact(timeout) && PyTuple_GET_SIZE(timeout) == 2) read = PyTuple_GET_ITEM(timeout, 1);
    double seconds = 0;
    if (PyFloat_CheckExact(read)) {
        seconds = PyFloat_AS_DOUBLE(read);
    } else if (PyLong_CheckExact(read)) {
        seconds = PyLong_AsDouble(read);
        if (seconds == -1.0 && PyErr_Occurred()) drop_ordinary_failure();
    }
    return seconds > 0 && std::isfinite(seconds) ? seconds : 0;
}

// The exception in flight, raised again as requests' reading loop passes it
// on: urllib3's errors of a broken, undecodable, slow or insecure read
// become requests' own, with urllib3's as their context; anything else goes
// on as it is.
[[noreturn]] void raise_as_requests_reads() {
    static const char* const passed_on[][2] = {
        {"ProtocolError", "ChunkedEncodingError"},
        {"DecodeError", "ContentDecodingError"},
        {"ReadTimeoutError", "ConnectionError"},
        {"SSLError", "RequestsSSLError"},
    };
    RaisedException caught = RaisedException::take();
    if (!caught) fail();
    for (const auto& names : passed_on) {
        Ref from = loaded_attribute("requests.models", names[0]);
        Ref to = from ? loaded_attribute("requests.models", names[1]) : Ref();
        if (!to || !PyType_Check(from.get())) continue;
        const int matches = PyObject_IsInstance(caught.value(), from);
        if (matches < 0) fail();
        if (matches) {
            Handling handling(std::move(caught));
            Ref passed = call(to, handling.exception());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(passed.get())), passed);
            fail();
        }
    }
    caught.restore();
    fail();
}

// The body is past its time: urllib3's error for a read that timed out (its
// pool's name, "Read timed out.", caused by the socket's timeout), passed
// on as requests passes it on, with the connection closed.
[[noreturn]] void raise_read_timed_out(PyObject* response, PyObject* raw) {
    Ref pool = try_getattr(raw, text::_pool);
    Ref timed_out = loaded_attribute("socket", "timeout");
    Ref read_timeout = loaded_attribute("requests.models", "ReadTimeoutError");
    if (!timed_out || !read_timeout) {
        PyErr_SetString(PyExc_TimeoutError, "Read timed out.");
        fail();
    }
    call_method(response, text::close);
    Ref cause = call(timed_out, text::timed_out);
    Ref error = call(read_timeout, pool ? pool.get() : Py_None, Py_None, text::read_timed_out);
    PyException_SetCause(error, cause.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error);
    raise_as_requests_reads();
}

// The socket a response is read from, when urllib3 shows it; empty if not.
Ref reply_socket(PyObject* raw) {
    Ref connection = try_getattr(raw, text::_connection);
    Ref sock = connection && connection.get() != Py_None ? try_getattr(connection, text::sock) : Ref();
    if (!sock || sock.get() == Py_None) return {};
    return sock;
}

// A response of stream=True whose body nobody has touched, read by urllib3
// (2 and later, whose reader can hand back what has arrived), and not sent
// in chunks: urllib3 reads chunks with a parser of its own, whose errors
// differ from the plain reader's, and so do requests' for them.
bool is_unread_stream(PyObject* response, PyObject* raw) {
    if (!is_urllib3_response(raw)) return false;
    Ref content = try_getattr(response, text::_content);
    Ref consumed = try_getattr(response, text::_content_consumed);
    Ref chunked = try_getattr(raw, text::chunked);
    Ref read1 = try_getattr(raw, text::read1);
    return content.get() == Py_False && consumed.get() == Py_False && chunked.get() == Py_False && read1;
}

// Bodies from this size on are read into a ReplyText: below it there is
// little to hand back, and the bytes object costs no more than the pages.
constexpr Py_ssize_t text_pages_from = Py_ssize_t{1} << 20;

// The body as b"".join(chunks) would make it.  When the reply says how long
// it is, the chunks are copied into one buffer of that size as they come,
// rather than kept and joined at the end, which would touch twice the
// body's memory: a bytes object, or for a large body a ReplyText.  A body
// that turns out longer (a compressed one, decoded) or shorter is joined.
class Body {
public:
    explicit Body(Py_ssize_t announced) : chunks_(new_list()) {
        if (announced >= text_pages_from) text_ = ReplyText::make(static_cast<size_t>(announced));
        if (!text_ && announced > 0) whole_ = check(PyBytes_FromStringAndSize(nullptr, announced));
    }

    void add(PyObject* chunk) {
        const Py_ssize_t n = length(chunk);
        if (room() && PyBytes_Check(chunk) && filled_ + n <= size()) {
            std::memcpy(room() + filled_, PyBytes_AS_STRING(chunk), static_cast<size_t>(n));
            filled_ += n;
            return;
        }
        spill();
        append(chunks_, chunk);
    }

    // The whole body: as its ReplyText, or else (`bytes`) as a bytes object.
    std::unique_ptr<ReplyText> take(Ref& bytes) {
        if (room() && filled_ == size()) {
            if (text_) return std::move(text_);
            bytes = std::move(whole_);
            return {};
        }
        spill();
        Ref no_bytes = check(PyBytes_FromStringAndSize(nullptr, 0));
        bytes = call_method(no_bytes, text::join, chunks_);
        return {};
    }

private:
    // The buffer the chunks are copied into, and its size; none once spilt.
    char* room() const { return text_ ? text_->room() : whole_ ? PyBytes_AS_STRING(whole_.get()) : nullptr; }
    Py_ssize_t size() const {
        return text_ ? static_cast<Py_ssize_t>(text_->size()) : whole_ ? PyBytes_GET_SIZE(whole_.get()) : 0;
    }

    // From here on the chunks are kept: the filled part goes first.
    void spill() {
        if (!room()) return;
        if (filled_ > 0) append(chunks_, check(PyBytes_FromStringAndSize(room(), filled_)));
        whole_ = Ref();
        text_.reset();
    }

    Ref chunks_;
    Ref whole_;
    std::unique_ptr<ReplyText> text_;
    Py_ssize_t filled_ = 0;
};

size_t page_size() noexcept {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

bool is_standard_requests_get(PyObject* get) {
    Ref own_get = loaded_attribute("requests.api", "get");
    Ref request = loaded_attribute("requests.api", "request");
    Ref session = loaded_attribute("requests.sessions", "Session");
    Ref adapter = loaded_attribute("requests.adapters", "HTTPAdapter");
    if (!own_get || own_get.get() != get || !request || !session || !adapter) return false;
    Ref session_request = try_getattr(session, text::request);
    Ref session_send = try_getattr(session, text::send);
    Ref adapter_send = try_getattr(adapter, text::send);
    return is_function_from(get, "requests.api", "get") && is_function_from(request, "requests.api", "request") &&
           session_request && is_function_from(session_request, "requests.sessions", "request") && session_send &&
           is_function_from(session_send, "requests.sessions", "send") && adapter_send &&
           is_function_from(adapter_send, "requests.adapters", "send");
}

std::unique_ptr<ReplyText> ReplyText::make(size_t size) noexcept {
    const size_t page = page_size();
    const size_t mapped = (size + page - 1) / page * page;
    void* base = pages::map_large(mapped);
    if (!base) return {};
    std::unique_ptr<ReplyText> text(new (std::nothrow) ReplyText(static_cast<char*>(base), size, mapped));
    if (!text) {
        munmap(base, mapped);
        return {};
    }
    pages::fill(base, mapped);
    trace_memory(base, mapped);
    return text;
}

ReplyText::~ReplyText() {
    untrace_memory(base_);
    // Not kept: it goes while the sample matrix is alive, and the matrix
    // and the scenarios' arrays, kept at the end, are pages enough.
    munmap(base_, mapped_);
}

void ReplyText::give_back(const char* begin, const char* end) noexcept {
    const size_t page = page_size();
    const size_t from = (static_cast<size_t>(begin - base_) + page - 1) / page * page;
    // Whole large pages only (the mapping starts on one): handing back part
    // of one would split it.
    const size_t to = static_cast<size_t>(end - base_) / pages::large_page_bytes * pages::large_page_bytes;
    if (given_to_ == given_from_) given_from_ = given_to_ = from;
    // The pages go in order, each once: from the end of the last ones on.
    if (to <= given_to_ || from > given_to_) return;
    if (madvise(base_ + given_to_, to - given_to_, MADV_DONTNEED) != 0) return;
    given_to_ = to;
    trace_memory(base_, mapped_ - (given_to_ - given_from_));
}

std::unique_ptr<ReplyText> read_reply_body(PyObject* response, PyObject* timeout) {
    Ref raw = getattr(response, text::raw);
    if (!is_unread_stream(response, raw)) {
        getattr(response, text::content);
        return {};
    }
    using clock = std::chrono::steady_clock;
    const double limit = read_limit(timeout);
    const clock::time_point start = clock::now();
    Ref sock = limit > 0 ? reply_socket(raw) : Ref();
    Ref read1 = getattr(raw, text::read1);
    Ref args = tuple(integer(read_size).get());
    Ref kwargs = new_dict();
    setitem(kwargs, text::decode_content, Py_True);
    Ref announced = try_getattr(raw, text::length_remaining);
    Body body(announced ? exact_size(announced) : -1);
    for (;;) {
        if (limit > 0) {
            const double remaining = limit - std::chrono::duration<double>(clock::now() - start).count();
            if (remaining <= 0) raise_read_timed_out(response, raw);
            // Each wait for bytes ends where the whole body's time does.
            if (sock) {
                Ref seconds = check(PyFloat_FromDouble(remaining));
                call_method(sock, text::settimeout, seconds);
            }
        }
        PyObject* chunk = PyObject_Call(read1, args, kwargs);
        if (!chunk) raise_as_requests_reads();
        Ref piece = Ref::steal(chunk);
        if (length(piece) == 0) break;
        body.add(piece);
    }
    Ref bytes;
    std::unique_ptr<ReplyText> whole = body.take(bytes);
    if (whole) return whole;
    check_status(PyObject_SetAttr(response, text::_content, bytes));
    check_status(PyObject_SetAttr(response, text::_content_consumed, Py_True));
    return {};
}

void hand_over_body(PyObject* response, std::unique_ptr<ReplyText> text) {
    if (text->lost()) {
        PyErr_SetString(PyExc_SystemError, "the reply body could not be written again after decoding");
        fail();
    }
    Ref bytes = check(PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
    text.reset();
    check_status(PyObject_SetAttr(response, text::_content, bytes));
    check_status(PyObject_SetAttr(response, text::_content_consumed, Py_True));
}

}  // namespace qf
