#!/usr/bin/env python3
"""The report of bench/relay/run: reads the figures the run wrote, one a line
("<workload> <path> <requests/s or MB/s>", "wakes ...", "overflows ...",
"rss ...", "syscalls <workload> <path> ...", "perf ..."), and prints the
medians over the rounds, the ratios tarn_halvo / HAProxy and the rest.

    report.py RESULTS IDLE CLK_TCK
"""
import statistics, sys
TICKS = int(sys.argv[3])
runs, rss, drops, calls, cpu, wakes, dlcalls = {}, {}, {}, {}, {}, {}, {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "wakes":
        n = max(int(f[3]), 1)
        a, b = [int(x) for x in f[4:14]], [int(x) for x in f[14:24]]
        d = [y - x for x, y in zip(a, b)]
        us = 1e6 / TICKS / n
        wakes.setdefault((f[1], f[2]), []).append((d[0] / n, d[1] / n, d[2] * us, d[3] / n, d[4] / n, d[5] * us,
                                                   d[6] / max(d[7], 1), d[8] / max(d[9], 1)))
    elif f[:2] == ["syscalls", "download"]:
        dlcalls[f[2]] = (float(f[3]), f[4] if len(f) > 4 else "")
    elif f[0] == "perf":
        cpu[f[1]] = tuple(float(x) for x in f[2:5])
    elif f[0] == "syscalls":
        calls[(f[1], f[2])] = (float(f[3]), f[4] if len(f) > 4 else "")
    elif f[0] == "rss":
        rss[f[1]] = tuple(int(x) for x in f[2:])
    elif f[0] == "overflows":
        drops[(f[1], f[2])] = drops.get((f[1], f[2]), 0) + int(f[3])
    else:
        runs.setdefault((f[0], f[1]), []).append(float(f[2]))
idle = int(sys.argv[2])
med = {k: statistics.median(v) for k, v in runs.items()}
WORKLOADS = (("keep-alive", "req/s"), ("close", "req/s"), ("download", "MB/s"))
if runs:  # ROUNDS=0 measures the idle connections alone
    print(f"{'workload':<22}{'direct':>11}{'haproxy':>11}{'tarn_halvo':>12}{'tarn/haproxy':>14}")
    for w, unit in WORKLOADS:
        d, h, t = (med[(w, p)] for p in ("direct", "haproxy", "tarn_halvo"))
        print(f"{w + ' ' + unit:<22}{d:>11.0f}{h:>11.0f}{t:>12.0f}{t / h:>13.2f}x")
    print("\ntarn_halvo / haproxy in each round (the machine's noise):")
    for w, _ in WORKLOADS:
        ratios = (t / h for h, t in zip(runs[(w, "haproxy")], runs[(w, "tarn_halvo")]))
        print(f"{w:<22}" + "".join(f"{r:>7.2f}x" for r in ratios))
    if ("keep-alive", "tarn_halvo_b") in runs:
        print(f"\n{'workload':<22}{'tarn_halvo':>12}{'tarn_halvo_b':>14}{'b/tarn':>9}{'b/haproxy':>11}")
        for w, unit in WORKLOADS:
            h, t, b = (med[(w, p)] for p in ("haproxy", "tarn_halvo", "tarn_halvo_b"))
            print(f"{w + ' ' + unit:<22}{t:>12.0f}{b:>14.0f}{b / t:>8.3f}x{b / h:>10.2f}x")
        print("\nin each round: tarn_halvo, tarn_halvo_b, b/tarn (b ran after tarn_halvo in odd rounds)")
        for w, _ in WORKLOADS:
            print(f"{w:<22}" + "  ".join(f"{t:.0f} {b:.0f} {b / t:.3f}x"
                                         for t, b in zip(runs[(w, "tarn_halvo")], runs[(w, "tarn_halvo_b")])))
if wakes:
    print("\nPer request: context switches (voluntary, involuntary) and CPU time (us) of nginx's worker and of")
    print("the proxy; busy share of the backend's and the proxy's cores (medians):")
    print(f"{'workload':<11}{'path':<13}{'nginx vol':>9}{'invol':>6}{'us':>6}{'proxy vol':>10}{'invol':>6}{'us':>6}"
          f"{'nginx core':>11}{'proxy core':>11}")
    for (w, p), v in sorted(wakes.items()):
        m = [statistics.median(x[i] for x in v) for i in range(8)]
        print(f"{w:<11}{p:<13}{m[0]:>9.3f}{m[1]:>6.3f}{m[2]:>6.1f}{m[3]:>10.3f}{m[4]:>6.3f}{m[5]:>6.1f}"
              f"{m[6]:>10.0%}{m[7]:>11.0%}")
print("\nSYNs dropped at a full listen queue, all rounds (the kernel's count for the namespace):")
print(f"{'workload':<22}{'direct':>11}{'haproxy':>11}{'tarn_halvo':>12}")
for w in ("keep-alive", "close"):
    print(f"{w:<22}" + "".join(f"{drops.get((w, p), 0):>{n}}" for p, n in
                                 (("direct", 11), ("haproxy", 11), ("tarn_halvo", 12))))
print(f"\nRSS with {idle} idle connections (KiB; each connection relayed both ways):")
print(f"{'proxy':<12}{'before':>9}{'with':>9}{'bytes/conn':>12}{'fds':>7}")
for p in ("haproxy", "tarn_halvo"):
    b, w, fds = rss[p]
    print(f"{p:<12}{b:>9}{w:>9}{(w - b) * 1024 / idle:>12.0f}{fds:>7}")
(hb, hw, _), (tb, tw, _) = rss["haproxy"], rss["tarn_halvo"]
print(f"tarn_halvo / haproxy RSS: {tw / hw:.2f}x with the connections, "
      f"{(tw - tb) / max(hw - hb, 1):.2f}x of the growth (lower is better)")
if cpu:
    print("\nCPU time per keep-alive request (perf record, us; lower is better) of each proxy and of nginx's")
    print("worker in the same window, and the rate at which nginx's core would be full (1e6 / nginx's us):")
    print(f"{'path':<12}{'proxy us':>10}{'nginx us':>10}{'req/s':>10}{'nginx full':>12}")
    for p in ("haproxy", "tarn_halvo"):
        pu, nu, rate = cpu[p]
        print(f"{p:<12}{pu:>10.2f}{nu:>10.2f}{rate:>10.0f}{1e6 / nu:>12.0f}")
    (hp, hn, _), (tp, tn, _) = cpu["haproxy"], cpu["tarn_halvo"]
    print(f"tarn_halvo / haproxy: {tp / hp:.2f}x proxy CPU, {tn / hn:.2f}x nginx CPU per request")
if ("keep-alive", "haproxy") in wakes:
    busy = statistics.median(x[6] for x in wakes[("keep-alive", "haproxy")])
    print(f"\nnginx's core was {busy:.0%} busy under keep-alive through HAProxy (the rounds' median): at the same")
    print(f"CPU per request in nginx, no proxy can pass {1 / max(busy, 0.01):.2f}x HAProxy's keep-alive rate")
if calls:
    print("\nSystem calls per request (strace -c -f):")
    print(f"{'workload':<22}{'haproxy':>11}{'tarn_halvo':>12}{'tarn/haproxy':>14}")
    for w in ("keep-alive", "close"):
        h, t = calls[(w, "haproxy")][0], calls[(w, "tarn_halvo")][0]
        print(f"{w:<22}{h:>11.2f}{t:>12.2f}{t / max(h, 0.01):>13.2f}x")
    for (w, p), (_, top) in sorted(calls.items()):
        print(f"  {w} {p}: {top.rstrip(',').replace(',', ' ')}")
if dlcalls:
    h, t = dlcalls["haproxy"][0], dlcalls["tarn_halvo"][0]
    print("\nSystem calls per MB of the download (strace -c -f):")
    print(f"{'haproxy':<12}{h:>9.1f}\n{'tarn_halvo':<12}{t:>9.1f}\ntarn_halvo / haproxy: {t / max(h, 0.01):.2f}x")
    for p, (_, top) in sorted(dlcalls.items()):
        print(f"  {p}: {top.rstrip(',').replace(',', ' ')}")
