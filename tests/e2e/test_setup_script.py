"""scripts/setup: a step whose command fails must fail as a whole, show its log and leave no marker."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Stands in for the interpreter that makes the venv: `-m venv DIR` makes a venv whose pip fails, the
# way a package that cannot be fetched or built fails it.
FAKE_PYTHON = """#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  mkdir -p "$3/bin"
  printf '#!/bin/sh\\necho "pip: no matching distribution" >&2\\nexit 1\\n' >"$3/bin/pip"
  chmod +x "$3/bin/pip"
  exit 0
fi
echo "3.11.2 (fake)"
"""


def run_steps(tmp_path, script):
    """Runs `script` in bash with scripts/setup sourced (its functions, not its main). Steps run as
    processes of their own: a function the script defines must be exported to be a step."""
    fake = tmp_path / "python3"
    fake.write_text(FAKE_PYTHON)
    fake.chmod(0o755)
    env = dict(os.environ, VT_CACHE=str(tmp_path / "cache"), VT_PYTHON=str(fake))
    return subprocess.run(["bash", "-c", f'source "{ROOT}/scripts/setup"; {script}'],
                          env=env, capture_output=True, text=True, timeout=60)


def test_a_failed_command_inside_a_step_fails_the_step(tmp_path):
    # Called as the condition of an `if`, as a caller naturally would: bash turns `set -e` off there.
    r = run_steps(tmp_path, 'if step venv make_venv "$VT_CACHE/venv"; then echo STEP-OK; fi')
    assert r.returncode == 1, r.stdout + r.stderr
    assert "STEP-OK" not in r.stdout
    assert "step 'venv' failed" in r.stderr
    assert "pip: no matching distribution" in r.stderr  # the end of the step's log
    assert not (tmp_path / "cache" / "venv" / ".complete").exists()


def test_parallel_steps_report_the_failed_one_after_all_ended(tmp_path):
    marker = tmp_path / "slow-done"
    r = run_steps(tmp_path, f'slow() {{ sleep 0.5; touch "{marker}"; }}; export -f slow; '
                            'step_start slow slow; step_start venv make_venv "$VT_CACHE/venv"; step_wait; '
                            'echo AFTER-WAIT')
    assert r.returncode == 1
    assert "AFTER-WAIT" not in r.stdout
    assert "step 'venv' failed" in r.stderr and "step 'slow' failed" not in r.stderr
    assert marker.exists()  # the good step ran to its end before set-up stopped
    assert not (tmp_path / "cache" / "venv" / ".complete").exists()


def test_a_step_that_succeeds_prints_nothing(tmp_path):
    r = run_steps(tmp_path, 'ok() { echo "noise"; }; export -f ok; step fine ok; echo DONE')
    assert r.returncode == 0, r.stderr
    assert r.stdout == "DONE\n" and r.stderr == ""
    assert "noise" in (tmp_path / "cache" / "logs" / "setup-fine.log").read_text()
