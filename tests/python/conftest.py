"""Shared fixtures of the Python suite.

`hooks` is the private module `_tonvik_testing`, present only in the test
build of the extension (CMake option TONVIK_TEST_HOOKS, output in
<build>/python-test). It is loaded from the same file as `tonvik`, so both
share one set of classes. Tests that need it skip when the released build
is on the path.
"""
import importlib.machinery
import importlib.util
import shutil

import pytest

import tonvik


def _load_hooks():
    loader = importlib.machinery.ExtensionFileLoader("_tonvik_testing", tonvik.__file__)
    spec = importlib.util.spec_from_file_location("_tonvik_testing", tonvik.__file__, loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
    except ImportError:
        return None
    return module


_HOOKS = _load_hooks()


@pytest.fixture(scope="session")
def hooks():
    if _HOOKS is None:
        pytest.skip("test hooks are only in the test build (TONVIK_TEST_HOOKS)")
    return _HOOKS


@pytest.fixture(scope="session")
def flac_cli():
    path = shutil.which("flac")
    if path is None:
        pytest.skip("the flac command-line tool is not installed")
    return path
