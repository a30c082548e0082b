#!/usr/bin/env bash
# Fails when a library's folder includes a header of a library above it, or
# of one beside it: smtp/ and store/ know nothing of each other, mailbox/
# knows only smtp/, broadcast/ knows all three and no windows, and none of
# them includes Qt Widgets or Qt Gui.
src=$1
status=0
check() {
    local folder=$1 forbidden=$2
    local found
    found=$(grep -nE "#include [<\"]($forbidden)" "$src/$folder"/*.h "$src/$folder"/*.cpp)
    if [ -n "$found" ]; then
        echo "$folder/ includes what is not below it:"
        echo "$found"
        status=1
    fi
}
qt_gui='Q(Widget|Dialog|MainWindow|Application|Gui|Painter|Pixmap|Image|Icon|Font|Color|Screen|Window)|Qt(Widgets|Gui)/'
check smtp "store/|broadcast/|windows/|$qt_gui"
check store "smtp/|broadcast/|windows/|$qt_gui"
check mailbox "store/|broadcast/|windows/|$qt_gui"
check broadcast "windows/|$qt_gui"
[ "$status" = 0 ] && echo "smtp, store, mailbox and broadcast include nothing above them"
exit $status
