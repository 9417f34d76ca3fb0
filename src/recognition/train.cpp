// train: one whole training of the recognizer from a project file. It binds its libraries,
// makes the cache folder, reads the configuration, splits the label file, builds the
// network on the pretrained backbone weights, and trains and validates epoch by epoch,
// writing recognizer.m at every epoch that improves a validation measure.
#include <iterator>
#include <limits>

#include "recognition/recognition.h"

namespace recognition {

namespace {

// The same name goes to create_model and load_backbone, so the network that is built and the
// weights asked for stay matched.
const char* const kBackbone = "tf_efficientnetv2_b3";
const char* const kBackboneFile = ".9F2C71A04E6B4D38B5C0A7E19D3F6B82";
const char* const kModelFile = "recognizer.m";

// The run's libraries, in the order they are bound.
const Binding kBindings[] = {
    {"os", "os", nullptr},
    {"cv2", "cv2", nullptr},
    {"sys", "sys", nullptr},
    {"dill", "dill", nullptr},
    {"pickle", "pickle", nullptr},
    {"time", "time", nullptr},
    {"yaml", "yaml", nullptr},
    {"warnings", "warnings", nullptr},
    {"np", "numpy", nullptr},
    {"pd", "pandas", nullptr},
    {"Image", "PIL", "Image"},
    {"tqdm", "tqdm", "tqdm"},
    {"f1_score", "sklearn.metrics", "f1_score"},
    {"torch", "torch", nullptr},
    {"nn", "torch.nn", nullptr},
    {"autocast", "torch.cuda.amp", "autocast"},
    {"GradScaler", "torch.cuda.amp", "GradScaler"},
    {"Dataset", "torch.utils.data", "Dataset"},
    {"DataLoader", "torch.utils.data", "DataLoader"},
    {"create_model", "timm", "create_model"},
    {"A", "albumentations", nullptr},
    {"ToTensorV2", "albumentations.pytorch", "ToTensorV2"},
    {"Rotate3D", "wendrel_utils.augmentation", "Rotate3D"},
    {"GaussianShade", "wendrel_utils.augmentation", "GaussianShade"},
};

py::object call(py::handle fn, py::handle arg0, py::handle arg1) { return fn(arg0, arg1); }

// The 16 entries of a training record, in their stored order.
py::dict training_record(py::handle model, py::handle epoch, const std::vector<py::object>& bests,
                         py::handle cfg, py::handle transforms, py::handle dict_split) {
    const double inf = std::numeric_limits<double>::infinity();
    py::dict record;
    // The entry refers to the live module, not a copy: a device move made between building the
    // record and save_m also moves the model inside the record.
    record["model"] = model;
    record["epoch"] = epoch;
    // The run never compares its training results with these; they keep their start values.
    record["min_train_loss"] = inf;
    // The indices follow the order in which valid_epoch returns its measures: 0 loss, 1 accuracy,
    // 2 macro F1, 3 weighted F1. Reordering either side would file a measure under the wrong key.
    record["min_valid_loss"] = bests[0];
    record["max_train_acc"] = 0.0;
    record["max_valid_acc"] = bests[1];
    record["max_train_f1_avg"] = 0.0;
    record["max_valid_f1_avg"] = bests[2];
    record["max_train_f1_wgt"] = 0.0;
    record["max_valid_f1_wgt"] = bests[3];
    record["num_classes"] = cfg.attr("num_classes");
    record["sampling_factor"] = cfg.attr("sampling_factor");
    record["input_size"] = cfg.attr("input_size");
    record["epochs"] = cfg.attr("epochs");
    record["transform"] = transforms;
    record["dict_split"] = dict_split;
    return record;
}

// Everything shared sits in one Python dict, run, which the local functions hold by reference.
// Entries added later, such as device and scaler, are therefore visible to functions made earlier,
// provided they are bound before the call that looks them up.
py::object train(const kit::Args& a) {
    Run run;
    bind_libraries(run, kBindings, std::size(kBindings));
    py::object os = run["os"], torch = run["torch"], nn = run["nn"], np = run["np"];

    // The cache sits beside the installed torch package: with torch in /x/site-packages/torch the
    // folder is /x/site-packages/wendrel_utils/.cache.
    std::string path_base =
        os.attr("path").attr("dirname")(kit::get_item(torch.attr("__path__"), py::int_(0))).cast<std::string>() +
        "/wendrel_utils/.cache";
    os.attr("makedirs")(path_base, py::arg("exist_ok") = true);
    py::str path_pt_m(path_base + "/" + kBackboneFile);
    run["path_m2"] = py::str(kModelFile);

    py::object Params = make_params_class(run);
    py::object config = make_config_class(run);
    py::object cfg = config(Params(a["path_yml"]));
    run["cfg"] = cfg;

    py::object Dataset = make_dataset_class(run);
    py::object get_transform = make_get_transform(run);
    py::object get_path_data = make_get_path_data(run);
    run["cnt_correct"] = make_cnt_correct(run);
    py::object save_m = make_save_m(run);
    py::object load_m = make_load_m(run);  // the run itself never reads the file back
    py::object train_epoch = make_train_epoch(run);
    py::object valid_epoch = make_valid_epoch(run);
    (void)load_m;

    // Each call reads the label file and splits it anew. The two parts are disjoint only because
    // the splitter and the fallback shuffle use a fixed seed; an unseeded split here would leak
    // training rows into validation.
    std::vector<py::object> train_part = kit::unpack(call(get_path_data, cfg, py::str("train")), 2);
    std::vector<py::object> valid_part = kit::unpack(call(get_path_data, cfg, py::str("valid")), 2);
    py::dict dict_split;
    // The rows of both phases go into every record, so a stored model carries the exact split it
    // was trained on.
    for (auto [phase, part] : {std::pair{"train", &train_part}, std::pair{"valid", &valid_part}}) {
        py::dict entry;
        entry["path_images"] = (*part)[0];
        entry["each_labels"] = (*part)[1];
        dict_split[phase] = entry;
    }

    // The second argument is timm's pretrained flag. False means no weights are fetched here;
    // load_backbone supplies them from the cache path.
    py::object model = run["create_model"](kBackbone, false);
    load_backbone(run, model, path_pt_m, kBackbone);

    // The input width has to be read before the classifier is replaced, and the replacement comes
    // after load_backbone, which thus receives the network with its original head.
    py::object in_features = model.attr("classifier").attr("in_features");
    // The head has two outputs per class: num_classes 10 gives 20. A label of 10 would therefore
    // still be a valid target for the loss, which is why get_path_data checks the label range
    // itself.
    py::object outputs = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(cfg.attr("num_classes").ptr(), py::int_(2).ptr()));
    if (!outputs) throw py::error_already_set();
    model.attr("classifier") = nn.attr("Linear")(in_features, outputs);
    py::object device = kit::device::resolve(cfg.attr("gpu"));
    run["device"] = device;
    model = model.attr("to")(device);

    py::object criterion = nn.attr("CrossEntropyLoss")();
    // Created after the new head is in place, since the optimizer only updates the parameters it
    // is handed here.
    py::object optimizer =
        torch.attr("optim").attr("Adam")(model.attr("parameters")(), py::arg("lr") = 1e-4, py::arg("amsgrad") = true);
    // With T_max equal to the epoch count and one step per epoch, the rate falls along a half
    // cosine from 1e-4 towards 0; in a run of 10 epochs it is 5e-5 after the fifth step.
    py::object scheduler =
        torch.attr("optim").attr("lr_scheduler").attr("CosineAnnealingLR")(optimizer, py::arg("T_max") = cfg.attr("epochs"));

    // The filter is process-wide and stays in force after train returns.
    run["warnings"].attr("simplefilter")("ignore", py::handle(PyExc_UserWarning));

    py::object transforms = get_transform(cfg);

    // Worst possible start values, so the first finite loss counts as an improvement.
    std::vector<py::object> bests = {np.attr("inf"), py::float_(0.0), py::float_(0.0), py::float_(0.0)};
    py::int_ start_epoch(0);

    py::object train_dataset = Dataset(train_part[0], train_part[1], kit::get_item(transforms, py::str("train")), cfg,
                                       py::str("train"));
    py::object valid_dataset = Dataset(valid_part[0], valid_part[1], kit::get_item(transforms, py::str("valid")), cfg,
                                       py::str("valid"));
    py::object batch_size = cfg.attr("batch_size");
    py::object DataLoader = run["DataLoader"];
    py::object train_loader = DataLoader(train_dataset, py::arg("batch_size") = batch_size, py::arg("shuffle") = true);
    py::object valid_loader = DataLoader(valid_dataset, py::arg("batch_size") = batch_size, py::arg("shuffle") = false);
    // Loss scaling only where mixed precision runs; elsewhere the scaler passes steps through.
    run["scaler"] = torch.attr("amp").attr("GradScaler")(
        device.attr("type"), py::arg("enabled") = kit::device::autocast_available(device));

    // With epochs at 0 the loop body never runs, and no model file is written.
    py::object epochs = kit::builtin("range")(start_epoch, cfg.attr("epochs"));
    for (py::handle epoch : epochs) {
        // Unpacking only checks that four results came back; the training measures are not used.
        kit::unpack(train_epoch(model, train_loader, criterion, optimizer, epoch, cfg.attr("gpu")), 4);
        std::vector<py::object> valid = kit::unpack(valid_epoch(model, valid_loader, criterion, epoch, cfg.attr("gpu")), 4);
        scheduler.attr("step")();

        // Lower loss, or higher accuracy, macro F1 or weighted F1: each best moves only when beaten.
        bool improved = false;
        for (size_t k = 0; k < 4; ++k) {
            // The comparison is strict, so a tie does not trigger a save, and a NaN measure never
            // replaces a best. The four bests move independently: a record can hold a loss from
            // epoch 3 beside an accuracy from epoch 7, while its model is that of the current
            // epoch.
            if (kit::compare(valid[k], bests[k], k == 0 ? Py_LT : Py_GT)) {
                bests[k] = valid[k];
                improved = true;
            }
        }
        if (!improved) continue;

        py::dict record = training_record(model, epoch, bests, cfg, transforms, dict_split);
        if (kit::device::is_cuda(device)) {
            // Stored from host memory, so that a machine without CUDA can restore the record.
            model.attr("cpu")();
            try {
                save_m(record);
            } catch (...) {
                // The model must return to the device on failure too, as the caller of a failed
                // save should not find it left in host memory.
                model.attr("to")(device);
                throw;
            }
            model.attr("to")(device);
        } else {
            save_m(record);
        }
    }
    kit::print({py::str("Finished training")});
    return py::none();
}

}  // namespace

// The dict is passed by value, but that copies only the reference, so the entries land in the
// caller's run. A null attribute binds the module itself.
void bind_libraries(py::dict context, const Binding* bindings, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Binding& b = bindings[i];
        context[b.name] = b.attribute ? kit::import_from(b.module, b.attribute) : kit::import(b.module);
    }
}

py::object bound(py::handle run, const char* name) {
    // This lookup suppresses its own errors, so a failed lookup is reported as a missing name as
    // well.
    PyObject* value = PyDict_GetItemString(run.ptr(), name);  // borrowed
    if (!value) kit::raise(PyExc_KeyError, std::string("the run has not bound '") + name + "'");
    return py::reinterpret_borrow<py::object>(value);
}

py::object bound(py::handle run, const Name& name) {
    // Unlike the overload above, this one tells a failed lookup from an absent key and passes the
    // original error on.
    PyObject* value = PyDict_GetItemWithError(run.ptr(), name.get());  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyError, name.get());
    throw py::error_already_set();
}

// Relies on run being the first held value, as in kit::hold(run); a local function that holds
// something else first would break every lookup.
Run run_of(const kit::Args& a) { return py::reinterpret_borrow<py::dict>(a.held(0)); }

// Python's qualified-name form for a function nested in train: get_path_data becomes
// train.<locals>.get_path_data.
std::string local_name(const std::string& name) { return "train.<locals>." + name; }

py::object local_function(const std::string& name, std::vector<kit::Param> params, kit::Held held, kit::Body body) {
    return kit::function(
        kit::FunctionSpec{name, local_name(name), kit::module_name(), std::nullopt, std::move(params), std::move(held)},
        std::move(body));
}

void define_train() { kit::def("train", {kit::pos_only("path_yml")}, train); }

}  // namespace recognition
