// Per-image mean average precision (calc_map) and the two-mode batch metric.
//
// calc_map runs on doubles while its rows are plain numbers and every helper it reaches
// (calc_iou and the geometry below it, ElevenPointInterpolatedAP, Counter, np) is still
// the module's own; the sums and means then follow NumPy's order, so both roads give the
// same bits. Anything else (other element types, a rebound helper, a NaN confidence, a
// short row) takes the road on the Python objects, with Python's errors.
#include <pybind11/numpy.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "boxwright/evaluation.h"
#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

// Scores detections against ground truth one image at a time and adds the results up over a batch.
// metric either prepares raw model output and labels into rows of class, confidence and box, or
// feeds such rows to calc_map image by image. calc_map tries to read both sides into Rows and
// score them in score_plain; if that fails, score_objects does the same steps with Python
// operators. The two scorers must be changed together, down to tie-breaking and order of
// additions, or results would depend on the input's type.
const char* const kCalcMapDoc =
    "\n    y_true : [[class, confidence(-1), (xmin,ymin,xmax,ymax)]*objects]"
    "\n    y_pred : [[class, confidence(0,1), (xmin,ymin,xmax,ymax)]*predicted_objects]\n    ";

// ---------------------------------------------------------------------------------------
// Rows as doubles
// ---------------------------------------------------------------------------------------
struct Rows {
    std::vector<double> v;  // six values per row
    size_t n = 0;
    // No bounds check: i must be below n. The pointer dies when v is next resized.
    const double* row(size_t i) const { return &v[6 * i]; }
    void clear() { v.clear(), n = 0; }
};

// An exact float64 ndarray: a subclass (a masked array ...) has rows and items of its own.
bool is_float64_array(py::handle o) {
    // The type test comes first so that the cast to an array is known to be valid. Passing the
    // array's own ndim makes the dimension test pass, leaving dtype and byte order to decide.
    return Py_TYPE(o.ptr()) == eval::ndarray_type() &&
           eval::exact_float64_array(o, static_cast<int>(py::reinterpret_borrow<py::array>(o).ndim()));
}

// Strides are in bytes and may describe a view with gaps or reversed rows, hence the char pointer.
// The caller must have checked for native float64 and at least six columns; further columns are
// ignored.
void read_block(const char* base, ssize_t rows, ssize_t s0, ssize_t s1, Rows& out) {
    out.v.resize(6 * rows);
    out.n = rows;
    for (ssize_t i = 0; i < rows; ++i)
        for (int k = 0; k < 6; ++k)
            out.v[6 * i + k] = *reinterpret_cast<const double*>(base + i * s0 + k * s1);
}

// Accepts a row of six or more values and reads the first six. On false, dst may already be partly
// written, so the caller has to discard it.
bool read_row(PyObject* row, double* dst) {
    if (PyList_Check(row) || PyTuple_Check(row)) {
        bool list = PyList_Check(row);
        Py_ssize_t len = list ? PyList_GET_SIZE(row) : PyTuple_GET_SIZE(row);
        if (len < 6) return false;
        // A bool, a float32 scalar or an int beyond 2**20 is refused here, which sends the whole
        // call to the object road.
        for (int k = 0; k < 6; ++k)
            if (!eval::plain_number(list ? PyList_GET_ITEM(row, k) : PyTuple_GET_ITEM(row, k), dst[k])) return false;
        return true;
    }
    if (is_float64_array(row)) {
        auto a = py::reinterpret_borrow<py::array>(row);
        if (a.ndim() != 1 || a.shape(0) < 6) return false;
        const char* base = static_cast<const char*>(a.data());
        for (int k = 0; k < 6; ++k) dst[k] = *reinterpret_cast<const double*>(base + k * a.strides(0));
        return true;
    }
    return false;
}

// False when the rows are not all plain: the caller then works on the objects.
bool read_rows(py::handle seq, Rows& out) {
    out.clear();
    if (py::isinstance<py::array>(seq)) {
        if (Py_TYPE(seq.ptr()) != eval::ndarray_type()) return false;
        auto a = py::reinterpret_borrow<py::array>(seq);
        // This test must precede the type and width tests: the empty arrays made in this file have
        // shape (0, 5), and would otherwise be refused for having fewer than six columns.
        if (a.ndim() >= 1 && a.shape(0) == 0) return true;
        if (!is_float64_array(seq) || a.ndim() != 2 || a.shape(1) < 6) return false;
        read_block(static_cast<const char*>(a.data()), a.shape(0), a.strides(0), a.strides(1), out);
        return true;
    }
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return false;
    bool list = PyList_Check(seq.ptr());
    Py_ssize_t n = list ? PyList_GET_SIZE(seq.ptr()) : PyTuple_GET_SIZE(seq.ptr());
    // Storage is sized before the loop so the row pointers handed to read_row stay valid. After a
    // false return, n already counts rows that were not read.
    out.v.resize(6 * n);
    out.n = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = list ? PyList_GET_ITEM(seq.ptr(), i) : PyTuple_GET_ITEM(seq.ptr(), i);
        if (!read_row(row, &out.v[6 * i])) return false;
    }
    return true;
}

// score_objects looks these names up in the module's namespace. The double version bypasses them,
// so it may stand in only while none has been rebound.
bool helpers_are_own() {
    return eval::geometry_is_own() && kit::still_own("ElevenPointInterpolatedAP") &&
           kit::still_own("Counter") && kit::still_own("np");
}

// ---------------------------------------------------------------------------------------
// calc_map on doubles
// ---------------------------------------------------------------------------------------
py::tuple score_plain(const Rows& t, const Rows& p, double thr_iou, double thr_cfd) {
    // Classes come from both sides, so one that was only predicted is scored too. Negative
    // classes, such as padding rows of -1, are left out: truth classes 2, 0, -1 and predicted 2, 5
    // give 0, 2, 5.
    std::vector<double> classes;
    for (size_t i = 0; i < t.n; ++i)
        if (t.row(i)[0] >= 0) classes.push_back(t.row(i)[0]);
    for (size_t i = 0; i < p.n; ++i)
        if (p.row(i)[0] >= 0) classes.push_back(p.row(i)[0]);
    // unique removes only neighbouring duplicates, so the sort has to come first. Ascending order
    // also fixes the order in which per-class values are summed, matching the object road.
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());

    std::vector<double> aps, mious, prec_means, rec_means;
    size_t cnt_valid = 0;
    std::vector<size_t> gt, pr;
    std::vector<char> checked;
    std::vector<double> tp, fp, prec, rec;
    for (double c : classes) {
        gt.clear(), pr.clear();
        for (size_t i = 0; i < t.n; ++i)
            if (t.row(i)[0] == c) gt.push_back(i);
        for (size_t i = 0; i < p.n; ++i)
            if (p.row(i)[0] == c) pr.push_back(i);
        // Stability keeps equal confidences in input order, as Python's sorted does even with
        // reverse=True. The comparison is a valid ordering only without NaN, which calc_map has
        // ruled out before coming here.
        std::stable_sort(pr.begin(), pr.end(), [&](size_t a, size_t b) { return p.row(a)[1] > p.row(b)[1]; });
        // The threshold is strict: at 0.3, a confidence of exactly 0.3 is dropped.
        pr.erase(std::remove_if(pr.begin(), pr.end(), [&](size_t i) { return !(p.row(i)[1] > thr_cfd); }), pr.end());
        const size_t G = gt.size(), K = pr.size();
        checked.assign(G, 0);
        tp.assign(K, 0.0), fp.assign(K, 0.0);
        double iou_sum = 0.0;
        for (size_t i = 0; i < K; ++i) {
            double max_iou = 0.0;
            long selected = -1;  // chosen afresh for every prediction
            for (size_t j = 0; j < G; ++j) {
                double v = eval::iou(p.row(pr[i]) + 2, t.row(gt[j]) + 2);
                // The strict test makes the first of equally overlapping truths win, and leaves
                // selected at -1 when nothing overlaps.
                if (v > max_iou) max_iou = v, selected = static_cast<long>(j);
            }
            // Each truth can be claimed once, by the highest-ranked prediction that selects it. A
            // later prediction whose best match is the same truth becomes a false positive; it
            // does not fall back to its second best. With a threshold of 0, a prediction without
            // overlap passes the first test, and selected >= 0 then prevents indexing checked with
            // -1.
            if (max_iou >= thr_iou && selected >= 0 && !checked[selected]) {
                checked[selected] = 1;
                tp[i] = 1.0;
                iou_sum += max_iou;
            } else {
                fp[i] = 1.0;
            }
        }
        double n_tp = eval::sum_in_numpy_order(tp.data(), K);
        // Mean IoU of the matched pairs only; a class without a match contributes 0 instead of
        // 0/0.
        mious.push_back(n_tp > 0 ? iou_sum / n_tp : 0.0);
        prec.resize(K), rec.resize(K);
        double ctp = 0.0, cfp = 0.0;
        // The small term keeps recall defined, as 0, for a class that has predictions but no
        // truth.
        const double denom = static_cast<double>(G) + 1e-7;
        for (size_t i = 0; i < K; ++i) {
            ctp += tp[i], cfp += fp[i];
            // Running values down the ranking: marks hit, miss, hit with G = 2 give precision 1,
            // 0.5, 0.667 and recall of about 0.5, 0.5, 1. The divisor equals i + 1, so it is never
            // zero.
            prec[i] = ctp / (ctp + cfp);
            rec[i] = ctp / denom;
        }
        aps.push_back(eval::eleven_point_ap(rec, prec));
        // A class with no prediction left has empty curves and no mean, so it is kept out of the
        // precision and recall averages.
        if (K > 0) {
            prec_means.push_back(eval::sum_in_numpy_order(prec.data(), K) / static_cast<double>(K));
            rec_means.push_back(eval::sum_in_numpy_order(rec.data(), K) / static_cast<double>(K));
        }
        // Only classes with truth count in the divisor of mean AP, although aps has an entry for
        // every class.
        if (G > 0) ++cnt_valid;
    }
    py::object zero = py::int_(0);
    py::object m_ap = cnt_valid > 0 ? eval::float64(eval::sum_in_numpy_order(aps.data(), aps.size()) / cnt_valid) : zero;
    // Without classes the divisions below have nothing to average; plain integer zeros are
    // returned, as on the object road.
    if (classes.empty()) return py::make_tuple(m_ap, zero, zero, zero);
    const double n_cls = static_cast<double>(classes.size());
    // The 1e-6 keeps the division defined when no class has a curve, and lowers the mean slightly
    // otherwise: a single mean of 0.5 gives 0.5 / 1.000001.
    const double n_curves = static_cast<double>(prec_means.size()) + 1e-6;
    return py::make_tuple(m_ap, eval::float64(eval::sum_in_numpy_order(mious.data(), mious.size()) / n_cls),
                          eval::float64(eval::sum_in_numpy_order(prec_means.data(), prec_means.size()) / n_curves),
                          eval::float64(eval::sum_in_numpy_order(rec_means.data(), rec_means.size()) / n_curves));
}

// ---------------------------------------------------------------------------------------
// calc_map on the Python objects
// ---------------------------------------------------------------------------------------

py::object box_of(py::handle row) { return row[kit::slice(py::int_(2), py::none())]; }

// Both inputs are iterated again for every class, so they must be re-iterable. Helpers are fetched
// by name at each use, which lets a rebound calc_iou or np take effect.
py::tuple score_objects(py::handle y_true, py::handle y_pred, py::handle thr_iou, py::handle thr_cfd) {
    py::object np = kit::global("np");
    py::list values;
    for (auto row : py::iter(y_true)) values.append(row[py::int_(0)]);
    for (auto row : py::iter(y_pred)) values.append(row[py::int_(0)]);
    py::object uniq = np.attr("unique")(values);
    // Builds NumPy's boolean mask for uniq >= 0; indexing with it drops the negative classes.
    PyObject* keep = PyObject_RichCompare(uniq.ptr(), py::int_(0).ptr(), Py_GE);
    if (!keep) throw py::error_already_set();
    py::list classes = kit::builtin("sorted")(uniq[py::reinterpret_steal<py::object>(keep)].attr("tolist")());

    // Sorting on confidence alone keeps Python from comparing whole rows, where equal leading
    // items would lead on to comparing the boxes.
    py::object by_confidence = py::module_::import("operator").attr("itemgetter")(1);
    py::list aps, mious, precs, recs;
    long cnt_valid = 0;
    for (auto c : classes) {
        py::list temp_true, temp_pred, ranked;
        for (auto row : py::iter(y_true))
            if (kit::compare(row[py::int_(0)], c, Py_EQ)) temp_true.append(row);
        for (auto row : py::iter(y_pred))
            if (kit::compare(row[py::int_(0)], c, Py_EQ)) temp_pred.append(row);
        py::list sorted_pred = kit::builtin("sorted")(temp_pred, py::arg("key") = by_confidence, py::arg("reverse") = true);
        for (auto row : sorted_pred)
            if (kit::compare(row[py::int_(1)], thr_cfd, Py_GT)) ranked.append(row);
        const size_t K = ranked.size(), G = temp_true.size();
        py::object TP = np.attr("zeros")(K), FP = np.attr("zeros")(K);
        py::object iou_sum = py::float_(0.0);
        py::list true_classes;
        for (auto row : temp_true) true_classes.append(row[py::int_(0)]);
        py::dict checked;
        // Maps the class to an array of claimed flags, one per truth. With no truth the dictionary
        // stays empty; the lookup below is still valid because it needs a selected truth.
        for (auto kv : kit::global("Counter")(true_classes).attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
            checked[pair[0]] = np.attr("zeros")(pair[1]);
        }
        for (size_t i = 0; i < K; ++i) {
            py::object pred_row = ranked[i];
            py::object max_iou = py::float_(0.0);
            py::object selected = py::none();  // chosen afresh for every prediction
            for (size_t j = 0; j < G; ++j) {
                py::object v = kit::global("calc_iou")(box_of(pred_row), box_of(temp_true[j]));
                if (kit::compare(v, max_iou, Py_GT)) max_iou = v, selected = py::int_(j);
            }
            // mark refers to one of the two arrays, and a false positive is assumed until a free
            // truth is found. The single write after the tests then gives each prediction exactly
            // one mark.
            py::object mark = FP;
            if (kit::compare(max_iou, thr_iou, Py_GE) && !selected.is_none()) {
                py::object flags = checked[pred_row[py::int_(0)]];
                if (kit::compare(flags[selected], py::int_(0), Py_EQ)) {
                    flags[selected] = py::int_(1);
                    mark = TP;
                    iou_sum = iou_sum + max_iou;
                }
            }
            mark[py::int_(i)] = py::int_(1);
        }
        py::object n_tp = np.attr("sum")(TP);
        mious.append(kit::compare(n_tp, py::int_(0), Py_GT) ? kit::divide(iou_sum, n_tp) : py::float_(0.0));
        TP = np.attr("cumsum")(TP);
        FP = np.attr("cumsum")(FP);
        py::object prec = TP / (TP + FP);
        py::object rec = TP / py::float_(static_cast<double>(G) + 1e-7);
        py::object result = kit::global("ElevenPointInterpolatedAP")(rec, prec);
        // The helper's result must unpack into four items, of which the first is the average
        // precision.
        aps.append(kit::unpack(result, 4)[0]);
        precs.append(prec);
        recs.append(rec);
        if (G > 0) ++cnt_valid;
    }
    py::object zero = py::int_(0);
    py::object m_ap = cnt_valid > 0 ? kit::divide(np.attr("sum")(aps), py::int_(cnt_valid)) : zero;
    if (classes.size() == 0) return py::make_tuple(m_ap, zero, zero, zero);
    py::object m_iou = kit::divide(np.attr("sum")(mious), py::int_(classes.size()));
    auto curve_mean = [&](const py::list& curves) {
        py::list means;
        // Empty curves are skipped because NumPy's mean of nothing is NaN, which would spoil the
        // sum.
        for (auto curve : curves)
            if (py::len(curve) > 0) means.append(np.attr("mean")(curve));
        return kit::divide(np.attr("sum")(means), py::float_(static_cast<double>(means.size()) + 1e-6));
    };
    return py::make_tuple(m_ap, m_iou, curve_mean(precs), curve_mean(recs));
}

// ---------------------------------------------------------------------------------------
// calc_map and metric
// ---------------------------------------------------------------------------------------
py::handle default_cfd() {
    // One 0.3 object serves both as the registered default of calc_map and as the value score
    // passes directly, so the two cannot drift apart.
    static kit::Lasting d;
    return d.get([] { return py::float_(0.3); });
}

// `t` holds y_true already read as doubles (or null); `y_true` gives the object on demand.
py::tuple calc_map(const std::function<py::object()>& y_true, const Rows* t, py::handle y_pred, py::handle thr_iou,
                   py::handle thr_cfd) {
    double iou_d, cfd_d;
    // Both thresholds must be plain numbers as well, since the double comparisons replace
    // Python's.
    if (eval::plain_number(thr_iou.ptr(), iou_d) && eval::plain_number(thr_cfd.ptr(), cfd_d) && helpers_are_own()) {
        Rows own_t, own_p;  // per call: reading the rows may run Python code that calls back in
        bool ok = read_rows(y_pred, own_p);
        for (size_t i = 0; ok && i < own_p.n; ++i) ok = own_p.row(i)[1] == own_p.row(i)[1];  // NaN ranks like Python only on objects
        // y_true is called only if the truth was not supplied as doubles and the predictions were
        // readable, which avoids creating a view for nothing.
        if (ok && !t) ok = read_rows(y_true(), own_t), t = &own_t;
        if (ok) return score_plain(*t, own_p, iou_d, cfd_d);
    }
    return score_objects(y_true(), y_pred, thr_iou, thr_cfd);
}

// Joins one image's detections into rows of class, score and box: for two detections, shapes (2,
// 1), (2, 1) and (2, 4) become (2, 6). The reshape is needed because one-dimensional ids and
// scores cannot be joined along axis 1.
py::object tensor_rows(py::handle record) {
    py::object np = kit::global("np");
    py::object rois = record["rois"];
    if (py::len(rois) > 0) {
        py::list parts;
        parts.append(record["class_ids"].attr("reshape")(-1, 1));
        parts.append(record["scores"].attr("reshape")(-1, 1));
        parts.append(rois);
        return np.attr("concatenate")(parts, py::arg("axis") = 1).attr("tolist")();
    }
    return np.attr("zeros")(py::make_tuple(0, 5));
}

py::object prepare(const kit::Args& a) {
    py::object image = a["image"], label = a["label"], pred = a["pred"];
    // Detaching keeps post-processing out of the autograd graph. The fourth item is passed on as
    // it is.
    py::tuple handed = py::make_tuple(pred[py::int_(0)].attr("detach")(), pred[py::int_(1)].attr("detach")(),
                                      pred[py::int_(2)].attr("detach")(), pred[py::int_(3)]);
    py::object records =
        kit::global("postprocess")(image.attr("detach")(), handed, a["threshold_cfd"], a["threshold_iou"], a["meta"],
                                   py::bool_(false));
    py::list rows;
    for (auto record : py::iter(records)) rows.append(tensor_rows(record));

    py::object np = kit::global("np");
    py::object arr = label.attr("detach")().attr("cpu")().attr("numpy")();
    py::tuple shape = arr.attr("shape");
    // Truth has no confidence, so a column of -1 fills that place and both sides share one layout.
    // np.ones is float64, so joining it to a float32 label yields float64, which score can then
    // read in place.
    py::object s = np.attr("ones")(py::make_tuple(shape[0], shape[1], 1)) * py::int_(-1);
    py::object all = kit::slice(py::none(), py::none());
    // A slice, not an index, keeps the last axis so the parts can be concatenated. The class moves
    // to the front: (10, 20, 30, 40, 3) becomes (3, -1, 10, 20, 30, 40).
    py::object last = arr[py::make_tuple(all, all, kit::slice(py::int_(-1), py::none()))];
    py::object rest = arr[py::make_tuple(all, all, kit::slice(py::none(), py::int_(-1)))];
    py::list parts;
    parts.append(last), parts.append(s), parts.append(rest);
    py::object gt = np.attr("concatenate")(parts, py::arg("axis") = -1);

    // Hand the device's cached blocks back (CUDA only) and collect, as postprocess does.
    kit::global("torch");
    kit::device::empty_cache(image.attr("device"));
    kit::global("gc").attr("collect")();
    return py::make_tuple(gt, rows);
}

// Returns four totals over the images, in calc_map's order: mean AP, mean IoU, mean precision,
// mean recall. They are not divided by the number of images here.
py::object score(const kit::Args& a) {
    py::object label = a["label"], pred = a["pred"], num_classes = a["num_classes"], thr_iou = a["threshold_iou"];
    py::object sums[4] = {py::float_(0.0), py::float_(0.0), py::float_(0.0), py::float_(0.0)};
    Py_ssize_t missing = static_cast<Py_ssize_t>(py::len(label)) - static_cast<Py_ssize_t>(py::len(pred));
    // Images without predictions get empty arrays, appended to the caller's own list, which stays
    // longer afterwards. If pred is the longer one, nothing is appended and its surplus entries
    // are not read.
    for (Py_ssize_t k = 0; k < missing; ++k) pred.attr("append")(kit::global("np").attr("zeros")(py::make_tuple(0, 5)));
    const size_t n = py::len(label);
    // A float64 array of images is read in place, without a view per image.
    bool block = is_float64_array(label) && py::reinterpret_borrow<py::array>(label).ndim() == 3 &&
                 py::reinterpret_borrow<py::array>(label).shape(2) >= 6;
    // Shared by all images so its storage is reused; read_block overwrites it before each use.
    Rows t;
    for (size_t i = 0; i < n; ++i) {
        py::object r;
        py::object image_pred = pred[py::int_(i)];
        // Deferred so that the image's view is created only if calc_map falls back to objects or
        // has no doubles yet.
        auto image_true = [&]() -> py::object { return label[py::int_(i)]; };
        // Tested anew for each image, because Python code run during the previous one may have
        // rebound the name.
        if (kit::still_own("calc_map")) {
            const Rows* pre = nullptr;
            if (block) {
                auto arr = py::reinterpret_borrow<py::array>(label);
                read_block(static_cast<const char*>(arr.data()) + i * arr.strides(0), arr.shape(1), arr.strides(1),
                           arr.strides(2), t);
                pre = &t;
            }
            // The confidence threshold is passed explicitly because the C++ function has no
            // default; the rebound call below leaves it to the replacement.
            r = calc_map(image_true, pre, image_pred, thr_iou, default_cfd());
        } else {
            r = kit::global("calc_map")(image_true(), image_pred, num_classes, thr_iou);
        }
        for (int k = 0; k < 4; ++k) sums[k] = sums[k] + py::object(r[py::int_(k)]);
    }
    py::list out;
    for (auto& s : sums) out.append(s);
    return std::move(out);
}
}  // namespace

void define_map_and_metric() {
    kit::def(
        "calc_map",
        {kit::arg("y_true"), kit::arg("y_pred"), kit::arg("num_classes"), kit::arg("threshold_iou", py::float_(0.5)),
         kit::arg("threshold_cfd", py::reinterpret_borrow<py::object>(default_cfd()))},
        [](const kit::Args& a) -> py::object {
            py::object y_true = a["y_true"];
            return calc_map([&] { return y_true; }, nullptr, a["y_pred"], a["threshold_iou"], a["threshold_cfd"]);
        },
        std::string(kCalcMapDoc));
    // A true flag_precompute returns the pair of truth array and prediction rows, in the layout
    // that the other mode takes as label and pred.
    kit::def("metric",
             {kit::arg("image"), kit::arg("label"), kit::arg("pred"), kit::arg("num_classes"),
              kit::arg("threshold_iou"), kit::arg("threshold_cfd"), kit::arg("meta"), kit::arg("flag_precompute")},
             [](const kit::Args& a) -> py::object { return kit::truth(a["flag_precompute"]) ? prepare(a) : score(a); });
}

}  // namespace boxwright
