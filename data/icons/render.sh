#!/usr/bin/env bash
# Renders the hicolor PNG sizes of the icon from its SVG, after a change to
# the drawing; the PNGs are committed, so a build needs no SVG renderer. The
# 16 and 32 pixel icons are the window's own, drawn by hand (src/resources/).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"
install_missing librsvg2-bin
icons="$QUILLORA_ROOT/data/icons"
for size in 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" "$icons/org.quillora.Quillora.svg" \
        --output "$icons/org.quillora.Quillora-$size.png"
done
