"""The build backend of the seam package: compiles the module and the engine's sources into one
extension (no seam library is needed at run time) and packs it into a wheel.

It needs nothing but the standard library, a C++20 compiler, xxHash's header (Debian's
libxxhash-dev) and zstd's static library (libzstd-dev), so pip builds the package without
downloading anything, in an isolated build environment or not:

    pip install ./python        (from the top of a seam clone)

The compiler is $CXX, else the one this Python was built with. The flags are those of
compile_flags.txt, which the CMake build of the module uses too; $CXXFLAGS are added to them.
"""

import base64
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The engine's folders, and embed/ (libseam_file: the allocation hooks the module wraps).
SOURCE_FOLDERS = ("memory", "unified", "textdiff", "textpatch", "bindelta", "embed")
PACKAGE_FILES = ("__init__.py", "__init__.pyi", "py.typed")
SUMMARY = "Text diffs, text patches and binary deltas of bytes held in memory"


def library_version():
    """The package's version is the library's, as seam.h states it."""
    with open(os.path.join(ROOT, "include", "seam.h"), encoding="utf-8") as header:
        match = re.search(r'#define SEAM_VERSION_STRING "([0-9.]+)"', header.read())
    if match is None:
        raise RuntimeError("no SEAM_VERSION_STRING in %s/include/seam.h" % ROOT)
    return match.group(1)


def sources():
    engine = []
    for folder in SOURCE_FOLDERS:
        folder_path = os.path.join(ROOT, folder)
        if not os.path.isdir(folder_path):
            raise RuntimeError("%s is missing: build from a seam clone" % folder_path)
        engine += sorted(os.path.join(folder_path, name) for name in os.listdir(folder_path)
                         if name.endswith(".cpp"))
    return [os.path.join(HERE, "seam_module.cpp")] + engine


def compiler():
    return shlex.split(os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++")


def xxhash_include():
    """The folder of xxhash.h (xxHash, header-only, compiled into the module): $XXHASH_INCLUDE,
    else the compiler's own search path (Debian's libxxhash-dev puts it in /usr/include)."""
    folder = os.environ.get("XXHASH_INCLUDE")
    if folder:
        return ["-I" + folder]
    probe = subprocess.run(compiler() + ["-E", "-x", "c++", "-", "-o", os.devnull],
                           input=b"#include <xxhash.h>\n", capture_output=True)
    if probe.returncode != 0:
        raise RuntimeError("xxhash.h not found: install xxHash's headers (Debian: apt-get install "
                           "libxxhash-dev) or set XXHASH_INCLUDE to their folder")
    return []


def zstd_archive():
    """zstd's static library (compiled into the module, as into libseam, for the compressed
    deltas): $ZSTD_ARCHIVE, else where the compiler finds libzstd.a (Debian's libzstd-dev puts it
    in the multiarch library folder)."""
    archive = os.environ.get("ZSTD_ARCHIVE")
    if archive:
        return archive
    probe = subprocess.run(compiler() + ["-print-file-name=libzstd.a"], capture_output=True,
                           text=True)
    found = probe.stdout.strip()
    if probe.returncode != 0 or not os.path.isabs(found) or not os.path.exists(found):
        raise RuntimeError("libzstd.a not found: install zstd's static library (Debian: apt-get "
                           "install libzstd-dev) or set ZSTD_ARCHIVE to its path")
    return found


def listed_flags(gnu):
    """The flags of compile_flags.txt, the list the CMake build of the module reads too."""
    flags = []
    with open(os.path.join(HERE, "compile_flags.txt"), encoding="utf-8") as listing:
        for line in listing:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("gnu:"):
                if gnu:
                    flags.append(line[len("gnu:"):].strip())
            else:
                flags.append(line)
    return flags


def is_gnu(command):
    """Whether the compiler is g++ (not clang, which refuses g++'s own flags)."""
    try:
        version = subprocess.run(command + ["--version"], check=True, capture_output=True,
                                 text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return False
    return "clang" not in version.lower() and ("g++" in version or "GCC" in version
                                               or "Free Software Foundation" in version)


def compile_flags():
    flags = ["-std=c++20", "-fPIC"] + listed_flags(is_gnu(compiler())) + [
        "-I" + ROOT, "-I" + os.path.join(ROOT, "include"), "-I" + sysconfig.get_paths()["include"]]
    return (flags + ["-DSEAM_WITH_ZSTD=1"] + xxhash_include() +
            shlex.split(os.environ.get("CXXFLAGS", "")))


def run(command):
    print(" ".join(shlex.quote(part) for part in command), flush=True)
    subprocess.run(command, check=True)


def build_extension(work):
    """Compiles every source (in parallel) and links them; returns the path of the module."""
    flags = compile_flags()
    jobs = []
    for index, source in enumerate(sources()):
        stem = os.path.splitext(os.path.basename(source))[0]
        jobs.append((source, os.path.join(work, "%02d-%s.o" % (index, stem))))
    workers = min(8, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in pool.map(lambda job: run(compiler() + flags + ["-c", job[0], "-o", job[1]]),
                             jobs):
            del done
    module = os.path.join(work, "_seam" + sysconfig.get_config_var("EXT_SUFFIX"))
    # Debian's libzstd.a is not built for a shared object: its functions reach each other by
    # PC-relative calls, which a shared module can keep only when they are not exported, so its
    # symbols stay inside the module (--exclude-libs), as they stay inside libseam.
    archive = zstd_archive()
    run(compiler() + ["-shared", "-o", module] + [obj for _, obj in jobs] + [archive] +
        ["-Wl,--exclude-libs," + os.path.basename(archive)] +
        shlex.split(os.environ.get("LDFLAGS", "")))
    return module


def wheel_tag():
    python = "%s%d%d" % ("cp" if sys.implementation.name == "cpython" else "py",
                         *sys.version_info[:2])
    abi = python + sys.abiflags if sys.implementation.name == "cpython" else "none"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (python, abi, platform)


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def metadata(version):
    return ("Metadata-Version: 2.1\nName: seam\nVersion: %s\nSummary: %s\n"
            "Requires-Python: >=3.9\n" % (version, SUMMARY))


def write_wheel(wheel_directory, module, version):
    tag = wheel_tag()
    name = "seam-%s-%s.whl" % (version, tag)
    info = "seam-%s.dist-info" % version
    entries = []
    for file_name in PACKAGE_FILES:
        with open(os.path.join(HERE, "seam", file_name), "rb") as f:
            entries.append(("seam/" + file_name, f.read()))
    with open(module, "rb") as f:
        entries.append(("seam/" + os.path.basename(module), f.read()))
    entries.append((info + "/METADATA", metadata(version).encode()))
    entries.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: seam_build_backend\n"
                                      "Root-Is-Purelib: false\nTag: %s\n" % tag).encode()))
    entries.append((info + "/top_level.txt", b"seam\n"))
    record = "".join(record_line(path, data) + "\n" for path, data in entries)
    entries.append((info + "/RECORD", (record + info + "/RECORD,,\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
    return name


# The hooks pip calls.

def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = library_version()
    with tempfile.TemporaryDirectory(prefix="seam-build-") as work:
        module = build_extension(work)
        return write_wheel(wheel_directory, module, version)
