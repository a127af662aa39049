"""Where the programs under test are: the build directory named by VORLIN_BIN_DIR (set by CTest)."""
import os
from pathlib import Path

import pytest


def program_path(name):
    """The built program `name` (for example "hubward"), failing the test when it is not built."""
    bin_dir = os.environ.get("VORLIN_BIN_DIR")
    if not bin_dir:
        pytest.fail("VORLIN_BIN_DIR is not set: run through ctest, or export it to a build directory")
    path = Path(bin_dir).resolve() / name / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)
