"""What tests/e2e/window_watch reports of a display, read as it comes: the end-to-end setup case
and the first-run bench both watch the hand-off from the setup window to the shell's windows
through it."""

import subprocess
import threading


class WindowWatch:
    """window_watch running on the display of `env` (this process's when none), its lines kept as
    (time, event, window, rest) and, with `log`, copied to that file as they come."""

    def __init__(self, program, env=None, log=None, pid=None):
        command = [program] + (["--pid", str(pid)] if pid is not None else [])
        self.p = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            self.p.kill()
            raise RuntimeError("window_watch did not start")
        self.lines = []
        self.log = open(log, "w") if log else None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            if self.log:
                self.log.write(line)
                self.log.flush()
            parts = line.rstrip("\n").split(" ", 3)
            if len(parts) >= 3:
                self.lines.append((float(parts[0]), parts[1], parts[2],
                                   parts[3] if len(parts) > 3 else ""))

    def maps(self):
        """Each map of a window, in order, as a dict: window (its id), title, map (its time), frame ("blank",
        "painted" or None while it has drawn none), painted (the time of its first painted frame
        or None), unmap (None while it is on the screen)."""
        out, on_screen = [], {}
        for at, event, window, rest in list(self.lines):
            if event == "map":
                entry = {"window": window, "title": rest.split(" ", 1)[1] if " " in rest else "", "map": at,
                         "frame": None, "painted": None, "unmap": None}
                out.append(entry)
                on_screen[window] = entry
            elif window in on_screen:
                entry = on_screen[window]
                if event == "frame" and entry["frame"] is None:
                    entry["frame"] = rest
                    if rest == "painted":
                        entry["painted"] = at
                elif event == "painted" and entry["painted"] is None:
                    entry["painted"] = at
                elif event == "unmap":
                    entry["unmap"] = at
                    del on_screen[window]
        return out

    def end(self):
        self.p.stdin.close()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
        self.reader.join(5)
        if self.log:
            self.log.close()
