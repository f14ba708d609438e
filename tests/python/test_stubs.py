"""The type stubs of both extension modules describe what the modules hold: the same functions,
each with the parameters of its runtime signature, in order, with the same defaults."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def stub_functions(path: Path) -> dict:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node.args for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_parameters(args: ast.arguments) -> list:
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(positional, defaults)]


@pytest.mark.parametrize("module_name, stub", [
    ("_morva", ROOT / "src" / "_morva.pyi"),
    ("morva._native", ROOT / "python" / "morva" / "_native.pyi"),
])
def test_stub_matches_module(module_name, stub):
    module = importlib.import_module(module_name)
    functions = stub_functions(stub)
    assert sorted(functions) == sorted(module.__all__)
    for name, args in functions.items():
        runtime = inspect.signature(getattr(module, name)).parameters.values()
        stubbed = stub_parameters(args)
        # a runtime default written "..." (leiden_csr's seed, where None means something else)
        # only says that the argument may be left out
        stubbed = [(n, ... if r.default is ... and d is not inspect.Parameter.empty else d)
                   for (n, d), r in zip(stubbed, runtime)] + stubbed[len(runtime):]
        assert stubbed == [(p.name, p.default) for p in runtime], name
