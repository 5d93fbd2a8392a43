#!/usr/bin/python3
"""A small stand-in for systemd socket activation (Accept=no), for tests.

    activator.py --socket PATH [--log FILE] -- DAEMON [ARGS...]

Listens on PATH (SOCK_SEQPACKET) and, whenever a connection is waiting and
the daemon is not running, starts DAEMON with the socket as fd 3 and
LISTEN_FDS=1, LISTEN_PID=<its pid>. When the daemon exits, connections that
arrived meanwhile stay in the backlog and start it again. Prints one line
per event ("listening", "started PID", "exited PID STATUS") on stdout.
Ends, stopping the daemon, on SIGTERM or SIGINT.
"""
import argparse
import os
import select
import signal
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", default=None)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no daemon command")

    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(args.socket)
    os.chmod(args.socket, 0o666)
    listener.listen(128)  # systemd's default is larger still

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    log = open(args.log, "ab", buffering=0) if args.log else None
    print("listening", flush=True)

    child = None
    while not stop["now"]:
        if child is None:
            try:
                ready, _, _ = select.select([listener], [], [], 0.2)
            except InterruptedError:
                continue
            if not ready:
                continue
            child = start(listener, command, log)
            print("started %d" % child, flush=True)
            continue
        try:
            pid, status = os.waitpid(child, os.WNOHANG)
        except ChildProcessError:
            pid, status = child, 0
        if pid == 0:
            time.sleep(0.05)
            continue
        print("exited %d %d" % (child, os.waitstatus_to_exitcode(status)), flush=True)
        child = None

    if child is not None:
        os.kill(child, signal.SIGTERM)
        os.waitpid(child, 0)
        print("exited %d stopped" % child, flush=True)
    listener.close()
    os.unlink(args.socket)


def start(listener, command, log):
    pid = os.fork()
    if pid != 0:
        return pid
    try:
        if log is not None:
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
        if listener.fileno() == 3:
            os.set_inheritable(3, True)
        else:
            os.dup2(listener.fileno(), 3, inheritable=True)
        env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
        os.execve(command[0], command, env)
    finally:
        os._exit(127)


if __name__ == "__main__":
    sys.exit(main())
