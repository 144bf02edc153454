# Frames of case 4's saves, before (7f65566) and after (the chained commit
# calls and the writeback per piece), from the engine_results.csv of every
# run here: nbio's frames, the thread's, and nbio's less the thread's in the
# same round (the device's stalls hit both within a round), medians
# [min-max] over all rounds.
import collections, csv, glob, os, statistics

here = os.path.dirname(os.path.abspath(__file__))
for side in ("before", "after", "two-cores"):
    rounds = collections.defaultdict(dict)
    for path in sorted(glob.glob(os.path.join(here, side + "*", "engine_results.csv"))):
        for r in csv.DictReader(open(path)):
            if r["engine"] != "streams" and r["metric"] in ("nbio frames", "thread frames"):
                rounds[(path, r["row"], r["engine"], r["round"])][r["metric"]] = float(r["value"])
    rows = collections.defaultdict(list)
    for (_, row, engine, _), m in rounds.items():
        rows[(row, engine)].append((m["nbio frames"], m["thread frames"]))
    print(f"== {side}")
    for (row, engine), pairs in sorted(rows.items()):
        def cell(values, sign=""):
            return f"{statistics.median(values):{sign}.1f} [{min(values):{sign}.0f}..{max(values):{sign}.0f}]"
        nbio = [a for a, _ in pairs]
        thread = [b for _, b in pairs]
        print(f"{row:45s} {engine:8s} nbio {cell(nbio)}  thread {cell(thread)}  "
              f"nbio - thread {cell([a - b for a, b in pairs], '+')}  rounds {len(pairs)}")
