"""Build backend of quillfern_evaluate.

From Python 3.9 on this is scikit-build-core, unchanged.  Older interpreters
(the 3.6 of the original deployment) cannot run scikit-build-core, so there
the wheel is made by setuptools, whose build step configures, builds and
installs the same CMake project (same sources, same compiler flags, same
install rules) into the wheel's folder.  Source archives are made with
scikit-build-core only.  The project's metadata is read from
pyproject.toml in both cases, so it is written down once.
"""

import os
import sys

if sys.version_info >= (3, 9):
    from scikit_build_core import build as _backend

    _HOOKS = (
        "build_wheel",
        "build_sdist",
        "build_editable",
        "get_requires_for_build_wheel",
        "get_requires_for_build_sdist",
        "get_requires_for_build_editable",
        "prepare_metadata_for_build_wheel",
        "prepare_metadata_for_build_editable",
    )
    for _name in _HOOKS:
        if hasattr(_backend, _name):
            globals()[_name] = getattr(_backend, _name)
    del _name
else:
    import shutil
    import subprocess
    import tempfile

    import setuptools
    import tomli
    from setuptools import build_meta as _build_meta
    from setuptools.command.build_ext import build_ext as _build_ext

    ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def _project():
        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as handle:
            return tomli.load(handle)["project"]

    class _CMakeBuild(_build_ext):
        """Runs the CMake project and installs its files into the wheel's folder."""

        def run(self):
            build_lib = os.path.abspath(self.build_lib)
            shutil.rmtree(build_lib, ignore_errors=True)  # nothing left from an older build
            work = tempfile.mkdtemp(prefix="quillfern-cmake-")
            try:
                configure = [
                    "cmake",
                    "-S",
                    ROOT,
                    "-B",
                    work,
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DPython_EXECUTABLE=" + sys.executable,
                ]
                if shutil.which("ninja"):
                    configure += ["-G", "Ninja"]
                subprocess.check_call(configure)
                subprocess.check_call(["cmake", "--build", work])
                subprocess.check_call(["cmake", "--install", work, "--prefix", build_lib])
            finally:
                shutil.rmtree(work, ignore_errors=True)

    def _scratch(name):
        path = os.path.join(ROOT, "build", "py%d%d-%s" % (sys.version_info[:2] + (name,)))
        if not os.path.isdir(path):
            os.makedirs(path)
        return os.path.relpath(path, ROOT)

    def _setup_arguments():
        project = _project()
        readme = project.get("readme")
        long_description = ""
        if readme:
            with open(os.path.join(ROOT, readme), encoding="utf-8") as handle:
                long_description = handle.read()
        scripts = ["%s = %s" % item for item in sorted(project.get("scripts", {}).items())]
        return dict(
            name=project["name"],
            version=project["version"],
            description=project.get("description", ""),
            long_description=long_description,
            long_description_content_type="text/markdown",
            python_requires=project.get("requires-python"),
            install_requires=project.get("dependencies", []),
            extras_require=project.get("optional-dependencies", {}),
            entry_points={"console_scripts": scripts} if scripts else {},
            packages=[],
            # one stand-in extension: it makes the wheel platform-specific, and
            # its build step is the CMake build above
            ext_modules=[setuptools.Extension("quillfern_evaluate", sources=[])],
            cmdclass={"build_ext": _CMakeBuild},
            zip_safe=False,
            # setuptools' scratch files under build/, not in the source folder
            options={"egg_info": {"egg_base": _scratch("egg-info")}, "build": {"build_base": _scratch("setuptools")}},
        )

    class _Backend(_build_meta._BuildMetaBackend):
        def run_setup(self, setup_script="setup.py"):
            setuptools.setup(**_setup_arguments())

    _backend = _Backend()
    get_requires_for_build_wheel = _backend.get_requires_for_build_wheel
    prepare_metadata_for_build_wheel = _backend.prepare_metadata_for_build_wheel
    build_wheel = _backend.build_wheel
