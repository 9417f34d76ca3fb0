// weight_from_url: fetches a weight file by its identifier from the download endpoint.
#include "utilities.h"

namespace utilities {

const char* const kDefaultEndpoint = "https://drive.google.com";

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

// The library downloads into a new "<name>*.part" file beside the destination and moves it
// into place at the end; a download that fails (a full disk, a file-size limit, a dropped
// connection) leaves that partial file behind, and the destination as it was. These are the
// partial files of one call, found by what was there before it.
class PartialFiles {
public:
    explicit PartialFiles(py::handle dst) {
        if (!PyUnicode_Check(dst.ptr())) return;  // a file object: the library writes no file of its own
        py::object ospath = kit::import("os").attr("path");
        const bool folder = kit::truth(dst.attr("endswith")("/"));
        folder_ = folder ? py::reinterpret_borrow<py::object>(dst) : ospath.attr("dirname")(dst);
        if (!kit::truth(folder_)) folder_ = py::str(".");
        prefix_ = folder ? py::str("") : ospath.attr("basename")(dst);
        try {
            before_ = listed();
        } catch (py::error_already_set&) {
            folder_ = py::object();  // no such folder: the library reports it, and writes nothing
        }
    }
    // Removes the partial files that appeared since; errors of the removal give way to the
    // failure that brought us here.
    void remove_new() {
        if (!folder_) return;
        try {
            py::object os = kit::import("os");
            for (py::handle name : listed())
                if (!before_.contains(name)) os.attr("remove")(os.attr("path").attr("join")(folder_, name));
        } catch (py::error_already_set&) {
        }
    }

private:
    py::set listed() const {
        py::set names;
        for (py::handle entry : kit::import("os").attr("listdir")(folder_))
            if (kit::truth(entry.attr("endswith")(".part")) && kit::truth(entry.attr("startswith")(prefix_)))
                names.add(entry);
        return names;
    }
    py::object folder_, prefix_;
    py::set before_;
};

}  // namespace

void define_weight_from_url() {
    kit::def("weight_from_url", {kit::arg("fid"), kit::arg("dst"), kit::arg("verbose", py::bool_(false))},
             [](const kit::Args& a) -> py::object {
                 const py::object& fid = a["fid"];
                 py::object gdown = kit::import("gdown");  // only here: the module loads without it
                 if (!py::isinstance<py::str>(fid)) {
                     std::string type = py::str(py::type::handle_of(fid).attr("__name__")).cast<std::string>();
                     kit::raise(PyExc_TypeError, "can only concatenate str (not \"" + type + "\") to str");
                 }
                 // The identifier is escaped so that no character of it can change the
                 // address (add a query key, leave the path); the service's own
                 // identifiers are unreserved characters and come through unchanged.
                 std::string id = percent_encode(fid.cast<std::string>());
                 py::object url = py::reinterpret_steal<py::object>(
                     PyNumber_Add(kit::global("weight_endpoint").ptr(), py::str("/uc?id=" + id).ptr()));
                 if (!url) throw py::error_already_set();

                 const bool verbose = kit::truth(a["verbose"]);
                 py::object saved;
                 {
                     PartialFiles partial(a["dst"]);
                     try {
                         saved = gdown.attr("download")(url, a["dst"], py::arg("quiet") = py::bool_(!verbose));
                     } catch (...) {
                         partial.remove_new();
                         throw;
                     }
                 }
                 // The library answers None when it gave up without raising.
                 if (saved.is_none())
                     kit::raise(PyExc_RuntimeError, "download of weight file " + py::repr(fid).cast<std::string>() +
                                                        " failed: nothing was saved");
                 return py::none();
             });
}

}  // namespace utilities
