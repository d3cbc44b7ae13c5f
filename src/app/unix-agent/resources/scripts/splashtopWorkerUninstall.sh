#!/bin/sh
# Removes a Splashtop Streamer that the agent deployed: its launch jobs, the
# application, its shared data, the per-user preferences and caches, its
# processes, launch definitions and sockets. Every step ignores failures.
# SPLASHTOP_ROOT (empty on a real machine) is put before every path.

r="${SPLASHTOP_ROOT:-}"

for job in com.splashtop.streamer-daemon com.splashtop.streamer-srioframebuffer \
           com.splashtop.streamer-for-root com.splashtop.streamer-for-user; do
    launchctl remove "$job" >/dev/null 2>&1
done
sleep 2

rm -rf "$r/Applications/Splashtop Streamer.app" "$r/Users/Shared/SplashtopStreamer"

if [ -d "$r/Users" ]; then
    for home in "$r"/Users/*; do
        name=$(basename "$home")
        case "$name" in *.*) continue ;; esac
        [ -d "$home/Library" ] || continue
        for prefs in preferences Preferences; do
            rm -f "$home/Library/$prefs/com.splashtop.Splashtop-Streamer.plist"
        done
        rm -rf "$home/Library/Caches/com.splashtop.Splashtop-Streamer"
    done
fi

self=$$
ps -eo pid=,args= 2>/dev/null | while read -r pid args; do
    [ "$pid" = "$self" ] && continue
    case "$args" in
        *"$0"*) continue ;;
        *"Splashtop Streamer"*|*SplashtopStreamer*)
            if kill -9 "$pid" 2>/dev/null; then echo "$pid"; fi ;;
    esac
done

for plist in com.splashtop.streamer-daemon com.splashtop.streamer-srioframebuffer \
             com.splashtop.streamer-for-root com.splashtop.streamer-for-user; do
    rm -f "$r/Library/LaunchDaemons/$plist.plist" "$r/Library/LaunchAgents/$plist.plist"
done
rm -f "$r/tmp/com.splashtop.streamer.sock" "$r/tmp/com.splashtop.streamer-srioframebuffer.sock"
sleep 2
exit 0
