#!/bin/bash
systemctl unmask sleep.target suspend.target hibernate.target hybrid-sleep.target
exit 0
