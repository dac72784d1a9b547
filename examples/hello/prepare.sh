#!/bin/sh
set -eu
printf '#define HELLO_VERSION "%s"\n' "$KOLV_PACKAGE_VERSION" > version.h
