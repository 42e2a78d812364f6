"""Runs one command while the local HTTPS test API serves on a free port.

usage: with_server.py --certs <dir> -- <command...>
The command finds the server in the environment variable DRAVIK_TEST_API, and
a second one, whose certificate nobody trusts, in DRAVIK_TEST_API_UNTRUSTED.
"""
import argparse
import os
import subprocess
import sys

from api_server import ApiServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    with ApiServer(args.certs) as server, ApiServer(args.certs, "untrusted") as untrusted:
        env = dict(os.environ, DRAVIK_TEST_API=server.url, DRAVIK_TEST_API_UNTRUSTED=untrusted.url)
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
