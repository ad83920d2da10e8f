#!/usr/bin/env python3
"""Finds a blocking lock held where a coroutine can run or suspend.

A std::lock_guard, std::unique_lock or std::scoped_lock (a blocking lock on a std::mutex) must
not be held across a `co_await`, a `spawn_detached(...)`/`co_spawn(...)` (which may run the new
coroutine at once on this thread, where it may take the same lock) or a `block_on(...)`. Take
what is needed under the lock, let it go, then spawn or wait.

A call of a plain (not coroutine) function of the sources that itself spawns counts as a spawn
(its name must be its own: a name that a function that spawns nothing bears too is not followed).

The check follows brace scopes: a lock lives from its declaration to the end of the block that
declares it, or until `<name>.unlock()` (and again after `<name>.lock()`). Comments and string
literals are ignored. A lock made with std::defer_lock is not held. The async mutex
(`co_await m.lock()`, which yields a guard of its own) is not a blocking lock and is not looked at.

Usage: lock_lint.py PATH...
       lock_lint.py --fixture FILE...
  PATH is a file or a folder (searched for .cpp, .hpp, .h, .cc, .ipp). Exit status 1 when a
  finding is reported. With --fixture, each FILE marks every line that must be reported with
  `lock-lint: expected`; the status is 1 unless exactly those lines are reported.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp")
SKIP_DIRS = {"node_modules", ".git", "build", "dist"}

LOCK_DECL = re.compile(
    r"\b(?:std\s*::\s*)?(lock_guard|unique_lock|scoped_lock)\b"
    r"(?:\s*<[^;{}()]*>)?\s+([A-Za-z_]\w*)\s*([({])"
)
SUSPEND = re.compile(r"\bco_await\b|\b(spawn_detached|co_spawn|block_on)\s*\(")
UNLOCK = re.compile(r"\b([A-Za-z_]\w*)\s*\.\s*(unlock|lock)\s*\(\s*\)")


def strip_code(text):
    """The text with comments and string/char literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "/" and nxt == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and nxt == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and nxt == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                          or text[i - 1] in "u8LU"):
            m = re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not is_digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_digit_separator(text, i):
    """Whether the quote at i sits inside a number (1'000'000, 0xFF'FF)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_'."):
        j -= 1
    return j < i and text[j].isdigit()


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def matching_paren(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] in "({":
            depth += 1
        elif code[k] in ")}":
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


SPAWN = re.compile(r"\b(spawn_detached|co_spawn)\s*\(")
CALL = re.compile(r"(?<![\w:.>~])(?:[A-Za-z_]\w*\s*(?:::|\.|->)\s*)*([A-Za-z_]\w*)\s*\(")
FUNCTION_HEAD = re.compile(
    r"(~?[A-Za-z_]\w*)\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)\s*"
    r"(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?(?:->\s*[^{};]*)?$")
COROUTINE = re.compile(r"\bco_(?:await|return|yield)\b")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype",
                 "alignof", "static_assert"}


def function_bodies(code):
    """(name, start, end) of every function body: a block whose head reads `name(...)`."""
    bodies, stack = [], []
    for k, ch in enumerate(code):
        if ch == "{":
            head_start = max(code.rfind(";", 0, k), code.rfind("{", 0, k), code.rfind("}", 0, k))
            head = code[head_start + 1:k].strip()
            m = FUNCTION_HEAD.search(head)
            name = m.group(1) if m and m.group(1) not in NOT_FUNCTIONS else None
            stack.append((name, k))
        elif ch == "}" and stack:
            name, start = stack.pop()
            if name:
                bodies.append((name, start, k))
    return bodies


def spawning_functions(codes):
    """Names of the plain (not coroutine) functions that spawn a coroutine, which may then run at
    once on the caller's thread. A name that some other function of the sources also bears, one
    that spawns nothing, is left out: a call of it cannot be told apart."""
    spawns, plain = set(), set()
    for code in codes:
        for name, start, end in function_bodies(code):
            body = code[start:end]
            if SPAWN.search(body) and not COROUTINE.search(body):
                spawns.add(name)
            else:
                plain.add(name)
    return (spawns - plain) - {"spawn_detached", "co_spawn", "block_on"}


def check_text(text, spawners=frozenset()):
    """Findings (line, lock line, lock name, what) in one file's text; a call of a function named
    in `spawners` counts as a spawn."""
    code = strip_code(text)
    events = []  # (position, kind, data)
    for m in CALL.finditer(code):
        if m.group(1) in spawners:
            events.append((m.start(1), "suspend", m.group(1) + "()", None))
    for m in LOCK_DECL.finditer(code):
        close = matching_paren(code, m.start(3))
        args = code[m.start(3):close + 1]
        if "defer_lock" in args:
            continue
        events.append((close + 1, "decl", m.group(2), line_of(code, m.start())))
    for m in SUSPEND.finditer(code):
        events.append((m.start(), "suspend", m.group(0).rstrip("( \t"), None))
    for m in UNLOCK.finditer(code):
        events.append((m.start(), m.group(2), m.group(1), None))
    for k, ch in enumerate(code):
        if ch in "{}":
            events.append((k, ch, None, None))
    events.sort(key=lambda e: e[0])

    findings = []
    depth = 0
    held = []  # [name, depth, line, active]
    for pos, kind, data, line in events:
        if kind == "{":
            depth += 1
        elif kind == "}":
            depth -= 1
            held = [h for h in held if h[1] <= depth]
        elif kind == "decl":
            held.append([data, depth, line, True])
        elif kind in ("unlock", "lock"):
            for h in held:
                if h[0] == data:
                    h[3] = kind == "lock"
        elif kind == "suspend":
            for name, _, lock_line, active in held:
                if active:
                    findings.append((line_of(code, pos), lock_line, name, data))
                    break
    return findings


def sources(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, files in os.walk(p):
                dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
                for f in sorted(files):
                    if f.endswith(SOURCE_SUFFIXES):
                        yield os.path.join(root, f)
        else:
            yield p


def report(path, findings):
    for line, lock_line, name, what in findings:
        print(f"{path}:{line}: `{what}` while the blocking lock `{name}` "
              f"(line {lock_line}) is held")


def check_fixture(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    expected = {n for n, l in enumerate(text.split("\n"), 1) if "lock-lint: expected" in l}
    findings = check_text(text, spawning_functions([strip_code(text)]))
    found = {f[0] for f in findings}
    report(path, findings)
    ok = True
    for n in sorted(expected - found):
        print(f"{path}:{n}: expected a finding here, none was reported", file=sys.stderr)
        ok = False
    for n in sorted(found - expected):
        print(f"{path}:{n}: reported, but not marked as expected", file=sys.stderr)
        ok = False
    return ok


def main(argv):
    if argv[:1] == ["--fixture"]:
        files = argv[1:]
        if not files:
            print(__doc__, file=sys.stderr)
            return 2
        return 0 if all([check_fixture(f) for f in files]) else 1
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    texts = {}
    for path in sources(argv):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()
    spawners = spawning_functions(strip_code(t) for t in texts.values())
    total = 0
    for path, text in texts.items():
        findings = check_text(text, spawners)
        report(path, findings)
        total += len(findings)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
