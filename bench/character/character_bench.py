#!/usr/bin/env python3
"""What the presence character costs in the real application (run by hand, not a test).

    scripts/test-env python3 bench/character/character_bench.py [kelo binary] [runs]

Per run it starts Kelo as a user does (with the greeting) and measures
  - exec -> splash window shown, and -> splash painted (its card on screen),
  - exec -> main window shown after the greeting,
  - with the main window shown (the sign-in view's character, idle): the CPU of the whole
    process tree over 30 s and its PSS,
  - after closing the main window (it hides: the tests' tray host, tests/app/tray-host from the
    same build, stands in for the panel) and waiting 25 s: the same two figures with every
    window hidden.
Beside each run of Kelo it runs the smallest WebKitGTK program (bench/desktop's
kelo-minimal-webkit, from the same build) on the same built page, which shows the same sign-in
view and character, and measures its CPU and PSS the same way once it has drawn the page.
It prints the median of each over the runs, and Kelo's visible figures over the peer's. Needs
xdotool and ImageMagick's import (the test environment's X server has both).
"""
import ctypes
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KELO = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build/dev/app/kelo')
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CPU_WINDOW_S = int(os.environ.get("KELO_BENCH_CPU_S", "30"))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(KELO)))
PEER = os.path.join(BUILD, 'bench/desktop/kelo-minimal-webkit')
# Without a tray host, closing the main window quits Kelo: the tests' tray host stands in for a
# desktop's panel, so that closing it hides it.
TRAY_HOST = os.path.join(BUILD, 'tests/app/tray-host')
PAGE = os.path.join(BUILD, 'web/dist')
RELEASE_WAIT_S = 25
TICK = os.sysconf('SC_CLK_TCK')


def tree(pid):
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f'/proc/{p}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f'/proc/{p}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu_share(pid, seconds):
    pids = tree(pid)
    before = cpu_seconds(pids)
    time.sleep(seconds)
    after = cpu_seconds(tree(pid))
    return 100 * (after - before) / seconds


def windows(name):
    r = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', name], capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def main_window():
    for w in windows('^Kelo$'):
        geo = subprocess.run(['xdotool', 'getwindowgeometry', str(w)], capture_output=True, text=True).stdout
        if '440x700' in geo:
            return w
    return None


def painted(window):
    r = subprocess.run(['import', '-window', str(window), '-colorspace', 'gray', '-format', '%[fx:standard_deviation]', 'info:'],
                       capture_output=True, text=True)
    try:
        return float(r.stdout.strip() or 0) > 0.02
    except ValueError:
        return False


def close_window(window):
    # WM_DELETE_WINDOW, as a window manager's close button sends it.
    x = ctypes.cdll.LoadLibrary('libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    display = x.XOpenDisplay(None)

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [('client', ClientMessage), ('pad', ctypes.c_long * 24)]

    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XFlush(display)
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay(display)


def start_tray_host():
    if not os.path.exists(TRAY_HOST):
        sys.exit(f'{TRAY_HOST} is missing: cmake --build --preset release --target tray-host')
    host = subprocess.Popen([TRAY_HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != 'ready':
        sys.exit('the tray host did not start')
    return host


def run_once():
    figures = {}
    tray_host = start_tray_host()
    start = time.monotonic()
    log = os.environ.get('KELO_BENCH_LOG')
    out = open(log, 'w') if log else subprocess.DEVNULL
    proc = subprocess.Popen([KELO], stdout=out, stderr=subprocess.STDOUT)
    try:
        splash = None
        while time.monotonic() - start < 20:
            if splash is None:
                found = windows('^Hello from Kelo$')
                if found:
                    splash = found[0]
                    figures['splash shown'] = time.monotonic() - start
            elif 'splash painted' not in figures and painted(splash):
                figures['splash painted'] = time.monotonic() - start
            if main_window():
                figures['main shown'] = time.monotonic() - start
                break
            time.sleep(0.01)
        time.sleep(5)  # the greeting over and the scene's first frames drawn
        figures['CPU visible %'] = cpu_share(proc.pid, CPU_WINDOW_S)
        figures['PSS visible MiB'] = pss_mib(tree(proc.pid))
        if os.environ.get('KELO_BENCH_VISIBLE_ONLY') == '1':
            return figures
        window = main_window()
        if window:
            close_window(window)
        time.sleep(RELEASE_WAIT_S)
        figures['main hidden'] = 0.0 if main_window() is None else 1.0
        figures['CPU hidden %'] = cpu_share(proc.pid, CPU_WINDOW_S)
        figures['PSS hidden MiB'] = pss_mib(tree(proc.pid))
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        tray_host.stdin.close()
        tray_host.wait()
    return figures


def run_peer():
    """The smallest WebKitGTK program on the same page: CPU and PSS once it drew the page."""
    proc = subprocess.Popen([PEER, PAGE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    figures = {}
    try:
        for line in proc.stdout:
            if line.startswith('colours '):
                figures['peer colours'] = float(line.split()[1])
                break
        time.sleep(5)  # as long as Kelo's main window had after it was shown
        figures['peer CPU visible %'] = cpu_share(proc.pid, CPU_WINDOW_S)
        figures['peer PSS visible MiB'] = pss_mib(tree(proc.pid))
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return figures


def main():
    results = []
    for i in range(RUNS):
        figures = run_once()
        if os.path.exists(PEER):
            figures.update(run_peer())
        print(f'run {i + 1}: ' + ', '.join(f'{k} {v:.2f}' for k, v in figures.items()), flush=True)
        results.append(figures)
    print(f'\nmedian of {RUNS} runs of {KELO}:')
    for key in results[0]:
        values = [r[key] for r in results if key in r]
        print(f'  {key:22} {statistics.median(values):8.2f}')
    for mine, peer in (('CPU visible %', 'peer CPU visible %'), ('PSS visible MiB', 'peer PSS visible MiB')):
        a = statistics.median([r[mine] for r in results if mine in r] or [0])
        b = statistics.median([r[peer] for r in results if peer in r] or [0])
        if b > 0:
            print(f'  {mine}: Kelo {a:.2f}, smallest WebKitGTK program {b:.2f}, ratio {a / b:.2f}')


if __name__ == '__main__':
    main()
