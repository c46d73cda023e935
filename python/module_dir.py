# Prints where the interpreter running it looks for modules under the prefix
# given, relative to it: the shortest of its own module directories that lies
# under the prefix (/usr/local: lib/python3.X/dist-packages; /usr:
# lib/python3/dist-packages on Debian), else the standard layout under it.
import os
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
found = []
for d in sys.path:
    d = os.path.realpath(d) if d else ""
    if os.path.basename(d) in ("site-packages", "dist-packages") and d.startswith(prefix + os.sep):
        found.append(os.path.relpath(d, prefix))
if not found:
    scheme = {"base": prefix, "platbase": prefix}
    found.append(os.path.relpath(sysconfig.get_path("platlib", "posix_prefix", scheme), prefix))
print(min(found, key=lambda p: p.count(os.sep)), end="")
