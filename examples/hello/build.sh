#!/bin/sh
set -eu
cc -O2 -Wall -o hello hello.c
