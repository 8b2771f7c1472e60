#!/usr/bin/env python3
"""tools/demo --app as a person runs it, on the build under test and a virtual X server of its own:

- the app reaches its local server: the demo prints the app's console sync, rules date and update check from it,
  and a block in a country the demo's console blocks lands on the app's map;
- Ctrl+C (SIGINT) while the app runs ends the app, and the demo goes on to stop the extension and check what it
  left, then ends cleanly (status 0, no namespace or work folder left);
- an extension killed meanwhile is reported as such at the end (status 1), and the closing checks still run.

Usage: demo_test.py BUILD_DIR   (root; exit status 77 when not root)"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv[1])
# Generous deadlines: the machine may be busy; none of them judges speed.
READY = 240
END = 120
failures = []


def check(condition, what, output):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}\n--- the demo's output:\n{output}\n---", flush=True)


def wait_for(log, text, process, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        output = open(log, encoding="utf-8", errors="replace").read()
        if text in output:
            return output
        if process.poll() is not None:
            break
        time.sleep(0.5)
    return None


def the_daemon_of(work):
    """The process id of the demo's filter daemon: the one whose bus is the demo's."""
    wanted = f"TARNWICK_BUS_ADDRESS=unix:path={work}/bus".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != "com.tarnwick.macos.agent.filter":
                continue
            if wanted in open(f"/proc/{pid}/environ", "rb").read().split(b"\0"):
                return int(pid)
        except OSError:
            continue
    return None


def run_demo(name, kill_daemon):
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with tempfile.NamedTemporaryFile("w", prefix="tw-demo-test-", suffix=".log", delete=False) as log:
        path = log.name
    with open(path, "w") as out:
        demo = subprocess.Popen([os.path.join(ROOT, "tools/demo"), "--app", "--build-dir", BUILD], cwd=ROOT,
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=environment)
    try:
        output = wait_for(path, "the demo goes on when the app is closed", demo, READY)
        if output is None:
            check(False, f"{name}: the app did not come up", open(path).read())
            return
        check(re.search(r"console sync: +Cloud settings: synced with the management console", output),
              f"{name}: the app's console sync", output)
        check(re.search(r"rules: +Rules (updated: \d+|Exist)", output), f"{name}: the app's rules", output)
        check(re.search(r"rules date: +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", output), f"{name}: the app's rules date", output)
        check(re.search(r"update check: +Updater: No update", output), f"{name}: the app's update check", output)
        check(re.search(r"refused at once: +minsk\.example \(Geofence\)", output), f"{name}: the geofence block", output)
        check("placed on the app's Exfiltration map: Minsk, Belarus" in output, f"{name}: the map's pin", output)
        work = re.search(r"unix:path=(/tmp/tarnwick-demo\.[^/\s]+)/bus", output).group(1)
        if kill_daemon:
            daemon = the_daemon_of(work)
            check(daemon is not None, f"{name}: the demo's daemon was not found", output)
            if daemon:
                os.kill(daemon, signal.SIGKILL)
        demo.send_signal(signal.SIGINT)  # Ctrl+C
        status = demo.wait(END)
        output = open(path).read()
        check("Ctrl+C: ending the app" in output and "the app has ended" in output,
              f"{name}: Ctrl+C did not end the app", output)
        check("Stopping the extension" in output, f"{name}: no closing checks after Ctrl+C", output)
        if kill_daemon:
            check(status == 1, f"{name}: exit status {status}, not 1", output)
            check("the extension was no longer running: it had ended by signal KILL" in output,
                  f"{name}: the dead daemon was not reported as such", output)
            check(re.search(r"queue bypass lets traffic through:\n +allowed: +ads\.example\.com", output),
                  f"{name}: traffic after the daemon's death", output)
            check(not re.search(r"kill: \(\d+\)|line \d+: +\d+ Killed", output),
                  f"{name}: the shell's words on the kill", output)
        else:
            check(status == 0, f"{name}: exit status {status}, not 0", output)
            check(re.search(r"no TARNWICK rules left.*\n +allowed: +ads\.example\.com", output),
                  f"{name}: the closing checks", output)
            check("== Done" in output, f"{name}: the demo did not finish", output)
        check(not os.path.exists(work), f"{name}: {work} was left behind", output)
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        check(f"twdemo-client-{demo.pid}" not in namespaces, f"{name}: the namespaces were left behind", output)
    finally:
        if demo.poll() is None:
            demo.terminate()
            demo.wait(END)
        os.unlink(path)


def main():
    if os.geteuid() != 0:
        print("demo test: skipped, the demo needs root")
        return 77
    run_demo("Ctrl+C", kill_daemon=False)
    run_demo("daemon killed", kill_daemon=True)
    if failures:
        print(f"demo test: {len(failures)} failed")
        return 1
    print("demo test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
