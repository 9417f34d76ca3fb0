// BaseAL: confidence statistics of a reference data set (the mean and the inverse regularised
// covariance of the images' pooled features, and a window of squared Mahalanobis distances),
// and the confidence of a new image measured against them.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "classification/classification.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace classification {

namespace {

// The affine encoding of the stored mean and inverse covariance: mean -> (mean + offset) *
// scale, inverse -> inverse * scale + offset. A power-of-two scale and no offset keep every
// 32-bit value exact; an offset would round away the small entries of the inverse.
constexpr int kScale = 4;
constexpr int kOffset = 0;

// `batch.cuda(device)` where CUDA runs; the batch on the processor where it doesn't, the
// device checked all the same.
py::object to_device(py::handle batch, py::handle device) { return kit::device::cuda_or_cpu(batch, device); }

// Squared distances of every row of x to mean under inv: row i gives delta . (inv delta),
// delta = x[i] - mean, as N calls of mahalanobis would.
at::Tensor squared_distances(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& inv) {
    at::Tensor delta = x - mean;
    return (delta.mm(inv.t()) * delta).sum(1);
}

// ---------------------------------------------------------------------------------------
py::object init(const kit::Args& a) {
    store_arguments(a, {"dataloader", "device", "precomputed", "eps"});
    a["self"].attr("agl") = kit::global("torch").attr("nn").attr("AdaptiveAvgPool2d")(1);
    return py::none();
}

py::object mahalanobis(const kit::Args& a) {
    py::handle u = a["u"], v = a["v"];
    if (kit::overrides_torch_function(u) || kit::overrides_torch_function(v) ||
        kit::overrides_torch_function(a["inv_cov"])) {
        // Tensors that ask for the torch-function protocol: the library's functions see every step.
        py::object torch = kit::global("torch");
        py::object delta = py::reinterpret_borrow<py::object>(u) - py::reinterpret_borrow<py::object>(v);
        py::object m = torch.attr("dot")(delta, torch.attr("matmul")(a["inv_cov"], delta));
        if (kit::truth(a["do_sqrt"])) m = torch.attr("sqrt")(m);
        return m.attr("cpu")().attr("item")();
    }
    at::Tensor delta;
    if (kit::is_tensor(u) && kit::is_tensor(v)) {
        delta = kit::tensor_arg(u, "u") - kit::tensor_arg(v, "v");
    } else {
        py::object difference = py::reinterpret_borrow<py::object>(u) - py::reinterpret_borrow<py::object>(v);
        delta = kit::tensor_arg(difference, "u - v");
    }
    at::Tensor inv_cov = kit::tensor_arg(a["inv_cov"], "inv_cov");
    const bool root = kit::truth(a["do_sqrt"]);
    at::Tensor m;
    {
        py::gil_scoped_release release;
        m = at::dot(delta, at::matmul(inv_cov, delta));
        if (root) m = at::sqrt(m);
        m = m.cpu();
    }
    return kit::wrap(m).attr("item")();
}

py::object get_confidence(const kit::Args& a) {
    py::handle self = a["self"];
    py::handle model = a["model"];
    model.attr("eval")();
    py::object feature;
    {
        at::NoGradGuard no_grad;
        py::object batch = to_device(a["image"], self.attr("device"));
        py::object pred = model(batch);
        py::object pooled = self.attr("agl")(kit::get_item(pred, py::int_(1)));
        if (kit::overrides_torch_function(pooled)) {  // through its own methods
            feature = kit::get_item(pooled.attr("squeeze")(-1).attr("squeeze")(-1).attr("cpu")(), py::int_(0));
        } else {
            at::Tensor p = kit::tensor_arg(pooled, "pooled feature map");
            feature = kit::wrap(p.squeeze(-1).squeeze(-1).cpu().select(0, 0));
        }
    }
    py::object stats = self.attr("precomputed");
    py::object mean = kit::divide(kit::get_item(stats, py::str("b")), py::int_(kScale)) - py::int_(kOffset);
    py::object inv_cov = kit::divide(kit::get_item(stats, py::str("c")) - py::int_(kOffset), py::int_(kScale));
    py::object d = self.attr("mahalanobis")(feature, mean, inv_cov);

    py::object lb = kit::get_item(stats, py::str("lb"));
    py::object above = d - lb;
    py::object ub = kit::get_item(stats, py::str("ub"));
    py::object np = kit::global("np");
    // A window of width 0: full confidence up to its lower bound, none above it.
    if (kit::compare(ub, py::int_(0), Py_EQ))
        return np.attr("float64")(kit::compare(d, lb, Py_LE) ? 1.0 : 0.0);
    py::object x = kit::divide(above, ub);
    return py::int_(1) - np.attr("clip")(x, 0, 1);
}

py::object update(const kit::Args& a) {
    py::handle self = a["self"];
    py::handle model = a["model"];
    model.attr("eval")();
    std::vector<at::Tensor> pooled;
    py::list kept;  // the pooled maps as objects, for maps that ask for the torch-function protocol
    bool overridden = false;
    {
        at::NoGradGuard no_grad;
        for (py::handle item : self.attr("dataloader")) {
            std::vector<py::object> pair = kit::unpack(item, 2);
            py::object batch = to_device(pair[0], self.attr("device"));
            py::object pred = model(batch);
            py::object p = self.attr("agl")(kit::get_item(pred, py::int_(1)));
            overridden = overridden || kit::overrides_torch_function(p);
            if (overridden) {
                kept.append(p.attr("cpu")());
            } else {
                pooled.push_back(kit::tensor_arg(p, "pooled feature map").cpu());
                kept.append(kit::wrap(pooled.back()));
            }
        }
    }
    at::Tensor features, mean;
    py::object features_obj, mean_obj;
    int64_t n = 0, c = 0;
    if (overridden) {
        // Through the maps' own methods: their __torch_function__ sees every step.
        features_obj = kit::global("torch").attr("cat")(kept, py::arg("dim") = 0).attr("flatten")(1);
        n = features_obj.attr("size")(0).cast<int64_t>();
        if (n < 2) throw std::out_of_range("update needs at least two images, got " + std::to_string(n));
        mean_obj = features_obj.attr("mean")(0);
        c = features_obj.attr("size")(1).cast<int64_t>();
    } else {
        {
            py::gil_scoped_release release;
            features = at::cat(pooled, 0).flatten(1);  // [N, C], also for a single channel
            if (features.size(0) < 2)
                throw std::out_of_range("update needs at least two images, got " + std::to_string(features.size(0)));
            mean = features.mean(0);
        }
        features_obj = kit::wrap(features), mean_obj = kit::wrap(mean);
        n = features.size(0), c = features.size(1);
    }
    // NumPy's covariance (double precision, one symmetric product), read back as [C, C]
    // whatever shape it gives a single channel.
    py::object np = kit::global("np");
    auto cov_array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("cov")(features_obj.attr("t")().attr("numpy")()));
    if (!cov_array) throw py::error_already_set();
    if (cov_array.size() != c * c) kit::raise(PyExc_ValueError, "covariance of unexpected size");
    const double eps = kit::to_double(self.attr("eps"));
    at::Tensor regularised;
    {
        const double* data = cov_array.data();
        py::gil_scoped_release release;
        at::Tensor cov = at::from_blob(const_cast<double*>(data), {c, c}, at::kDouble).to(at::kFloat);
        regularised = cov + at::eye(c, cov.options()) * eps;
    }
    py::object inverse = np.attr("linalg").attr("inv")(kit::wrap(regularised).attr("numpy")());
    at::Tensor inv_cov = kit::tensor_arg(kit::global("torch").attr("tensor")(inverse), "inverse");

    py::object distances;
    py::object own = self.attr("mahalanobis");
    if (!overridden && PyMethod_Check(own.ptr()) && PyMethod_GET_FUNCTION(own.ptr()) == a.held(0).ptr()) {
        at::Tensor d;
        {
            py::gil_scoped_release release;
            d = squared_distances(features, mean, inv_cov).to(at::kDouble);
        }
        distances = kit::wrap(d).attr("numpy")();
    } else {
        // A mahalanobis of the application's own: called row by row.
        py::list rows;
        py::object inv = kit::wrap(inv_cov);
        for (int64_t i = 0; i < n; ++i)
            rows.append(own(overridden ? kit::get_item(features_obj, py::int_(i)) : kit::wrap(features.select(0, i)),
                            mean_obj, inv));
        distances = np.attr("stack")(rows);
    }
    py::object lb = kit::divide(np.attr("min")(distances), py::int_(2));
    py::object ub = np.attr("percentile")(distances - lb, 97);

    py::dict stats;
    stats["b"] = overridden ? (mean_obj + py::int_(kOffset)) * py::int_(kScale) : kit::wrap((mean + kOffset) * kScale);
    stats["c"] = kit::wrap(inv_cov * kScale + kOffset);
    stats["lb"] = lb;
    stats["ub"] = ub;
    return std::move(stats);
}

}  // namespace

void define_base_al() {
    // update's batched distances stand for this mahalanobis while the instance still has it.
    py::object own_mahalanobis = kit::function(
        kit::FunctionSpec{"mahalanobis", "BaseAL.mahalanobis", kit::module_name(), std::nullopt,
                          {kit::arg("self"), kit::arg("u"), kit::arg("v"), kit::arg("inv_cov"),
                           kit::arg("do_sqrt", py::bool_(false))}},
        mahalanobis);
    kit::ClassBuilder cb("BaseAL", py::tuple());
    cb.method("__init__",
              {kit::arg("self"), kit::arg("dataloader"), kit::arg("device"), kit::arg("precomputed", py::none()),
               kit::arg("eps", py::float_(0.001))},
              init);
    cb.attr("mahalanobis", own_mahalanobis);
    cb.method("get_confidence", {kit::arg("self"), kit::arg("model"), kit::arg("image")}, get_confidence);
    cb.method("update", {kit::arg("self"), kit::arg("model")}, kit::hold(own_mahalanobis), update);
    kit::set_global("BaseAL", cb.build());
}

}  // namespace classification
