#!/bin/sh
# Reboots the machine after patching, through the service manager when there
# is one.
if command -v systemctl >/dev/null 2>&1; then
    exec systemctl reboot
fi
exec /sbin/shutdown -r now
