"""Ending programs and finding them. Starts nothing; each end waits for the
program, so none is left behind as a zombie.

interrupt: Ctrl-C until it ends; stop: SIGTERM, then SIGKILL; paused: a
process stopped for a block; quit: the
"quit" command of a program driven through its standard input (copro-sim,
the nubrix stand-in); descendants and program_pid: what runs below a
process; adopt_orphans and reap_orphans: a process whose parent ended still
counts among them; open_descriptors; with_environment: the processes that
carry a mark in their environment, wherever they went.
"""
import contextlib
import ctypes
import os
import signal
import subprocess
import time

from .waits import TIMEOUT


def interrupt(process, timeout=TIMEOUT):
    """Ctrl-C until the program ends (one that comes before its pipeline
    runs is only logged), killed after `timeout`; its exit status."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        process.send_signal(signal.SIGINT)
        try:
            return process.wait(0.5)
        except subprocess.TimeoutExpired:
            pass
    process.kill()
    return process.wait()


def stop(process, timeout=TIMEOUT):
    """SIGTERM, SIGKILL after `timeout`; the exit status."""
    process.terminate()
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def stop_timed(process, sig=signal.SIGINT, timeout=TIMEOUT):
    """One signal, SIGKILL after `timeout`; (exit status, seconds it took)."""
    start = time.monotonic()
    process.send_signal(sig)
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
    return status, time.monotonic() - start


@contextlib.contextmanager
def paused(pid):
    """The process stopped (SIGSTOP) for the block, as a peer that takes
    nothing more; it goes on (SIGCONT) when the block ends."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def kill(process):
    """Whatever still runs (after a failed check) goes at once."""
    if process is not None and process.poll() is None:
        process.kill()
        process.wait()


def quit(process, timeout=TIMEOUT):
    """Ends a program through its "quit" command on standard input."""
    process.stdin.write("quit\n")
    process.stdin.flush()
    return process.wait(timeout)


def wait_exit(process, timeout=TIMEOUT):
    """The exit status; Ctrl-C when it does not end by itself in time."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        return interrupt(process)


def descendants(root):
    """The pids below a process, through every thread's children."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/children") as children:
                    for child in children.read().split():
                        found.append(int(child))
                        todo.append(int(child))
            except OSError:
                pass
    return found


PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """This process becomes the subreaper of everything below it: a process
    whose parent ends without ending it comes to this one, not to init, so
    that descendants() still finds it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(error)}")


def reap_orphans():
    """Waits for every child of this process that has ended and that no one
    waits for: the orphans it adopted. Call it only when every child it
    started itself has been waited for."""
    for pid in descendants(os.getpid()):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                ended = stat.read().rpartition(")")[2].split()[:2] == ["Z", str(os.getpid())]
            if ended:
                os.waitpid(pid, os.WNOHANG)
        except (OSError, ChildProcessError):
            pass


def program_pid(root, path):
    """The pid of the process below root that runs the program at path."""
    for pid in descendants(root):
        try:
            if os.readlink(f"/proc/{pid}/exe") == path:
                return pid
        except OSError:
            pass
    return None


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def dma_buffer_descriptors(pid):
    """How many of a process's descriptors are buffers shared with the
    co-processor (the stand-in heap's and mailbox's memfds, or real
    dma-bufs): those of the blocks, frames and message buffers it has out
    with the co-processor, which come and go at the co-processor's pace."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith(("/memfd:dmaheap:", "/memfd:copro-buffer")) or target == "anon_inode:dmabuf":
            count += 1
    return count


def with_environment(entry):
    """The pids whose environment holds `entry` ("NAME=value"): what a run
    started with that mark, even below a parent that went."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if entry.encode() in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def command_line(pid):
    """A process's argv, [] once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return [part.decode(errors="replace") for part in file.read().split(b"\0") if part]
    except OSError:
        return []


def resident_kb(pid, field="VmRSS"):
    """A process's resident memory in kB: now (VmRSS), or the most it has
    held so far (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))
