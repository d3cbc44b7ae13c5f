#!/bin/bash
systemctl mask sleep.target suspend.target hibernate.target hybrid-sleep.target
exit 0
