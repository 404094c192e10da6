"""Loads a private hook module of the test build. The hooks live in the same
extension file as `tonvik` (only when built with TONVIK_TEST_HOOKS); on the
released build they are absent and this returns None."""
import importlib.machinery
import importlib.util

import tonvik


def load_hook_module(name):
    loader = importlib.machinery.ExtensionFileLoader(name, tonvik.__file__)
    spec = importlib.util.spec_from_file_location(name, tonvik.__file__, loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
    except ImportError:
        return None
    return module
