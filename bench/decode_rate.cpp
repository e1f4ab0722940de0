// The reply decoder's rate on the benchmark's cleaning replies, against the
// one-pass parse of the physical floor (bench/floor_kernels.c) on the same
// body in the same run, the two timed in turns.
//
//     decode_rate [WORKLOAD...] [--repeat N]        (default: S L W, 15 rounds)
//
// Built and run by scripts/decode-rate, with an embedded interpreter that
// renders each reply with bench/run.py's render_reply.  The decoder makes
// its arrays afresh each time, as main does; the floor writes into buffers
// made once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../driver/reply_decoder.hpp"
#include "../module/ops.hpp"
#include "../module/state.hpp"
#include "../module/trace.hpp"

// Declared by hand, so it must stay in step with the definition in bench/floor_kernels.c. C
// linkage keeps the name unmangled, and a negative result means one of the two buffers ran out of
// room.
extern "C" long long parse_reply(const char* body, size_t length, double* numbers, size_t number_room, uint32_t* text,
                                 size_t text_room);

namespace {

// Works with or without a Python error pending: the traceback is printed only when one is set. It
// never returns, so callers may use the values they have just checked.
[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "decode_rate: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes a copy, so the sort leaves the caller's order alone. With an even count it gives the upper
// of the two middle values: for 4 timings, index 2, the third smallest. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    int repeat = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            // Text that is no number reads as 0 and is raised to 1, so median has at least one
            // timing.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            names.push_back(argv[i]);
        }
    }
    if (names.empty()) names = {"S", "L", "W"};

    Py_InitializeEx(0);
    PyObject* builtins = PyImport_AddModule("builtins");
    PyObject* globals = PyDict_New();
    if (!builtins || !qf::reset_module_state(builtins) || !globals ||
        PyDict_SetItemString(globals, "__builtins__", builtins) < 0) {
        give_up("interpreter");
    }
    // The globals outlive this run, and the names it imports are fetched from them below. An unset
    // environment variable raises KeyError, which leaves `done` null.
    PyObject* done = PyRun_String(
        "import json, os, sys\n"
        "sys.path.insert(0, os.environ['QUILLFERN_BENCH_DIR'])\n"
        "import run\n",
        Py_file_input, globals, globals);
    if (!done) give_up("bench/run.py");
    Py_DECREF(done);
    // Both are borrowed references, kept alive by `globals`, which is never released.
    PyObject* run = PyDict_GetItemString(globals, "run");
    PyObject* json = PyDict_GetItemString(globals, "json");
    PyObject* loads = json ? PyObject_GetAttrString(json, "loads") : nullptr;
    PyObject* workloads = run ? PyObject_GetAttrString(run, "WORKLOADS") : nullptr;
    // numpy_refs() is checked here because the timed loop dereferences it.
    if (!loads || !workloads || !qf::numpy_refs()) give_up("json, numpy and the workloads");

    std::printf("| workload | body MB | decode ms | decode MB/s | one-pass floor ms | floor MB/s | decode / floor |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::string& name : names) {
        PyObject* w = PyDict_GetItemString(workloads, name.c_str());
        if (!w) give_up(("no workload " + name).c_str());
        PyObject* body = PyObject_CallMethod(run, "render_reply", "OO", PyDict_GetItemString(w, "points"),
                                             PyDict_GetItemString(w, "rows"));
        if (!body || !PyBytes_Check(body)) give_up("render_reply");
        const char* text = PyBytes_AS_STRING(body);
        const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(body));
        // Numbers in a reply are kept apart by at least one byte, so the 5 bytes `1,2,3` need 3
        // slots and get 5 / 2 + 1 = 3. Each string byte becomes at most one code unit, so `size`
        // units are enough for the text.
        std::vector<double> numbers(size / 2 + 1);
        std::vector<uint32_t> chars(size);
        std::vector<double> decode_s, floor_s;
        for (int r = 0; r < repeat; ++r) {
            auto t = std::chrono::steady_clock::now();
            try {
                // The frame and the decoded arrays end with the try block, before the clock is
                // read, so the decode time includes releasing them.
                qf::Frame f("decode_rate", globals, 170);
                qf::DecodedReply decoded = qf::decode_reply(f, text, size, *qf::numpy_refs(), loads, false);
                // A declined reply ends the run, since its time would not measure a full decode.
                if (!decoded) give_up("the decoder declined the reply");
            } catch (...) {
                qf::settle_cpp_exception();
                give_up("the decoder failed");
            }
            decode_s.push_back(seconds_since(t));
            t = std::chrono::steady_clock::now();
            if (parse_reply(text, size, numbers.data(), numbers.size(), chars.data(), chars.size()) < 0) {
                give_up("floor buffers too small");
            }
            floor_s.push_back(seconds_since(t));
        }
        // A megabyte is 10^6 bytes here. A 20 MB body with a 0.05 s median prints 50.0 ms and 400
        // MB/s. The last column is time over time, so 2.00 means the decoder takes twice as long
        // as the floor.
        const double d = median(decode_s), p = median(floor_s), mb = size / 1e6;
        std::printf("| %s | %.1f | %.1f | %.0f | %.1f | %.0f | %.2f |\n", name.c_str(), mb, d * 1e3, mb / d, p * 1e3,
                    mb / p, d / p);
        Py_DECREF(body);
    }
    std::printf("(medians of %d rounds)\n", repeat);
    return 0;
}
