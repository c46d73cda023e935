import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tango_fixture import TangoSystem  # noqa: E402


@pytest.fixture(scope="module")
def system():
    s = TangoSystem(os.environ["KV6420_TANGO_SERVER"]).start()
    yield s
    print("\nstart times (s): " + ", ".join(f"{k} {v:.2f}" for k, v in s.times.items()))
    s.stop()
