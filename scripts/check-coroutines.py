#!/usr/bin/env python3
"""Finds the coroutine forms g++ 12 miscompiles (ARCHITECTURE.md, "Pitfalls found here").

  1. co_await in the condition of if/while/for/switch (an if's init-statement is a statement
     of its own and fine), or as an operand of &&, || or ?:.
  2. A braced temporary (an aggregate or a list-initialised object, `{}` included: an options
     record given as `{}` came back corrupted) or a lambda capturing anything but references
     and `this`, built inside the operand of co_await.

Either kind corrupts temporaries under load. Await into a local first, or name the value in a
local before awaiting. Run with the source root (or files) as arguments; exits 1 on findings.
With --selftest FILE it checks itself against a fixture whose lines marked BAD it must report.
"""
import os
import re
import sys

DIRS = ("src", "helper", "tools", "tests", "bench")
OPEN, CLOSE = "([{", ")]}"


def strip(s):
    """Blanks comments and the insides of string and character literals, keeping offsets."""
    out, i, n = [], 0, len(s)
    while i < n:
        if s.startswith("//", i):
            j = s.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif s.startswith("/*", i):
            j = s.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", s[i:j]))
            i = j
        elif s[i] == '"' and i > 0 and s[i - 1] == "R":
            m = re.match(r'"([^(]*)\(', s[i:])
            end = s.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", s[i + 1:end - 1]) + '"')
            i = end
        elif s[i] in "\"'" and not (s[i] == "'" and i > 0 and s[i - 1].isalnum()):
            q, j = s[i], i + 1
            while j < n and s[j] != q:
                j += 2 if s[j] == "\\" else 1
            out.append(q + " " * (j - i - 1) + q)
            i = j + 1
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def enclosing(s, pos):
    """Offsets of the brackets enclosing pos, innermost first."""
    stack = []
    for i in range(pos):
        c = s[i]
        if c in OPEN:
            stack.append(i)
        elif c in CLOSE and stack:
            stack.pop()
    return stack[::-1]


def matching(s, i):
    depth = 0
    for j in range(i, len(s)):
        if s[j] in OPEN:
            depth += 1
        elif s[j] in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(s)


def top_level(s, a, b):
    """The characters of s[a:b] outside nested brackets, others blanked."""
    out, depth = [], 0
    for c in s[a:b]:
        if c in OPEN:
            depth += 1
            out.append(" ")
        elif c in CLOSE:
            depth -= 1
            out.append(" ")
        else:
            out.append(c if depth == 0 else " ")
    return "".join(out)


SHORT_CIRCUIT = re.compile(r"&&|\|\||\?(?!\?)")
ASSIGN = re.compile(r"(?<![=!<>+\-*/%&|^])=(?!=)")


def segment(s, lo, hi, pos):
    """The expression around pos between separators (, ;) at the top level of s[lo:hi]."""
    flat = top_level(s, lo, hi)
    rel = pos - lo
    start = max(flat.rfind(";", 0, rel), flat.rfind(",", 0, rel)) + 1
    ends = [e for e in (flat.find(";", rel), flat.find(",", rel)) if e >= 0]
    end = min(ends) if ends else len(flat)
    part = flat[start:end]
    # What an assignment or a declaration's = takes is the expression; a declarator's &&
    # before it (auto&& x = ...) is not an operator.
    before = [m.end() for m in ASSIGN.finditer(part, 0, rel - start)]
    return part[before[-1]:] if before else part


def findings(path, text):
    s = strip(text)
    line = lambda k: s.count("\n", 0, k) + 1
    found = []
    for m in re.finditer(r"\bco_await\b", s):
        pos = m.start()
        # Rule 1: the expression the await sits in, level by level up to its statement.
        levels = enclosing(s, pos)
        lo = 0
        for b in levels:
            if s[b] == "{":
                lo = b + 1
                break
        bounds = levels + [None]
        inner_lo = None
        for k, b in enumerate(bounds):
            a = (b + 1) if b is not None else lo
            if b is not None and s[b] == "{":
                a = b + 1
            hi = matching(s, b) if b is not None else len(s)
            if b is None or s[b] == "{":
                stmt_end = s.find(";", pos)
                hi = min(hi, stmt_end if stmt_end >= 0 else len(s))
            seg = segment(s, a, hi, pos if inner_lo is None else inner_lo)
            if SHORT_CIRCUIT.search(seg):
                found.append((line(pos), "co_await inside &&, || or ?:"))
                break
            if b is None or s[b] == "{":
                break
            if s[b] == "(":
                head = s[max(0, b - 12):b]
                kw = re.search(r"\b(if|while|for|switch)\s*(constexpr\s*)?$", head)
                if kw:
                    inside = top_level(s, b + 1, matching(s, b))
                    rel = (pos if inner_lo is None else inner_lo) - (b + 1)
                    semis = [i for i, c in enumerate(inside) if c == ";"]
                    word = kw.group(1)
                    if word in ("if", "switch"):
                        bad = not semis or rel > semis[-1]
                    elif word == "while":
                        bad = True
                    else:
                        bad = bool(semis) and rel > semis[0] or (not semis and ":" in inside)
                    if bad:
                        found.append((line(pos), f"co_await in the condition of {word}"))
                    break
            inner_lo = b
        # Rule 2: the operand of co_await up to the end of its expression.
        i, depth = m.end(), 0
        while i < len(s):
            c = s[i]
            if c in OPEN:
                depth += 1
            elif c in CLOSE:
                if depth == 0:
                    break
                depth -= 1
            elif c in ";," and depth == 0:
                break
            i += 1
        operand = s[m.end():i]
        for lam in re.finditer(r"\[([^\[\]]*)\]\s*(?=\(|\{|mutable|->)", operand):
            captures = [c.strip() for c in lam.group(1).split(",") if c.strip()]
            if any(not (c == "this" or c.startswith("&")) for c in captures):
                found.append((line(pos), "lambda with copied captures built inside co_await"))
            # Its body is code, not a temporary: blank it for the brace check below.
            body = operand.find("{", lam.end())
            if body >= 0:
                end = matching(operand, body)
                operand = operand[:lam.start()] + " " * (end + 1 - lam.start()) + operand[end + 1:]
        for br in re.finditer(r"(?:[\w>]\s*|[(,]\s*)\{", operand):
            found.append((line(pos), "braced temporary built inside co_await"))
            break
    return [(path, n, what) for n, what in found]


def sources(args):
    for a in args:
        if os.path.isfile(a):
            yield a
            continue
        for d in DIRS:
            for dp, dn, fn in os.walk(os.path.join(a, d)):
                dn[:] = [x for x in dn if not x.startswith("build")]
                for f in sorted(fn):
                    if f.endswith((".cpp", ".hpp")):
                        yield os.path.join(dp, f)


def selftest(fixture):
    """The fixture's lines marked BAD, each reported, and no other line."""
    with open(fixture, encoding="utf-8") as f:
        text = f.read()
    want = {i + 1 for i, l in enumerate(text.splitlines()) if l.rstrip().endswith("// BAD")}
    got = {n for _, n, _ in findings(fixture, text)}
    for n in sorted(want - got):
        print(f"{fixture}:{n}: not reported")
    for n in sorted(got - want):
        print(f"{fixture}:{n}: reported, but fine")
    return 0 if want == got else 1


def main():
    if sys.argv[1:2] == ["--selftest"]:
        return selftest(sys.argv[2])
    bad = []
    for p in sources(sys.argv[1:] or ["."]):
        with open(p, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "co_await" in text:
            bad += findings(p, text)
    for p, n, what in bad:
        print(f"{p}:{n}: {what}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
