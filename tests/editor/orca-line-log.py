# Runs Debian's Orca with its debug log written line by line: Orca opens the file with Python's
# default block buffer, so what it said would reach the file only kilobytes later.
#   python3 orca-line-log.py LOG
import builtins
import sys

log = sys.argv[1]
_open = builtins.open


def lineBuffered(file, mode="r", buffering=-1, *args, **kwargs):
    return _open(file, mode, 1 if file == log else buffering, *args, **kwargs)


builtins.open = lineBuffered
sys.argv = ["/usr/bin/orca", "--replace", "--debug-file=" + log]
exec(compile(_open("/usr/bin/orca").read(), "/usr/bin/orca", "exec"))
