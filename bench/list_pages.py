"""Driver of bench/list_pages.sh: fills the batch download and site analysis records of a running server's
database to each size and times, over HTTP, page 1 and a middle page of both lists, and, with the server's
own query, the shutdown statistics' search for the automatic analysis of a site and day. Settings come from
the environment that the script prepares."""
import os
import statistics
import time

import pymongo
import requests
from bson import ObjectId

URL = os.environ["BENCH_URL"]
TOKEN = os.environ["BENCH_TOKEN"]
SIZES = [int(s) for s in os.environ.get("BENCH_SIZES", "1000 5000 20000").split()]
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
PAGE = 20
SITES = 400  # 20,000 automatic analyses: 50 days of 400 sites


def day_of(i):
    return "2026-%02d-%02d" % (1 + (i // SITES // 28) % 12, 1 + (i // SITES) % 28)


def batch(i):
    # A finished record: the object names of a week of power-flow files of three sites (a record's size
    # grows with its sites, days and file kinds, and FerretDB's cost per record with its size).
    data = {f"SN{s:05}": {"powerFlow": {f"2026-05-{d:02}": f"batch/{i}/SN{s:05}/pf-{d}.csv" for d in range(1, 8)}}
            for s in range(3)}
    return {"_id": ObjectId(), "sn": [f"SN{(i + s) % SITES:05}" for s in range(3)], "description": f"batch {i}",
            "timePeriod": ["2026-05-01", "2026-05-30"], "options": {"powerFlow": True, "mqttLogs": [], "eventAlarm": False, "alarmSnapshot": False,
                        "emsLogs": [], "faultRecord": False, "updateLog": False, "settings": False},
            "progress": "complete", "data": data, "failReasons": []}


def analysis(i):
    d = day_of(i)
    return {"_id": ObjectId(), "sn": f"SN{i % SITES:05}", "description": f"Shutdown站点分析 {d}",
            "timePeriod": [d, d], "options": {"EnableTimeline": True, "EnableRuntime": True},
            "item": ["时间线", "运行时"], "progress": "complete", "trigger": "auto", "user": "",
            "data": {"timeline": None, "runtime": None}}


def fill(coll, make, n):
    have = coll.count_documents({})
    for start in range(have, n, 1000):
        coll.insert_many([make(i) for i in range(start, min(n, start + 1000))], ordered=True)


def timed(f):
    """Median milliseconds of RUNS calls; None when a call failed (the server's 5 s store deadline)."""
    out = []
    for _ in range(RUNS):
        t = time.perf_counter()
        try:
            f()
        except requests.HTTPError:
            return None
        out.append((time.perf_counter() - t) * 1e3)
    return statistics.median(out)


def get(path):
    def call():
        r = requests.get(URL + path, headers={"Authorization": "Bearer " + TOKEN}, timeout=120)
        r.raise_for_status()
        assert b'"total"' in r.content.lower(), r.text[:200]
    return call


def main():
    db = pymongo.MongoClient(os.environ["MONGO_DSN"])[os.environ["MONGO_DSN"].rsplit("/", 1)[1]]
    batches, analyses = db["BatchDownloadConfig"], db["SiteAnalysisConfig"]
    print(f"{'records':>8} {'batch p1':>9} {'batch mid':>10} {'sites p1':>9} {'sites mid':>10} {'auto search':>12}  (ms, median of {RUNS})")
    for n in SIZES:
        fill(batches, batch, n)
        fill(analyses, analysis, n)
        mid = n // PAGE // 2
        # The search of a site and day that has no automatic analysis yet (the usual case: a new day), with
        # the filter, order and limit the server sends (repositories/mongo/site_analysis.cpp).
        day = "2027-01-01"
        search = lambda: list(analyses.find(
            {"sn": "SN00042", "trigger": "auto", "timePeriod.0": {"$gte": day}, "timePeriod.1": {"$lte": day}},
            {"_id": 1, "sn": 1, "description": 1, "timePeriod": 1, "item": 1, "progress": 1, "trigger": 1},
            sort=[("_id", 1)], limit=1, max_time_ms=60000))
        figures = [timed(get(f"/api/batchDownload/manage/list?pageNum=1&pageSize={PAGE}")),
                   timed(get(f"/api/batchDownload/manage/list?pageNum={mid}&pageSize={PAGE}")),
                   timed(get(f"/api/sitesAnalysis/manage/analysisList?pageNum=1&pageSize={PAGE}")),
                   timed(get(f"/api/sitesAnalysis/manage/analysisList?pageNum={mid}&pageSize={PAGE}")),
                   timed(search)]
        print(f"{n:>8} " + " ".join(f"{v:>{w}.0f}" if v is not None else f"{'failed':>{w}}"
                                      for v, w in zip(figures, (9, 10, 9, 10, 12))), flush=True)


main()
