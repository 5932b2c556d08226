#!/bin/sh
# Regenerates korvixdemo.hex from korvixdemo.asm with gpasm (gputils).
set -e
cd "$(dirname "$0")"
gpasm --hex-format inhx32 --output korvixdemo.hex korvixdemo.asm
# gpasm also leaves a listing and an object-code dump; only the HEX file is kept.
rm -f korvixdemo.lst korvixdemo.cod
