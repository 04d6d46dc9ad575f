"""What one module object does in one interpreter, for test_module_objects.

Run as a program (Python 3): python interpreter_probe.py MODULE ROOT HOW
OUT, where MODULE is ZEMB or reference_module, ROOT a tree to count, HOW
how a subinterpreter imports MODULE meanwhile ('capi': a legacy one made
by _testcapi.run_in_subinterp; 'legacy' or 'isolated': one made by the
interpreters module of 3.12 and later, which counts while the main
interpreter's module is used and is destroyed afterwards), and OUT the
file each interpreter appends its records to, one JSON line each.
"""

import io
import json
import sys


def facts(module, root):
    """dir_line_count, item_line_count and init of |module| from an empty
    table each: their results or errors, the tables they left, and what
    they printed (init reads a path that does not exist, then the end)."""
    saved = sys.stdout, sys.stdin
    sys.stdout = io.StringIO()
    sys.stdin = io.StringIO('nowhere\n\n')
    found = {}
    try:
        for call, args in (('dir_line_count', (root,)),
                           ('item_line_count', (root,)), ('init', ())):
            module.fileExtensionCount.clear()
            try:
                found[call] = [repr(getattr(module, call)(*args)),
                               sorted(module.fileExtensionCount.items())]
            except Exception as error:
                found[call] = ['%s: %s' % (type(error).__name__, error)]
        found['output'] = sys.stdout.getvalue()
    finally:
        sys.stdout, sys.stdin = saved
    module.fileExtensionCount.clear()
    return found


def record(out, label, value):
    with open(out, 'a') as f:
        f.write(json.dumps([label, value]) + '\n')


def record_import(name, root, out, label):
    """Imports |name| and records its facts, or the import's failure."""
    try:
        module = __import__(name)
    except ImportError as error:
        record(out, label, '%s: %s' % (type(error).__name__, error))
        return
    record(out, label, facts(module, root))


def subinterpreter_code(name, root, out, label):
    return ('import sys; sys.path[:0] = %r\n'
            'import interpreter_probe\n'
            'interpreter_probe.record_import(%r, %r, %r, %r)\n'
            % (sys.path, name, root, out, label))


def interpreters_module():
    try:
        import _interpreters
        return _interpreters, lambda isolated: _interpreters.create(
            'isolated' if isolated else 'legacy')
    except ImportError:
        import _xxsubinterpreters
        return _xxsubinterpreters, lambda isolated: _xxsubinterpreters.create(
            isolated=isolated)


def main():
    name, root, how, out = sys.argv[1:5]
    module = __import__(name)
    record(out, 'main before', facts(module, root))
    if how == 'capi':
        import _testcapi
        _testcapi.run_in_subinterp(subinterpreter_code(name, root, out, 'sub'))
    else:
        interpreters, create = interpreters_module()
        interpreter = create(how == 'isolated')
        interpreters.run_string(interpreter, subinterpreter_code(
            name, root, out, 'sub import'))
        record(out, 'main while', facts(module, root))
        interpreters.run_string(interpreter, subinterpreter_code(
            name, root, out, 'sub'))
        interpreters.destroy(interpreter)
    record(out, 'main after', facts(module, root))


if __name__ == '__main__':
    main()
