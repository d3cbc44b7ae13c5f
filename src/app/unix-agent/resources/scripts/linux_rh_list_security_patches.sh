#!/bin/bash
# Lists the pending security updates (yum). yum exits 100 when updates are
# pending.
result="${VEMRA_DATA_PATH:?data directory not set}/list_security_patches_result"

echo ""
echo ""
: > "$result"
yum --security format-updates json 2>&1 | tee -a "$result"
retval=${PIPESTATUS[0]}
case "$retval" in
    100) echo "Updates are available." | tee -a "$result" ;;
    0) echo "System is up to date." | tee -a "$result" ;;
    *)
        echo "[ERROR $retval] Process Failed!" | tee -a "$result"
        exit 1
        ;;
esac
echo "Success" | tee -a "$result"
echo ""
echo "-- End --"
echo ""
exit 0
