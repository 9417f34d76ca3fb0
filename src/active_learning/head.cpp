// The loss-prediction head CFD: each feature map pooled to one value per channel, embedded by
// its own linear layer with a rectifier, the embeddings concatenated and mapped to one
// predicted loss per image.
#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "active_learning/active_learning.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace active_learning {

namespace {

std::string level_name(int64_t level) { return "feature_" + std::to_string(level); }

// The number of levels, read as range() would read it.
int64_t level_count(py::handle self) {
    py::object k = self.attr("num_channels");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(k.ptr()));
    if (!index) throw py::error_already_set();
    return index.cast<int64_t>();
}

// A module whose call is exactly its class's own forward: the class itself, no hook of the
// module's or of the library's, no forward of the instance's. Only then may the head stand in
// for the call with the same library operation.
bool plain_call(py::handle module, py::handle cls) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())) != cls.ptr()) return false;
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(module.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    for (const char* hooks : {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks"}) {
        PyObject* h = PyDict_GetItemString(dict.ptr(), hooks);
        if (!h) continue;
        const int set = PyObject_IsTrue(h);
        if (set < 0) PyErr_Clear();
        if (set != 0) return false;
    }
    return PyDict_GetItemString(dict.ptr(), "forward") == nullptr;
}

bool global_hooks() {
    static kit::Lasting module;
    py::handle m = module.get([] { return kit::import("torch.nn.modules.module"); });
    for (const char* hooks : {"_global_forward_hooks", "_global_forward_pre_hooks", "_global_backward_hooks",
                              "_global_backward_pre_hooks"}) {
        if (!py::hasattr(m, hooks)) continue;
        if (kit::truth(m.attr(hooks))) return true;
    }
    return false;
}

bool pools_to_one(py::handle agl) {
    py::object size = agl.attr("output_size");
    if (PyLong_CheckExact(size.ptr())) return size.cast<long long>() == 1;
    if (PyTuple_CheckExact(size.ptr()) && PyTuple_GET_SIZE(size.ptr()) == 2) {
        for (py::handle s : size)
            if (!PyLong_CheckExact(s.ptr()) || s.cast<long long>() != 1) return false;
        return true;
    }
    return false;
}

struct Linear {
    at::Tensor weight, bias;  // bias undefined for a layer without one
};

Linear linear_of(py::handle layer, const std::string& name) {
    Linear l;
    l.weight = kit::tensor_arg(layer.attr("weight"), (name + ".weight").c_str());
    py::object bias = layer.attr("bias");
    if (!bias.is_none()) l.bias = kit::tensor_arg(bias, (name + ".bias").c_str());
    return l;
}

// The whole pass in library operations, with the interpreter lock released: the pooled maps,
// the level embeddings, their concatenation and the regressor, as the layers' own calls
// compute them.
at::Tensor forward_in_cpp(py::handle self, py::handle features, int64_t K) {
    std::vector<at::Tensor> maps;
    std::vector<Linear> levels;
    for (int64_t i = 0; i < K; ++i) {
        maps.push_back(kit::tensor_arg(kit::get_item(features, py::int_(i)), "feature map"));
        const std::string name = level_name(i + 1);
        levels.push_back(linear_of(self.attr(name.c_str()), name));
    }
    Linear regressor = linear_of(self.attr("regressor"), "regressor");
    py::gil_scoped_release release;
    std::vector<at::Tensor> parts;
    for (int64_t i = 0; i < K; ++i) {
        const int64_t n = maps[0].size(0);
        at::Tensor x = at::adaptive_avg_pool2d(maps[i], {1, 1}).view({n, -1});
        parts.push_back(at::relu(at::linear(x, levels[i].weight, levels[i].bias)));
    }
    return at::linear(at::cat(parts, 1), regressor.weight, regressor.bias);
}

// The same pass through the layers' own calls, for a head whose layers the application has
// replaced or hooked.
at::Tensor forward_by_calls(py::handle self, py::handle features, int64_t K) {
    py::object agl = self.attr("agl");
    std::vector<at::Tensor> parts;
    for (int64_t i = 0; i < K; ++i) {
        py::object pooled = agl(kit::get_item(features, py::int_(i)));
        const int64_t n = kit::tensor_arg(kit::get_item(features, py::int_(0)), "feature map").size(0);
        at::Tensor x = kit::tensor_arg(pooled, "pooled feature map").view({n, -1});
        py::object embedded = self.attr(level_name(i + 1).c_str())(kit::wrap(x));
        parts.push_back(at::relu(kit::tensor_arg(embedded, "level embedding")));
    }
    at::Tensor joined;
    {
        py::gil_scoped_release release;
        joined = at::cat(parts, 1);
    }
    return kit::tensor_arg(self.attr("regressor")(kit::wrap(joined)), "predicted loss");
}

// The pass through the maps' own methods and the library's functions, for maps that ask for
// the torch-function protocol: every step reaches their __torch_function__.
py::object forward_by_library_steps(py::handle self, py::handle features, int64_t K) {
    py::object torch = kit::global("torch");
    py::list parts;
    for (int64_t i = 0; i < K; ++i) {
        py::object n = kit::get_item(features, py::int_(0)).attr("size")(0);
        py::object x = self.attr("agl")(kit::get_item(features, py::int_(i))).attr("view")(n, -1);
        parts.append(torch.attr("relu")(self.attr(level_name(i + 1).c_str())(x)));
    }
    return self.attr("regressor")(torch.attr("cat")(parts, 1));
}

py::object forward(const kit::Args& a, py::handle pool_cls, py::handle linear_cls) {
    py::handle self = a["self"], features = a["features"];
    const int64_t K = level_count(self);
    for (int64_t i = 0; i < K; ++i)
        if (kit::overrides_torch_function(kit::get_item(features, py::int_(i))))
            return forward_by_library_steps(self, features, K);
    bool own = !global_hooks() && plain_call(self.attr("agl"), pool_cls) && pools_to_one(self.attr("agl")) &&
               plain_call(self.attr("regressor"), linear_cls);
    for (int64_t i = 0; own && i < K; ++i) own = plain_call(self.attr(level_name(i + 1).c_str()), linear_cls);
    return kit::wrap(own ? forward_in_cpp(self, features, K) : forward_by_calls(self, features, K));
}

// `cls` holds the class once it is built: the cell a method's zero-argument super() reads, so
// that rebinding the module's name leaves built heads alone.
py::object init(const kit::Args& a, py::handle cls) {
    py::handle self = a["self"];
    kit::super(kit::get_item(cls, py::int_(0)), self).attr("__init__")();
    py::object nn = kit::global("nn");
    py::setattr(self, "agl", nn.attr("AdaptiveAvgPool2d")(1));
    py::handle channels = a["channels"], f_nodes = a["f_nodes"];
    int64_t level = 0;
    for (py::handle c : channels) py::setattr(self, level_name(++level).c_str(), nn.attr("Linear")(c, f_nodes));
    py::object k = py::int_(py::len(channels));
    py::setattr(self, "regressor", nn.attr("Linear")(py::reinterpret_borrow<py::object>(f_nodes) * k, 1));
    py::setattr(self, "num_channels", k);
    return py::none();
}

}  // namespace

void define_cfd(const std::vector<int64_t>& default_channels) {
    py::list channels;
    for (int64_t c : default_channels) channels.append(py::int_(c));
    py::object nn = kit::global("nn");
    kit::ClassBuilder cb("CFD", nn.attr("Module"));
    py::list cls;
    cb.method("__init__",
              {kit::arg("self"), kit::arg("channels", channels), kit::arg("f_nodes", py::int_(128))}, kit::hold(cls),
              [](const kit::Args& a) { return init(a, a.held(0)); });
    cb.method("forward", {kit::arg("self"), kit::arg("features")},
              kit::hold(nn.attr("AdaptiveAvgPool2d"), nn.attr("Linear")),
              [](const kit::Args& a) { return forward(a, a.held(0), a.held(1)); });
    py::object built = cb.build();
    cls.append(built);
    kit::set_global("CFD", built);
}

}  // namespace active_learning
