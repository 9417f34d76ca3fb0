// The best-anchor run, Wendrel.make_best_features: feature vectors of the four splits into
// the feature cache, one anchor per training class (the candidate least often similar to
// other classes), the best-anchor gallery, and precision and recall of the gallery at two
// chosen thresholds. Its local operations are made anew on every run.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "recognition/recognition.h"

namespace recognition {

namespace {

const char* const kSplits[] = {"train", "valid", "test_in_train", "test_out_train"};
const char* const kGallery = "features/best_anchor_with_image";

std::string local_of_run(const std::string& name) {
    return "load_recognizer.<locals>.Wendrel.make_best_features.<locals>." + name;
}

py::object run_function(const std::string& name, std::vector<kit::Param> params, kit::Held held, kit::Body body) {
    return kit::function(
        kit::FunctionSpec{name, local_of_run(name), kit::module_name(), std::nullopt, std::move(params), std::move(held)},
        std::move(body));
}

// print(text, end="", flush=True): a stage opens its line.
void open_stage(const char* text) {
    kit::builtin("print")(text, py::arg("end") = "", py::arg("flush") = true);
}
void print_line(const std::string& text) { kit::print({py::str(text)}); }

py::object add(py::handle a, py::handle b) { return steal_checked(PyNumber_Add(a.ptr(), b.ptr())); }

// The part of a file name before its first "_" (the whole name without one).
py::object before_underscore(py::handle name) {
    return kit::get_item(name.attr("split")("_"), py::int_(0));
}

// One entry per file that `pattern` lists: [name up to its first "_", np.load(file), name].
py::list load_entries(const Run& rec, py::handle pattern) {
    py::object basename = bound(rec, "os").attr("path").attr("basename");
    py::object load = bound(rec, "np").attr("load");
    py::list entries;
    for (py::handle path : bound(rec, "glob")(pattern)) {
        py::object name = call(basename, path);
        py::list entry;
        entry.append(before_underscore(name));
        entry.append(call(load, path));
        entry.append(name);
        entries.append(entry);
    }
    return entries;
}

// True at i * right.size() + j where left[i] == right[j].
std::vector<char> same_class(const std::vector<py::object>& left, const std::vector<py::object>& right) {
    std::vector<char> same(left.size() * right.size(), 0);
    std::vector<long> lcode(left.size()), rcode(right.size());
    try {
        py::dict codes;
        auto code = [&](py::handle key) -> long {
            PyObject* found = PyDict_GetItemWithError(codes.ptr(), key.ptr());
            if (found) return PyLong_AsLong(found);
            if (PyErr_Occurred()) throw py::error_already_set();
            long next = static_cast<long>(PyDict_Size(codes.ptr()));
            if (PyDict_SetItem(codes.ptr(), key.ptr(), py::int_(next).ptr()) < 0) throw py::error_already_set();
            return next;
        };
        for (size_t i = 0; i < left.size(); ++i) lcode[i] = code(left[i]);
        for (size_t j = 0; j < right.size(); ++j) rcode[j] = code(right[j]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // Keys without a hash: the equality itself, pair by pair.
        for (size_t i = 0; i < left.size(); ++i)
            for (size_t j = 0; j < right.size(); ++j)
                same[i * right.size() + j] = kit::compare(left[i], right[j], Py_EQ);
        return same;
    }
    for (size_t i = 0; i < left.size(); ++i)
        for (size_t j = 0; j < right.size(); ++j) same[i * right.size() + j] = lcode[i] == rcode[j];
    return same;
}

std::vector<py::object> items_of(py::handle entries, size_t item) {
    std::vector<py::object> out;
    for (py::handle entry : entries) out.push_back(kit::get_item(entry, py::int_(item)));
    return out;
}

// [FP table, candidate names]: per threshold, per candidate, the samples of other classes
// that reach the threshold.
py::object fp_table(const Run& rec, py::handle self, py::handle anchor, py::handle corres, py::handle interval,
                    const Vectors* prepared = nullptr) {
    std::vector<py::object> ids, vectors, names;
    for (py::handle entry : anchor) {
        std::vector<py::object> parts = kit::unpack(entry, 3);
        ids.push_back(parts[0]);
        vectors.push_back(parts[1]);
        names.push_back(parts[2]);
    }
    std::vector<py::object> sample_ids = items_of(corres, 0);
    Vectors candidates(rec, vectors);
    std::unique_ptr<Vectors> own;
    if (!prepared) {
        own = std::make_unique<Vectors>(rec, items_of(corres, 1));
        prepared = own.get();
    }
    const std::vector<double> thresholds = thresholds_of(interval);
    std::vector<int32_t> buckets = similarity_buckets(rec, self, candidates, *prepared, thresholds);
    std::vector<char> same = same_class(ids, sample_ids);

    const size_t na = ids.size(), nc = sample_ids.size(), n = thresholds.size();
    // counts[k][i]: the other-class samples of candidate i at or above threshold k.
    std::vector<int64_t> counts(n * na, 0);
    {
        py::gil_scoped_release unlocked;
        std::vector<int64_t> hist(n + 1);
        for (size_t i = 0; i < na; ++i) {
            std::fill(hist.begin(), hist.end(), 0);
            for (size_t j = 0; j < nc; ++j) {
                const int32_t b = buckets[i * nc + j];
                if (b > 0 && !same[i * nc + j]) ++hist[b];
            }
            int64_t above = 0;
            for (size_t k = n; k-- > 0;) {
                above += hist[k + 1];
                counts[k * na + i] = above;
            }
        }
    }

    py::module_ np = kit::numpy();
    bound(rec, "warnings").attr("simplefilter")("ignore", kit::numpy_exception("VisibleDeprecationWarning"));

    // Rows of a threshold and a count vector, built as such: NumPy makes no array of them
    // from the nested list.
    py::object values = np.attr("arange")(interval, 1.0, interval);
    py::object table = np.attr("empty")(py::make_tuple(n, 2), py::arg("dtype") = kit::builtin("object"));
    for (size_t k = 0; k < n; ++k) {
        py::array_t<int64_t> row(static_cast<py::ssize_t>(na));
        std::copy(counts.begin() + k * na, counts.begin() + (k + 1) * na, row.mutable_data());
        table[py::make_tuple(k, 0)] = kit::get_item(values, py::int_(k));
        table[py::make_tuple(k, 1)] = row;
    }
    py::list name_list;
    for (auto& name : names) name_list.append(name);
    py::list result;
    result.append(table);
    result.append(np.attr("array")(name_list));
    return std::move(result);
}

// The PR table of the gallery `anchor` against one split: per threshold, the threshold,
// precision, recall, TP, FP, TN and FN over all pairs. An empty side counts nothing.
py::object pr_table(const Run& rec, py::handle self, py::handle anchor, py::handle corres, py::handle interval) {
    py::object splitext = bound(rec, "os").attr("path").attr("splitext");
    std::vector<py::object> keys, vectors;
    for (py::handle entry : anchor) {
        std::vector<py::object> parts = kit::unpack(entry, 3);
        keys.push_back(kit::get_item(call(splitext, parts[0]), py::int_(0)));
        vectors.push_back(parts[1]);
    }
    std::vector<py::object> sample_keys;
    for (py::object id : items_of(corres, 0)) sample_keys.push_back(kit::get_item(id, kit::slice(py::int_(1), py::none())));
    Vectors gallery(rec, vectors), samples(rec, items_of(corres, 1));
    const std::vector<double> thresholds = thresholds_of(interval);
    std::vector<int32_t> buckets = similarity_buckets(rec, self, gallery, samples, thresholds);
    std::vector<char> same = same_class(keys, sample_keys);

    const size_t n = thresholds.size();
    py::array_t<double> table(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 7});
    double* out = table.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::vector<int64_t> same_hist(n + 1, 0), other_hist(n + 1, 0);
        int64_t same_total = 0, other_total = 0;
        for (size_t at = 0; at < buckets.size(); ++at) {
            const int32_t b = buckets[at];
            if (b < 0) continue;  // a similarity that is no number is neither positive nor negative
            if (same[at]) {
                ++same_hist[b];
                ++same_total;
            } else {
                ++other_hist[b];
                ++other_total;
            }
        }
        int64_t tp = 0, fp = 0;
        for (size_t k = n; k-- > 0;) {
            tp += same_hist[k + 1];
            fp += other_hist[k + 1];
            const int64_t fn = same_total - tp, tn = other_total - fp;
            double* row = out + 7 * k;
            row[0] = thresholds[k];
            row[1] = static_cast<double>(tp) / (static_cast<double>(tp + fp) + 1e-7);
            row[2] = static_cast<double>(tp) / (static_cast<double>(tp + fn) + 1e-7);
            row[3] = static_cast<double>(tp);
            row[4] = static_cast<double>(fp);
            row[5] = static_cast<double>(tn);
            row[6] = static_cast<double>(fn);
        }
    }
    return std::move(table);
}

// The row of a PR table chosen by precision: from the top (the highest threshold) down, the
// lowest row of the run of rows at or above `overP`, or, when the top row is below it, the
// lowest row of the first precision peak.
py::object best_over_p_or_highest(py::handle table, py::handle overP) {
    const Py_ssize_t n = py::len(table);
    py::object kept = kit::get_item(table, py::int_(-1));
    py::object one = py::int_(1);
    const bool above = kit::compare(kit::get_item(kept, one), overP, Py_GE);
    for (Py_ssize_t r = n - 2; r >= 0; --r) {
        py::object row = kit::get_item(table, py::int_(r));
        py::object precision = kit::get_item(row, one);
        if (kit::compare(precision, above ? py::handle(overP) : py::handle(kit::get_item(kept, one)), Py_LT)) break;
        kept = row;
    }
    return kept;
}

std::string formatted(py::handle value, const char* pattern) {
    return steal_checked(PyObject_Format(value.ptr(), py::str(pattern).ptr())).cast<std::string>();
}

py::object print_pr(const kit::Args& a) {
    print_line("\n===== Performance at Precision " + formatted(a["overP"], "") +
               "% or Highest Precision  :  threshold(" + formatted(a["threshold"], ".2f") + ") =====");
    py::list splits;
    for (const char* s : {"train", "valid", "test_in_train"}) splits.append(s);
    py::object zipped = kit::builtin("zip")(splits, a["list_precision"], a["list_recall"]);
    for (py::handle triple : zipped) {
        std::vector<py::object> t = kit::unpack(triple, 3);
        print_line(formatted(t[0], ">14") + "  :  Precision(" + formatted(t[1], ".4f") + ")  /  Recall(" +
                   formatted(t[2], ".4f") + ")");
    }
    return py::none();
}

// OSError(code, text, name): a failed write of the file `name`, raised from `cause` if any.
[[noreturn]] void failed_write(py::handle code, py::handle text, py::handle name, py::handle cause = py::handle()) {
    PyObject* error = PyObject_CallFunctionObjArgs(PyExc_OSError, code.ptr(), text.ptr(), name.ptr(), nullptr);
    if (!error) throw py::error_already_set();
    if (cause) {
        Py_INCREF(cause.ptr());
        PyException_SetCause(error, cause.ptr());  // steals the reference
        Py_INCREF(cause.ptr());
        PyException_SetContext(error, cause.ptr());
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    throw py::error_already_set();
}

// np.save(name, array), checked to be whole: NumPy does not report a short write of an array's
// data (a file-size limit, a full disk), which would leave the file cut short and the reading
// run failing later on a shape. The array is serialised in memory and written by Python's own
// file, whose failed writes raise (named by the file here, as a failed open is); a file still
// shorter on disk than what was written raises as such a write does, with EFBIG.
void save_whole(py::handle np, py::handle os, py::handle name, py::handle array) {
    py::object buffer = kit::import("io").attr("BytesIO")();
    np.attr("save")(buffer, array);
    py::object data = buffer.attr("getvalue")();
    long long on_disk = 0;
    try {
        py::object file = kit::builtin("open")(name, "wb");
        with(file, [&] {
            file.attr("write")(data);
            file.attr("flush")();
            on_disk = os.attr("fstat")(file.attr("fileno")()).attr("st_size").cast<long long>();
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || !e.value().attr("filename").is_none() || e.value().attr("errno").is_none())
            throw;
        failed_write(e.value().attr("errno"), e.value().attr("strerror"), name, e.value());
    }
    if (on_disk != static_cast<long long>(py::len(data)))
        failed_write(py::int_(EFBIG), py::str(std::strerror(EFBIG)), name);
}

}  // namespace

py::object make_best_features(const kit::Args& a) {
    Run rec = run_of(a);
    py::handle self = a["self"];
    py::object os = bound(rec, "os"), np = bound(rec, "np"), glob = bound(rec, "glob");
    py::object path = os.attr("path");
    if (kit::assertions_enabled())
        kit::check(kit::truth(path.attr("isdir")(a["path_tit"])) && kit::truth(path.attr("isdir")(a["path_tot"])));

    open_stage("load model ... ");
    py::object record = bound(rec, "dill").attr("loads")(restore(self.attr("_Wendrel__mm"), kRecognizerPair));
    print_line("done !");
    py::object dict_split = kit::get_item(record, py::str("dict_split"));

    open_stage("make features ... ");
    // A folder name is no pattern: "[", "*" and "?" in it stand for themselves.
    py::object escape = kit::import("glob").attr("escape");
    auto stored = [&](const char* split) {
        py::list paths(kit::get_item(kit::get_item(dict_split, py::str(split)), py::str("path_images")));
        return self.attr("get_features")(paths);
    };
    auto listed = [&](py::handle folder) {
        py::object pattern = add(call(escape, py::str(folder)), py::str("/*"));
        return self.attr("get_features")(glob(pattern));
    };
    py::object feats[] = {stored("train"), stored("valid"), listed(a["path_tit"]), listed(a["path_tot"])};
    std::string path_base =
        path.attr("dirname")(kit::get_item(bound(rec, "torch").attr("__path__"), py::int_(0))).cast<std::string>() +
        "/wendrel_utils/.cache";

    // The cache of this run only: files an earlier, interrupted run left must not take part.
    py::object shutil = kit::import("shutil");
    std::string cache = path_base + "/.features";
    if (kit::truth(path.attr("isdir")(cache))) shutil.attr("rmtree")(cache);
    Run run;
    py::object lists[4], get_features, get_fp;  // the run's locals, alive until it returns
    // Whatever stops the run (a full disk, a file-size limit, an unwritable gallery) takes this
    // run's cache with it: nothing partial stays behind.
    try {
        for (const char* split : kSplits) os.attr("makedirs")(cache + "/." + split, py::arg("exist_ok") = true);
        for (size_t s = 0; s < 4; ++s) {
            for (py::handle pair : feats[s]) {
                std::vector<py::object> item = kit::unpack(pair, 2);
                py::object stem = kit::get_item(path.attr("splitext")(path.attr("basename")(item[0])), py::int_(0));
                save_whole(np, os, py::str(cache + "/." + kSplits[s] + "/.") + stem + py::str(".npy"), item[1]);
            }
        }
        print_line("done !");

        open_stage("select best features ... ");
        run["path_base"] = py::str(path_base);
        run["self"] = self;
        get_features = run_function(
            "get_features", {kit::arg("feat_from", py::str("train"))}, kit::hold(rec, run, escape),
            [](const kit::Args& a) -> py::object {
                Run rec = run_of(a);
                py::object folder =
                    add(py::str(kit::str(a.held(1)["path_base"]) + "/.features/."), py::str(a["feat_from"]));
                return load_entries(rec, add(call(a.held(2), folder), py::str("/.*")));
            });
        for (size_t s = 0; s < 4; ++s) lists[s] = get_features(kSplits[s]);

        get_fp = run_function(
            "get_FP_of_each_anchor", {kit::arg("anchor"), kit::arg("corres"), kit::arg("interval", py::float_(0.01))},
            kit::hold(rec, run), [](const kit::Args& a) -> py::object {
                return fp_table(run_of(a), a.held(1)["self"], a["anchor"], a["corres"], a["interval"]);
            });
        (void)get_fp;  // the run calls the same table directly, with the samples prepared once

        py::list ids;
        for (py::handle entry : lists[0]) ids.append(kit::get_item(entry, py::int_(0)));
        py::object valid_anchors = np.attr("unique")(ids);
        py::object samples = add(add(add(lists[0], lists[1]), lists[2]), lists[3]);
        Vectors prepared(rec, items_of(samples, 1));
        py::dict dict_best_anchor;
        for (py::handle valid_anchor : valid_anchors) {
            py::list candidates;
            for (py::handle entry : lists[0])
                if (kit::compare(kit::get_item(entry, py::int_(0)), valid_anchor, Py_EQ)) candidates.append(entry);
            py::object fp_all = fp_table(rec, self, candidates, samples, py::float_(0.01), &prepared);
            py::object first = kit::get_item(kit::get_item(fp_all, py::int_(0)), py::int_(0));
            py::object best = np.attr("argmin")(kit::get_item(first, py::int_(1)));
            dict_best_anchor[valid_anchor] = kit::get_item(kit::get_item(fp_all, py::int_(1)), best);
        }

        py::object copyfile = shutil.attr("copyfile"), rmtree = shutil.attr("rmtree");
        const std::string gallery = kGallery;
        os.attr("makedirs")(gallery + "/image", py::arg("exist_ok") = true);
        os.attr("makedirs")(gallery + "/feature", py::arg("exist_ok") = true);
        for (auto item : dict_best_anchor) {
            std::string name = kit::str(item.second);
            // Only the trailing extension names the image: "3_a.npy.b.npy" is "3_a.npy.b.jpg".
            std::string image = name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0
                                    ? name.substr(0, name.size() - 4) + ".jpg"
                                    : name;
            std::string id = kit::str(before_underscore(py::str(name))).substr(1);
            // A copy that fails or is killed leaves the gallery file that was there, or none.
            auto copy = [&](const std::string& from, const std::string& to) {
                py::str target(to);
                kit::write_replacing(target, [&](py::handle file) { copyfile(from, file); });
            };
            copy(kit::str(a["path_train"]) + "/" + image.substr(1), gallery + "/image/" + id + ".jpg");
            copy(cache + "/.train/" + name, gallery + "/feature/" + id + ".npy");
        }
        rmtree(cache);
    } catch (...) {
        try {
            if (kit::truth(path.attr("isdir")(cache))) shutil.attr("rmtree")(cache, py::arg("ignore_errors") = true);
        } catch (py::error_already_set&) {
            // The error that stopped the run is the one to report.
        }
        throw;
    }
    print_line("done !");

    py::object get_best_features = run_function("get_best_features", {}, kit::hold(rec),
                                                [](const kit::Args& a) -> py::object {
                                                    return load_entries(run_of(a), py::str(std::string(kGallery) + "/feature/*"));
                                                });
    py::object get_pr = run_function(
        "get_PR_of_anchor", {kit::arg("anchor"), kit::arg("corres"), kit::arg("interval", py::float_(0.01))},
        kit::hold(rec, run), [](const kit::Args& a) -> py::object {
            return pr_table(run_of(a), a.held(1)["self"], a["anchor"], a["corres"], a["interval"]);
        });
    py::object get_best_row = run_function(
        "get_best_over_P_or_highest", {kit::arg("list_PRT"), kit::arg("overP", py::float_(0.99))}, kit::hold(rec),
        [](const kit::Args& a) -> py::object { return best_over_p_or_highest(a["list_PRT"], a["overP"]); });
    py::object threshold_of = run_function("<lambda>", {kit::arg("row")}, kit::hold(rec),
                                           [](const kit::Args& a) -> py::object { return kit::get_item(a["row"], py::int_(0)); });
    py::object print_pr_fn = run_function(
        "printPR", {kit::arg("list_precision"), kit::arg("list_recall"), kit::arg("threshold"), kit::arg("overP")},
        kit::hold(rec), print_pr);

    py::object best_features = get_best_features();
    py::object tables[4];
    for (size_t s = 0; s < 4; ++s) tables[s] = get_pr(best_features, lists[s]);
    py::list chosen;
    for (size_t s = 0; s < 3; ++s) chosen.append(get_best_row(tables[s], 0.99));
    py::object th_best99 = kit::builtin("max")(kit::builtin("map")(threshold_of, chosen));

    // A threshold's row: t x 100 to the nearest integer, less one.
    auto row_of = [](py::handle threshold) {
        return py::int_(kit::round_half_even(kit::to_double(threshold) * 100.0).cast<long long>() - 1);
    };
    auto column = [&](py::handle row, int c) {
        py::list values;
        for (size_t s = 0; s < 3; ++s) values.append(kit::get_item(kit::get_item(tables[s], row), py::int_(c)));
        return values;
    };
    py::object idx_best99 = row_of(th_best99);

    py::object out_table = tables[3];
    const Py_ssize_t rows = py::len(out_table);
    py::object smallest = kit::get_item(out_table, py::int_(-1));
    for (Py_ssize_t r = rows - 2; r >= 0; --r) {
        py::object row = kit::get_item(out_table, py::int_(r));
        if (kit::compare(kit::get_item(row, py::int_(4)), kit::get_item(smallest, py::int_(4)), Py_GT)) break;
        smallest = row;
    }
    py::object th_best100 = kit::get_item(smallest, py::int_(0));
    py::object idx_best100 = row_of(th_best100);

    print_pr_fn(column(idx_best99, 1), column(idx_best99, 2), th_best99, "99");
    print_pr_fn(column(idx_best100, 1), column(idx_best100, 2), th_best100, "100");
    kit::print({});
    return py::none();
}

}  // namespace recognition
