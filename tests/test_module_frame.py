"""The module frame: import-time behaviour, the namespace (and who holds it while bumps run), the
class and its five functions.

Anything that depends on the state of a first import runs in a fresh interpreter, since the
module keeps that state for the whole process.
"""

import ast
import importlib.machinery
import inspect
import logging
import pickle
import pydoc
import re
import shutil
import sys
import textwrap
import threading
import types
import typing
import weakref
from pathlib import Path

import pytest
from commands import run_python
from doubles import bare_manager, traceback_entries
from projects import project_at

import quenlit.version_managment as vm
from quenlit.version_managment import VersionManager

NAME = "quenlit.version_managment"
EXTENSION = Path(vm.__file__)
IMPORT_SYSTEM_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
EXEC_NAMES = [
    "__builtins__",
    "logging",
    "Path",
    "Optional",
    "parse_prerelease",
    "load_config",
    "save_config",
    "logger",
    "VersionManager",
    "__test__",
]
INIT_ENTRY = re.compile(r'^  File ".*", line \d+, in init quenlit\.version_managment$', re.MULTILINE)
INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINITIALISATION = "Module 'version_managment' has already been imported. Re-initialisation is not supported."


# Given to every snippet: how a call or an import failed, as (of the expected type, message, traceback text).
SNIPPET_HELPERS = """
import importlib as _importlib, traceback as _traceback


def failure_of(expected_type, function, *args):
    try:
        function(*args)
    except BaseException as error:
        return (type(error) is expected_type, str(error), "".join(_traceback.format_exception(error)))
    return None


def import_failure(module_name, expected_type):
    return failure_of(expected_type, _importlib.import_module, module_name)
"""


def run_snippet(code, *args):
    """Runs `code` in a fresh isolated interpreter with `args` as sys.argv[1:]; returns the literal it prints."""
    result = run_python("-I", "-B", "-c", SNIPPET_HELPERS + textwrap.dedent(code), *map(str, args), timeout=120)
    assert result.returncode == 0, result.stderr
    return ast.literal_eval(result.stdout)


def filled_names(keys):
    """The names exec bound, after checking that everything before them came from create and the import system."""
    assert set(keys[: len(IMPORT_SYSTEM_NAMES)]) == IMPORT_SYSTEM_NAMES
    return keys[len(IMPORT_SYSTEM_NAMES) :]


def copy_package(root):
    """A copy of the installed package under `root`, as `otherpkg`."""
    shutil.copytree(EXTENSION.parent, root / "otherpkg", ignore=shutil.ignore_patterns("__pycache__"))
    return root


def make_package(root, utils_source):
    """A `quenlit` package under `root` with the built extension and the given utils."""
    package = root / "quenlit"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "utils.py").write_text(textwrap.dedent(utils_source))
    shutil.copy(EXTENSION, package)
    return root


# --- import-time behaviour ----------------------------------------------------------------------


def test_import_on_the_interpreter_it_was_built_for_warns_nothing():
    # The mismatch warning compares with the version compiled in, so the build for this
    # interpreter must import without one, whatever the warning filters say.
    assert EXTENSION.name.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    observed = run_snippet("""
        import warnings

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quenlit.version_managment
        print(repr([str(warning.message) for warning in caught]))
    """)
    assert observed == []


# The interpreters whose thread state the module's call-depth count is written against; every
# other one must be counted through Py_EnterRecursiveCall and Py_LeaveRecursiveCall.
THREAD_STATE_LAYOUTS_KNOWN = {(3, 12), (3, 13)}


def test_call_depth_is_counted_the_way_this_interpreter_allows():
    # Where the module steps the thread state's own count, the public guard is needed only at the
    # limit, and leaving a call never goes through Py_LeaveRecursiveCall: the binary's table of
    # imported names shows which of the two was compiled in (the cycle of calls that ends in
    # RecursionError holds either way, so behaviour alone cannot tell).
    imported = EXTENSION.read_bytes()
    assert b"Py_EnterRecursiveCall\0" in imported
    public_guard = b"Py_LeaveRecursiveCall\0" in imported
    assert public_guard == (sys.version_info[:2] not in THREAD_STATE_LAYOUTS_KNOWN)


def test_namespace_after_import():
    observed = run_snippet("""
        import builtins, logging, pathlib, typing
        import quenlit.utils as utils
        import quenlit.version_managment as module

        namespace = vars(module)
        expected = {
            "__builtins__": builtins,
            "logging": logging,
            "Path": pathlib.Path,
            "Optional": typing.Optional,
            "parse_prerelease": utils.parse_prerelease,
            "load_config": utils.load_config,
            "save_config": utils.save_config,
            "logger": logging.getLogger("quenlit.version_managment"),
        }
        print(repr({
            "keys": list(namespace),
            "identical": {name: namespace[name] is value for name, value in expected.items()},
            "test_table_is_dict": type(namespace["__test__"]) is dict,
            "test_table": namespace["__test__"],
            "doc": namespace["__doc__"],
            "class": namespace["VersionManager"].__qualname__,
        }))
    """)
    assert filled_names(observed["keys"]) == EXEC_NAMES
    assert observed["identical"] == dict.fromkeys(observed["identical"], True)
    assert observed["test_table_is_dict"] and observed["test_table"] == {}
    assert observed["doc"] is None
    assert observed["class"] == "VersionManager"


SECOND_IMPORTS = {
    "after removal from sys.modules": """
        del sys.modules[NAME]
        again = importlib.import_module(NAME)
    """,
    # The interpreter skips exec itself when reloading a module it has executed.
    "reload": """
        again = importlib.reload(module)
    """,
    "file loaded under another name": """
        spec = importlib.util.spec_from_file_location("elsewhere.version_managment", module.__file__)
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
    """,
}


@pytest.mark.parametrize("second_import", SECOND_IMPORTS.values(), ids=SECOND_IMPORTS.keys())
def test_second_import_hands_back_the_module_without_repeating_exec(second_import):
    observed = run_snippet(
        """
        import ast, importlib, importlib.util, sys, textwrap
        NAME = "quenlit.version_managment"
        import quenlit.version_managment as module

        namespace = vars(module)
        # Exec run again would bind over these.
        marks = {name: object() for name in ast.literal_eval(sys.argv[2])}
        namespace.update(marks)
        keys_before = list(namespace)
        exec(textwrap.dedent(sys.argv[1]))
        print(repr({
            "same_module": again is module,
            "name": again.__name__,
            "registered": sys.modules[NAME] is module,
            "rebound": [name for name, mark in marks.items() if namespace[name] is not mark],
            "keys_unchanged": list(namespace) == keys_before,
        }))
        """,
        second_import,
        repr(EXEC_NAMES),
    )
    assert observed == {
        "same_module": True,
        "name": NAME,
        "registered": True,
        "rebound": [],
        "keys_unchanged": True,
    }


def test_exec_refuses_a_second_module_object():
    # Create makes a new module as long as no exec has run, so two can exist side by side.
    observed = run_snippet("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("quenlit.version_managment")
        filled = _imp.create_dynamic(spec)
        other = _imp.create_dynamic(spec)
        _imp.exec_dynamic(filled)
        refusal = failure_of(RuntimeError, _imp.exec_dynamic, other)
        print(repr({
            "distinct": other is not filled,
            "refusal": refusal,
            "other_keys": list(vars(other)),
            "create_hands_back_filled": _imp.create_dynamic(spec) is filled,
        }))
    """)
    assert observed["distinct"]
    is_runtime_error, message, formatted = observed["refusal"]
    assert is_runtime_error and message == REINITIALISATION
    assert not INIT_ENTRY.search(formatted)
    assert filled_names(observed["other_keys"]) == []
    assert observed["create_hands_back_filled"]


def test_second_interpreter_is_refused():
    # An isolated interpreter with its own GIL is turned away by the interpreter before create
    # runs; a legacy one reaches create. The private module for subinterpreters was renamed in
    # 3.13, and its run_string hands back a failure rather than raising it.
    observed = run_snippet("""
        import os, sys
        import quenlit.version_managment

        if sys.version_info >= (3, 13):
            import _interpreters as interpreters

            interpreter = interpreters.create("legacy")

            def surfaced_by(source):
                failure = interpreters.run_string(interpreter, source)
                return None if failure is None else (failure.type.__name__, failure.msg)
        else:
            import _xxsubinterpreters as interpreters

            interpreter = interpreters.create(isolated=False)

            def surfaced_by(source):
                try:
                    interpreters.run_string(interpreter, source)
                except interpreters.RunFailedError as error:
                    return str(error)
                return None

        reader, writer = os.pipe()
        assert surfaced_by(f'''
        import os
        try:
            import quenlit.version_managment
        except BaseException as error:
            os.write({writer}, repr((type(error) is ImportError, str(error))).encode())
        ''') is None
        os.close(writer)
        caught = os.read(reader, 4096).decode()
        print(repr({"caught": caught, "surfaced": surfaced_by("import quenlit.version_managment")}))
    """)
    assert ast.literal_eval(observed["caught"]) == (True, INTERPRETER_CHANGE)
    if sys.version_info >= (3, 13):
        assert observed["surfaced"] == ("ImportError", INTERPRETER_CHANGE)
    else:
        assert observed["surfaced"] == f"{ImportError}: {INTERPRETER_CHANGE}"


@pytest.mark.parametrize("builtin", ["staticmethod", "ValueError"])
def test_missing_builtin_fails_the_import_with_name_error(builtin):
    observed = run_snippet(
        """
        import builtins, sys
        delattr(builtins, sys.argv[1])
        print(repr(import_failure("quenlit.version_managment", NameError)))
        """,
        builtin,
    )
    is_name_error, message, formatted = observed
    assert is_name_error and message == f"name '{builtin}' is not defined"
    assert INIT_ENTRY.search(formatted)


def test_imports_bypass_the_builtins_import_hook():
    observed = run_snippet("""
        import builtins, importlib
        original_import = builtins.__import__
        requests = []

        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            requests.append(((globals or {}).get("__name__"), name, level))
            return original_import(name, globals, locals, fromlist, level)

        builtins.__import__ = recording_import
        module = importlib.import_module("quenlit.version_managment")
        print(repr({
            "ours": [request for request in requests if request[0] == module.__name__ or request[1] == "utils"],
            "filled": "VersionManager" in vars(module),
        }))
    """)
    assert observed == {"ours": [], "filled": True}


UTILS_WITHOUT_SAVE_CONFIG = """
    import sys

    # Kept so that the abandoned module can be looked at after the import failed.
    importer = sys.modules["quenlit.version_managment"]


    def parse_prerelease(version):
        return {}


    def load_config(path):
        return {}
"""


def test_missing_utils_name_fails_the_import_and_a_later_import_starts_afresh(tmp_path):
    make_package(tmp_path, UTILS_WITHOUT_SAVE_CONFIG)
    fixed_utils = textwrap.dedent(UTILS_WITHOUT_SAVE_CONFIG) + "\n\ndef save_config(config, path):\n    pass\n"
    observed = run_snippet(
        """
        import pathlib, sys
        sys.path.insert(0, sys.argv[1])
        failure = import_failure("quenlit.version_managment", ImportError)
        import quenlit.utils as first_utils
        abandoned = first_utils.importer
        registered_after_failure = "quenlit.version_managment" in sys.modules

        pathlib.Path(first_utils.__file__).write_text(sys.argv[2])
        del sys.modules["quenlit.utils"]
        import quenlit.version_managment as module
        import quenlit.utils as second_utils
        print(repr({
            "failure": failure,
            "registered_after_failure": registered_after_failure,
            "abandoned_keys": list(vars(abandoned)),
            "abandoned_took": [vars(abandoned)[name] is getattr(first_utils, name)
                               for name in ("parse_prerelease", "load_config")],
            "new_module": module is not abandoned,
            "keys": list(vars(module)),
            "save_config_taken": module.save_config is second_utils.save_config,
            "registered": sys.modules["quenlit.version_managment"] is module,
        }))
        """,
        tmp_path,
        fixed_utils,
    )
    is_import_error, message, formatted = observed["failure"]
    assert is_import_error and message == "cannot import name save_config"
    assert INIT_ENTRY.search(formatted)
    # The import system, not the module, took the failed module out of sys.modules.
    assert not observed["registered_after_failure"]
    assert filled_names(observed["abandoned_keys"]) == EXEC_NAMES[:6]
    assert observed["abandoned_took"] == [True, True]
    assert observed["new_module"] and observed["registered"] and observed["save_config_taken"]
    assert filled_names(observed["keys"]) == EXEC_NAMES


UTILS_WITH_UNREADABLE_SAVE_CONFIG = """
    def parse_prerelease(version):
        return {}


    def load_config(path):
        return {}


    def __getattr__(name):
        if name == "save_config":
            raise LookupError(name)
        raise AttributeError(name)
"""

UTILS_WITH_SAVE_CONFIG_AS_SUBMODULE = """
    import sys

    parse_prerelease = load_config = object()
    # Only sys.modules has it, as for a submodule imported but not yet bound in its package.
    sys.modules[__name__ + ".save_config"] = save_config_module = object()
"""


def test_failing_attribute_lookup_on_utils_becomes_import_error(tmp_path):
    make_package(tmp_path, UTILS_WITH_UNREADABLE_SAVE_CONFIG)
    observed = run_snippet(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        try:
            import quenlit.version_managment
        except BaseException as error:
            print(repr((type(error) is ImportError, str(error))))
        else:
            print(None)
        """,
        tmp_path,
    )
    assert observed == (True, "cannot import name save_config")


def test_name_missing_from_utils_is_taken_from_an_imported_submodule(tmp_path):
    make_package(tmp_path, UTILS_WITH_SAVE_CONFIG_AS_SUBMODULE)
    observed = run_snippet(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import quenlit.version_managment as module
        import quenlit.utils as utils
        print(repr(module.save_config is utils.save_config_module))
        """,
        tmp_path,
    )
    assert observed is True


def test_outside_its_package_the_relative_import_fails_and_the_half_filled_module_stays_registered(tmp_path):
    shutil.copy(EXTENSION, tmp_path)
    observed = run_snippet(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        failure = import_failure("version_managment", ImportError)
        registered = sys.modules.get("quenlit.version_managment")
        print(repr({
            "failure": failure,
            "top_level_registered": "version_managment" in sys.modules,
            "registered_name": getattr(registered, "__name__", None),
            "registered_keys": list(vars(registered)) if registered is not None else None,
        }))
        """,
        tmp_path,
    )
    is_import_error, message, formatted = observed["failure"]
    assert is_import_error and message == "attempted relative import with no known parent package"
    assert INIT_ENTRY.search(formatted)
    assert not observed["top_level_registered"]
    assert observed["registered_name"] == "version_managment"
    assert filled_names(observed["registered_keys"]) == EXEC_NAMES[:4]


def test_logger_follows_the_import_name_while_module_attributes_stay_fixed(tmp_path):
    copy_package(tmp_path)
    observed = run_snippet(
        """
        import logging, sys
        sys.path.insert(0, sys.argv[1])
        import otherpkg.utils
        import otherpkg.version_managment as module

        manager = module.VersionManager
        functions = [vars(manager)[name] for name in
                     ("__init__", "get_current_version", "bump_version", "update_bumpversion_files")]
        functions.append(manager.resolve_new_version)
        print(repr({
            "name": module.__name__,
            "logger": module.logger.name,
            "logger_is_shared": module.logger is logging.getLogger("otherpkg.version_managment"),
            "module_attributes": {manager.__module__} | {function.__module__ for function in functions},
            "utils": module.parse_prerelease is otherpkg.utils.parse_prerelease,
            "registered": sys.modules["quenlit.version_managment"] is module,
        }))
        """,
        tmp_path,
    )
    assert observed == {
        "name": "otherpkg.version_managment",
        "logger": "otherpkg.version_managment",
        "logger_is_shared": True,
        "module_attributes": {NAME},
        "utils": True,
        "registered": True,
    }


@pytest.mark.parametrize("entry", ["object()", "None"])
def test_registration_leaves_an_existing_entry_alone(tmp_path, entry):
    copy_package(tmp_path)
    observed = run_snippet(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        existing = sys.modules["quenlit.version_managment"] = eval(sys.argv[2])
        import otherpkg.version_managment as module
        print(repr({
            "kept": sys.modules["quenlit.version_managment"] is existing,
            "filled": "VersionManager" in vars(module),
        }))
        """,
        tmp_path,
        entry,
    )
    assert observed == {"kept": True, "filled": True}


# --- the class ------------------------------------------------------------------------------------


def test_class_namespace_and_shape():
    assert list(VersionManager.__dict__) == [
        "__module__",
        "__doc__",
        "__init__",
        "get_current_version",
        "resolve_new_version",
        "bump_version",
        "update_bumpversion_files",
        "__dict__",
        "__weakref__",
    ]
    assert VersionManager.__module__ == NAME
    assert VersionManager.__doc__ == "Version Manager"
    assert VersionManager.__name__ == VersionManager.__qualname__ == "VersionManager"
    assert VersionManager.__bases__ == (object,)
    assert type(VersionManager) is type

    class Subclass(VersionManager):
        pass

    assert Subclass.__mro__ == (Subclass, VersionManager, object)
    assert vars(bare_manager(Subclass)) == {}


def test_resolve_new_version_is_a_static_method():
    stored = VersionManager.__dict__["resolve_new_version"]
    assert type(stored) is staticmethod
    instance = bare_manager()
    assert VersionManager.resolve_new_version is stored.__func__
    assert instance.resolve_new_version is stored.__func__


@pytest.mark.parametrize("name", ["__init__", "get_current_version", "bump_version", "update_bumpversion_files"])
def test_methods_bind_to_the_instance(name):
    function = VersionManager.__dict__[name]
    instance = bare_manager()
    bound = getattr(instance, name)
    assert getattr(VersionManager, name) is function
    assert type(bound) is types.MethodType
    assert bound.__func__ is function and bound.__self__ is instance


@pytest.mark.parametrize("name", ["__init__", "get_current_version", "resolve_new_version", "bump_version"])
def test_functions_pickle_by_reference(name):
    function = getattr(VersionManager, name)
    assert pickle.loads(pickle.dumps(function)) is function


def test_methods_can_be_weakly_referenced():
    instance = bare_manager()
    method = weakref.WeakMethod(instance.bump_version)
    assert method() == instance.bump_version
    del instance
    assert method() is None


# --- the five functions ---------------------------------------------------------------------------

FUNCTIONS = [
    pytest.param(
        "__init__",
        None,
        [("pyproject_path", "Path")],
        None,
        2,
        ("self", "pyproject_path"),
        "(self, pyproject_path: 'Path')",
        "(pyproject_path: 'Path')",
        id="__init__",
    ),
    pytest.param(
        "get_current_version",
        None,
        [("return", "str")],
        None,
        1,
        ("self",),
        "(self) -> 'str'",
        "() -> 'str'",
        id="get_current_version",
    ),
    pytest.param(
        "resolve_new_version",
        None,
        [("current_version", "str"), ("version_type", "str"), ("return", "str")],
        None,
        2,
        (
            "current_version",
            "version_type",
            "version_info",
            "major",
            "minor",
            "patch",
            "prerelease_type",
            "prerelease_version",
            "has_prerelease",
            "new_version",
        ),
        "(current_version: 'str', version_type: 'str') -> 'str'",
        "(current_version: 'str', version_type: 'str') -> 'str'",
        id="resolve_new_version",
    ),
    pytest.param(
        "bump_version",
        (None, False),
        [("version_type", "str"), ("new_version", "Optional[str]"), ("dry_run", "bool"), ("return", "str")],
        None,
        4,
        ("self", "version_type", "new_version", "dry_run", "current_version"),
        "(self, version_type: 'str', new_version: 'Optional[str]' = None, dry_run: 'bool' = False) -> 'str'",
        "(version_type: 'str', new_version: 'Optional[str]' = None, dry_run: 'bool' = False) -> 'str'",
        id="bump_version",
    ),
    pytest.param(
        "update_bumpversion_files",
        None,
        [("current_version", "str"), ("new_version", "str"), ("return", "None")],
        "Update files configured in [tool.bumpversion.file] section.",
        3,
        (
            "self",
            "current_version",
            "new_version",
            "bumpversion_config",
            "files",
            "file_config",
            "filename",
            "search",
            "replace",
            "file_path",
            "content",
            "old_str",
            "new_str",
            "new_content",
        ),
        "(self, current_version: 'str', new_version: 'str') -> 'None'",
        "(current_version: 'str', new_version: 'str') -> 'None'",
        id="update_bumpversion_files",
    ),
]


@pytest.mark.parametrize("name, defaults, annotations, doc, argcount, varnames, signature, method_signature", FUNCTIONS)
def test_function_attributes_and_signature(
    name, defaults, annotations, doc, argcount, varnames, signature, method_signature
):
    function = getattr(VersionManager, name)
    assert function.__name__ == name
    assert function.__qualname__ == f"VersionManager.{name}"
    assert function.__module__ == NAME
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert list(function.__annotations__.items()) == annotations
    assert function.__doc__ == doc
    assert function.__globals__ is vars(vm)

    code = function.__code__
    assert code.co_name == code.co_qualname == name
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == varnames
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS

    instance = bare_manager()
    assert str(inspect.signature(function)) == signature
    assert str(inspect.signature(getattr(instance, name))) == method_signature


def test_class_documentation_shows_every_signature():
    # Each function is laid out as pydoc lays out a Python function of that signature (3.13 wraps
    # a long one over several lines); the class's body is indented with " |  ".
    text = pydoc.render_doc(VersionManager, renderer=pydoc.plaintext)
    for function in FUNCTIONS:
        name, signature = function.values[0], function.values[6]
        namespace: dict[str, object] = {}
        exec(f"def {name}{signature}: pass", namespace)
        layout = pydoc.plaintext.document(namespace[name]).rstrip()
        assert f"{name}(" in layout
        assert textwrap.indent(layout, " |  ", lambda line: True) in text


def test_annotations_evaluate_in_the_module_namespace():
    # What the namespace's Path and Optional are there for (a bump may have put a stand-in for Path).
    assert typing.get_type_hints(VersionManager.__init__) == {"pyproject_path": vars(vm)["Path"]}
    assert typing.get_type_hints(VersionManager.bump_version) == {
        "version_type": str,
        "new_version": str | None,
        "dry_run": bool,
        "return": str,
    }


def test_exception_from_a_behaviour_carries_the_function_entry():
    with pytest.raises(ValueError) as caught:
        VersionManager.resolve_new_version("1.2.3", "micro")
    entries = traceback_entries(caught.value)
    code = VersionManager.resolve_new_version.__code__
    entry_code, entry_line = entries[-1]
    assert entry_code.co_name == "quenlit.version_managment.VersionManager.resolve_new_version"
    assert (entry_code.co_filename, entry_line) == (code.co_filename, code.co_firstlineno)


# --- the namespace while bumps run ----------------------------------------------------------------


def test_the_module_holds_its_own_names_between_bumps_and_a_users_rebinding_is_kept(new_project) -> None:
    import pathlib

    from quenlit.transaction.project_bump import bump

    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    namespace = vars(vm)
    names = ("Path", "save_config", "load_config", "logger")
    before = {name: namespace[name] for name in names}

    bump("patch", config=root / "pyproject.toml")
    assert {name: namespace[name] for name in names} == before
    assert isinstance(namespace["logger"], logging.Logger) and namespace["Path"] is pathlib.Path

    class UsersPath(pathlib.PosixPath):
        pass

    namespace["Path"] = UsersPath
    try:
        seen = []
        with_plan = threading.Event()

        def bump_in_a_thread() -> None:
            bump("patch", config=root / "pyproject.toml")
            with_plan.set()

        thread = threading.Thread(target=bump_in_a_thread)
        thread.start()
        # A caller without a plan goes through to what was bound before, even while one runs.
        seen.append(vm.Path("x"))
        thread.join(60)
        assert with_plan.is_set()
        assert all(type(path) is UsersPath for path in seen)
        assert namespace["Path"] is UsersPath
    finally:
        namespace["Path"] = before["Path"]


def test_the_stand_ins_are_bound_while_any_plan_runs_refuse_other_uses_and_go_however_plans_end() -> None:
    import pathlib

    from quenlit import seams

    namespace = vars(vm)
    names = ("Path", "save_config", "load_config", "logger")
    before = {name: namespace[name] for name in names}
    plan = object()  # never called here

    with pytest.raises(RuntimeError, match="a plan that fails"):
        with seams.active(plan):  # type: ignore[arg-type]
            with seams.active(plan):  # type: ignore[arg-type]
                pass
            assert all(namespace[name] is not before[name] for name in names)
            with pytest.raises(seams.Refused):
                vm.logger.error("not a call the class makes")
            raise RuntimeError("a plan that fails")
    assert {name: namespace[name] for name in names} == before

    class UsersPath(pathlib.PosixPath):
        pass

    try:
        with seams.active(plan):  # type: ignore[arg-type]
            namespace["Path"] = UsersPath
        assert namespace["Path"] is UsersPath
    finally:
        namespace["Path"] = before["Path"]
