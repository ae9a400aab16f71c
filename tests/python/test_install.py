"""`cmake --install` puts the package into dist-packages under the prefix,
beside libwdf and libmmio in the prefix's library folder, and Debian's
Python imports it from there without the build tree."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SAMPLES

BUILD_DIR = os.environ.get("WDF_BUILD_DIR")
CMAKE = os.environ.get("WDF_CMAKE")


def test_the_installed_package_works_without_the_build_tree(tmp_path):
    if not BUILD_DIR or not CMAKE:
        pytest.skip("run by CTest, which names the build tree and cmake (WDF_BUILD_DIR, WDF_CMAKE)")
    prefix = tmp_path / "usr"
    subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    package = prefix / "lib" / "python3" / "dist-packages" / "wdf"
    assert (package / "__init__.py").is_file()
    assert any(package.glob("_wdf*.so"))
    probe = (
        "import wdf, sys\n"
        "data, rate = wdf.read(sys.argv[1], dtype='int16')\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(wdf.__file__, len(data), rate)\n"
        "print(sorted({l.split()[-1] for l in maps.splitlines() if 'libwdf' in l or 'libmmio' in l or '_wdf' in l}))\n")
    environment = dict(os.environ, PYTHONPATH=str(prefix / "lib" / "python3" / "dist-packages"))
    result = subprocess.run([sys.executable, "-c", probe, str(SAMPLES[0])], env=environment, check=True,
                            capture_output=True, text=True)
    first, libraries = result.stdout.splitlines()
    assert first.startswith(str(package))
    loaded = eval(libraries)
    assert len(loaded) == 3, loaded
    assert all(pathlib.Path(p).is_relative_to(prefix) for p in loaded), loaded
