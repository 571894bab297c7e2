"""Shared fixtures: the built qxem command and small survey and model files."""

import os
import subprocess

import numpy as np
import pandas as pd
import pytest


@pytest.fixture(scope="session")
def qxem_binary():
    path = os.environ.get("QXEM_BINARY")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("QXEM_BINARY must name the built qxem command (ctest sets it)")
    return path


@pytest.fixture(scope="session")
def run_qxem(qxem_binary):
    """Runs the command; returns (status, stdout, stderr) as text."""
    def run(*args, stdin=None):
        done = subprocess.run([qxem_binary, *map(str, args)], input=stdin, capture_output=True,
                              text=True, timeout=300)
        return done.returncode, done.stdout, done.stderr
    return run


def random_models(seed, count, layers):
    """A table of random earths: x, a name, layer1.. (mS/m), depth1.. (m)."""
    rng = np.random.default_rng(seed)
    data = {"x": np.round(rng.uniform(0, 1000, count), 2),
            "name": [f"s{i}" for i in range(count)]}
    conductivity = 10 ** rng.uniform(0, 2.5, (count, layers))
    thickness = 10 ** rng.uniform(0, 1.2, (count, layers - 1))
    for k in range(layers):
        data[f"layer{k + 1}"] = conductivity[:, k]
    depth = np.cumsum(thickness, axis=1)
    for k in range(layers - 1):
        data[f"depth{k + 1}"] = depth[:, k]
    return pd.DataFrame(data)


@pytest.fixture
def models_csv(tmp_path):
    """A small models file with passed-through columns and rows of two
    layer counts."""
    path = tmp_path / "models.csv"
    path.write_text("x,name,layer1,layer2,layer3,depth1,depth2\n"
                    "0,a,20,5,100,3.2,10\n"
                    "2.5,b,1.5,300,,0.7,\n"
                    "5,\"c, d\",8,,,,\n"
                    "7.5,e,0,40,2,1,15.25\n")
    return path


@pytest.fixture
def interrupts():
    """A context manager that sends SIGINT to this process every 20 ms while
    its body runs, as a user pressing Ctrl-C would."""
    import contextlib
    import signal
    import threading

    @contextlib.contextmanager
    def sending():
        stop = threading.Event()

        def send():
            while not stop.wait(0.02):
                os.kill(os.getpid(), signal.SIGINT)
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        thread = threading.Thread(target=send)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()
            signal.signal(signal.SIGINT, previous)
    return sending
