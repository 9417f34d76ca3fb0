"""weight_from_url against a file server on 127.0.0.1."""
import http.server
import os
import socket
import sys
import threading
import urllib.parse

import gdown
import pytest
import requests

from wendrel_utils import utilities as u

PAYLOAD = bytes(range(256)) * 300 + b"\x00tail"  # binary, several download chunks


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        if not self.path.startswith("/uc?id="):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(PAYLOAD)))
        self.end_headers()
        self.wfile.write(PAYLOAD)

    def log_message(self, *args):
        pass


@pytest.fixture
def server(monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.paths = []
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    monkeypatch.setattr(u, "weight_endpoint", f"http://127.0.0.1:{httpd.server_address[1]}")
    yield httpd
    httpd.shutdown()
    httpd.server_close()
    thread.join(timeout=10)


@pytest.fixture
def quiet_calls(monkeypatch):
    """The quiet flags that the real download function was called with."""
    seen = []
    real = gdown.download

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(gdown, "download", spy)
    return seen


def test_file_arrives_whole(server, tmp_path):
    dst = tmp_path / "w.pth"
    assert u.weight_from_url("1AbC-d_E9xYz", str(dst)) is None
    assert dst.read_bytes() == PAYLOAD
    assert server.paths == ["/uc?id=1AbC-d_E9xYz"]
    assert [p.name for p in tmp_path.iterdir()] == ["w.pth"]  # no partial file left behind


@pytest.mark.parametrize(
    "fid, encoded",
    [
        ("1AbC-d_E.f~9", "1AbC-d_E.f~9"),  # the service's own identifiers pass unchanged
        ("a b", "a%20b"),
        ("x&id=other", "x%26id%3Dother"),
        ("../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"),
        ("a#b?c", "a%23b%3Fc"),
        ("é%", "%C3%A9%25"),
    ],
)
def test_address_is_endpoint_uc_and_the_encoded_identifier(server, tmp_path, quiet_calls, fid, encoded):
    u.weight_from_url(fid, str(tmp_path / "w"))
    url = u.weight_endpoint + "/uc?id=" + encoded
    assert encoded == urllib.parse.quote(fid, safe="")
    assert quiet_calls[0][0] == (url, str(tmp_path / "w"))
    assert server.paths == ["/uc?id=" + encoded]


@pytest.mark.parametrize("verbose, quiet", [(None, True), (False, True), (0, True), ("", True), (True, False),
                                            (1, False), ("yes", False)])
def test_verbose_maps_to_quiet(server, tmp_path, quiet_calls, verbose, quiet, capsys):
    args = () if verbose is None else (verbose,)
    dst = tmp_path / "w"
    u.weight_from_url("id1", str(dst), *args)
    assert quiet_calls[0][1] == {"quiet": quiet}
    assert dst.read_bytes() == PAYLOAD
    assert (capsys.readouterr().err != "") is not quiet  # the library's own progress output


def test_failure_told_only_by_the_return_value_raises(monkeypatch, tmp_path):
    monkeypatch.setattr(gdown, "download", lambda url, output, quiet: None)
    with pytest.raises(RuntimeError):
        u.weight_from_url("id1", str(tmp_path / "w"))


def test_library_errors_reach_the_caller(monkeypatch, tmp_path):
    with socket.socket() as s:  # a port with nobody listening
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(u, "weight_endpoint", f"http://127.0.0.1:{port}")
    with pytest.raises(requests.exceptions.ConnectionError):
        u.weight_from_url("id1", str(tmp_path / "w"))


@pytest.mark.parametrize("fid", [123, None, b"id1"])
def test_identifier_must_be_text(server, tmp_path, fid):
    with pytest.raises(TypeError):
        u.weight_from_url(fid, str(tmp_path / "w"))
    assert server.paths == [] and not os.listdir(tmp_path)


def test_missing_library_fails_only_the_call(server, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "gdown", None)
    with pytest.raises(ImportError):
        u.weight_from_url("id1", str(tmp_path / "w"))
    assert server.paths == []
    assert u.splitter([0, 1] * 4, 2)[1].size == 4  # the rest of the module works


def test_address_is_released_when_verbose_fails(monkeypatch, tmp_path):
    import gc
    import weakref

    class Address:
        pass

    made = []

    class Endpoint:
        def __add__(self, tail):
            made.append(Address())
            return made[-1]

    class Unsure:
        def __bool__(self):
            raise ZeroDivisionError

    monkeypatch.setattr(u, "weight_endpoint", Endpoint())
    with pytest.raises(ZeroDivisionError):
        u.weight_from_url("id1", str(tmp_path / "w"), Unsure())
    address = weakref.ref(made.pop())
    gc.collect()
    assert address() is None
