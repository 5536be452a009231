#!/usr/bin/env python3
"""The Python peer: archives a folder with the standard zipfile module at deflate level 1.

Usage: pyzip.py OUT.zip FOLDER   (entry names are FOLDER/..., as with zip -r)
"""

import os
import sys
import zipfile


def main(out, folder):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            archive.write(root)
            for name in sorted(files):
                archive.write(os.path.join(root, name))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
