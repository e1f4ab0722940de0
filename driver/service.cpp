// The data-cleaning service: URL, GET, reply and the two matrices [167-172].
#include <string>

#include "../module/constants.hpp"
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
    Ref config = f.global(text::config);
    PyObject* limit = PyObject_GetAttr(config, text::_CLEAN_TIMEOUT);
    if (limit) return Ref::steal(limit);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    return Ref::borrow(number::default_timeout);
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
    v.url = remainder(url_template, tuple(items_value.get(), periods_value.get(), constraint_value.get(),
                                          interval_value.get()));

    f.at(169);
    Ref get = getattr(f.global(text::requests), text::get);
    Ref kwargs = new_dict();
    setitem(kwargs, text::timeout, service_timeout(f));
    v.response = call_with(get, tuple(v.url.get()), kwargs);

    f.at(170);
    Ref loads = getattr(f.global(text::json), text::loads);
    v.content = call(loads, getattr(v.response, text::text));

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
