"""A thread that forks without a pause while the block runs, as a data loader's or a pool's
thread does: by `os.fork` in a loop (each child ends at once), or through a fork Pool whose
every task has a worker of its own. The block starts once the first fork is done.

    with Forking("os.fork") as forking:
        ...                 # forking.count: the forks so far
"""
import multiprocessing
import os
import threading
import time


class Forking:
    def __init__(self, how="os.fork"):
        self.how, self.count = how, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        if self.how == "os.fork":
            while not self.stop.is_set():
                pid = os.fork()
                if pid == 0:
                    os._exit(0)
                os.waitpid(pid, 0)
                self.count += 1
        else:  # the pool's own thread forks a worker for every task
            with multiprocessing.get_context("fork").Pool(4, maxtasksperchild=1) as pool:
                while not self.stop.is_set():
                    pool.apply(int)
                    self.count += 1

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 30
        while not self.count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
