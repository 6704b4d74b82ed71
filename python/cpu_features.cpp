// The package's CPU check, run before the extension loads: which of the instruction sets the
// extension is built for this processor lacks. Built for any x86-64 processor (none of the AVX
// flags the rest of the tree is built with), so that it can answer on one without them. The
// compiler's builtin asks the processor through CPUID (an emulator answers for the CPU it
// emulates) and counts AVX2 and FMA only where the operating system saves the AVX registers.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* missing_instruction_sets(PyObject*, PyObject*) {
    __builtin_cpu_init();
    const struct {
        const char* name;
        bool present;
    } sets[] = {
        {"AVX2", __builtin_cpu_supports("avx2") != 0},
        {"FMA", __builtin_cpu_supports("fma") != 0},
    };
    PyObject* missing = PyList_New(0);
    if (missing == nullptr) return nullptr;
    for (const auto& set : sets) {
        if (set.present) continue;
        PyObject* name = PyUnicode_FromString(set.name);
        if (name == nullptr || PyList_Append(missing, name) != 0) {
            Py_XDECREF(name);
            Py_DECREF(missing);
            return nullptr;
        }
        Py_DECREF(name);
    }
    return missing;
}

PyMethodDef methods[] = {
    {"missing_instruction_sets", missing_instruction_sets, METH_NOARGS,
     "The names among AVX2 and FMA that this processor (with its operating system) lacks."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_cpu_features",
                      "The CPU check of zorv, built for any x86-64 processor.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__cpu_features() { return PyModule_Create(&module); }
