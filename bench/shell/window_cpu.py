"""Measures the program's CPU with its window shown and hidden, routing or not."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from measure import children_of

SETTLE = 8.0  # seconds for the page to load and go steady before counting
SPAN = 15.0  # seconds counted per case
TICKS = os.sysconf("SC_CLK_TCK")

ENGINE = {
    "priority_input_id": "Headset Microphone", "secondary_input_id": "Desk Microphone",
    "output_id": "CABLE Input", "threshold": 0.02, "hold_ms": 150, "crossfade_ms": 5,
    "output_gain": 1.0, "exclusive": True, "priority_volume": 1.0, "secondary_volume": 1.0,
    "output_volume": 1.0, "priority_boost_db": 0.0, "secondary_boost_db": 0.0,
    "output_boost_db": 0.0,
}


def tree_of(root):
    """The process `root` and all of its descendants."""
    children = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_ticks(pids):
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])  # utime + stime
        except (OSError, IndexError, ValueError):
            pass
    return ticks


def window_shown():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quellora Voxhaven$"],
                           capture_output=True, text=True)
    return found.stdout.strip() != ""


def wait_until(what, check, timeout=30.0):
    end = time.monotonic() + timeout
    while not check():
        if time.monotonic() > end:
            raise RuntimeError(f"window_cpu: {what}: not within {timeout:.0f} s")
        time.sleep(0.1)


def engine_captures(env):
    listed = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                            capture_output=True, text=True).stdout
    return len([line for line in listed.splitlines() if line.strip()])


def measure(program, env, scratch, shown, routing):
    home = tempfile.mkdtemp(dir=scratch)
    os.makedirs(os.path.join(home, "quellora-voxhaven"))
    settings = {"engine": ENGINE, "start_minimized": not shown, "auto_start_engine": routing,
                "start_with_windows": False, "minimize_to_tray": True,
                "keybinds": {"toggle_engine": "", "show_window": ""}}
    with open(os.path.join(home, "quellora-voxhaven", "config.json"), "w") as f:
        json.dump(settings, f)
    before = engine_captures(env)
    proc = subprocess.Popen([program], env=dict(env, XDG_CONFIG_HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if routing:
            wait_until("the engine's captures", lambda: engine_captures(env) >= before + 2)
        if shown:
            wait_until("the window", window_shown)
        time.sleep(SETTLE)
        if window_shown() != shown:
            raise RuntimeError(f"window_cpu: the window is {'hidden' if shown else 'shown'}")
        def threads():
            tasks = []
            for pid in tree_of(proc.pid):
                try:
                    tasks += [f"{pid}/task/{t}" for t in os.listdir(f"/proc/{pid}/task")]
                except OSError:
                    pass
            return cpu_ticks(tasks)
        start, start_threads = cpu_ticks(tree_of(proc.pid)), threads()
        t0 = time.monotonic()
        time.sleep(SPAN)
        end, end_threads = cpu_ticks(tree_of(proc.pid)), threads()
        elapsed = time.monotonic() - t0
        if os.environ.get("WINDOW_CPU_DETAIL"):
            for task, t in sorted(end_threads.items()):
                share = 100.0 * (t - start_threads.get(task, 0)) / TICKS / elapsed
                if share >= 0.5:
                    with open(f"/proc/{task.split('/')[0]}/comm") as f:
                        owner = f.read().strip()
                    with open(f"/proc/{task}/comm") as f:
                        print(f"  thread {owner}/{f.read().strip()}: {share:.1f} %", file=sys.stderr)
        used = {pid: t - start.get(pid, 0) for pid, t in end.items()}
        main = 100.0 * used.get(proc.pid, 0) / TICKS / elapsed
        if os.environ.get("WINDOW_CPU_DETAIL"):
            for pid, t in sorted(used.items()):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
                print(f"  {name}: {100.0 * t / TICKS / elapsed:.1f} %", file=sys.stderr)
        return 100.0 * sum(used.values()) / TICKS / elapsed, main
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    program, sandbox_script = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="voxhaven-window-cpu-")
    sandbox = os.path.join(scratch, "sandbox")
    out = subprocess.run([sandbox_script, "start", sandbox], capture_output=True, text=True,
                         check=True).stdout
    env = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_COLOR="1")
    env.update(re.findall(r"export (\w+)='([^']*)'", out))
    helpers = []
    try:
        # Speech on both microphones, so the meters, cards and wave have work to show.
        for sink, words in (("feed_headset", "This is the headset microphone speaking."),
                            ("feed_desk", "And this is the desk microphone.")):
            wav = os.path.join(scratch, sink + ".wav")
            subprocess.run(["espeak-ng", "-w", wav, words], check=True, capture_output=True)
            helpers.append(subprocess.Popen(
                ["sh", "-c", f"while :; do paplay -d {sink} {wav}; sleep 0.5; done"], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # An XEmbed tray, so that the hidden case has somewhere to go.
        helpers.append(subprocess.Popen(["trayer"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        wait_until("the tray", lambda: subprocess.run(
            ["xdotool", "search", "--class", "trayer"], env=env, capture_output=True).returncode == 0)
        # WINDOW_CPU_ONLY=b measures one case alone, while working on the page.
        only = os.environ.get("WINDOW_CPU_ONLY", "abc")
        skipped = (float("nan"), float("nan"))
        a = measure(program, env, scratch, shown=True, routing=False) if "a" in only else skipped
        b = measure(program, env, scratch, shown=True, routing=True) if "b" in only else skipped
        c = measure(program, env, scratch, shown=False, routing=True) if "c" in only else skipped
        print(f"window cpu, shown stopped / shown routing / hidden routing: "
              f"{a[0]:.0f} % / {b[0]:.0f} % / {c[0]:.0f} % of one core")
        print(f"of which the main process: {a[1]:.0f} % / {b[1]:.0f} % / {c[1]:.0f} %")
        print("targets: at most 10 % / 30 % / 5 %")
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait()
        subprocess.run([sandbox_script, "stop", sandbox], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
