#!/bin/sh
# check-no-widgets.sh WIDGETS_PROGRAM PROGRAM...
# WIDGETS_PROGRAM must need the Qt widgets library (else this check could not see it at all);
# none of the other programs may.
set -eu
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }

if ! needed "$1" | grep -q '^libQt6Widgets\.so'; then
    echo "$1: the widgets library is not among its libraries; the check cannot tell" >&2
    exit 1
fi
shift
status=0
for program in "$@"; do
    libraries=$(needed "$program")
    if ! printf '%s\n' "$libraries" | grep -q '^libQt6Core\.so'; then
        echo "$program: no Qt Core among its libraries; not a program built from the libraries" >&2
        status=1
    fi
    if printf '%s\n' "$libraries" | grep -q '^libQt6Widgets\.so'; then
        echo "$program links the widgets library" >&2
        status=1
    fi
done
exit $status
