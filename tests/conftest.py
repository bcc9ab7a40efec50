import os
import sys

# A developer build directory can be tested without installing it.
_build = os.environ.get("VELTA_VOX_BUILD")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
