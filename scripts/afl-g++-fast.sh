#!/usr/bin/env bash
exec "$(dirname "$0")/afl-compiler.sh" g++ "$@"
