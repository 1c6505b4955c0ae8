"""Source for child processes that measure memory: the resident set now and
its high-water mark, which reset_peak restarts from the current set."""

MEASURE = r'''
import resource

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def peak_rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

def reset_peak():
    # The high-water mark survives fork and exec: start it from here.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
'''
