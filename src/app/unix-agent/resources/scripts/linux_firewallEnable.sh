#!/bin/bash
found=0
if command -v ufw; then
    found=1
    ufw status
    ufw enable
fi
if command -v firewall-cmd; then
    found=1
    if command -v systemctl; then
        systemctl enable firewalld
        systemctl start firewalld
        systemctl status firewalld
    fi
    firewall-cmd --state
fi
if [ "$found" = 0 ]; then
    echo "Unable to find firewall command. Please install ufw or firewall-cmd."
fi
exit 0
