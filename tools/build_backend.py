"""The build backend: meson-python, after making the parent folders of the
build folder given with --config-settings=builddir=... (meson-python makes the
build folder itself but not its parents, so "build/python" failed on a fresh
clone, where "build" does not exist yet)."""

import pathlib

from mesonpy import build_sdist, build_wheel as _build_wheel
from mesonpy import get_requires_for_build_sdist, get_requires_for_build_wheel

__all__ = ["build_sdist", "build_wheel", "get_requires_for_build_sdist", "get_requires_for_build_wheel"]


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    builddir = (config_settings or {}).get("builddir")
    if isinstance(builddir, str) and builddir:
        pathlib.Path(builddir).absolute().parent.mkdir(parents=True, exist_ok=True)
    return _build_wheel(wheel_directory, config_settings, metadata_directory)
