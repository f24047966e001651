#!/bin/sh
# Registers the firmware's WMI classes (its MOF) on the stand-in machine of $WINSTANDIN_ROOT.
winctl="$(dirname "$0")/winctl"
if [ ! -x "$winctl" ]; then winctl=winctl; fi
exec "$winctl" firmware mof install
