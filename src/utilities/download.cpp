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
                 py::object saved = gdown.attr("download")(url, a["dst"], py::arg("quiet") = py::bool_(!verbose));
                 // The library answers None when it gave up without raising.
                 if (saved.is_none())
                     kit::raise(PyExc_RuntimeError, "download of weight file " + py::repr(fid).cast<std::string>() +
                                                        " failed: nothing was saved");
                 return py::none();
             });
}

}  // namespace utilities
