"""The module's face: every name documented and in the type stub, nothing more in the stub, and
the signatures help() shows with their types."""
import ast
import inspect
import pydoc
import re
from pathlib import Path

import kv6420


def stub():
    tree = ast.parse((Path(kv6420.__file__).parent / "kv6420.pyi").read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
            members[node.name] |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and not node.target.id.startswith("_"):
            names.add(node.target.id)
    return names, members


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def test_the_stub_lists_what_the_module_has():
    names, members = stub()
    assert public(kv6420) == names
    for cls in ("Card", "CardInfo", "FileLoad", "EepromWrite", "sim", "Sequence", "Segment", "Shape", "shape",
                "Problem", "PlayEvent", "SequenceLoad", "SequenceUpdate", "SequenceVerify"):
        assert public(getattr(kv6420, cls)) == members[cls], cls


def test_everything_has_a_docstring():
    undocumented = []
    for name in public(kv6420):
        obj = getattr(kv6420, name)
        if inspect.isclass(obj) or inspect.ismodule(obj) or callable(obj):
            if not (obj.__doc__ or "").strip():
                undocumented.append(name)
            if inspect.isclass(obj) and obj.__module__ == "kv6420" and not issubclass(obj, Exception):
                undocumented += [f"{name}.{m}" for m in public(obj) if not (getattr(obj, m).__doc__ or "").strip()]
    for m in public(kv6420.sim):
        if not (getattr(kv6420.sim, m).__doc__ or "").strip():
            undocumented.append(f"sim.{m}")
    assert not undocumented


def test_help_shows_the_types_of_every_argument():
    text = pydoc.render_doc(kv6420, renderer=pydoc.plaintext)
    signatures = [line.strip() for line in text.splitlines() if re.search(r"\w\(self[:,)]", line)]
    assert len(signatures) > 50
    untyped = [s for s in signatures if re.search(r": (handle|object)\b|-> (handle|object)\b", s)]
    assert not untyped
    assert "samples: numpy.typing.ArrayLike" in text and "hz: Union[int, float]" in text
