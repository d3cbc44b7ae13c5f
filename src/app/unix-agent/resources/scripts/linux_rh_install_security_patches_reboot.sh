#!/bin/bash
# Installs the pending security updates (yum). Restarts the machine when an update asks for it.
result="${VEMRA_DATA_PATH:?data directory not set}/install_security_patches_result"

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
yum --security update -y 2>&1 | tee -a "$result"
check "${PIPESTATUS[0]}"
echo ""
echo "-- End --"
echo ""

if ! command -v needs-restarting >/dev/null 2>&1; then
    echo "Unable to check if reboot is required. Please install yum-utils" | tee -a "$result"
else
    needs-restarting -r
    if [ $? -eq 1 ]; then
        echo "System will be restarted shortly. " | tee -a "$result"
        shutdown -r +2
    else
        echo "Reboot is not required" | tee -a "$result"
    fi
fi
exit 0
