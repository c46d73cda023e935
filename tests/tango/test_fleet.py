"""tango/examples/fleet.py under the fixture's database: three servers, six cards."""
import json
import os
import subprocess
import sys


def test_fleet_example(system):
    example = os.path.join(os.environ["KV6420_SOURCE_DIR"], "tango", "examples", "fleet.py")
    run = subprocess.run([sys.executable, example, "--server", system.server_program, "--json", "--logdir", system.dir],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, TANGO_HOST=system.tango_host))
    assert run.returncode == 0, run.stdout + run.stderr
    summary = json.loads(run.stdout)
    results = summary["results"]
    assert sorted(results) == [f"fleet/pc{p}/card{c}" for p in (1, 2, 3) for c in (1, 2)]
    assert summary["armed"] == sorted(results), "every card reports Armed after the group's Arm"
    for name, r in results.items():
        assert r["ok"] and r["errors"] == 0 and r["segments"] == 1 and r["state"] == "ON", (name, r)
    assert len({r["serial"] for r in results.values()}) == 2  # each PC's two cards; the PCs are alike
    print(f"\nfleet: load on six cards {summary['load_s']:.2f} s; memory test on one card "
          f"{summary['memtest_one_card_s']:.2f} s, on all six at once {summary['memtest_all_cards_s']:.2f} s")
