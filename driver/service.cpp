// The data-cleaning service: URL, GET, reply and the two matrices [167-172].
#include <string>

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
// the statements must run; nothing is left raised then.
DecodedReply decode_directly(Frame& f, MainLocals& v, PyObject* json, PyObject* loads) {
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
            holder = getattr(v.response, text::content);
            if (!PyBytes_CheckExact(holder.get())) return {};
            body = PyBytes_AS_STRING(holder.get());
            size = PyBytes_GET_SIZE(holder.get());
        } else {
            holder = getattr(v.response, text::text);
            if (!PyUnicode_CheckExact(holder.get())) return {};
            body = PyUnicode_AsUTF8AndSize(holder, &size);
            if (!body) fail();
        }
        return decode_reply(f, body, static_cast<size_t>(size), *numpy, loads);
    });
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
    if (reads_body) read_reply_body(v.response, timeout);

    f.at(170);
    Ref json = f.global(text::json);
    Ref loads = getattr(json, text::loads);
    DecodedReply decoded = decode_directly(f, v, json, loads);
    if (!decoded) {
        f.at(170);
        v.content = call(loads, response_text(v.response));
    }
    // The reply body is no longer needed; only the arrays and the two sample
    // counts are read from here on.
    v.response = Ref();
    if (decoded) {
        v.content = std::move(decoded.content);
        v.data = std::move(decoded.data);
        f.at(172);
        Ref reshape = getattr(decoded.time_array, text::reshape);
        Ref rows = getitem(getattr(v.data, text::shape), 0);
        v.time_data = call(reshape, rows, number::minus_one);
        v.time_data_decoded = true;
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
