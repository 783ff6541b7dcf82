#!/usr/bin/python3
"""Reads every screen over AT-SPI as a screen reader would, and fails on what it would miss.

    a11y_tree_check.py VISUAL_CHECK [--out FILE]

Run inside a private session bus and an X server (ctest does: dbus-run-session + xvfb-run).
Starts the accessibility bus, then `VISUAL_CHECK --hold`, which shows each screen of the visual
check in turn with fixed data. For each screen it walks the accessible tree (scripts/a11y-tree):
every control in view must have a name, no role may be "unknown", nothing pressable may be a
bare "filler"; and what the table below names must be there with its role. The tree of every
screen goes to --out. Exit 0 passed, 1 failed, 77 skipped (the accessibility bus cannot start).
"""
import argparse
import importlib.machinery
import os
import pathlib
import select
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
tree = importlib.machinery.SourceFileLoader("a11y_tree", str(HERE.parents[1] / "scripts" / "a11y-tree")).load_module()
pyatspi = tree.pyatspi

# What must be in view on a screen: (role, name) pairs; "focused" marks where the keyboard is.
EXPECTED = {
    "login": [("push button", "Sign Up", "focused"), ("push button", "Login", "")],
    "login-sheet": [("dialog", "Login", ""), ("text", "Username", "focused"), ("push button", "Continue", ""),
                    ("alert", "Failed to reconnect. Please log in again.", "")],
    "validation": [("text", "Validation Code", "focused"), ("push button", "Validate", "")],
    "registration": [("text", "Username", ""), ("text", "Email", ""), ("push button", "Create Account", ""),
                     ("push button", "Back", "")],
    "dialog-confirm-registration": [("dialog", "Confirm Registration", ""), ("push button", "Yes, Send Code", "")],
    "home-welcome": [("push button", "Open menu", ""), ("text", "Enter Tavrello username", ""),
                     ("push button", "How do calls work?", ""), ("push button", "Try the Interactive Demo", "")],
    "home-ringing": [("alert", "maria is calling", ""), ("push button", "Accept", "focused"),
                     ("push button", "Decline", "")],
    "home-drawer": [("dialog", "Menu", ""), ("push button", "Settings", "focused"), ("push button", "Logout", "")],
    "settings-general": [("page tab", "General", ""), ("check box", "Silent Mode", "")],
    "settings-presets": [("page tab", "Presets", ""), ("list", "Preset words", "")],
    "about": [("push button", "Back", "")],
}


def start_bus():
    """Starts the accessibility bus on the session bus; False when it cannot."""
    launcher = next((p for p in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")
                     if os.path.exists(p)), None)
    if launcher is None or not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("gdbus"):
        return None
    proc = subprocess.Popen([launcher, "--launch-immediately"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        probe = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                               capture_output=True, text=True, timeout=5)
        if probe.returncode == 0 and "unix:" in probe.stdout:
            return proc
        time.sleep(0.1)
    proc.kill()
    return None


def read_line(proc, seconds):
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline().strip() if ready else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--out")
    args = parser.parse_args()

    bus = start_bus()
    if bus is None:
        print("SKIPPED: the AT-SPI accessibility bus could not start (at-spi2-core and a session bus are needed)")
        return 77
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    program = subprocess.Popen([args.program, "--hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)
    failures, dump, screens = [], [], 0
    try:
        while True:
            line = read_line(program, 60)
            if line is None:
                failures.append("the program showed no next screen within 60 s")
                break
            if line == "done" or line == "":
                break
            if not line.startswith("screen "):
                continue
            screen = line.split(" ", 1)[1]
            screens += 1
            started = time.monotonic()
            app = tree.find_app(os.path.basename(args.program), 10)
            if app is None:
                failures.append(f"{screen}: the program is not on the accessibility bus")
                break
            lines, problems, seen = [], [], []
            tree.walk(app, 0, False, lines, problems, [5000], seen)
            dump.append(f"== {screen}\n" + "\n".join(lines) + "\n")
            failures += [f"{screen}: {p}" for p in problems]
            for role, name, state in EXPECTED.get(screen, []):
                if not any(r == role and n == name and (f or state != "focused") for r, n, f in seen):
                    failures.append(f"{screen}: no {state + ' ' if state else ''}[{role}] \"{name}\" in view")
            print(f"{screen}: {len(seen)} objects in view, read in {time.monotonic() - started:.1f} s", flush=True)
            program.stdin.write("next\n")
            program.stdin.flush()
        program.stdin.close()
        code = program.wait(timeout=30)
        if code != 0:
            failures.append(f"the program ended with status {code}")
    finally:
        if program.poll() is None:
            program.kill()
        bus.terminate()
    if args.out:
        pathlib.Path(args.out).write_text("\n".join(dump))
    missing = set(EXPECTED) - {block.split("\n", 1)[0][3:] for block in dump}
    failures += [f"{screen}: never shown" for screen in sorted(missing)]
    print(f"{screens} screens read over AT-SPI")
    if failures:
        print("\n".join("FAILED " + f for f in failures))
        return 1
    print("every control in view has a name and a role")
    return 0


if __name__ == "__main__":
    sys.exit(main())
