"""Builds the seam module with the engine's sources compiled in: the extension needs no seam
library at run time. Nothing is downloaded; the machine's setuptools does the work:

    pip install --no-build-isolation ./python

(run from the top of a seam clone; see the "From Python" section of README.md).
"""

import glob
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENGINE_FOLDERS = ("memory", "textdiff", "textpatch", "bindelta")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_file:
        match = re.search(r"project\(\s*seam\s+VERSION\s+([0-9.]+)", cmake_file.read())
    if match is None:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


def engine_sources():
    sources = []
    for folder in ENGINE_FOLDERS:
        sources += sorted(glob.glob(os.path.join(ROOT, folder, "*.cpp")))
    if not sources:
        raise RuntimeError("the engine's sources are not next to this folder: build from a clone")
    return sources


def patch_counts_macros():
    with open(os.path.join(ROOT, "include", "seam.h"), encoding="utf-8") as header:
        return [("SEAM_HAVE_PATCH_COUNTS", "1")] if "patch_apply_counted" in header.read() else []


VERSION = project_version()

module = Extension(
    "seam._seam",
    sources=[os.path.join(HERE, "seam_module.cpp")] + engine_sources(),
    include_dirs=[ROOT, os.path.join(ROOT, "include")],
    define_macros=[("SEAM_MODULE_VERSION", '"%s"' % VERSION)] + patch_counts_macros(),
    extra_compile_args=["-std=c++20", "-O2", "-fno-exceptions", "-fno-rtti",
                        "-fvisibility=hidden"],
    language="c++",
)

setup(
    name="seam",
    version=VERSION,
    description="Text diffs, text patches and binary deltas of bytes held in memory",
    python_requires=">=3.9",
    packages=["seam"],
    package_data={"seam": ["__init__.pyi", "py.typed"]},
    ext_modules=[module],
    zip_safe=False,
)
