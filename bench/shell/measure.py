"""Drives the two window probes and prints start-up time and PSS with ratios."""
import os
import statistics
import subprocess
import sys
import time

RUNS = 7  # the machine may be busy: medians of alternating runs
SETTLE = 4.0  # seconds for the page to go idle before memory is read


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def pss_kib(root):
    tree, total, todo = children_of(), 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total


class Probe:
    def __init__(self, path):
        env = dict(os.environ, XDG_CONFIG_HOME=os.environ.get("TMPDIR", "/tmp") + "/voxhaven-bench-cfg")
        self.started = time.time_ns()
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "loaded":
            raise RuntimeError(f"{path} did not load its page")
        self.start_ms = (int(line[1]) - self.started) / 1e6

    def command(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        while self.proc.stdout.readline().strip() != "ok":
            pass

    def close(self):
        try:
            self.command("quit")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure_once(path, samples):
    probe = Probe(path)
    try:
        samples[0].append(probe.start_ms)
        time.sleep(SETTLE)
        samples[1].append(pss_kib(probe.proc.pid))
        probe.command("hide")
        time.sleep(SETTLE)
        samples[2].append(pss_kib(probe.proc.pid))
    finally:
        probe.close()


def main():
    program, bare = sys.argv[1], sys.argv[2]
    samples = {"bare webview": ([], [], []), "program window": ([], [], [])}
    # Alternate the two so that both see the same machine state.
    for _ in range(RUNS):
        measure_once(bare, samples["bare webview"])
        measure_once(program, samples["program window"])
    results = {name: tuple(statistics.median(s) for s in lists) for name, lists in samples.items()}
    b, p = results["bare webview"], results["program window"]
    print(f"{'':16}{'start to load (ms)':>20}{'PSS shown (MiB)':>18}{'PSS hidden (MiB)':>18}")
    for name, (start, shown, hidden) in results.items():
        print(f"{name:16}{start:20.1f}{shown / 1024:18.1f}{hidden / 1024:18.1f}")
    print(f"{'ratio':16}{p[0] / b[0]:20.2f}{p[1] / b[1]:18.2f}{p[2] / b[2]:18.2f}")
    print(f"program hidden / bare webview shown: {p[2] / b[1]:.2f}")
    print(f"medians of {RUNS} runs each; targets: start and shown <= 1.2x, hidden below the bare webview")


if __name__ == "__main__":
    main()
