#!/usr/bin/env bash
# Fails when any of the given programs loads Qt Gui or Qt Widgets: the SMTP,
# store and broadcast libraries, their tests and the children those start
# must do without them.
status=0
for program in "$@"; do
    if ldd "$program" | grep -E 'libQt6(Gui|Widgets)'; then
        echo "$program loads a windowing library"
        status=1
    fi
done
[ "$status" = 0 ] && echo "$# programs, none loads Qt Gui or Qt Widgets"
exit $status
