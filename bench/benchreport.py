"""Figure lines shared by the Python benchmarks: the median of a run's own
figures and the median of its per-round ratios against the baseline measured
in the same run."""

import statistics


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def figure(name, mine, theirs, unit):
    ratios = [m / t for m, t in zip(mine, theirs) if t > 0]
    line = "%s: %.4g %s (%.3f\u00d7 baseline)" % (name, statistics.median(mine), unit, statistics.median(ratios))
    if len(ratios) > 1:
        line += " spread %.3f-%.3f over %d runs" % (min(ratios), max(ratios), len(ratios))
    print(line, flush=True)
