// The model-file substitution: a two-byte sequence of the serialised stream stands in the
// stored file as a longer marker. Scans and copies run on the bytes with the interpreter
// lock released; a bytes object is immutable, so nothing can change it meanwhile.
#include <cstring>

#include "recognition/recognition.h"

namespace recognition {

using namespace std::string_view_literals;

const Pair kRecognizerPair{"\x80\x04"sv, "\xd7WDRL\x9c\x03\x5e"sv};
const Pair kBackbonePair{"\x94\x8c"sv, "\xe4WDRL-BACKBONE\xb1"sv};

namespace {

std::string_view view_of(py::handle data) {
    if (!PyBytes_Check(data.ptr()))
        kit::raise(PyExc_TypeError, std::string("a bytes object is required, not '") +
                                        Py_TYPE(data.ptr())->tp_name + "'");
    return {PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// The number of occurrences of `pattern`, left to right, each search resuming after the
// occurrence found.
size_t count(std::string_view data, std::string_view pattern) {
    size_t n = 0;
    if (pattern.empty()) return n;
    for (size_t at = data.find(pattern); at != std::string_view::npos; at = data.find(pattern, at + pattern.size()))
        ++n;
    return n;
}

}  // namespace

py::object replace_all(py::handle data, std::string_view from, std::string_view to) {
    std::string_view in = view_of(data);
    size_t n;
    {
        py::gil_scoped_release unlocked;
        n = count(in, from);
    }
    if (n == 0) return py::reinterpret_borrow<py::object>(data);

    const size_t size = in.size() - n * from.size() + n * to.size();
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(raw);
    char* dst = PyBytes_AS_STRING(raw);
    {
        // The new object is reachable from nowhere else yet.
        py::gil_scoped_release unlocked;
        size_t done = 0;
        for (size_t at = in.find(from); at != std::string_view::npos; at = in.find(from, at + from.size())) {
            std::memcpy(dst, in.data() + done, at - done);
            dst += at - done;
            std::memcpy(dst, to.data(), to.size());
            dst += to.size();
            done = at + from.size();
        }
        std::memcpy(dst, in.data() + done, in.size() - done);
    }
    return out;
}

py::object store(py::handle stream, const Pair& pair) {
    py::object stored = replace_all(stream, pair.sequence, pair.marker);
    py::object back = replace_all(stored, pair.marker, pair.sequence);
    std::string_view original = view_of(stream), restored = view_of(back);
    bool same;
    {
        py::gil_scoped_release unlocked;
        same = original.size() == restored.size() &&
               std::memcmp(original.data(), restored.data(), original.size()) == 0;
    }
    if (!same)
        kit::raise(PyExc_ValueError,
                   "the serialised record holds the model-file marker, so the stored file would not "
                   "restore to the same record; nothing was written");
    return stored;
}

py::object restore(py::handle stored, const Pair& pair) { return replace_all(stored, pair.marker, pair.sequence); }

}  // namespace recognition
