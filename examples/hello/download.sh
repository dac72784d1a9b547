#!/bin/sh
# Stages run in the workspace's work directory; the sources ship beside this script.
set -eu
cp "$(dirname "$0")/src/hello.c" .
