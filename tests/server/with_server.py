"""Runs one command while the local HTTPS test API serves on a free port.

usage: with_server.py --certs <dir> -- <command...>
The command finds the server in the environment variable DRAVIK_TEST_API, a
second one, whose certificate nobody trusts, in DRAVIK_TEST_API_UNTRUSTED, the
same API on the IPv6 loopback in DRAVIK_TEST_API_IPV6 (unset when this
computer has no IPv6 loopback), and a port that accepts connections but never
answers in DRAVIK_TEST_SILENT.
"""
import argparse
import os
import subprocess
import sys

import contextlib

from api_server import ApiServer, SilentListener


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    with contextlib.ExitStack() as stack:
        server = stack.enter_context(ApiServer(args.certs))
        untrusted = stack.enter_context(ApiServer(args.certs, "untrusted"))
        silent = stack.enter_context(SilentListener())
        env = dict(os.environ, DRAVIK_TEST_API=server.url, DRAVIK_TEST_API_UNTRUSTED=untrusted.url,
                   DRAVIK_TEST_SILENT=silent.url)
        env.pop("DRAVIK_TEST_API_IPV6", None)
        try:
            ipv6 = stack.enter_context(ApiServer(args.certs, host="::1"))
            env["DRAVIK_TEST_API_IPV6"] = ipv6.url
        except OSError:
            pass
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
