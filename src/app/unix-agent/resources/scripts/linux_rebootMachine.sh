#!/bin/bash
set -x
echo ""
echo "System will be restarted shortly. "
shutdown -r +2
echo ""
exit 0
