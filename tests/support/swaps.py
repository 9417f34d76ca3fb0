"""For tests that change what a name is at each step of a write (another program's rename, a
link or a FIFO put in its place): the write run once to count the os calls it makes from
Python, then once with the change made just before each of those calls in turn (steps.Steps).
Each run goes in a thread of its own, so that a write that hangs (an open of a FIFO that no one
reads) is told as such and let go, and the next run goes on. Usable in a child process too."""
import os
import threading

import pytest
from steps import Steps

# How long a run may take before it counts as hung: generous, it only turns a hang into an outcome.
DEADLINE = int(os.environ.get("SWAPS_DEADLINE", 15))


def each_step(write, act, from_the_write=True, release=None):
    """`write(steps)` (which enters `steps` around its call of the writer, sets `steps.started`
    to `steps.calls` when the user's write begins and returns an outcome) with `act` run just
    before each call in turn: the calls of a run without `act`, from the first, or from the first
    after the user's write began where `from_the_write`. The outcome of each run, by the number
    of the call before which `act` ran; "hung, then: <outcome>" for a run still going after
    DEADLINE seconds, which `release()` then lets go."""
    counted = _run(write, None, None, release)
    assert counted["started"] is not None, "the write never ran the user's write"
    first = counted["started"] + 1 if from_the_write else 1
    outcomes = {}
    for at in range(first, counted["calls"] + 1):
        run = _run(write, act, at, release)
        if run["fired"]:
            outcomes[at] = run["outcome"]
    return outcomes


def _run(write, act, at, release):
    done = {}

    def body():
        with pytest.MonkeyPatch.context() as m:
            steps = Steps(m, act, at)
            try:
                done["outcome"] = write(steps)
            except Exception as e:  # the change itself failed, or the test's look after the write
                done["outcome"] = f"the run failed: {e!r}"
            done.update(fired=steps.fired, calls=steps.calls, started=steps.started)

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(DEADLINE)
    hung = thread.is_alive()
    if hung and release is not None:
        release()
    thread.join(DEADLINE)
    assert not thread.is_alive(), "a write hung and could not be let go"
    if hung:
        done["outcome"] = f"hung, then: {done['outcome']}"
    return done


def wrong_of(outcomes, allowed):
    """The steps whose outcome is not one of `allowed`, and a summary of them."""
    wrong = {at: o for at, o in outcomes.items() if o not in allowed}
    first = next(iter(wrong.items()), None)
    return wrong, f"{len(wrong)} of {len(outcomes)} steps ({list(wrong)}); the first: {first}"


def put_aside(name, aside):
    """Renames `name` to `aside` where it is there: True where it was."""
    try:
        os.rename(name, aside)
        return True
    except FileNotFoundError:
        return False


_readers = []


def release_fifo(path):
    """Lets go of a writer's open of the FIFO `path` that waits for a reader: opens it to read
    (held to the end of the process, so that the writer's open has its reader whenever it wakes)."""
    def release():
        try:
            _readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
    return release
