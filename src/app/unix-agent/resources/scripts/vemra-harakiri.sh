#!/bin/bash
# Schedules the removal of the agent outside the agent's own service: a
# one-shot systemd unit ("systemd" argument) or, failing that, a crontab line
# that runs the uninstall script every two minutes.
#
# Exit codes: 0 scheduled; 1 the uninstall unit is already active; 2 the
# crontab line is already there; 3 no crontab command.

# Deployed as vemra-deb-harakiri.sh or vemra-rpm-harakiri.sh: the name picks
# the package family's uninstall script.
case "$(basename "$0")" in
    *rpm*) FAMILY=rpm ;;
    *) FAMILY=deb ;;
esac
ROOT="${CORVANTA_ROOT}"
UNINSTALL="${ROOT}/opt/CorvantaAgent/programfiles/vemra-${FAMILY}-uninstall.sh"
LOG="${ROOT}/var/log/corvanta-uninstall.log"
UNIT="corvanta-uninstall.service"
LINE="*/2 * * * * ${UNINSTALL}"

mkdir -p "$(dirname "$LOG")"
log() { echo "$1" >> "$LOG"; }

stop_agent_services() {
    systemctl disable corvanta-agent
    systemctl stop corvanta-patcher.timer
    systemctl disable corvanta-patcher.timer
    systemctl stop corvanta-patcher.service
    systemctl disable corvanta-patcher.service
    # Masked so that the service manager cannot start (and re-register) the
    # agent again while the packages are being removed.
    systemctl mask corvanta-agent
}

if [ "$1" = "systemd" ]; then
    if systemctl status "$UNIT" 2>/dev/null | grep -q "Active: active"; then
        log "Already there"
        exit 1
    fi
    systemctl daemon-reload
    stop_agent_services
    systemctl start "$UNIT"
    if systemctl status "$UNIT" 2>/dev/null | grep -q "Active: active"; then
        echo "Success starting uninstall service."
        exit 0
    fi
    log "Failed to start uninstall service, using cron instead."
fi

if ! command -v crontab >/dev/null 2>&1; then
    echo "No crontab found."
    exit 3
fi
current="$(crontab -l 2>/dev/null)"
if [ "$(printf '%s\n' "$current" | head -n 1)" = "$LINE" ]; then
    log "Already there"
    exit 2
fi
stop_agent_services
systemctl stop corvanta-agent
if [ -n "$current" ]; then
    printf '%s\n%s\n' "$LINE" "$current" | crontab -
else
    printf '%s\n' "$LINE" | crontab -
fi
exit 0
