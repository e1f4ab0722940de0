// The data-cleaning service: URL, GET, reply and the two matrices [167-172].
#include <cstring>
#include <memory>
#include <string>

#include "../evaluation/aann.hpp"
#include "../module/function.hpp"

#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/standard.hpp"
#include "reply_body.hpp"
#include "reply_decoder.hpp"
#include "steps.hpp"

namespace qf {

namespace {

// Percent-encodes a query value: its UTF-8 bytes, every byte outside the
// unreserved characters and a few harmless delimiters as %XX.  A server that
// decodes the query (percent-decoding, "+" as blank) then gets back exactly
// the text the value stood for, whatever tag names and conditions hold:
// "#", "&", "=", "+", "%", ";", blanks and non-ASCII letters included.
Ref encode_query_value(PyObject* value) {
    Ref value_text = str(value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value_text, &size);
    if (!utf8) fail();
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string("-._~!$'()*,/:@").find(static_cast<char>(c)) != std::string::npos;
        if (keep && c != 0) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The time limit of the service call: config._CLEAN_TIMEOUT when set (seconds,
// a (connect, read) pair, or None for none), else (10, 300).  Read at every
// call so that a changed setting takes effect at once.
Ref service_timeout(Frame& f) {
    return getattr_or(f.global(text::config), text::_CLEAN_TIMEOUT, number::default_timeout);
}

// The body as `response.text` reads it.  A reply that names no charset (and
// is not application/json) leaves requests to guess the encoding by scanning
// the whole body, seconds on a large reply; JSON is UTF-8, so such a body is
// decoded as UTF-8 with the replacement `.text` itself uses.
Ref response_text(PyObject* response) {
    if (is_requests_response(response)) {
        Ref encoding = getattr(response, text::encoding);
        if (encoding.get() == Py_None) {
            Ref content = getattr(response, text::content);
            return call_method(content, text::decode, text::utf_8, text::replace);
        }
    }
    return getattr(response, text::text);
}

bool is_utf8_name(PyObject* encoding) {
    if (!PyUnicode_Check(encoding)) return false;
    std::string name;
    const char* raw = try_utf8(encoding);
    if (!raw) return false;
    for (; *raw; ++raw) {
        if (*raw == '-' || *raw == '_') continue;
        name.push_back(static_cast<char>(*raw >= 'A' && *raw <= 'Z' ? *raw + 32 : *raw));
    }
    return name == "utf8";
}

// [170-172] decoded without the intermediate lists, when the module's json,
// np and response are the standard ones (see reply_decoder.hpp).  Empty when
// the statements must run; nothing is left raised then.  `kept`: the body
// as read_reply_body kept it, if it did; it stays there unless the
// response's content is to be read here.
DecodedReply decode_directly(Frame& f, MainLocals& v, PyObject* json, PyObject* loads, bool stamps_unread,
                             std::unique_ptr<ReplyText>& kept) {
    return shortcut([&]() -> DecodedReply {
        const NumpyRefs* numpy = numpy_refs();
        if (!numpy || !is_standard_json(json, loads) || !is_requests_response(v.response)) return {};
        Ref np = try_module_global(f.globals(), text::np);
        if (!np || !is_plain_numpy(np)) return {};
        Ref encoding = getattr(v.response, text::encoding);
        const char* body;
        Py_ssize_t size;
        Ref holder;
        if (encoding.get() == Py_None || is_utf8_name(encoding)) {
            if (kept) { return decode_reply(f, kept->data(), kept->size(), *numpy, loads, stamps_unread, kept.get()); }
            holder = getattr(v.response, text::content);
            if (!PyBytes_CheckExact(holder.get())) return {};
            body = PyBytes_AS_STRING(holder.get());
            size = PyBytes_GET_SIZE(holder.get());
        } else {
            if (kept) hand_over_body(v.response, std::move(kept));
            holder = getattr(v.response, text::text);
            if (!PyUnicode_CheckExact(holder.get())) return {};
            body = PyUnicode_AsUTF8AndSize(holder, &size);
            if (!body) fail();
        }
        return decode_reply(f, body, static_cast<size_t>(size), *numpy, loads, stamps_unread);
    });
}

// Whether the time matrix may be put off (main_call.hpp): main's aann is this
// module's own as the reply is decoded.
bool stamps_may_wait(Frame& f) {
    Ref aann = try_module_global(f.globals(), text::aann);
    return aann && is_function_over(aann, &aann_spec);
}

// [172] np.array(list(content["TimeData"])).reshape(rows, -1)
Ref time_matrix(PyObject* time_array, PyObject* data) {
    Ref reshape = getattr(time_array, text::reshape);
    Ref rows = getitem(getattr(data, text::shape), 0);
    return call(reshape, rows, number::minus_one);
}

// [172] for stamps kept as their text: a stand-in for the matrix (shape
// (rows, count / rows), its dtype, every cell at one place), put off in
// the current call; empty when the reshape would not have that shape
// (numpy's error for it is made with the matrix, now).
Ref put_off_time_matrix(MainLocals& v, std::shared_ptr<const PendingTimes> pending) {
    const NumpyRefs* numpy = numpy_refs();
    const Py_ssize_t rows = exact_size(getitem(getattr(v.data, text::shape), 0));
    if (!numpy || rows < 1 || pending->count % rows != 0) return {};
    Ref dtype = check(PyUnicode_FromFormat("<U%zd", pending->width));
    Ref cell = check(PyBytes_FromStringAndSize(nullptr, pending->width * 4));
    std::memset(PyBytes_AS_STRING(cell.get()), 0, static_cast<size_t>(pending->width * 4));
    Ref kwargs = new_dict();
    setitem(kwargs, text::buffer, cell);
    Ref zero = integer(0);
    setitem(kwargs, text::strides, tuple(zero.get(), zero.get()));
    Ref shape = tuple(integer(rows).get(), integer(pending->count / rows).get());
    Ref stand_in = call_with(numpy->ndarray, tuple(shape.get(), dtype.get()), kwargs);
    PyObject* data = v.data;
    auto make = [pending, data]() -> Ref { return time_matrix(pending->make(*numpy_refs()), data); };
    return Ref::borrow(v.this_call->put_off_time_data(std::move(stand_in), make));
}

}  // namespace

void fetch_cleaned_data(Frame& f, MainLocals& v) {
    f.at(167);
    Ref host = format_plain(getattr(f.global(text::config), text::_CLEAN_IP), text::empty);
    Ref url_template = add(add(text::http, host), text::cleaning_query);
    Ref items_value = encode_query_value(v.ItemsInfo);
    Ref periods_value = encode_query_value(v.SamplingTimePeriods);
    Ref constraint_value = encode_query_value(v.Constraint);
    Ref interval_value = encode_query_value(v.interval);
    v.url = remainder(url_template,
                      tuple(items_value.get(), periods_value.get(), constraint_value.get(), interval_value.get()));

    f.at(169);
    Ref get = getattr(f.global(text::requests), text::get);
    Ref timeout = service_timeout(f);
    Ref kwargs = new_dict();
    setitem(kwargs, text::timeout, timeout);
    const bool reads_body = is_standard_requests_get(get);
    if (reads_body) setitem(kwargs, text::stream, Py_True);
    v.response = call_with(get, tuple(v.url.get()), kwargs);
    std::unique_ptr<ReplyText> body;
    if (reads_body) body = read_reply_body(v.response, timeout);

    f.at(170);
    Ref json = f.global(text::json);
    Ref loads = getattr(json, text::loads);
    DecodedReply decoded = decode_directly(f, v, json, loads, stamps_may_wait(f), body);
    if (!decoded) {
        f.at(170);
        if (body) hand_over_body(v.response, std::move(body));
        v.content = call(loads, response_text(v.response));
    }
    body.reset();
    // The reply body is no longer needed; only the arrays and the two sample
    // counts are read from here on.
    v.response = Ref();
    if (decoded) {
        v.content = std::move(decoded.content);
        v.data = std::move(decoded.data);
        f.at(172);
        v.time_data_decoded = true;
        if (decoded.pending_times) {
            v.time_data = put_off_time_matrix(v, decoded.pending_times);
            if (v.time_data) return;
            decoded.time_array = decoded.pending_times->make(*numpy_refs());
        }
        v.time_data = time_matrix(decoded.time_array, v.data);
        return;
    }

    f.at(171);
    Ref array = getattr(f.global(text::np), text::array);
    Ref clear_data = list_of(getitem(v.content, text::ClearData));
    v.data = getattr(call(array, clear_data), text::T);

    f.at(172);
    array = getattr(f.global(text::np), text::array);
    Ref time_list = list_of(getitem(v.content, text::TimeData));
    Ref reshape = getattr(call(array, time_list), text::reshape);
    Ref rows = getitem(getattr(v.data, text::shape), 0);
    v.time_data = call(reshape, rows, number::minus_one);
}

}  // namespace qf
