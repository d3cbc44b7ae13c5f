#!/bin/bash
# Switches the schedule of the updater between the systemd timer and a line in
# root's crontab.
#
#   vemra-systemd-patcher.sh systemd [rpm]   use the systemd timer
#   vemra-systemd-patcher.sh [rpm]           use cron ("rpm" picks the rpm line)
#
# Exit codes: 0 switched; systemd mode: 1 a crontab line for the updater is
# left, 5 a line for the older updater name is left, 2 the timer is not active;
# cron mode: 6 no crontab command, 3 the timer is still active, 4 no crontab
# line after adding it.

PATCHER="${CORVANTA_ROOT}/opt/CorvantaAgent/programfiles/corvanta-dadezozo-patcher"
NEW_NAME="corvanta-dadezozo-patcher"
OLD_NAME="corvanta-agent-patcher"
TIMER="corvanta-patcher.timer"
SERVICE="corvanta-patcher.service"

has_crontab() { command -v crontab >/dev/null 2>&1; }

# Non-comment, non-empty lines of root's crontab.
active_lines() { crontab -l 2>/dev/null | grep -v '^[[:space:]]*#' | grep -v '^[[:space:]]*$'; }

timer_active() { systemctl status "$TIMER" 2>/dev/null | grep -q "Active: active"; }

if [ "$1" = "systemd" ]; then
    if has_crontab; then
        current="$(crontab -l 2>/dev/null)"
        printf '%s\n' "$current" | grep -v -F "$OLD_NAME" | grep -v -F "$NEW_NAME" | crontab -
        if active_lines | grep -q -F "$NEW_NAME"; then
            exit 1
        fi
        if active_lines | grep -q -F "$OLD_NAME"; then
            exit 5
        fi
    fi
    systemctl daemon-reload
    systemctl enable "$TIMER"
    systemctl start "$TIMER"
    systemctl enable "$SERVICE"
    systemctl start "$SERVICE"
    if timer_active; then
        exit 0
    fi
    exit 2
fi

if ! has_crontab; then
    exit 6
fi
systemctl stop "$TIMER"
systemctl disable "$TIMER"
systemctl stop "$SERVICE"
systemctl disable "$SERVICE"
systemctl daemon-reload
if timer_active; then
    exit 3
fi

if ! active_lines | grep -q -F "$NEW_NAME"; then
    if [ "$1" = "rpm" ]; then
        line="*/5 * * * * PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin ; DAEMON_RUN=1 && ${PATCHER} > /dev/null 2>&1"
    else
        line="*/5 * * * * ${PATCHER} > /dev/null  2>&1"
    fi
    # Read before writing: crontab must not read and replace one file at once.
    current="$(crontab -l 2>/dev/null)"
    if [ -n "$current" ]; then
        printf '%s\n%s\n' "$line" "$current" | crontab -
    else
        printf '%s\n' "$line" | crontab -
    fi
fi
if active_lines | grep -q -F "$NEW_NAME"; then
    exit 0
fi
exit 4
