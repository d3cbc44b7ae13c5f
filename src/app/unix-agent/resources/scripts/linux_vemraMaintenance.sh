#!/bin/bash
# Packs the agent's logs, policies, job records and patch data into
# logs/ship.tgz of the data directory, for the tray application to upload.
set -x
data="${VEMRA_DATA_PATH:?data directory not set}"
logs="$data/logs"
ship="$logs/ship"
mkdir -p "$ship/" "$ship/policy/" "$ship/logs/" "$ship/logs/Trelm" "$ship/jsonoutput/" "$ship/jsoninput/" "$ship/patching/"
cp "$logs"/*.log "$logs"/*.txt "$ship/logs/"
cp "$logs"/Trelm/*.log "$ship/logs/Trelm/"
cp "$data"/policy/*.json "$ship/policy/"
cp "$data"/jsonoutput/*.json "$ship/jsonoutput/"
cp "$data"/jsoninput/*.json "$ship/jsoninput/"
cp "$data"/patch/data/* "$ship/patching/"
cd "$logs" || exit 0
rm -f ship.tgz
tar -zcvf ship.tgz ./ship
rm -rf ./ship
exit 0
