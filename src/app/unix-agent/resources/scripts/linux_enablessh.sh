#!/bin/bash
# Either unit name may exist; the other's failure is harmless.
systemctl enable ssh
systemctl enable sshd
systemctl start ssh
systemctl start sshd
exit 0
