"""Where the studio page spends its main thread while it follows a build (not a test: a tool).

Drives the same build as the usability test (samples/flight, the "Balanced" preset) in headless
Chromium, shows the six tabs in turn until the build has ended and its result has loaded, and
takes a CPU profile of the page's main thread over each tab visit through the browser's
profiler. Prints, per tab and in all: the main thread's busy time (everything but idle), its
script time (our functions and the garbage collector) and native time outside script (style,
layout, paint, parsing), each per second of wall time, with the functions that took most.

With --trace it also reads the browser's trace (with --no-profile, the trace alone, without the
profiler's own cost): the main thread's processor time per tab by event and by what each task
ran first, the frames it drew, its longest tasks with their processor time beside their length,
and the processor time of the browser's other threads. A task that names nothing it ran
("RunTask") can be named with more trace categories (--categories blink,v8.gc,...).

These figures count work, not waiting, so a loaded machine stretches them far less than the
lag figures of the test.

    /usr/bin/python3 tests/web/profile_page.py [--trace [--no-profile] [--categories LIST]] [--reload] [--json out.json]

Run from the checkout (the program at build/tessaly), or with TSL_EXE set.
"""
import argparse
import bisect
import collections
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

TABS = ['flight', 'result', 'images', 'report', 'log', 'perf']
VISIT_S = 0.5
# Native categories of the profiler; every other node is a script function.
IDLE, PROGRAM, GC, ROOT = '(idle)', '(program)', '(garbage collector)', '(root)'


def fold(profile, into):
    """Adds a profile's self time in µs per node key (function @ file:line, or a category)."""
    nodes = {n['id']: n for n in profile['nodes']}
    for sid, dt in zip(profile.get('samples', []), profile.get('timeDeltas', [])):
        cf = nodes[sid]['callFrame']
        name = cf['functionName'] or '(anonymous)'
        if cf['url']:
            name += ' @ %s:%d' % (os.path.basename(cf['url'].split('?')[0]), cf['lineNumber'] + 1)
        into[name] += max(dt, 0)


def trace_events(drv):
    """The trace events collected since the last call."""
    evs = []
    for e in drv.get_log('performance'):
        m = json.loads(e['message'])['message']
        if m.get('method') == 'Tracing.dataCollected':
            evs.append(m['params'])
    return evs


def detail(e):
    """An event's name with what it ran: the function, the event type, the timer."""
    d = e.get('args', {}).get('data', {}) or {}
    name = e['name']
    if name == 'FunctionCall':
        return 'FunctionCall %s @ %s:%s' % (d.get('functionName') or '?', os.path.basename(str(d.get('url', '')).split('?')[0]),
                                           d.get('lineNumber', '?'))
    if name == 'EventDispatch':
        return 'EventDispatch ' + str(d.get('type'))
    return name


def fold_trace(events, native, tasks, threads, frames, kinds):
    """Attributes the page's work in the trace to the tab shown at the time (the "tsl-tab NAME"
    time stamps mark each visit). On the page's main thread: processor time in µs per event
    name (its own, children taken out) into native[tab], each top-level task as (wall ms,
    processor ms, what took most) into tasks[tab], the frames it drew into frames[tab]. For
    every thread of the browser: its tasks' processor time in µs by thread name into
    threads[tab]. A task much longer than its processor time waited for a core."""
    names = {(e['pid'], e['tid']): e.get('args', {}).get('name', '?') for e in events
             if e.get('ph') == 'M' and e.get('name') == 'thread_name'}
    stamps = [e for e in events if e.get('name') == 'TimeStamp'
              and str(e.get('args', {}).get('data', {}).get('message', '')).startswith('tsl-tab ')]
    # The page's own main thread is the one that wrote the time stamps: the browser's own pages
    # (its tab strip and the like) have renderers of their own, whose tasks are not the page's.
    mains = {(e['pid'], e['tid']) for e in stamps}
    marks = sorted((e['ts'], e['args']['data']['message'].split()[1]) for e in stamps)
    if not marks:
        return
    starts = [m[0] for m in marks]

    def tab_at(ts):
        i = bisect.bisect_right(starts, ts) - 1
        return marks[i][1] if i >= 0 else None
    by_thread = collections.defaultdict(list)
    for e in events:
        if e.get('ph') == 'X' and 'dur' in e:
            by_thread[(e['pid'], e['tid'])].append(e)
    for key, evs in by_thread.items():
        evs.sort(key=lambda e: (e['ts'], -e['dur']))
        main = key in mains
        # The thread's name without its number ("CompositorTileWorker2" counts with the others).
        tname = names.get(key, '?').rstrip('0123456789/')
        stack = []  # [end, name, own processor time, tab]
        parts = collections.Counter()  # the current top-level task's processor time by event
        kind = [None, 0, None]  # the current top-level task: what it ran first, its processor time, tab

        def close(until):
            while stack and stack[-1][0] <= until:
                end, name, own, tab = stack.pop()
                parts[name] += max(own, 0)
                if main and tab in native:
                    native[tab][name] += max(own, 0)
                if main and not stack and tab in tasks and tasks[tab] and tasks[tab][-1][0] >= 30:
                    tasks[tab][-1] = tasks[tab][-1][:2] + (', '.join('%s %.0f' % (k, v / 1000) for k, v in parts.most_common(4)),)
        for e in evs:
            close(e['ts'])
            cpu = e.get('tdur', e['dur'])
            if stack:
                stack[-1][2] -= cpu
                tab = stack[-1][3]
            else:
                parts.clear()
                if main and kind[0] is not None and kind[2] in kinds:
                    kinds[kind[2]][kind[0]] += kind[1]
                kind[:] = ['(bare task)', cpu, None]
                tab = tab_at(e['ts'])
                kind[2] = tab
                if tab in threads:
                    threads[tab][tname] += cpu
                if main and tab in tasks:
                    tasks[tab].append((e['dur'] / 1000, cpu / 1000))
            if main and e['name'] == 'Commit' and tab in native:
                frames[tab] += 1
            if not main:
                continue
            if len(stack) == 1 and kind[0] == '(bare task)':
                kind[0] = detail(e)
                if kind[0] in ('UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'Commit', 'UpdateLayer'):
                    kind[0] = '(frame)'
            name = e['name']
            if name == 'RunTask':  # a bare task: name it by where it was posted from
                src = e.get('args', {}).get('src_func') or e.get('args', {}).get('src_file')
                if src:
                    name += ' ' + str(src)
            stack.append([e['ts'] + e['dur'], name, cpu, tab])
        close(float('inf'))
        if main and kind[0] is not None and kind[2] in kinds:
            kinds[kind[2]][kind[0]] += kind[1]


def summary(self_us, wall_s):
    idle = self_us.get(IDLE, 0)
    program = self_us.get(PROGRAM, 0) + self_us.get(ROOT, 0)
    gc = self_us.get(GC, 0)
    script = sum(v for k, v in self_us.items() if k not in (IDLE, PROGRAM, ROOT))
    busy = script + program
    per = lambda us: us / 1000 / max(wall_s, 1e-9)  # ms per second
    return {'wall_s': round(wall_s, 2), 'busy_ms_per_s': round(per(busy), 1), 'script_ms_per_s': round(per(script), 1),
            'native_ms_per_s': round(per(program), 1), 'gc_ms_per_s': round(per(gc), 1),
            'idle_ms_per_s': round(per(idle), 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--json', help='write the figures here')
    ap.add_argument('--rounds-after', type=int, default=1, help='rounds of the six tabs after the build')
    ap.add_argument('--interval-us', type=int, default=250, help='sampling interval of the profiler')
    ap.add_argument('--top', type=int, default=25)
    ap.add_argument('--trace', action='store_true', help='also the browser trace: native work by kind, long tasks')
    ap.add_argument('--tabs', default=','.join(TABS), help='the tabs to show in turn (comma-separated)')
    ap.add_argument('--reload', action='store_true', help='reload the page after the first round, as the usability test does')
    ap.add_argument('--events', help='write the raw trace events here')
    ap.add_argument('--no-profile', action='store_true', help='the trace alone, without the profiler\'s own cost')
    ap.add_argument('--categories', default='', help='more trace categories (comma-separated), to name what a bare task ran')
    a = ap.parse_args()
    sb.require()
    from selenium.webdriver.common.by import By
    studio = sb.Studio()
    cats = ','.join(['devtools.timeline', 'disabled-by-default-devtools.timeline'] + [c for c in a.categories.split(',') if c])
    drv = sb.browser(1600, 1000, cats if a.trace else None)
    out = tempfile.mkdtemp(prefix='tsl-prof-out-')
    sb.open_page(drv, studio.url, fresh=True)
    sb.set_field(drv, 'input', sb.FLIGHT)
    sb.set_field(drv, 'output', os.path.join(out, 'prof.tif'))
    sb.wait(drv, lambda d: sb.state(d)['scan'] is not None, 60, 'the scan')
    for b in drv.find_elements(By.CSS_SELECTOR, '#presets button'):
        if b.text == 'Balanced':
            b.click()
    load = os.getloadavg()
    drv.execute_cdp_cmd('Profiler.enable', {})
    drv.execute_cdp_cmd('Profiler.setSamplingInterval', {'interval': a.interval_us})
    if a.trace:
        trace_events(drv)
    drv.find_element(By.ID, 'bBuild').click()
    sb.wait(drv, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')
    t_build = time.time()
    running = lambda: drv.find_element(By.ID, 'bCancel').is_displayed()
    per_tab = {t: collections.Counter() for t in TABS}
    wall = collections.Counter()
    during = collections.Counter()
    during_wall = 0.0
    native = {t: collections.Counter() for t in TABS}
    tasks = {t: [] for t in TABS}
    threads = {t: collections.Counter() for t in TABS}
    frames = collections.Counter()
    kinds = {t: collections.Counter() for t in TABS}
    events = []

    def visit(name, in_build):
        nonlocal during_wall
        if not a.no_profile:
            drv.execute_cdp_cmd('Profiler.start', {})
        t0 = time.time()
        sb.js(drv, 'console.timeStamp(arguments[0])', 'tsl-tab ' + name)
        sb.tab(drv, name)
        time.sleep(VISIT_S)
        prof = {'nodes': []} if a.no_profile else drv.execute_cdp_cmd('Profiler.stop', {})['profile']
        if a.trace:
            events.extend(trace_events(drv))
        dt = time.time() - t0
        fold(prof, per_tab[name])
        wall[name] += dt
        if in_build:
            fold(prof, during)
            during_wall += dt

    end = time.time() + 600
    shown = a.tabs.split(',')
    rounds = 0
    while running() and time.time() < end:
        for name in shown:
            visit(name, True)
        rounds += 1
        if a.reload and rounds == 1 and running():
            sb.open_page(drv, studio.url)
    build_s = time.time() - t_build
    sb.wait(drv, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 120, 'the result')
    for _ in range(a.rounds_after):
        for name in shown:
            visit(name, False)
    total = collections.Counter()
    for c in per_tab.values():
        total.update(c)
    res = {'load_before': [round(x, 2) for x in load], 'build_s': round(build_s, 1),
           'during_build': summary(during, during_wall),
           'all': summary(total, sum(wall.values())),
           'tabs': {t: summary(per_tab[t], wall[t]) for t in TABS}}
    print('load average at the start: %.2f %.2f %.2f; build (as the page saw it) %.1f s' % (*load, build_s))
    rows = [('during build', res['during_build']), ('all visits', res['all'])] + [(t, res['tabs'][t]) for t in TABS]
    if not a.no_profile:
        print('main thread, ms per second of wall time:   busy  script  native  gc')
    for name, s in rows if not a.no_profile else []:
        print('  %-14s %6.1f %7.1f %7.1f %5.1f   (%.1f s)' % (name, s['busy_ms_per_s'], s['script_ms_per_s'],
                                                         s['native_ms_per_s'], s['gc_ms_per_s'], s['wall_s']))
    for name in ['all'] + TABS if not a.no_profile else []:
        c = total if name == 'all' else per_tab[name]
        w = sum(wall.values()) if name == 'all' else wall[name]
        top = [(k, v) for k, v in c.most_common() if k not in (IDLE,)][:a.top if name == 'all' else 8]
        print('\n%s: self time, ms per second' % name)
        for k, v in top:
            print('  %7.2f  %s' % (v / 1000 / w, k))
    if a.trace:
        time.sleep(2)
        events.extend(trace_events(drv))
        sb.js(drv, 'console.timeStamp(arguments[0])', 'tsl-tab end')
        time.sleep(1)
        events.extend(trace_events(drv))
        fold_trace(events, native, tasks, threads, frames, kinds)
        if a.events:
            with open(a.events, 'w') as f:
                json.dump(events, f)
        allnat = collections.Counter()
        for t in TABS:
            allnat.update(native[t])
        w = sum(wall.values())
        print('\ntrace, main thread processor time by event (own), ms per second (all visits): %.1f in all'
              % (sum(allnat.values()) / 1000 / w))
        for k, v in allnat.most_common(25):
            print('  %7.2f  %s' % (v / 1000 / w, k))
        for t in TABS:
            long = sorted(((round(x[0]), round(x[1])) for x in tasks[t] if x[0] >= 50), reverse=True)
            print('  %-7s tasks >= 50 ms (wall, processor): %s' % (t, long))
            for x in sorted(tasks[t], reverse=True):
                if x[0] >= 30 and len(x) > 2:
                    print('          %.0f / %.0f ms: %s' % (x[0], x[1], x[2]))
            print('          ' + ', '.join('%s %.1f' % (k, v / 1000 / max(wall[t], 1e-9)) for k, v in native[t].most_common(8)))
        print('\nper tab: main-thread processor ms/s, frames/s, longest task processor ms; browser threads ms/s')
        for t in TABS:
            w = max(wall[t], 1e-9)
            print('  %-7s %5.1f  %5.1f  %5.1f   %s' % (t, sum(native[t].values()) / 1000 / w, frames[t] / w,
                  max([x[1] for x in tasks[t]] or [0]),
                  ', '.join('%s %.1f' % (k, v / 1000 / w) for k, v in threads[t].most_common(7))))
        w = sum(wall.values())
        allth = collections.Counter()
        for t in TABS:
            allth.update(threads[t])
        print('  %-7s %5.1f  %5.1f  %5.1f   %s' % ('all', sum(allnat.values()) / 1000 / w, sum(frames.values()) / w,
              max([x[1] for t in TABS for x in tasks[t]] or [0]),
              ', '.join('%s %.1f' % (k, v / 1000 / w) for k, v in allth.most_common(9))))
        print('\nmain-thread tasks by what they ran first, processor ms/s')
        for t in TABS:
            print('  %-7s %s' % (t, ', '.join('%s %.1f' % (k, v / 1000 / max(wall[t], 1e-9)) for k, v in kinds[t].most_common(7))))
        res['frames_per_s'] = {t: round(frames[t] / max(wall[t], 1e-9), 1) for t in TABS}
        res['longest_task_cpu_ms'] = {t: round(max([x[1] for x in tasks[t]] or [0]), 1) for t in TABS}
        res['threads_ms_per_s'] = {k: round(v / 1000 / w, 1) for k, v in allth.most_common(12)}
        res['trace'] = {k: round(v / 1000 / w, 2) for k, v in allnat.most_common(40)}
        res['long_tasks'] = {t: sorted(((round(x[0]), round(x[1])) for x in tasks[t] if x[0] >= 50), reverse=True) for t in TABS}
        res['trace_cpu_ms_per_s'] = {t: round(sum(native[t].values()) / 1000 / max(wall[t], 1e-9), 1) for t in TABS}
    res['top'] = [(k, round(v / 1000 / sum(wall.values()), 3)) for k, v in total.most_common(60)]
    if a.json:
        with open(a.json, 'w') as f:
            json.dump(res, f, indent=1)
    sb.wait_idle(studio)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == '__main__':
    main()
