"""Writing generated files. Shared by every back end of ours (the C++ one here and the
omniORB-side ones in tools/idlmirror)."""

import os


def write_changed(files, outdir):
    """Writes {name: text} into outdir, leaving alone every file whose text is unchanged, so
    that an unchanged header does not make everything that includes it rebuild."""
    os.makedirs(outdir, exist_ok=True)
    for name, text in files.items():
        path = os.path.join(outdir, name)
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
