"""A write of the kit's, in a thread, on the tests' FUSE mount while the server holds a request
of it: armed from the start, or once the user's write closed its file (the user's write then
waits for `go_on`, so that the rule is in place before the writer's own steps go on)."""
import threading

import _kit_selftest as kit

FROM_THE_START, ONCE_CLOSED = "from the start", "once the user's write closed its file"


class HeldWrite:
    def __init__(self, fs, target, content, rule, armed):
        self.closed, self.go_on, self.raised = threading.Event(), threading.Event(), []

        def user_write(file):
            with open(file, "wb") as f:
                f.write(content)
            self.closed.set()
            self.go_on.wait(60)

        def run():
            try:
                kit.write_replacing(target, user_write)
            except BaseException as e:
                self.raised.append(repr(e))

        if armed == FROM_THE_START:
            fs.rules(**rule)
        self.thread = threading.Thread(target=run)
        self.thread.start()
        if armed == ONCE_CLOSED:
            self.closed.wait(60)
            fs.rules(**rule)
