#!/bin/bash
# Logs out the logged-in people. Root, system accounts (UID below 1000) and
# the agent's own account are never killed: that would stop the machine.
users=$(who | awk '{print $1}' | sort -u)
if [ -z "$users" ]; then
    echo "No users logged in"
    exit 0
fi
self=$(id -u)
targets=()
skipped=()
for user in $users; do
    uid=$(id -u -- "$user" 2>/dev/null)
    if [ -z "$uid" ] || [ "$uid" -lt 1000 ] || [ "$uid" = "$self" ]; then
        skipped+=("$user")
    else
        targets+=("$user")
    fi
done
echo "Logging out users: ${targets[*]}"
for user in "${targets[@]}"; do
    pkill -KILL -u "$user"
done
if [ "${#skipped[@]}" -gt 0 ]; then
    echo "Skipped: ${skipped[*]}"
fi
exit 0
