"""Other processes for the tests that need one: a fresh interpreter (exit, signals, limits,
environment variables) or a forked child (state inherited from the test process)."""

import multiprocessing
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import _morva

SUPPORT = Path(__file__).resolve().parent


def child_env(extra_paths=(), **changes):
    """This process's environment for a child that imports the module under test, the test
    support and `extra_paths`; a change to None removes the variable."""
    env = dict(os.environ)
    paths = [str(Path(_morva.__file__).resolve().parent), str(SUPPORT), *map(str, extra_paths)]
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [env.get("PYTHONPATH")] if p])
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_child(script, *args, timeout=300, extra_paths=(), **env):
    """Runs `script` (dedented) in a fresh interpreter with `args` as its argv; the timeout only
    bounds a child that hangs."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        env=child_env(extra_paths, **env), capture_output=True, text=True, timeout=timeout)


def answer_of_forked_child(target, *args, timeout=120):
    """Forks a child that runs target(connection, *args) and sends one answer; returns the
    answer once the child has exited cleanly."""
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=target, args=(sender, *args))
    child.start()
    try:
        assert receiver.poll(timeout), "the forked child did not answer"
        answer = receiver.recv()
    finally:
        child.join(30)
        if child.exitcode is None:
            child.kill()
            child.join()
    assert child.exitcode == 0
    return answer
