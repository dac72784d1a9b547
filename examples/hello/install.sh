#!/bin/sh
set -eu
mkdir -p "$KOLV_INSTALL_DIR/usr/bin"
cp hello "$KOLV_INSTALL_DIR/usr/bin/hello"
chmod 0755 "$KOLV_INSTALL_DIR/usr/bin/hello"
