"""bench/compare_peers.py: the thread count its runs use and the one its table states."""

import importlib.util
import os
import pathlib
import sys

import pytest

from conftest import SANITIZER, run_child

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "compare_peers.py"
spec = importlib.util.spec_from_file_location("compare_peers", SCRIPT)
compare_peers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(compare_peers)


@pytest.mark.parametrize(("option", "caller", "setting", "source"), [
    pytest.param(None, {}, None, "one per logical processor", id="module_default"),
    pytest.param(None, {"KESTROVA_NUM_THREADS": "3"}, "3", "the caller's KESTROVA_NUM_THREADS=3",
                 id="caller_setting_honoured"),
    pytest.param(None, {"KESTROVA_THREADS": "2"}, None, "the caller's KESTROVA_THREADS=2",
                 id="caller_older_name_honoured"),
    pytest.param(8, {}, "8", "--threads 8", id="option"),
    pytest.param(8, {"KESTROVA_NUM_THREADS": "3", "KESTROVA_THREADS": "2"}, "8",
                 "--threads 8, overriding the caller's KESTROVA_NUM_THREADS=3 and "
                 "KESTROVA_THREADS=2", id="option_overrides_caller"),
])
def test_thread_environment(option, caller, setting, source):
    env, said = compare_peers.thread_environment(option, dict(caller, PATH="/bin"))
    assert (env.get("KESTROVA_NUM_THREADS"), said, env["PATH"]) == (setting, source, "/bin")
    if option is not None:
        assert "KESTROVA_THREADS" not in env


def test_kestrova_run_reports_the_threads_it_had(tmp_path):
    trees = tmp_path / "trees.nwk"
    trees.write_text("((A:1,B:1):1,C:1,D:1);\n((A:1,C:1):1,B:1,D:1);\n" * 150)
    out = tmp_path / "rf.bin"
    run_child([sys.executable, str(SCRIPT), "--kestrova-child",
               "pairwise_rf_from_newick_iter", str(trees), str(out)],
              env=dict(os.environ, KESTROVA_NUM_THREADS="3"), check=True)
    # ThreadSanitizer's runtime starts a thread of its own beside the first one a process makes.
    assert compare_peers.threads_used(str(out)) == 3 + (SANITIZER == "thread")
    assert out.stat().st_size == 300 * 300 * 4
