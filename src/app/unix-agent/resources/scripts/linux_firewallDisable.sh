#!/bin/bash
found=0
if command -v ufw; then
    found=1
    ufw status
    ufw disable
fi
if command -v firewall-cmd; then
    found=1
    if command -v systemctl; then
        systemctl disable firewalld
        systemctl stop firewalld
        systemctl status firewalld
    fi
    firewall-cmd --state
fi
if [ "$found" = 0 ]; then
    echo "Unable to find firewall command. Please install ufw or firewall-cmd."
fi
exit 0
