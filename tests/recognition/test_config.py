"""The project file and the configuration object of a run: every top-level key becomes an
attribute with the loader's value; a key that the file lacks fails only when read."""
import pytest
import yaml


@pytest.fixture
def make_cfg(run_locals, tmp_path):
    def make(text):
        path = tmp_path / "cfg.yml"
        path.write_text(text)
        return run_locals["config"](run_locals["Params"](str(path)))

    return make


def test_every_key_becomes_an_attribute_in_file_order(make_cfg):
    cfg = make_cfg("epochs: 3\npath_data: ./d\ninput_size: '(240, 320)'\nextra: [1, 2]\nnothing: null\n"
                   "factor: 1.5\nwhen: 2024-01-02\n")
    assert list(vars(cfg)) == ["epochs", "path_data", "input_size", "extra", "nothing", "factor", "when"]
    assert (cfg.epochs, cfg.path_data, cfg.input_size, cfg.extra, cfg.nothing, cfg.factor) == \
        (3, "./d", "(240, 320)", [1, 2], None, 1.5)
    assert str(cfg.when) == "2024-01-02"


def test_a_missing_key_fails_when_read_naming_config_and_key(make_cfg):
    cfg = make_cfg("epochs: 3\n")
    with pytest.raises(AttributeError, match="'config' object has no attribute 'batch_size'"):
        cfg.batch_size


def test_params_answers_none_for_a_key_the_file_lacks(run_locals, tmp_path):
    path = tmp_path / "cfg.yml"
    path.write_text("epochs: 3\n")
    params = run_locals["Params"](str(path))
    assert params.params == {"epochs": 3}
    assert (params.epochs, params.batch_size) == (3, None)


def test_a_key_named_params_reads_the_whole_file(make_cfg):
    cfg = make_cfg("params: 7\nepochs: 2\n")
    assert cfg.params == {"params": 7, "epochs": 2}


def test_params_without_its_file_is_an_attribute_error_not_a_recursion(run_locals):
    params = run_locals["Params"].__new__(run_locals["Params"])
    with pytest.raises(AttributeError, match="epochs"):
        params.epochs


@pytest.mark.parametrize("text, error", [
    ("", TypeError),                            # loads as null
    ("- a\n- b\n", AttributeError),             # a list has no values by key
    ("1: one\n", TypeError),                    # attribute names are texts
    ("a: [1\n", yaml.YAMLError),                # not YAML
    ("a: !!python/object:os.system x\n", yaml.YAMLError),  # safe_load builds no objects
])
def test_unusable_project_files(make_cfg, text, error):
    with pytest.raises(error):
        make_cfg(text)


def test_a_project_file_that_does_not_exist(run_locals, tmp_path):
    with pytest.raises(FileNotFoundError):
        run_locals["Params"](str(tmp_path / "none.yml"))
