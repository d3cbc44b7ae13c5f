#!/bin/bash
# Either unit name may exist; the other's failure is harmless.
systemctl stop ssh
systemctl stop sshd
systemctl disable ssh
systemctl disable sshd
exit 0
