"""The build backend: meson-python, after making the parent folders of the
build folder given with --config-settings=builddir=... (meson-python makes the
build folder itself but not its parents, so "build/python" failed on a fresh
clone, where "build" does not exist yet)."""

import pathlib

import mesonpy
from mesonpy import build_sdist, get_requires_for_build_sdist, get_requires_for_build_wheel


def _make_parents(config_settings):
    builddir = (config_settings or {}).get("builddir")
    if isinstance(builddir, str) and builddir:
        pathlib.Path(builddir).absolute().parent.mkdir(parents=True, exist_ok=True)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _make_parents(config_settings)
    return mesonpy.build_wheel(wheel_directory, config_settings, metadata_directory)


# Editable installs, where the meson-python in use has them.
if hasattr(mesonpy, "build_editable"):
    get_requires_for_build_editable = mesonpy.get_requires_for_build_editable

    def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
        _make_parents(config_settings)
        return mesonpy.build_editable(wheel_directory, config_settings, metadata_directory)
