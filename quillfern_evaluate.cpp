// The module's entry: PyInit_quillfern_evaluate, its only export, and the
// one file that knows every callable.
//
// The sequence runs in a fixed order: version check, module object and
// __builtins__, constants, built-ins, code objects, the import statements
// (lines 7 to 36), the callables (39, 100, 109) and __test__.  Once the module
// object exists, a failing step adds the entry "init quillfern_evaluate" at
// its line and the module is dropped.
#include <string>

#include "driver/main.hpp"
#include "evaluation/aann.hpp"
#include "module/compat.hpp"
#include "module/constants.hpp"
#include "module/function.hpp"
#include "module/ops.hpp"
#include "module/state.hpp"
#include "module/trace.hpp"

QF_EXPORTED_INIT PyInit_quillfern_evaluate(void);

namespace qf {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillfern_evaluate",  // m_name
    nullptr,               // m_doc
    -1,                    // m_size: no per-module state
    nullptr,               // m_methods: the callables are bound by start-up
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

enum class ImportForm { plain, renaming, from };

struct ImportStatement {
    int line;
    ImportForm form;
    const char* module;
    const char* bound_as;  // plain and renaming imports
    const char* names[5];  // from-imports: the names taken, in order
};

const ImportStatement import_table[] = {
    {7, ImportForm::plain, "time", "time", {}},
    {8, ImportForm::renaming, "numpy", "np", {}},
    {9, ImportForm::renaming, "pandas", "pd", {}},
    {10, ImportForm::from, "scipy.stats", nullptr, {"norm"}},
    {11, ImportForm::from, "scipy.stats.distributions", nullptr, {"chi2"}},
    {12, ImportForm::plain, "json", "json", {}},
    {13, ImportForm::from, "json", nullptr, {"JSONDecodeError"}},
    {14, ImportForm::plain, "sys", "sys", {}},
    {15, ImportForm::plain, "traceback", "traceback", {}},
    {16, ImportForm::plain, "pymssql", "pymssql", {}},
    {17, ImportForm::plain, "requests", "requests", {}},
    {18, ImportForm::plain, "datetime", "datetime", {}},
    {19, ImportForm::from, "scipy.stats", nullptr, {"norm"}},
    {20, ImportForm::from, "scipy.stats", nullptr, {"f"}},
    {21, ImportForm::from, "scipy.stats", nullptr, {"chi2"}},
    {22, ImportForm::plain, "jenkspy", "jenkspy", {}},
    {24, ImportForm::plain, "brenmoor_util", "brenmoor_util", {}},
    {26, ImportForm::plain, "xlrd", "xlrd", {}},
    {27, ImportForm::plain, "random", "random", {}},
    {28, ImportForm::from, "pylab", nullptr, {"mpl"}},
    {29, ImportForm::renaming, "matplotlib.pyplot", "plt", {}},
    {30, ImportForm::from, "collections", nullptr, {"Counter"}},
    {31, ImportForm::from, "operator", nullptr, {"itemgetter"}},
    {32, ImportForm::plain, "PCA_Test", "PCA_Test", {}},
    {33, ImportForm::plain, "config", "config", {}},
    {34,
     ImportForm::from,
     "recon",
     nullptr,
     {"Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l", "recon_fault_diagnosis_r_c"}},
    {35, ImportForm::from, "AANN_SF_SBSRB", nullptr, {"AANN_SF_SBSRB"}},
    {36, ImportForm::renaming, "scipy.io", "scio", {}},
};

Ref interned(const char* s) { return check(PyUnicode_InternFromString(s)); }

// `import a.b.c as x` binds the submodule: walk the attributes from the top
// package, falling back to sys.modules for a submodule not yet set as an
// attribute.
Ref submodule(PyObject* top, const char* dotted) {
    Ref current = Ref::borrow(top);
    std::string name(dotted);
    size_t start = name.find('.');
    while (start != std::string::npos) {
        size_t end = name.find('.', start + 1);
        std::string part = name.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        PyObject* next = PyObject_GetAttrString(current, part.c_str());
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
            PyErr_Clear();
            PyObject* modules = PyImport_GetModuleDict();
            next = PyDict_GetItemString(modules, name.substr(0, end).c_str());
            if (!next) {
                PyErr_Format(PyExc_ImportError, "cannot import name %s", part.c_str());
                fail();
            }
            Py_INCREF(next);
        }
        current = Ref::steal(next);
        start = end;
    }
    return current;
}

void run_import(PyObject* globals, const ImportStatement& stmt) {
    Ref module_name = interned(stmt.module);
    if (stmt.form != ImportForm::from) {
        Ref top = check(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, nullptr, 0));
        Ref bound = stmt.form == ImportForm::renaming ? submodule(top, stmt.module) : std::move(top);
        Ref as = interned(stmt.bound_as);
        check_status(PyDict_SetItem(globals, as, bound));
        return;
    }
    Ref fromlist = check(PyList_New(0));
    for (const char* name : stmt.names) {
        if (name) append(fromlist, interned(name));
    }
    Ref module = check(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
    for (const char* raw : stmt.names) {
        if (!raw) break;
        Ref name = interned(raw);
        PyObject* value = PyObject_GetAttr(module, name);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
            }
            fail();
        }
        Ref owned = Ref::steal(value);
        check_status(PyDict_SetItem(globals, name, owned));
    }
}

bool check_version() {
    char compiled[16];
    char running[4];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
    // Only the first and third characters are compared, on purpose: the
    // check is the one the module has always made, and it warns just where
    // that one did (it takes 3.1 for 3.13, and never stops an import).
    if (compiled[0] == running[0] && compiled[2] == running[2]) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                  module_def.m_name, running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

void start_up(PyObject* module, Frame& f) {
    PyObject* globals = PyModule_GetDict(module);
    f.at(1);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) fail();
    check_status(PyDict_SetItemString(globals, "__builtins__", builtins));
    if (!reset_module_state(builtins)) fail();
    if (!ready_function_type()) fail();
    Ref defaults = tuple(Py_True, Py_False);
    for (const FunctionSpec* spec : {&aann_spec, &isnumber_spec, &main_spec, &main_lambda_spec}) {
        if (!prepare_code(spec)) fail();
    }

    for (const ImportStatement& stmt : import_table) {
        f.at(stmt.line);
        run_import(globals, stmt);
    }

    f.at(aann_spec.first_line);
    check_status(PyDict_SetItem(globals, text::aann, new_function(&aann_spec, globals, defaults)));
    f.at(isnumber_spec.first_line);
    check_status(PyDict_SetItem(globals, text::isnumber, new_function(&isnumber_spec, globals, nullptr)));
    f.at(main_spec.first_line);
    check_status(PyDict_SetItemString(globals, "main", new_function(&main_spec, globals, nullptr)));

    f.at(1);
    check_status(PyDict_SetItemString(globals, "__test__", new_dict()));
}

// Runs the start-up sequence; the new module, or null with an exception set.
PyObject* init_module() noexcept {
    if (!check_version()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quillfern_evaluate");
        return nullptr;
    }
    Frame f("init quillfern_evaluate", PyModule_GetDict(module), 1);
    try {
        start_up(module, f);
        return module;
    } catch (...) { settle_cpp_exception(); }
    f.add_entry();
    Py_DECREF(module);
    return nullptr;
}

}  // namespace

}  // namespace qf

QF_EXPORTED_INIT PyInit_quillfern_evaluate(void) { return qf::init_module(); }
