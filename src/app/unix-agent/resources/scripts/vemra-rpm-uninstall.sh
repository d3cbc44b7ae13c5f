#!/bin/bash
# Removes the agent's package and every trace of its schedules and units.
ROOT="${CORVANTA_ROOT}"
LOG="${ROOT}/var/log/corvanta-uninstall.log"
PACKAGE="corvanta-agent"
mkdir -p "$(dirname "$LOG")"

# Exactly the agent's package, never anything that merely contains its name.
if rpm -q "$PACKAGE" >/dev/null 2>&1; then
    rpm -e "$PACKAGE"
fi
[ -d "${ROOT}/opt/CorvantaAgent" ] && rm -rf "${ROOT}/opt/CorvantaAgent"

if command -v crontab >/dev/null 2>&1; then
    current="$(crontab -l 2>/dev/null)"
    printf '%s\n' "$current" | grep -v -e corvanta -e vemra-rpm-harakiri -e vemra-rpm-uninstall | crontab -
fi

unitdir="${ROOT}/lib/systemd/system"
if grep -qiE '^(ID|ID_LIKE)=.*(suse|sles)' "${ROOT}/etc/os-release" 2>/dev/null; then
    unitdir="${ROOT}/usr/lib/systemd/system"
fi
for unit in corvanta-agent.service corvanta-patcher.service corvanta-patcher.timer; do
    if [ -f "$unitdir/$unit" ]; then
        systemctl stop "$unit"
        systemctl disable "$unit"
        rm -f "$unitdir/$unit"
    fi
done
systemctl disable corvanta-uninstall.service
rm -f "${ROOT}/etc/systemd/system/corvanta-uninstall.service" "$unitdir/corvanta-uninstall.service"
systemctl daemon-reload
systemctl reset-failed
echo "Uninstall completed!" >> "$LOG"
