#!/bin/sh
# Renders one manual page at 80 columns as a reader's man would, and fails when man or groff has
# anything to say about it on standard error (bad markup, unknown macros) or when a rendered line is
# wider than the 80 columns (a table or an example that does not fit, which groff does not report).
# Exit status 77: man is missing, so the page cannot be checked here.
set -u
page=${1:?usage: check-man.sh PAGE}
columns=80

if ! command -v man >/dev/null 2>&1; then
  echo "man not found: install man-db and groff-base (scripts/setup.sh) to check $page" >&2
  exit 77
fi
if [ ! -s "$page" ]; then
  echo "$page: missing or empty" >&2
  exit 1
fi

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

MANWIDTH=$columns man --warnings -l "$page" >"$tmp/page" 2>"$tmp/errors"
status=$?
if [ "$status" -ne 0 ] || [ -s "$tmp/errors" ]; then
  echo "man --warnings -l $page: exit status $status" >&2
  cat "$tmp/errors" >&2
  exit 1
fi

# wc -L counts display columns in the locale man rendered for.
width=$(wc -L <"$tmp/page")
if [ "$width" -gt "$columns" ]; then
  echo "$page: rendered lines wider than $columns columns:" >&2
  awk -v max="$columns" 'length($0) > max' "$tmp/page" >&2
  exit 1
fi
