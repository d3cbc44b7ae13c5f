#!/bin/bash
# Installs every pending update (apt). Restarts the machine when an update asks for it.
result="${VEMRA_DATA_PATH:?data directory not set}/install_all_patches_result"

# After each step: "Success", or the failure line and exit status 1 so the
# job is not reported as a success.
check() {
    if [ "$1" -eq 0 ]; then
        echo "Success" | tee -a "$result"
    else
        echo "[ERROR] Process Failed!" | tee -a "$result"
        exit 1
    fi
}

echo ""
echo ""
: > "$result"
apt-get update 2>&1 | tee -a "$result"
check "${PIPESTATUS[0]}"
DEBIAN_FRONTEND=noninteractive apt-get upgrade -y --with-new-pkgs 2>&1 | tee -a "$result"
check "${PIPESTATUS[0]}"
apt autoremove -y 2>&1 | tee -a "$result"
check "${PIPESTATUS[0]}"
echo ""
echo "-- End --"
echo ""

if [ -f /var/run/reboot-required ]; then
    echo "System will be restarted shortly. " | tee -a "$result"
    shutdown -r +2
else
    echo "Reboot is not required" | tee -a "$result"
fi
exit 0
