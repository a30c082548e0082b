#!/usr/bin/python3
"""Turns the figures bench/run.sh filed ("label key=value ...", one program
run a line) into the benchmark table, in Markdown."""

import statistics
import sys


def read(path):
    runs = {}
    with open(path) as f:
        for line in f:
            label, *pairs = line.split()
            runs[label] = {k: v for k, v in (p.split("=", 1) for p in pairs)}
    return runs


def num(run, key):
    return float(run[key])


def rate(run):
    return num(run, "messages") / num(run, "wall")


def cpu_us(run):
    return num(run, "cpu") / num(run, "messages") * 1e6


def verdict(ok):
    return "met" if ok else "**missed**"


def local_rows(runs, row):
    """Rows 1 to 9: loopback, the window, the store, the pace."""
    rounds = sorted({int(k.split(".")[1]) for k in runs if k.startswith("quillora.")})
    per = {c: [runs["%s.%d" % (c, r)] for r in rounds] for c in ("quillora", "minimal", "smtplib")}
    count = int(num(per["quillora"][0], "messages") + num(per["quillora"][0], "failures"))
    real = all(r.get("real") == "1" for r in per["quillora"])
    what = "Command1 click" if real else "stand-in: SendMail loop, no broadcast yet"

    names = {
        "quillora": "Quillora, real main window (%s)" % what,
        "minimal": "minimal blocking client (plain sockets)",
        "smtplib": "Python smtplib",
    }
    for c in ("quillora", "minimal", "smtplib"):
        row("1", "%s, %s addresses" % (names[c], format(count, ",")),
            "%s msg/s, CPU %.0f µs/msg" % (format(round(statistics.median(rate(r) for r in per[c])), ","),
                                          statistics.median(cpu_us(r) for r in per[c])))
    for ref, goal, test in (("minimal", "≥ 0.90", lambda x: x >= 0.90), ("smtplib", "> 1", lambda x: x > 1)):
        ratios = [rate(q) / rate(m) for q, m in zip(per["quillora"], per[ref])]
        figure = "%.2f" % statistics.median(ratios)
        if len(ratios) > 1:
            figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
        row("1", "Quillora / %s, messages per second" % names[ref].split(" (")[0], figure, goal,
            test(statistics.median(ratios)))

    # How far an event loop can get at all: the bounds under the goal; and
    # the broadcast without its window.
    bounds = (("minimal_poll", "the minimal client waiting in `poll` before each read (an event loop at its leanest)"),
              ("conversation", "Quillora's conversation alone in Qt's event loop (`quillora_bench conversation`: "
                               "no window, record, log or settings files)"),
              ("core", "Quillora's broadcast alone (`quillora_bench core`: the delivery record and the "
                       "settings files as in the window's row, no window, log box or log file)"))
    for c, name in bounds:
        if not all("%s.%d" % (c, r) in runs for r in rounds):
            continue
        mine = [runs["%s.%d" % (c, r)] for r in rounds]
        row("1", "%s, %s addresses" % (name[0].upper() + name[1:], format(count, ",")),
            "%s msg/s, CPU %.0f µs/msg" % (format(round(statistics.median(rate(r) for r in mine)), ","),
                                          statistics.median(cpu_us(r) for r in mine)))
        ratios = [rate(x) / rate(m) for x, m in zip(mine, per["minimal"])]
        figure = "%.2f" % statistics.median(ratios)
        if len(ratios) > 1:
            figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
        row("1", "the same / minimal blocking client, messages per second", figure)

    g = runs["growth"]
    first, last = num(g, "first10") * 1e3, num(g, "last10") * 1e3
    n = int(num(g, "messages") + num(g, "failures"))
    what = "broadcast" if g.get("real") == "1" else "SendMail loop (stand-in)"
    row("2", "median time per message, last 10 %% / first 10 %% of a %s %s (log ends at %s lines)"
        % (format(n, ","), what, format(int(g["loglines"]), ",")),
        "%.2f (%.3f ms → %.3f ms; by tenths: %s ms)" % (last / first, first, last, g.get("deciles", "-")),
        "≤ 1.2", last / first <= 1.2)
    gm = runs.get("growth_minimal")
    if gm and gm.get("deciles", "-") != "-":
        tenths = [float(x) for x in gm["deciles"].split(",")]
        row("2", "the same for the minimal client, %s messages (median of each tenth)" % format(n, ","),
            "%.2f (%.3f ms → %.3f ms)" % (tenths[-1] / tenths[0], tenths[0], tenths[-1]))

    # The real window, on an X server with a window manager.
    xrounds = sorted({int(k.split(".")[1]) for k in runs if k.startswith("x_quillora.")})
    if xrounds:
        xper = {c: [runs["x_%s.%d" % (c, r)] for r in xrounds] for c in ("quillora", "minimal", "smtplib")}
        xcount = format(int(num(xper["quillora"][0], "messages") + num(xper["quillora"][0], "failures")), ",")
        xnames = dict(names, quillora="Quillora, real window under Xvfb and openbox (Command1 click)")
        for c in ("quillora", "minimal", "smtplib"):
            row("1x", "%s, %s addresses" % (xnames[c], xcount),
                "%s msg/s, CPU %.0f µs/msg" % (format(round(statistics.median(rate(r) for r in xper[c])), ","),
                                              statistics.median(cpu_us(r) for r in xper[c])))
        for ref, goal, test in (("minimal", "≥ 0.85", lambda x: x >= 0.85),
                                ("smtplib", "> 1.3", lambda x: x > 1.3)):
            ratios = [rate(q) / rate(m) for q, m in zip(xper["quillora"], xper[ref])]
            figure = "%.2f" % statistics.median(ratios)
            if len(ratios) > 1:
                figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
            row("1x", "Quillora in the real window / %s, messages per second" % names[ref].split(" (")[0],
                figure, goal, test(statistics.median(ratios)))
    xg = runs.get("x_growth")
    if xg:
        first, last = num(xg, "first10") * 1e3, num(xg, "last10") * 1e3
        n = format(int(num(xg, "messages") + num(xg, "failures")), ",")
        row("2x", "median time per message, last 10 %% / first 10 %% of a %s broadcast in the real "
            "window (log ends at %s lines)" % (n, format(int(xg["loglines"]), ",")),
            "%.2f (%.3f ms → %.3f ms; by tenths: %s ms)" % (last / first, first, last, xg.get("deciles", "-")),
            "≤ 1.2", last / first <= 1.2)
        row("2x", "the same: peak memory of the process (VmHWM)", "%.0f MB" % (num(xg, "hwm_kb") / 1024),
            "< 150 MB", num(xg, "hwm_kb") / 1024 < 150)

    w = runs["wait"]
    row("3", "CPU s per wall s, waiting %.0f s on a server that stays silent" % num(w, "wall"),
        "%.4f (%.3f s CPU)" % (num(w, "cpu_per_wall"), num(w, "cpu")), "< 0.01",
        num(w, "cpu_per_wall") < 0.01)

    s = runs["store"]
    if int(s.get("records", "-1")) < 0:
        row("4", "store rows", "not measured: no subscriber store in this build")
    else:
        records = format(int(s["records"]), ",")
        row("4", "main window's `User` Refresh, %s addresses, table changed by another connection "
            "(median of 5)" % records,
            "%.1f ms" % (num(s, "refresh") * 1e3), "< 100 ms, well under", num(s, "refresh") < 0.1)
        row("4", "the same Refresh, table unchanged (median of 5)",
            "%.3f ms" % (num(s, "refresh_unchanged") * 1e3), "< 100 ms, well under",
            num(s, "refresh_unchanged") < 0.1)
        if num(s, "userwindow") < 0:
            row("4", "user settings window opened until its list is full",
                "not measured: no user settings window in this build")
        else:
            row("4", "user settings window opened until its list holds %s" % records,
                "%.3f s" % num(s, "userwindow"), "< 1 s", num(s, "userwindow") < 1)
        row("4", "peak memory of the process (VmHWM)", "%.0f MB" % (num(s, "hwm_kb") / 1024),
            "< 150 MB", num(s, "hwm_kb") / 1024 < 150)

    st = runs["startup"]
    row("5", "process start to main window shown (median of %s)" % st["runs"],
        "%.3f s (fastest %.3f s)" % (num(st, "startup"), num(st, "startup_min")), "< 0.5 s",
        num(st, "startup") < 0.5)
    row("5", "memory when shown (VmRSS; peak VmHWM)",
        "%.0f MB (peak %.0f MB)" % (num(st, "rss_kb") / 1024, num(st, "hwm_kb") / 1024), "< 80 MB",
        num(st, "hwm_kb") / 1024 < 80)

    distant = sorted({int(k.split(".")[1]) for k in runs if k.startswith("distant_quillora.")})
    if distant:
        q = [runs["distant_quillora.%d" % r] for r in distant]
        p = [runs["distant_smtplib.%d" % r] for r in distant]
        n = format(int(num(q[0], "messages") + num(q[0], "failures")), ",")
        row("6", "Quillora with PIPELINING, a sink 2 ms away, %s addresses" % n,
            "%.0f msg/s" % statistics.median(rate(r) for r in q))
        row("6", "Python smtplib (no pipelining), the same sink, %s addresses" % n,
            "%.0f msg/s" % statistics.median(rate(r) for r in p))
        ratios = [rate(a) / rate(b) for a, b in zip(q, p)]
        figure = "%.2f" % statistics.median(ratios)
        if len(ratios) > 1:
            figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
        row("6", "Quillora with PIPELINING / Python smtplib, messages per second", figure, "≥ 1.3",
            statistics.median(ratios) >= 1.3)
    im = runs.get("import")
    if im:
        sizes = (format(int(im["rows"]), ","), format(int(im["list"]), ","))
        row("7", "Import Addresses, a CSV of %s new addresses into a list of %s: the window "
            "loaded (file and list read, preview worked out) and shown" % sizes,
            "%.3f s (the preview alone %.3f s)" % (num(im, "preview"), num(im, "plan")), "< 1 s",
            num(im, "preview") < 1)
        row("7", "the same: Import clicked until all are written (one transaction)",
            "%.3f s" % num(im, "import"), "< 2 s", num(im, "import") < 2)
        row("7", "peak memory of the process (VmHWM)", "%.0f MB" % (num(im, "hwm_kb") / 1024),
            "< 200 MB", num(im, "hwm_kb") / 1024 < 200)
    mb = runs.get("mailbox")
    if mb:
        what = "%s messages (%s DSNs for a list of as many, the rest plain)" % (
            format(int(mb["messages"]), ","), format(int(mb["messages"]) // 2, ","))
        row("12", "Mailbox check, %s, from start to finished" % what,
            "%.1f s" % num(mb, "wall"), "< 30 s", num(mb, "wall") < 30)
        row("12", "the same: peak memory of the process (ru_maxrss)",
            "%.0f MB" % (num(mb, "hwm_kb") / 1024), "< 150 MB", num(mb, "hwm_kb") / 1024 < 150)
        row("12", "the same: longest wait of the event loop during the check",
            "%d ms" % int(mb["max_gap_ms"]), "< 100 ms", int(mb["max_gap_ms"]) < 100)
    plain = [runs["quillora_norecord.%d" % r] for r in rounds if "quillora_norecord.%d" % r in runs]
    if len(plain) == len(rounds):
        ratios = [rate(q) / rate(p) for q, p in zip(per["quillora"], plain)]
        row("8", "Quillora without the delivery record, %s addresses" % format(count, ","),
            "%s msg/s, CPU %.0f µs/msg" % (format(round(statistics.median(rate(r) for r in plain)), ","),
                                          statistics.median(cpu_us(r) for r in plain)))
        figure = "%.2f" % statistics.median(ratios)
        if len(ratios) > 1:
            figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
        row("8", "Quillora with the delivery record / without it, messages per second", figure,
            "≥ 0.90", statistics.median(ratios) >= 0.90)


# The distant rows: a sink a round trip away, STARTTLS and a sign-in on
# every row; labels rtt_<row> (the program) and rtt_sink_<row> (its sink).
DISTANT_ROWS = (
    ("defaults", "Quillora, the defaults (1 message a connection, 1 connection at once), "
                 "no PIPELINING offered"),
    ("pipelining", "Quillora, PIPELINING offered, 1 message a connection"),
    ("20x1", "Quillora, 20 messages a connection, 1 connection"),
    ("20x4", "Quillora, 20 messages a connection, 4 connections at once"),
    ("50x4", "Quillora, 50 messages a connection, 4 connections at once, CHUNKING offered"),
    ("smtplib", "Python smtplib, one connection kept open for all (STARTTLS, login, "
                "sendmail for each address, QUIT)"),
)


def rich_rows(runs, row):
    """Rich messages: an attachment beside a plain message of its encoded
    size, and a Markdown letter beside the same text sent plain."""
    rounds = sorted({int(k.split(".")[1]) for k in runs if k.startswith("rich_attachment.")})
    if not rounds:
        return
    per = {k: [runs["rich_%s.%d" % (k, r)] for r in rounds]
           for k in ("attachment", "sized", "plain", "markdown", "markdown_plain")}

    def rounds_figure(ratios):
        figure = "%.2f" % statistics.median(ratios)
        if len(ratios) > 1:
            figure += " (rounds: %s)" % ", ".join("%.2f" % x for x in ratios)
        return figure

    a = per["attachment"][0]
    count = format(int(num(a, "messages") + num(a, "failures")), ",")
    encoded = num(a, "encoded")
    row("R", "a %.1f MB attachment (%.2f MB as base64), %s addresses: CPU a message"
        % (num(a, "bytes") / 1e6, encoded / 1e6, count),
        "%.0f µs/msg, %s msg/s" % (statistics.median(cpu_us(r) for r in per["attachment"]),
                                   format(round(statistics.median(rate(r) for r in per["attachment"])), ",")))
    row("R", "a plain message of the same encoded size, the same sink, %s addresses: CPU a message" % count,
        "%.0f µs/msg, %s msg/s" % (statistics.median(cpu_us(r) for r in per["sized"]),
                                   format(round(statistics.median(rate(r) for r in per["sized"])), ",")))
    ratios = [cpu_us(x) / cpu_us(y) for x, y in zip(per["attachment"], per["sized"])]
    row("R", "the attachment's CPU a message / the plain message's of its encoded size", rounds_figure(ratios),
        "≤ 2", statistics.median(ratios) <= 2)
    above = statistics.median((num(x, "hwm_kb") - num(y, "hwm_kb")) * 1024
                              for x, y in zip(per["attachment"], per["plain"]))
    row("R", "the same: peak memory (VmHWM) above the plain broadcast's, / the encoded size",
        "%.2f (%.1f MB above %.0f MB)" % (above / encoded, above / 1e6,
                                         statistics.median(num(y, "hwm_kb") for y in per["plain"]) / 1024),
        "< 3", above / encoded < 3)
    m = per["markdown"][0]
    mcount = format(int(num(m, "messages") + num(m, "failures")), ",")
    row("R", "a %.0f KB Markdown letter with two placeholders, sent with its HTML version, %s addresses"
        % (num(m, "encoded") / 1e3, mcount),
        "%.0f µs/msg, %s msg/s" % (statistics.median(cpu_us(r) for r in per["markdown"]),
                                   format(round(statistics.median(rate(r) for r in per["markdown"])), ",")))
    row("R", "the same text sent plain, placeholders on, %s addresses" % mcount,
        "%.0f µs/msg, %s msg/s" % (statistics.median(cpu_us(r) for r in per["markdown_plain"]),
                                   format(round(statistics.median(rate(r) for r in per["markdown_plain"])), ",")))
    ratios = [cpu_us(x) / cpu_us(y) for x, y in zip(per["markdown"], per["markdown_plain"])]
    row("R", "with the HTML version / plain, CPU a message", rounds_figure(ratios), "≤ 1.10",
        statistics.median(ratios) <= 1.10)


def distant_rows(runs, row):
    if "rtt_defaults" not in runs:
        return
    m = runs["machine"]
    rtt = num(runs["rtt_sink_defaults"], "rtt_ms") / 1e3
    rates = {k: rate(runs["rtt_" + k]) for k, _ in DISTANT_ROWS if "rtt_" + k in runs}

    def trips(k):
        sink = runs.get("rtt_sink_" + k, {})
        return num(sink, "rounds") / num(sink, "messages") if float(sink.get("messages", 0)) else 0

    def figure(k, *more):
        return "%.1f msg/s (%.1f round trips a message%s)" % (rates[k], trips(k), "".join("; " + x for x in more))

    base = rates["defaults"]
    for k, what in DISTANT_ROWS:
        if k not in rates:
            continue
        n = format(int(num(runs["rtt_" + k], "messages") + num(runs["rtt_" + k], "failures")), ",")
        measure = "%s, a server %.0f ms away, %s addresses" % (what, rtt * 1e3, n)
        times = "%.1f × the defaults" % (rates[k] / base)
        if k == "defaults":
            row("10", measure, figure(k), "the reference")
        elif k == "pipelining":
            row("10", measure, figure(k, times), "fewer round trips, shown", trips(k) < trips("defaults"))
        elif k == "20x1":
            row("10", measure, figure(k, times), "≥ 3 × the defaults", rates[k] >= 3 * base)
        elif k == "20x4":
            peer = rates.get("smtplib", 0)
            row("10", measure, figure(k, times, "%.1f × smtplib" % (rates[k] / peer if peer else 0)),
                "≥ 10 × the defaults, ≥ 5 × smtplib", rates[k] >= 10 * base and rates[k] >= 5 * peer)
        elif k == "50x4":
            limit = num(runs["rtt_" + k], "connections") / rtt
            row("10", measure, figure(k, times, "%.2f of the limit" % (rates[k] / limit)),
                "≥ 0.8 of connections / round trip (%.0f msg/s)" % (0.8 * limit), rates[k] >= 0.8 * limit)
        else:
            row("10", measure, figure(k, times), "the peer")
    row("10", "the machine", "%s cores (`nproc`), %.1f GiB memory, load average %s at the start"
        % (m["nproc"], num(m, "memory_kb") / 1024 / 1024, m["load"]))


def million_rows(runs, row):
    """bash bench/run.sh --size million: the long broadcast in a real window
    at each size, and the cost around the conversation."""
    sizes = sorted(int(k.split(".")[1]) for k in runs if k.startswith("m_long."))
    for size in sizes:
        g = runs["m_long.%d" % size]
        first, last = num(g, "first10_ms"), num(g, "last10_ms")
        row("M", "median time per message, last 10 %% / first 10 %% of a %s broadcast in the real "
            "window (Xvfb, openbox; record and log on)" % format(size, ","),
            "%.2f (%.3f ms → %.3f ms; by tenths: %s ms)" % (last / first, first, last, g["deciles"]),
            "≤ 1.2", last / first <= 1.2)
        hwm = [int(x) for x in g["hwm_by_tenth_kb"].split(",")]
        peak = num(g, "hwm_kb") / 1024
        row("M", "the same: peak memory of the process (VmHWM), after the first address and at "
            "each tenth", "%.0f MB (%s MB)" % (peak, ", ".join("%.0f" % (x / 1024) for x in hwm)),
            "< 150 MB", peak < 150)
        row("M", "the same: CPU a message", "%.0f µs (wall %.0f s for %s messages)"
            % (num(g, "cpu_per_msg_us"), num(g, "wall"), format(int(num(g, "messages")), ",")))
    rounds = sorted({int(k.split(".")[1]) for k in runs if k.startswith("m_cost.")})
    if rounds:
        cost = [runs["m_cost.%d" % r] for r in rounds]
        alone = [runs["m_conversation.%d" % r] for r in rounds]
        count = int(num(cost[0], "messages") + num(cost[0], "failures"))
        window_us = statistics.median(num(r, "cpu_per_msg_us") for r in cost)
        alone_us = statistics.median(cpu_us(r) for r in alone)
        row("M", "Quillora, real window (Xvfb, openbox; record and log on), %s addresses: CPU a "
            "message (median of %d rounds)" % (format(count, ","), len(rounds)),
            "%.0f µs (rounds: %s)" % (window_us, ", ".join("%.0f" % num(r, "cpu_per_msg_us") for r in cost)))
        row("M", "Quillora's conversation alone (`quillora_bench conversation`), the same "
            "addresses: CPU a message", "%.0f µs (rounds: %s)" % (alone_us, ", ".join("%.0f" % cpu_us(r) for r in alone)))
        ratios = [cpu_us(a) / num(c, "cpu_per_msg_us") for a, c in zip(alone, cost)]
        ratio = statistics.median(ratios)
        row("M", "the conversation alone / the real window, CPU a message",
            "%.2f (rounds: %s)" % (ratio, ", ".join("%.2f" % x for x in ratios)), "≥ 0.75", ratio >= 0.75)
        for size in sizes:
            g = runs["m_long.%d" % size]
            r = alone_us / num(g, "cpu_per_msg_us")
            row("M", "the same over the %s broadcast above" % format(size, ","), "%.2f" % r, "≥ 0.75", r >= 0.75)
    # The windows, the store and the record at both sizes, side by side.
    both = (100000, 1000000)
    if all("m_main.%d" % n in runs for n in both):
        def pair(key, fmt, scale=1.0, label=None):
            return " → ".join(fmt % (num(runs[label % n], key) * scale) for n in both)

        def goal_met(label, key, limit, scale=1.0):
            return num(runs[label % both[1]], key) * scale < limit

        mb = 1 / 1024
        row("M", "main window shown, from process start (100,000 → 1,000,000 addresses)",
            pair("shown_s", "%.3f s", label="m_main.%d"), "< 0.5 s", goal_met("m_main.%d", "shown_s", 0.5))
        row("M", "the same: memory when shown (VmHWM)", pair("hwm_kb", "%.0f MB", mb, "m_main.%d"),
            "< 100 MB", goal_met("m_main.%d", "hwm_kb", 100, mb))
        row("M", "Users window opened until its list holds every address",
            pair("open_s", "%.3f s", label="m_users.%d"), "< 1 s", goal_met("m_users.%d", "open_s", 1))
        row("M", "the same: the whole process (VmHWM)", pair("hwm_kb", "%.0f MB", mb, "m_users.%d"),
            "< 150 MB", goal_met("m_users.%d", "hwm_kb", 150, mb))
        r100, r1m = runs["m_refresh.%d" % both[0]], runs["m_refresh.%d" % both[1]]
        row("M", "main window's Refresh after another program changed every row (100,000 → 1,000,000 rows)",
            pair("changed_ms", "%.1f ms", label="m_refresh.%d"), "< 100 ms → < 1 s",
            num(r100, "changed_ms") < 100 and num(r1m, "changed_ms") < 1000)
        row("M", "the same Refresh, table unchanged (median of 5)",
            pair("unchanged_ms", "%.3f ms", label="m_refresh.%d"), "well under 1 ms",
            num(r1m, "unchanged_ms") < 0.5)
        row("M", "Address List opened until its first rows are painted with their fields (five fields each)",
            pair("open", "%.3f s", label="m_alist.%d"), "< 1 s", goal_met("m_alist.%d", "open", 1))
        row("M", "the same: every field in, from the start", pair("fields_in", "%.2f s", label="m_alist.%d"))
        row("M", "the same: the whole process (VmHWM)", pair("hwm_kb", "%.0f MB", mb, "m_alist.%d"),
            "< 150 MB", goal_met("m_alist.%d", "hwm_kb", 150, mb))
        row("M", "the same: a search narrowing the list to one, until painted",
            pair("search", "%.1f ms", 1000, "m_alist.%d"), "< 200 ms", goal_met("m_alist.%d", "search", 0.2))
        row("M", "Delivery Report of one broadcast opened until its summary and first rows are painted",
            pair("open", "%.3f s", label="m_report.%d"), "< 1 s", goal_met("m_report.%d", "open", 1))
        row("M", "the same: memory once open (VmHWM)", pair("open_hwm_kb", "%.0f MB", mb, "m_report.%d"))
        row("M", "the same: its Export of every row", pair("export", "%.2f s", label="m_report.%d"))
        row("M", "Import Addresses, N new into a list of N: loaded, shown and written",
            pair("wall", "%.2f s", label="m_import.%d") + " (load " + pair("load", "%.2f s", label="m_import.%d")
            + ", write " + pair("write", "%.2f s", label="m_import.%d") + ")", "< 10 s",
            goal_met("m_import.%d", "wall", 10))
        row("M", "the same: peak memory (VmHWM)", pair("hwm_kb", "%.0f MB", mb, "m_import.%d"), "< 500 MB",
            goal_met("m_import.%d", "hwm_kb", 500, mb))
        row("M", "Export Addresses of the whole list", pair("wall", "%.2f s", label="m_export.%d"), "< 3 s",
            goal_met("m_export.%d", "wall", 3))
        row("M", "Remove Addresses, a tenth of the list pasted (10,000 → 100,000)",
            pair("wall", "%.2f s", label="m_remove.%d"), "< 5 s", goal_met("m_remove.%d", "wall", 5))
        row("M", "data.mdb bytes per delivered address (a broadcast of N, Postfix's 250 reply)",
            pair("bytes_per_delivered", "%.1f", label="m_record.%d"), "≤ 64",
            num(runs["m_record.%d" % both[1]], "bytes_per_delivered") <= 64)
        row("M", "Forget... of that broadcast: time, and the bytes the file gave back",
            " → ".join("%.2f s, %.0f MB" % (num(runs["m_record.%d" % n], "forget_wall"),
                                            num(runs["m_record.%d" % n], "bytes_freed") / 1048576) for n in both))


def main():
    runs = read(sys.argv[1])
    rows = []

    def row(part, measure, figure, goal="", ok=None):
        rows.append((part, measure, figure, goal, "" if ok is None else verdict(ok)))

    # bench/run.sh --distant files the distant rows alone.
    if any(k.startswith("quillora.") for k in runs):
        local_rows(runs, row)
    million_rows(runs, row)
    rich_rows(runs, row)
    distant_rows(runs, row)

    print("| Row | Measure | Figure | Goal | |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| %s |" % " | ".join(r))
    for name in ("sink", "distant_sink", "x_sink", "rich_sink", "m_sink") + tuple("rtt_sink_" + k for k, _ in DISTANT_ROWS):
        sink = runs.get(name, {})
        if sink and sink.get("messages") != sink.get("expected"):
            print("\nwarning: the %s counted %s messages, %s expected"
                  % (name.replace("_", " "), sink.get("messages"), sink.get("expected")))


if __name__ == "__main__":
    main()
