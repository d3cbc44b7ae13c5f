#!/bin/bash
# Installs the pending security updates (yum).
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
exit 0
