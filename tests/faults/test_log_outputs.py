"""Log outputs that fail: a log folder that cannot be made or a full disk still leaves every record on standard output,
and a standard output nobody reads never stalls requests: its records are dropped and counted, the loss is
told on standard output once the reader is back, and the log file keeps every record meanwhile."""
import concurrent.futures
import json
import os
import subprocess
import tempfile
import threading
import time

import pytest
import requests

from faultlib import report, rss_kib, wait_until
from harness import BIN, free_port, wait_for_port

LONG_PATH = "/no/such/route/" + "p" * 6000  # a large access record fills the queue in a few thousand requests


def folder_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("a file where the log folder should be\\n")
    return blocker / "logs"


def folder_on_a_full_disk(tmp_path):
    # every write to /dev/full fails with "no space left on device", as on a disk that filled up
    folder = tmp_path / "logs"
    folder.mkdir()
    for name in ("all.log", "error.log"):
        (folder / name).symlink_to("/dev/full")
    return folder


@pytest.mark.parametrize("make_folder", [folder_that_cannot_be_made, folder_on_a_full_disk])
def test_log_files_that_cannot_be_written(start_basquin, store_env, schema, redis_client, tmp_path, make_folder):
    folder = make_folder(tmp_path)
    b = start_basquin(env=dict(store_env, BASQUIN_LOG_DIR=str(folder)))
    paths = [f"/no/such/route/{i}" for i in range(200)]
    with requests.Session() as s:
        statuses = [s.get(b.url + p, timeout=10).status_code for p in paths]
    assert statuses == [404] * len(paths)
    for p in paths:
        b.access_record(p)
    assert b.proc.poll() is None
    report(make_folder.__name__.replace("_", " "), requests=len(paths), access_records_on_stdout=len(paths))


def many_requests(url, count, threads=4):
    """Sends count requests over keep-alive connections; gives each one's seconds (None: no answer)."""
    per = count // threads

    def run(_):
        took = []
        with requests.Session() as s:
            for _ in range(per):
                started = time.monotonic()
                try:
                    s.get(url + LONG_PATH, timeout=10)
                    took.append(time.monotonic() - started)
                except requests.RequestException:
                    took.append(None)
        return took

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return [t for part in pool.map(run, range(threads)) for t in part]


def access_records(lines):
    return sum(1 for line in lines if '"msg":"HTTP request"' in line)


def test_standard_output_nobody_reads(store_env, schema, redis_client):
    folder = tempfile.mkdtemp(prefix="basquin-faults-")
    port = free_port()
    env = dict(store_env, PATH=os.environ.get("PATH", ""), port=f"127.0.0.1:{port}", BASQUIN_THREADS="2",
               BASQUIN_LOG_DIR=os.path.join(folder, "logs"), VolunteerSMTPHost="127.0.0.1", VolunteerSMTPPort="25")
    proc = subprocess.Popen([BIN], cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert wait_for_port(port)
        url = f"http://127.0.0.1:{port}"
        # Nobody reads standard output: the pipe fills, then the queue in front of it.
        sent = 2400
        took = many_requests(url, sent)
        answered = [t for t in took if t is not None]
        assert len(answered) == len(took), f"{len(took) - len(answered)} requests got no answer"
        p99 = sorted(answered)[int(len(answered) * 0.99)]
        assert p99 < 2, p99
        rss_stalled = rss_kib(proc.pid)

        # The reader comes back; the next record says what was lost.
        lines = []

        def read():
            for raw in proc.stdout:
                lines.append(raw.decode())

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        time.sleep(0.5)
        requests.get(url + "/after", timeout=10)
        assert wait_until(lambda: any('"Log output resumed after dropping records"' in ln for ln in lines), 10)
        started = [json.loads(ln) for ln in lines if '"Log output stalled: dropping records' in ln]
        resumed = [json.loads(ln) for ln in lines if '"Log output resumed after dropping records"' in ln]
        assert len(started) == 1 and len(resumed) == 1, (started, resumed)
        assert started[0]["level"] == resumed[0]["level"] == "ERROR"
        dropped = resumed[0]["dropped_records"]

        all_log = os.path.join(folder, "logs", "all.log")

        def settled():
            with open(all_log) as f:
                in_file = access_records(f.readlines())
            return in_file == sent + 1 and access_records(lines) + dropped >= in_file

        # The file lost nothing; standard output lost exactly what it said it lost.
        assert wait_until(settled, 10), (dropped, access_records(lines))
        with open(all_log) as f:
            file_records = sum(1 for _ in f)
        on_stdout = sum(1 for ln in lines if "dropping records" not in ln and "after dropping records" not in ln)
        assert dropped > 0
        report("standard output not read", requests=sent, p99_s=round(p99, 3), dropped_on_stdout=dropped,
               records_on_stdout=on_stdout, records_in_all_log=file_records, rss_stalled_kib=rss_stalled)
    finally:
        proc.kill()
        proc.wait(10)
