#!/bin/bash
if command -v systemd-resolve >/dev/null 2>&1; then
    systemd-resolve --flush-caches
elif command -v resolvectl >/dev/null 2>&1; then
    resolvectl flush-caches
elif [ -f /etc/init.d/dns-clean ]; then
    /etc/init.d/dns-clean start
else
    echo "No dns management found. Please install systemd."
fi
exit 0
