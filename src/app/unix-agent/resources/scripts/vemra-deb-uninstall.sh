#!/bin/bash
# Removes the agent's package and every trace of its schedules and units.
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ROOT="${CORVANTA_ROOT}"
LOG="${ROOT}/var/log/corvanta-uninstall.log"
PACKAGE="corvanta-agent"
mkdir -p "$(dirname "$LOG")"

# cron may start this again while a removal is still running.
if [ "$(pgrep -fc vemra-deb-uninstall)" -gt 2 ]; then
    exit 0
fi

status() { dpkg-query -W -f='${db:Status-Abbrev}' "$PACKAGE" 2>/dev/null | cut -c1-2; }

# Exactly the agent's package, never anything that merely contains its name.
if [ "$(status)" = "ii" ]; then
    tries=0
    while [ "$(status)" = "ii" ]; do
        if [ $tries -ge 6 ]; then
            echo "Could not remove $PACKAGE" >> "$LOG"
            break
        fi
        dpkg -r "$PACKAGE"
        tries=$((tries + 1))
        [ "$(status)" = "ii" ] && sleep 5
    done
    dpkg --purge "$PACKAGE"
fi
[ -d "${ROOT}/opt" ] || mkdir -p "${ROOT}/opt"

if command -v crontab >/dev/null 2>&1; then
    current="$(crontab -l 2>/dev/null)"
    printf '%s\n' "$current" | grep -v -e corvanta -e vemra-deb-harakiri -e vemra-deb-uninstall | crontab -
fi

if systemctl is-active --quiet corvanta-agent; then
    systemctl stop corvanta-agent
    systemctl disable corvanta-agent
fi
for unit in corvanta-patcher.timer corvanta-patcher.service; do
    systemctl stop "$unit"
    systemctl disable "$unit"
    rm -f "${ROOT}/lib/systemd/system/$unit"
done
systemctl disable corvanta-uninstall.service
rm -f "${ROOT}/etc/systemd/system/corvanta-uninstall.service" "${ROOT}/lib/systemd/system/corvanta-uninstall.service"
systemctl daemon-reload
systemctl reset-failed
echo "Uninstall completed!" >> "$LOG"
