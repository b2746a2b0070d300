#!/usr/bin/python3
"""Continues a finished airbox experiment to more iterations.

  extend.py EXPERIMENT N

EXPERIMENT is the experiment folder (its tolvar.mvs names the configuration).
N is the new total number of iterations of the experiment. A finished run
keeps its last checkpoint under the numbered name <stem>.sav.<total> (the
final save moves it there; with SaveAllHistory=0 it is kept only when the
total is not a multiple of SaveInterval). This tool copies that checkpoint
to <stem>.sav with the new total in its first word, so that starting airbox
in the folder continues the experiment from it: the HistoryFiles and the
monitor are cut back to the checkpoint's frames and grow from there. A
halted or interrupted experiment (<stem>.sav exists) gets the new total in
its checkpoint. Nothing else is changed; the numbered checkpoint stays.

Exit code 0, or 2 with one "extend: error:" line when nothing can be done.
"""
import os
import struct
import sys

HEAD = struct.Struct("<III")  # IterationTotal, SaveInterval, IterationCount


class ExtendError(Exception):
    pass


def stem_of(folder):
    pointer = os.path.join(folder, "tolvar.mvs")
    try:
        with open(pointer) as f:
            words = f.read().split()
    except OSError:
        raise ExtendError("'%s' holds no pointer file tolvar.mvs" % folder)
    if not words:
        raise ExtendError("'%s' names no configuration" % pointer)
    config = words[0]
    if not os.path.isfile(os.path.join(folder, config)):
        raise ExtendError("the configuration '%s' named by '%s' does not exist" % (config, pointer))
    head, dot, ext = config.rpartition(".")
    return os.path.join(folder, head if dot and "/" not in ext else config)


def read_head(path):
    with open(path, "rb") as f:
        data = f.read(HEAD.size)
    if len(data) < HEAD.size or os.path.getsize(path) < HEAD.size + 8:
        raise ExtendError("'%s' is too short for a checkpoint" % path)
    return HEAD.unpack(data)


def final_checkpoint(sav):
    """The numbered checkpoint the final save left: name number = its IterationTotal."""
    folder, base = os.path.split(sav)
    found = []
    for name in os.listdir(folder or "."):
        if not name.startswith(base + ".") or not name[len(base) + 1:].isdigit():
            continue
        path = os.path.join(folder, name)
        total, interval, count = read_head(path)
        if int(name[len(base) + 1:]) == total:
            found.append((total, path, interval, count))
    if not found:
        raise ExtendError("no final checkpoint '%s.<total>' exists: the run kept none (with SaveAllHistory=0 "
                          "and a total that is a multiple of SaveInterval nothing is kept); set "
                          "SaveAllHistory=1 in the configuration and run the experiment again" % base)
    return max(found)


def extend(folder, new_total):
    sav = stem_of(folder) + ".sav"
    if os.path.exists(sav):
        total, interval, count = read_head(sav)
        source = sav
    else:
        total, source, interval, count = final_checkpoint(sav)
    if interval == 0:
        raise ExtendError("'%s' has SaveInterval 0 and cannot be continued" % source)
    if new_total <= count or new_total <= total:
        raise ExtendError("the new total %d must exceed the old total %d (the checkpoint holds iteration %d)" %
                          (new_total, total, count))
    with open(source, "rb") as f:
        data = bytearray(f.read())
    data[0:4] = struct.pack("<I", new_total)
    temp = sav + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, sav)
    return source, sav, total, interval, count


def main(argv):
    if len(argv) != 2 or argv[0] in ("-h", "--help"):
        sys.stderr.write("usage: extend.py EXPERIMENT N   (N: the new total number of iterations)\n")
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    folder = argv[0]
    try:
        if not os.path.isdir(folder):
            raise ExtendError("'%s' is no experiment folder" % folder)
        if not argv[1].isdigit() or int(argv[1]) < 1 or int(argv[1]) > 0xFFFFFFFF:
            raise ExtendError("N must be a whole number of iterations, not '%s'" % argv[1])
        source, sav, total, interval, count = extend(folder, int(argv[1]))
    except ExtendError as e:
        sys.stderr.write("extend: error: %s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("extend: error: %s: %s\n" % (e.filename, e.strerror))
        return 2
    print("%s: continues from iteration %d (frame %d) of %s to %d iterations (was %d); start airbox in %s" %
          (sav, count, count // interval, os.path.basename(source), int(argv[1]), total, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
