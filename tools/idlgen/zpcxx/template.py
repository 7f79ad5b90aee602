"""Raw-string templates with named holes.

A hole is written $name$; "$$" is a literal dollar sign. Filling checks that every hole
has a value and that every value is used, so a template and its caller cannot drift apart.
"""

import re

_HOLE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")


class TemplateError(Exception):
    pass


def fill(template, **values):
    used = set()

    def repl(m):
        name = m.group(1)
        if name is None:
            return "$"
        if name not in values:
            raise TemplateError("template hole $%s$ has no value" % name)
        used.add(name)
        return str(values[name])

    out = _HOLE.sub(repl, template)
    unused = set(values) - used
    if unused:
        raise TemplateError("values given for no hole: %s" % ", ".join(sorted(unused)))
    return out


def indent(text, prefix="  "):
    return "".join(prefix + line if line.strip() else line for line in text.splitlines(True))
