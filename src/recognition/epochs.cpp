// One training and one validation pass over a loader: the batch steps, the top-1 count,
// the epoch progress line, and the epoch result (loss, accuracy, macro and weighted F1).
#include <pybind11/numpy.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "recognition/recognition.h"

namespace recognition {

namespace {

using Clock = std::chrono::steady_clock;

const Name kItem("item"), kSize("size"), kDetach("detach"), kCpu("cpu"), kNumpy("numpy"), kFlatten("flatten"),
    kArgmax("argmax"), kTo("to"), kZeroGrad("zero_grad"), kScale("scale"), kBackward("backward"), kStep("step"),
    kUpdate("update"), kScaler("scaler"), kCntCorrect("cnt_correct"), kTopk("topk"), kView("view"), kShape("shape"),
    kType("type"), kTorch("torch"), kFloatTensor("FloatTensor"), kSum("sum"), kNoGrad("no_grad");

// The keyword-name tuples of the calls below, made once.
kit::Lasting dim_keyword, axis_keyword, non_blocking_keyword;
// A slot keeps the tuple from its first use, so each slot must go with one name; a second name
// passed with the same slot would get the first one's tuple.
PyObject* keyword(kit::Lasting& slot, const char* name) {
    return slot.get([name] { return py::make_tuple(py::str(name)); }).ptr();
}

// tensor.detach().cpu().numpy()
py::object host_array(py::handle tensor) { return call(attr(call(attr(call(attr(tensor, kDetach)), kCpu)), kNumpy)); }

// Python's format(x, pattern) of a float: `decimals` places in fixed point.
std::string fixed(double x, int decimals) {
    // CPython hands back a buffer that the caller owns, so it is copied into the string and then
    // released with PyMem_Free.
    char* text = PyOS_double_to_string(x, 'f', decimals, 0, nullptr);
    if (!text) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

std::string decimal(py::handle value) {
    // The "d" format takes integers only: an epochs setting of 10.0 raises ValueError while Pass
    // is being built, before the first batch runs.
    PyObject* text = PyObject_Format(value.ptr(), py::str("d").ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

// The integers of a tensor, copied to the host and flattened, appended to `out`.
void append_host_integers(py::handle array, std::vector<int64_t>& out) {
    // forcecast converts other element types to int64, and c_style makes the data contiguous,
    // which the pointer range below relies on.
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> values(py::reinterpret_borrow<py::object>(array));
    out.insert(out.end(), values.data(), values.data() + values.size());
}

py::object as_array(const std::vector<int64_t>& values) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return std::move(out);
}

// The bookkeeping of one pass.
class Pass {
public:
    // The clock starts here, so the seconds shown include loading the first batch. The loader must
    // support len(). Epochs count from zero but are shown from one: epoch 0 of 30 reads 1/30.
    Pass(const Run& run, py::handle loader, py::handle epoch, const char* tag)
        : run_(run), tag_(tag), start_(Clock::now()) {
        batches_ = py::len(loader);
        PyObject* shown = PyNumber_Add(epoch.ptr(), py::int_(1).ptr());
        if (!shown) throw py::error_already_set();
        epoch_text_ = decimal(py::reinterpret_steal<py::object>(shown));
        epochs_text_ = decimal(bound(run, "cfg").attr("epochs"));
    }

    // After the forward pass of batch i: the loss value is taken before any backward step.
    void add_loss(py::handle loss) { loss_sum_ += kit::to_double(call(attr(loss, kItem))); }

    // Call add_loss for the same batch first: the progress line printed at the end divides the
    // loss sum by the sample count, and both must already include this batch.
    void add_batch(size_t i, py::handle image, py::handle label, py::handle pred) {
        // The samples are counted from the tensor's first dimension, so a shorter last batch
        // counts for what it holds.
        len_data_ += call(attr(image, kSize), py::int_(0)).cast<long long>();
        correct_sum_ += kit::to_double(call(bound(run_, kCntCorrect), label, pred));
        append_host_integers(call(attr(host_array(label), kFlatten)), list_true_);
        // The largest score on the last axis gives the predicted class. host_array detaches first
        // because numpy() refuses a tensor that still requires gradients, as training predictions
        // do.
        py::object top = call_kw(attr(host_array(pred), kArgmax), keyword(axis_keyword, "axis"), py::int_(-1));
        append_host_integers(call(attr(top, kFlatten)), list_pred_);
        progress(i);
    }

    py::object result() {
        // The progress lines end in a carriage return, so this empty print moves on and keeps the
        // last one from being overwritten.
        kit::print({});
        // An empty loader must stop here: dividing doubles by zero in C++ would quietly give NaN
        // instead of raising.
        if (len_data_ == 0) kit::errors::float_division_by_zero();
        py::object f1 = bound(run_, "f1_score");
        py::object truth = as_array(list_true_), pred = as_array(list_pred_);
        // Macro gives each class the same weight, while weighted counts each class by its number
        // of true samples, so a rare class moves the first more than the second.
        py::object macro = f1(truth, pred, py::arg("average") = "macro");
        py::object weighted = f1(truth, pred, py::arg("average") = "weighted");
        const double n = static_cast<double>(len_data_);
        return py::make_tuple(loss_sum_ / n, correct_sum_ / n, macro, weighted);
    }

private:
    void progress(size_t i) {
        // The share is based on batches before this one, cut to a whole number: with 8 batches, i
        // = 3 gives 37. The last would give 87, so it is set to 100.
        long long percent = i + 1 == batches_ ? 100 : static_cast<long long>(static_cast<double>(i) / batches_ * 100);
        double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = "Epoch=" + epoch_text_ + "/" + epochs_text_ + ", Loss=" +
                           fixed(loss_sum_ / static_cast<double>(len_data_), 5) + ", [" + tag_ + "] - " +
                           std::to_string(percent) + (tag_ == std::string("Train") ? "% (" : "% - (") +
                           fixed(seconds, 1) + "s)";
        kit::print({py::str(line)}, " ", "\r");
    }

    Run run_;
    // Only the pointer is kept, so the text must outlive the pass; both callers use string
    // literals.
    const char* tag_;
    Clock::time_point start_;
    size_t batches_ = 0;
    std::string epoch_text_, epochs_text_;
    long long len_data_ = 0;
    double loss_sum_ = 0.0, correct_sum_ = 0.0;
    // Entry k of both lists belongs to the same sample. They grow over the whole pass because F1
    // cannot be had by averaging the scores of batches.
    std::vector<int64_t> list_true_, list_pred_;
};

// Expects an (image, label) pair. In each call the keyword tuple names the last argument, so
// device is positional and yes is the value of non_blocking, which lets copies from pinned memory
// run asynchronously.
std::pair<py::object, py::object> to_device(py::handle batch, py::handle device) {
    std::vector<py::object> items = kit::unpack(batch, 2);
    py::handle yes = Py_True;
    return {call_kw(attr(items[0], kTo), keyword(non_blocking_keyword, "non_blocking"), device, yes),
            call_kw(attr(items[1], kTo), keyword(non_blocking_keyword, "non_blocking"), device, yes)};
}

py::object train_epoch(const kit::Args& a) {
    Run run = run_of(a);
    py::handle model = a["model"], criterion = a["criterion"], optimizer = a["optimizer"];
    py::object device = kit::device::resolve(a["gpu"]);
    const bool mixed = kit::device::autocast_available(device);
    // Needed on each call, since valid_epoch leaves the model in eval mode.
    model.attr("train")();
    Pass pass(run, a["train_loader"], a["epoch"], "Train");

    size_t i = 0;
    for (py::handle batch : a["train_loader"]) {
        auto [image, label] = to_device(batch, device);
        // torch adds new gradients to those already stored, so without this the previous batch
        // would leak into the step.
        call(attr(optimizer, kZeroGrad));
        // Declared outside the lambda so that both outlive the autocast block. Only the forward
        // pass and the loss run under autocast; the backward pass starts after it has closed.
        py::object pred, loss;
        auto forward = [&] {
            pred = call(model, image);
            loss = call(criterion, pred, label);
        };
        if (mixed)
            with(bound(run, "torch").attr("autocast")(device.attr("type")), forward);
        else
            forward();
        pass.add_loss(loss);
        py::object scaler = bound(run, kScaler);
        // The order matters: the loss is scaled before backward so that small half-precision
        // gradients do not vanish, step undoes the scale before the optimizer uses them, and
        // update sets the scale for the next batch.
        call(attr(call(attr(scaler, kScale), loss), kBackward));
        call(attr(scaler, kStep), optimizer);
        call(attr(scaler, kUpdate));
        // pred was made before this batch's step, so the training figures mix the model's states
        // across the pass instead of measuring its final weights.
        pass.add_batch(i++, image, label, pred);
    }
    return pass.result();
}

py::object valid_epoch(const kit::Args& a) {
    Run run = run_of(a);
    py::handle model = a["model"], criterion = a["criterion"];
    // Batches go where the run put the model, whatever CUDA offers.
    py::object device = kit::device::resolve(a["gpu"]);
    // Dropout is off and batch normalisation uses its running statistics, so validation batches do
    // not alter them.
    model.attr("eval")();
    Pass pass(run, a["valid_loader"], a["epoch"], "Valid");

    size_t i = 0;
    for (py::handle batch : a["valid_loader"]) {
        auto [image, label] = to_device(batch, device);
        py::object pred, loss;
        // No graph is recorded for the forward pass or the loss, which saves memory. A new guard
        // is made for each batch, and no autocast is used here.
        with(call(attr(bound(run, kTorch), kNoGrad)), [&] {
            pred = call(model, image);
            loss = call(criterion, pred, label);
        });
        pass.add_loss(loss);
        pass.add_batch(i++, image, label, pred);
    }
    return pass.result();
}

}  // namespace

py::object make_cnt_correct(const Run& run) {
    return local_function("cnt_correct", {kit::arg("y_true"), kit::arg("y_pred")}, kit::hold(run),
                          [](const kit::Args& a) -> py::object {
                              py::object torch = bound(run_of(a), kTorch);
                              // topk(1, dim=-1) returns values and indices; item 1 holds the
                              // indices, with shape (N, 1) for N rows of scores.
                              py::object top = call_kw(attr(a["y_pred"], kTopk), keyword(dim_keyword, "dim"),
                                                       py::int_(1), py::int_(-1));
                              py::object top_class = kit::get_item(top, py::int_(1));
                              // The labels must take the shape (N, 1) too: comparing (4, 1) with
                              // (4) would broadcast to 16 results and inflate the count.
                              py::object labels = call(attr(a["y_true"], kView), attr(top_class, kShape));
                              py::object equals = steal_checked(PyObject_RichCompare(top_class.ptr(), labels.ptr(), Py_EQ));
                              // The booleans become 0.0 or 1.0 in a CPU float tensor, so their sum
                              // is the number of hits, returned as a Python float. It is a count,
                              // not a rate; Pass divides by the samples at the end.
                              py::object host = call(attr(equals, kType), attr(torch, kFloatTensor));
                              return call(attr(call(attr(torch, kSum), host), kItem));
                          });
}

py::object make_train_epoch(const Run& run) {
    return local_function("train_epoch",
                          {kit::arg("model"), kit::arg("train_loader"), kit::arg("criterion"), kit::arg("optimizer"),
                           kit::arg("epoch"), kit::arg("gpu")},
                          kit::hold(run), train_epoch);
}

py::object make_valid_epoch(const Run& run) {
    return local_function("valid_epoch",
                          {kit::arg("model"), kit::arg("valid_loader"), kit::arg("criterion"), kit::arg("epoch"),
                           kit::arg("gpu")},
                          kit::hold(run), valid_epoch);
}

}  // namespace recognition
