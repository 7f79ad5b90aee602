"""Diagnostics for IDL that the back end cannot map."""


class BackendError(Exception):
    """An IDL construct the generated pattern does not cover; names the place."""

    def __init__(self, decl, message):
        where = "%s:%d" % (decl.file(), decl.line()) if decl is not None else "<idl>"
        Exception.__init__(self, "%s: %s" % (where, message))
