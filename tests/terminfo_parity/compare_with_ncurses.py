#!/usr/bin/env python3
"""Differential test of our terminfo reader and capability expander.

Every compiled entry installed on this machine is read by our dump tool and by ncurses, the
reference reader of the format (through libtinfo with ctypes). Names, booleans, numbers and
strings must be equal, and so must the expansions the dump tool made of setaf, setab, cup, sgr
and sgr0 (ncurses expands the same strings with the same parameters, in the same order).

Usage: compare_with_ncurses.py DUMP_TOOL [TERMINFO_DIR...]
Exits 0 on parity, 1 with the differences listed, 77 when there is nothing to compare with.
"""
import ctypes
import ctypes.util
import json
import os
import subprocess
import sys

SKIP = 77
DEFAULT_DIRECTORIES = ["/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"]

# Capabilities that are malformed in the installed data: each has a bare "%" meant as a literal
# ("\E%!1", a trailing "\E%"). ncurses pops a zero from its empty stack or drops the dangling
# "%" and so sends bytes the terminal did not ask for either; our expander reports the malformed
# string instead ("stack is empty", "string ends inside a % operator"), as it must.
KNOWN_DIFFERENCES = {
    ("tek4107", "sgr0"): "stack is empty",
    ("tek4207-s", "sgr0"): "stack is empty",
    ("tvi9065", "sgr0"): "string ends inside a % operator",
}


def load_library():
    name = ctypes.util.find_library("tinfo") or ctypes.util.find_library("ncurses")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.setupterm.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.tigetflag.argtypes = [ctypes.c_char_p]
    lib.tigetnum.argtypes = [ctypes.c_char_p]
    lib.tigetstr.argtypes = [ctypes.c_char_p]
    lib.tigetstr.restype = ctypes.c_void_p
    lib.tparm.restype = ctypes.c_void_p
    lib.del_curterm.argtypes = [ctypes.c_void_p]
    lib.set_curterm.argtypes = [ctypes.c_void_p]
    lib.set_curterm.restype = ctypes.c_void_p
    return lib


def name_table(lib, symbol):
    table = (ctypes.c_char_p * 1024).in_dll(lib, symbol)
    names = []
    while table[len(names)]:
        names.append(table[len(names)])
    return names


def installed_entries(directories):
    """One (directory, name, real path) per distinct compiled file; aliases are links."""
    seen = set()
    entries = []
    for directory in directories:
        if not os.path.isdir(directory):
            continue
        for sub in sorted(os.listdir(directory)):
            subdirectory = os.path.join(directory, sub)
            if not os.path.isdir(subdirectory):
                continue
            for name in sorted(os.listdir(subdirectory)):
                path = os.path.join(subdirectory, name)
                if not os.path.isfile(path):
                    continue
                real = os.path.realpath(path)
                stat = os.stat(real)
                if (stat.st_dev, stat.st_ino) in seen:
                    continue
                seen.add((stat.st_dev, stat.st_ino))
                entries.append((directory, name, path))
    return entries


class Oracle:
    def __init__(self, lib):
        self.lib = lib
        self.booleans = name_table(lib, "boolnames")
        self.numbers = name_table(lib, "numnames")
        self.strings = name_table(lib, "strnames")
        self.null_fd = os.open(os.devnull, os.O_WRONLY)
        lib.use_env(0)  # lines and columns as the entry has them, not the window's size

    def load(self, directory, name):
        os.environ["TERMINFO"] = directory
        status = ctypes.c_int(0)
        self.lib.setupterm(name.encode(), self.null_fd, ctypes.byref(status))
        terminal = ctypes.c_void_p.in_dll(self.lib, "cur_term").value
        if not terminal:
            return None
        # The in-memory entry starts with the names line.
        names = ctypes.cast(terminal, ctypes.POINTER(ctypes.c_char_p))[0]
        entry = {
            "names": names.decode("latin-1"),
            "booleans": {},
            "numbers": {},
            "strings": {},
        }
        for capability in self.booleans:
            flag = self.lib.tigetflag(capability)
            if flag not in (0, -1):
                entry["booleans"][capability.decode()] = flag
        for capability in self.numbers:
            value = self.lib.tigetnum(capability)
            if value >= 0:
                entry["numbers"][capability.decode()] = value
        for capability in self.strings:
            pointer = self.lib.tigetstr(capability)
            if pointer and pointer != ctypes.c_void_p(-1).value:
                entry["strings"][capability.decode()] = ctypes.string_at(pointer).hex()
        return entry

    def expand(self, capability_hex, parameters):
        arguments = [ctypes.c_long(value) for value in parameters + [0] * (9 - len(parameters))]
        result = self.lib.tparm(ctypes.c_char_p(bytes.fromhex(capability_hex)), *arguments)
        return None if result is None else ctypes.string_at(result).hex()

    def release(self):
        terminal = ctypes.c_void_p.in_dll(self.lib, "cur_term").value
        if terminal:
            self.lib.set_curterm(None)
            self.lib.del_curterm(terminal)


ESCAPES = {"E": b"\x1b", "e": b"\x1b", "n": b"\n", "l": b"\n", "r": b"\r", "t": b"\t", "b": b"\b",
           "f": b"\f", "s": b" ", "^": b"^", "\\": b"\\", ",": b",", ":": b":", "0": b"\x80"}


def unescape_source(text):
    """Bytes of a string capability as the terminfo source form writes it."""
    out = bytearray()
    index = 0
    while index < len(text):
        char = text[index]
        if char == "^" and index + 1 < len(text):
            out.append(0x7F if text[index + 1] == "?" else ord(text[index + 1]) & 0x1F)
            index += 2
        elif char == "\\" and index + 1 < len(text):
            following = text[index + 1]
            if following.isdigit() and text[index + 1:index + 4].isdigit():
                value = int(text[index + 1:index + 4], 8)
                out.append(value or 0x80)
                index += 4
                continue
            out += ESCAPES[following]
            index += 2
        else:
            out += char.encode("latin-1")
            index += 1
    return out


def infocmp_entry(oracle, directory, name):
    """The entry as infocmp prints it, for generic entries that setupterm refuses to load."""
    shown = subprocess.run(["infocmp", "-1", "-I", "-A", directory, name], capture_output=True,
                           text=True, encoding="latin-1")
    if shown.returncode != 0:
        return None
    lines = [line for line in shown.stdout.splitlines() if line and not line.startswith("#")]
    entry = {"names": lines[0].rstrip(","), "booleans": {}, "numbers": {}, "strings": {}}
    standard = {kind: {name.decode() for name in getattr(oracle, kind)} for kind in ("booleans", "numbers", "strings")}
    for line in lines[1:]:
        field = line.strip().rstrip(",")
        if "=" in field:
            key, value = field.split("=", 1)
            if key in standard["strings"]:
                entry["strings"][key] = unescape_source(value).hex()
        elif "#" in field:
            key, value = field.split("#", 1)
            if key in standard["numbers"]:
                entry["numbers"][key] = int(value, 0)
        elif field in standard["booleans"]:
            entry["booleans"][field] = 1
    return entry


def takes_string_parameter(capability_hex):
    # ncurses reads a parameter used by %s or %l as a pointer; numbers there would crash it.
    text = bytes.fromhex(capability_hex)
    return b"%s" in text or b"%l" in text


def compare_maps(kind, ours, theirs, differences, label):
    for key in sorted(set(ours) | set(theirs)):
        if ours.get(key) != theirs.get(key):
            differences.append(f"{label}: {kind} {key}: ours {ours.get(key)!r}, ncurses {theirs.get(key)!r}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    dump_tool = sys.argv[1]
    directories = sys.argv[2:] or DEFAULT_DIRECTORIES
    lib = load_library()
    if lib is None:
        print("no terminal library to compare with")
        return SKIP
    entries = installed_entries(directories)
    if not entries:
        print("no compiled terminfo entries installed")
        return SKIP

    dump = subprocess.run([dump_tool], input="".join(path + "\n" for _, _, path in entries),
                          capture_output=True, text=True, check=True)
    ours_by_path = {}
    for line in dump.stdout.splitlines():
        item = json.loads(line)
        ours_by_path[item["path"]] = item

    oracle = Oracle(lib)
    differences = []
    unreadable_by_ncurses = []
    expansions_compared = 0
    skipped_string_parameters = 0
    known_seen = []
    for directory, name, path in entries:
        ours = ours_by_path[path]
        theirs = oracle.load(directory, name)
        if theirs is None:
            # setupterm refuses generic entries ("gn"); infocmp still shows them.
            unreadable_by_ncurses.append(path)
            oracle.release()
            theirs = infocmp_entry(oracle, directory, name)
            if theirs is None:
                differences.append(f"{path}: neither setupterm nor infocmp can read it")
                continue
            theirs["expansions_unchecked"] = True
        if "error" in ours:
            differences.append(f"{path}: ours fails ({ours['error']}), ncurses loads it")
            oracle.release()
            continue
        if ours["names"] != theirs["names"]:
            differences.append(f"{path}: names ours {ours['names']!r}, ncurses {theirs['names']!r}")
        ours_true = {key: value for key, value in ours["booleans"].items() if value}
        compare_maps("boolean", ours_true, theirs["booleans"], differences, path)
        compare_maps("number", ours["numbers"], theirs["numbers"], differences, path)
        compare_maps("string", ours["strings"], theirs["strings"], differences, path)
        for expansion in [] if theirs.get("expansions_unchecked") else ours["expansions"]:
            capability = ours["strings"][expansion["capability"]]
            if takes_string_parameter(capability):
                skipped_string_parameters += 1
                continue
            expected = oracle.expand(capability, expansion["parameters"])
            got = expansion.get("result")
            expansions_compared += 1
            known = KNOWN_DIFFERENCES.get((os.path.basename(path), expansion["capability"]))
            if got is None and known is not None and expansion["error"] == known:
                known_seen.append(f"{path}: {expansion['capability']}: ours {known!r}, ncurses {expected!r}")
                continue
            if got != expected:
                differences.append(
                    f"{path}: {expansion['capability']}{expansion['parameters']}: "
                    f"ours {got if got is not None else expansion['error']!r}, ncurses {expected!r}")
        oracle.release()

    print(f"entries: {len(entries)} files, {len(unreadable_by_ncurses)} not loadable by ncurses "
          f"(generic entries: compared with infocmp, expansions not checked), expansions compared: {expansions_compared}, "
          f"skipped for string parameters: {skipped_string_parameters}")
    for path in unreadable_by_ncurses:
        print(f"  setupterm refuses: {path}")
    for difference in known_seen:
        print(f"  known difference (malformed capability): {difference}")
    for difference in differences:
        print(difference)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
